/*
 * Keeps one full reading of a reference reply per thread and hands its parts out one at a time.
 * Take calls the loader only when the kept reading is missing, is for other text, or has already
 * given out the asked part. It copies the status fields into a fresh reply, moves in only the
 * asked part and marks that part taken. Once every marked part is taken, the slot is reset.
 */
#include "referencecache.h"

#include <utility>

namespace ReferenceCache
{

namespace
{

struct Slot
{
    QString text;                   // own copy: the caller's buffer may be raw data
    ReplyReader::ReferenceReply reply;
    quint32 taken = 0;              // parts already handed out
    quint32 all = 0;                // every part of this reading
};

Slot &ThisThreadSlot()
{
    static thread_local Slot slot;
    return slot;
}

quint32 Bit(int part)
{
    return quint32(1) << part;
}

} // namespace

ReplyReader::ReferenceReply Take(const QString &text, int part, int partCount,
                                 const Loader &load)
{
    Slot &slot = ThisThreadSlot();
    const bool kept = slot.all != 0 && (slot.taken & Bit(part)) == 0 && slot.text == text;
    if (!kept) {
        slot = Slot();
        slot.reply = load(text);
        slot.text = QString(text.constData(), text.size());
        // With partCount 8 the mask is bits 0 to 7 plus bit 31, which is 0x800000FF, so the
        // reading stays until all nine parts are taken.
        slot.all = Bit(VersionsPart);
        for (int i = 0; i < partCount; ++i)
            slot.all |= Bit(i);
    }

    ReplyReader::ReferenceReply result;
    result.wellFormed = slot.reply.wellFormed;
    result.xmlError = slot.reply.xmlError;
    result.hasDocumentElement = slot.reply.hasDocumentElement;
    result.hasResultElement = slot.reply.hasResultElement;
    result.resultError = slot.reply.resultError;
    result.refused = slot.reply.refused;
    // The list is sized like the kept one so that a caller can index dictionaries[part] for any
    // loaded part; the other entries stay empty.
    result.dictionaries.resize(slot.reply.dictionaries.size());
    if (part == VersionsPart)
        result.versionAttributes = std::move(slot.reply.versionAttributes);
    else if (part >= 0 && part < slot.reply.dictionaries.size())
        result.dictionaries[part] = std::move(slot.reply.dictionaries[part]);

    slot.taken |= Bit(part);
    if ((slot.taken & slot.all) == slot.all)
        slot = Slot();
    return result;
}

void Clear()
{
    ThisThreadSlot() = Slot();
}

} // namespace ReferenceCache
