/*
 * Reads the processing server's XML replies in one streaming pass. ReadReferenceReply and
 * ReadChildEntry walk the document element and its direct children by depth, skip the subtrees
 * they do not need, and hand each subtree of interest to ReadEntries. ReadEntries follows an
 * EntrySchema, a tree of named steps built from slash-separated paths, to fill one text per path
 * for each entry. It collects the text of open entries in one buffer and cuts each value out by
 * its start offset. A shared entry budget and Refusal values report parts not read, and a stream
 * error anywhere turns the whole reply into a not-well-formed result carrying the reader's
 * message.
 */
#include "replyreader.h"


namespace ReplyReader
{

// Refusal::None falls out of the switch and gives an empty string, so an empty message means
// nothing was refused.
QString RefusalMessage(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::NestedEntry:
        return QStringLiteral("An entry is nested inside another entry");
    case Refusal::TooManyEntries:
        return QStringLiteral("The reply holds more than %1 entries").arg(kMaxEntries);
    }
    return QString();
}

// Builds a tree in which paths with a common prefix share nodes. For {"id", "payment/min",
// "payment/max"} the nodes are 0 (the entry), 1 "id", 2 "payment", 3 "min" and 4 "max", with value
// indexes 0, 1 and 2 in path order and a value count of 3.
EntrySchema::EntrySchema(const QStringList &paths)
{
    m_nodes.append(Node());
    for (const QString &path : paths) {
        int node = 0;
        const QStringList steps = path.split(QLatin1Char('/'));
        for (const QString &step : steps) {
            int found = -1;
            // Looks for an existing child of that name by linear search, so a step already made by
            // an earlier path is reused rather than added twice.
            for (int child : std::as_const(m_nodes[node].children)) {
                if (m_nodes.at(child).name == step) {
                    found = child;
                    break;
                }
            }
            if (found < 0) {
                Node added;
                added.name = step;
                m_nodes.append(added);
                found = int(m_nodes.size()) - 1;
                m_nodes[node].children.append(found);
            }
            node = found;
        }
        // Only the last step of a path delivers a value; intermediate nodes keep valueIndex -1.
        m_nodes[node].valueIndex = m_valueCount++;
    }
}

// On a match, *slot is the child's position in the parent's children list, not its node index. On
// -1, *slot is left as it was.
int EntrySchema::Child(int node, QStringView name, int *slot) const
{
    const QList<int> &children = m_nodes.at(node).children;
    for (int i = 0; i < children.size(); ++i) {
        if (m_nodes.at(children.at(i)).name == name) {
            *slot = i;
            return children.at(i);
        }
    }
    return -1;
}

namespace
{

// The DOM keeps a text run when it is CDATA or has something besides blanks.
bool IsContentText(const QXmlStreamReader &reader)
{
    return reader.isCDATA() || !reader.text().trimmed().isEmpty();
}

} // namespace

// Keeps a stack of frames, one per open element, with the container's frame at the bottom. It
// returns as soon as the container's end element pops the last frame, so the reader is left just
// past that end element.
QList<EntryValues> ReadEntries(PiecewiseReader &reader, const EntrySchema &schema,
                               QStringView entryName, qsizetype maxEntries,
                               Refusal *refusal)
{
    struct Frame
    {
        int node = -1;          // schema node this element stands for, or -1
        int valueIndex = -1;    // value it delivers, or -1
        // Offset into `text` where this element's content begins; the value is everything appended
        // from here to the element's end.
        qsizetype textStart = 0;
        quint64 seen = 0;       // schema children already met (first of a name wins)
        bool entry = false;
    };

    QList<EntryValues> entries;
    QList<qsizetype> openEntries;  // indexes into entries, innermost last
    QList<Frame> frames;
    // Text of the open entries, in document order: an element's text content
    // is the stretch appended between its start and its end.
    QString text;

    bool nested = false;
    // Entries are still returned after a nested entry, and the refusal is only set here at the
    // end, so the caller decides what to do with them.
    auto finish = [&]() {
        if (nested)
            *refusal = Refusal::NestedEntry;
        return entries;
    };

    // The values list starts at ValueCount empty texts, so a path whose element never appears
    // reads as empty. Node 0 is the schema's entry node, so the entry's children can be matched.
    auto startEntry = [&](Frame *frame) {
        entries.append(EntryValues(schema.ValueCount()));
        openEntries.append(entries.size() - 1);
        frame->node = 0;
        frame->entry = true;
    };

    Frame container;
    // With an empty entryName the container is the entry and skips the maxEntries check, so
    // exactly one entry is produced.
    if (entryName.isEmpty())
        startEntry(&container);
    frames.append(container);

    while (!reader.atEnd()) {
        switch (reader.Next()) {
        case QXmlStreamReader::StartElement: {
            // The reader refuses nesting past kMaxDepth before it gets here.
            Frame frame;
            const QStringView name = reader.qualifiedName();
            // The inner entry gets a default frame with node -1: none of its children match, and
            // its text counts only toward the outer entry's values.
            if (!entryName.isEmpty() && name == entryName && !openEntries.isEmpty()) {
                // Read as a plain element below the outer entry: its text is
                // kept once, not once more for every entry around it.
                nested = true;
            } else if (!entryName.isEmpty() && name == entryName) {
                // The check runs before the entry is added, so maxEntries 3 accepts three entries
                // and refuses the fourth, and 0 refuses the first. Returning here leaves the rest
                // of the subtree unread.
                if (entries.size() >= maxEntries) {
                    *refusal = Refusal::TooManyEntries;
                    return entries;
                }
                startEntry(&frame);
            } else {
                Frame &parent = frames.last();
                int slot = 0;
                // A parent with node -1 (an unmatched element, or the container when entryName is
                // set) matches nothing, so elements between the container and an entry deliver no
                // values.
                const int child = parent.node >= 0 ? schema.Child(parent.node, name, &slot) : -1;
                // The slot becomes a bit in `seen`; slot 2 is bit value 4. A second sibling of the
                // same name finds its bit set, stays unmatched, and its text reaches only its
                // ancestors' values.
                if (child >= 0 && !(parent.seen & (quint64(1) << slot))) {
                    parent.seen |= quint64(1) << slot;
                    frame.node = child;
                    frame.valueIndex = schema.ValueIndex(child);
                    frame.textStart = text.size();
                }
            }
            frames.append(frame);
            break;
        }
        case QXmlStreamReader::EndElement: {
            const Frame frame = frames.takeLast();
            if (frame.valueIndex >= 0)
                entries[openEntries.last()][frame.valueIndex] = text.mid(frame.textStart);
            if (frame.entry) {
                openEntries.removeLast();
                // Once no entry is open the buffer is emptied, so it never holds more than the
                // current entry's text.
                if (openEntries.isEmpty())
                    text.truncate(0);
            }
            // Only the container's end pops the last frame, because the container frame is pushed
            // before the loop.
            if (frames.isEmpty())
                return finish();
            break;
        }
        case QXmlStreamReader::Characters:
            // Text outside any entry is never kept.
            if (!openEntries.isEmpty() && IsContentText(reader))
                text.append(reader.text());
            break;
        default:
            break;
        }
    }
    // Reached when the stream ends before the container closes, that is on a broken or truncated
    // document; the result is partial.
    return finish();
}

// " 100 " is a success, but "1000" and an empty text are not.
bool IsSuccessCode(const QString &code)
{
    return code.trimmed() == QLatin1String("100");
}

// Tracks depth by hand: depth 1 is the document element, the first depth-2 element is the result,
// and depth-3 children of a successful result are matched to layouts.
ReferenceReply ReadReferenceReply(const QString &text, const QStringList &versionNames,
                                  const QList<DictionaryLayout> &layouts)
{
    ReferenceReply reply;
    reply.dictionaries.resize(layouts.size());
    reply.refused = QList<Refusal>(layouts.size(), Refusal::None);
    // Each layout is taken at most once, so a later element of the same name falls through to the
    // skip.
    QList<bool> taken(layouts.size(), false);
    // One budget for all dictionaries: after a first dictionary of 70 000 entries, the next may
    // read 30 000.
    qsizetype entriesLeft = kMaxEntries;

    PiecewiseReader reader(text, ReplyLimits::Reference());
    int depth = 0;
    bool inResult = false;
    bool resultSucceeded = false;

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.Next();
        if (token == QXmlStreamReader::EndElement) {
            // Ends the result at its end element. Later depth-2 siblings are skipped because
            // hasResultElement is already set.
            if (depth == 2)
                inResult = false;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (depth == 1) {
            reply.hasDocumentElement = true;
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QString &name : versionNames) {
                // An absent attribute reads as empty, so it is left out just like an empty one.
                const QString value = attributes.value(name).toString();
                if (!value.isEmpty())
                    reply.versionAttributes.append(qMakePair(name, value));
            }
            continue;
        }
        if (depth == 2 && !reply.hasResultElement) {
            reply.hasResultElement = true;
            reply.resultError = reader.attributes().value(QLatin1String("error")).toString();
            // On a failed code the dictionaries are not read but stay empty, one per layout.
            resultSucceeded = IsSuccessCode(reply.resultError);
            inResult = true;
            continue;
        }
        if (depth == 3 && inResult && resultSucceeded) {
            const QStringView name = reader.qualifiedName();
            int layout = -1;
            for (int i = 0; i < layouts.size(); ++i) {
                if (!taken.at(i) && layouts.at(i).element == name) {
                    layout = i;
                    break;
                }
            }
            if (layout >= 0) {
                taken[layout] = true;
                Refusal refused = Refusal::None;
                reply.dictionaries[layout] = ReadEntries(reader, *layouts.at(layout).schema,
                                                       layouts.at(layout).entryName, entriesLeft, &refused);
                // TooManyEntries discards the whole reply: the fresh reply has wellFormed false
                // and carries only the message.
                if (refused == Refusal::TooManyEntries) {
                    ReferenceReply over;
                    over.xmlError = RefusalMessage(refused);
                    return over;
                }
                // Entries of a dictionary later cleared for a nested entry still count against the
                // budget.
                entriesLeft -= reply.dictionaries.at(layout).size();
                if (refused != Refusal::None) {
                    reply.refused[layout] = refused;
                    reply.dictionaries[layout].clear();
                }
                --depth;  // ReadEntries consumed the end element
                continue;
            }
        }
        // Nothing of interest below: let the reader check it and move on.
        reader.SkipCurrentElement();
        // SkipCurrentElement consumes through the end element, so depth drops back here.
        --depth;
    }

    // A stream error anywhere discards everything read so far, dictionaries included.
    if (reader.hasError()) {
        ReferenceReply broken;
        broken.xmlError = reader.errorString();
        return broken;
    }
    reply.wellFormed = true;
    return reply;
}

// The first depth-2 element named childName is read as a single entry, with an empty entry name
// and a budget of one. Other elements are skipped but still checked by the reader.
ChildEntryReply ReadChildEntry(const QString &text, const QString &childName,
                               const EntrySchema &schema)
{
    ChildEntryReply reply;
    PiecewiseReader reader(text, ReplyLimits::Single());
    int depth = 0;

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.Next();
        if (token == QXmlStreamReader::EndElement) {
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (depth == 1) {
            reply.hasDocumentElement = true;
            continue;
        }
        if (depth == 2 && !reply.found && reader.qualifiedName() == childName) {
            reply.found = true;
            reply.error = reader.attributes().value(QLatin1String("error")).toString();
            // With an empty entry name neither the nested-entry nor the entry-limit branch of
            // ReadEntries is reached.
            const QList<EntryValues> entries = ReadEntries(reader, schema, {}, 1, &reply.refused);
            if (!entries.isEmpty() && reply.refused == Refusal::None)
                reply.values = entries.first();
            --depth;
            continue;
        }
        reader.SkipCurrentElement();
        --depth;
    }

    if (reader.hasError()) {
        ChildEntryReply broken;
        broken.xmlError = reader.errorString();
        return broken;
    }
    reply.wellFormed = true;
    // On a well-formed reply `values` always holds ValueCount texts, empty when the child is
    // missing.
    if (reply.values.isEmpty())
        reply.values = EntryValues(schema.ValueCount());
    return reply;
}

} // namespace ReplyReader
