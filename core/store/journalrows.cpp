#include "core/store/journalrows.h"

namespace journalrows {

const char kProviderNamesQuery[] = "SELECT [ProviderID], [Name] FROM [Providers]";

// The journal's processed rows: the not abandoned payments of a range that
// are final, neither waiting to be sent (not sent yet, or refused for now)
// nor accepted with a status still open. Refusals for good stay listed
// whatever status they carry (a payment given up after the send limit is 517
// with status 201). The unary '+' keeps the code columns off their indexes:
// without it SQLite may read through the StateCode and Status indexes, i.e.
// nearly every payment ever stored, instead of the one range it is given.
QString JournalRowsQuery(const QString& range)
{
    return QStringLiteral(
               "SELECT [Payments].[ID], [Payments].[CorvaneID], [Payments].[ProviderID], "
               "[Payments].[PaymentData], [Payments].[StateCode], [Payments].[Status], "
               "[Payments].[DateUpdated], [Payments].[AcceptedAmount], [Payments].[AccountedAmount], "
               "[Providers].[Name], [Payments].[Cost] FROM [Payments] INNER JOIN [Providers] ON "
               "[Payments].[ProviderID]=[Providers].[ProviderID] WHERE (%1 AND "
               "[Payments].[Cancelled]='false') AND +[Payments].[StateCode] NOT IN (-1, 300, 301, 303) AND "
               "NOT ((+[Payments].[StateCode]=100 OR +[Payments].[StateCode]=200) AND "
               "+[Payments].[Status] IN (0, 300, 400))")
        .arg(range);
}

// The same rows without the providers' names (column 9 is the provider's
// id again): the names are looked up in the store's own table of them
// (DBManager::ProviderNames), which leaves out what the join leaves out.
// Joined, each row was two more seeks of pages the rows read before had
// pushed out of the cache: half the reading of a year.
QString JournalRowsWithoutNamesQuery(const QString& range)
{
    return QStringLiteral(
               "SELECT [ID], [CorvaneID], [ProviderID], [PaymentData], [StateCode], [Status], [DateUpdated], "
               "[AcceptedAmount], [AccountedAmount], [ProviderID], [Cost] FROM [Payments] WHERE (%1 AND "
               "[Cancelled]='false') AND +[StateCode] NOT IN (-1, 300, 301, 303) AND "
               "NOT ((+[StateCode]=100 OR +[StateCode]=200) AND +[Status] IN (0, 300, 400))")
        .arg(range);
}

QString JournalRowsByIdsJoinedQuery()
{
    // The same ranges with the providers' names joined: for a few ids, two
    // seeks a row cost less than every provider's name read again.
    return JournalRowsQuery(QStringLiteral("[Payments].[ID]>=:lowest AND [Payments].[ID]<=:highest AND "
                                           "+[Payments].[DateCreated]>=:startDate AND "
                                           "+[Payments].[DateCreated]<=:endDate"));
}

QString JournalRowsByIdsQuery()
{
    // Ranges of the key; the date is only compared ('+' keeps it off its
    // index, which would read the whole period for each range).
    return JournalRowsWithoutNamesQuery(QStringLiteral(
        "[ID]>=:lowest AND [ID]<=:highest AND +[DateCreated]>=:startDate AND +[DateCreated]<=:endDate"));
}

QString TextOfUtf8(const char* text, qsizetype size)
{
    // The string's length found first, so that it takes only the memory it
    // needs: QString::fromUtf8 takes one character for each byte, twice
    // what a text in Cyrillic needs, for as long as the text is kept. Well
    // formed UTF-8 only; anything else, and the characters whose reading
    // may differ from one decoder to another (a byte order mark, the
    // noncharacters), is read by QString::fromUtf8 as it stands.
    const auto* const begin = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = begin + size;
    qsizetype units = 0;
    for (const unsigned char* at = begin; at < end;) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            ++units;
            continue;
        }
        int more = 0;
        char32_t code = 0;
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            more = 1;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return QString::fromUtf8(text, size);
        }
        if (end - at <= more)
            return QString::fromUtf8(text, size);
        for (int i = 1; i <= more; ++i) {
            if ((at[i] & 0xC0) != 0x80)
                return QString::fromUtf8(text, size);
            code = (code << 6) | (at[i] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFEFF
            || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
            return QString::fromUtf8(text, size);
        units += code >= 0x10000 ? 2 : 1;
        at += more + 1;
    }
    if (units == size)
        return QString::fromLatin1(text, size);
    QString result(units, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(result.data());
    for (const unsigned char* at = begin; at < end;) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            *out++ = lead;
            ++at;
            continue;
        }
        const int more = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : 3;
        char32_t code = lead & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
        for (int i = 1; i <= more; ++i)
            code = (code << 6) | (at[i] & 0x3F);
        if (code >= 0x10000) {
            *out++ = char16_t(0xD800 + ((code - 0x10000) >> 10));
            *out++ = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            *out++ = char16_t(code);
        }
        at += more + 1;
    }
    return result;
}

QString ColumnText(sqlite3_stmt* statement, int column)
{
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? TextOfUtf8(text, sqlite3_column_bytes(statement, column)) : QString(QLatin1String(""));
}

std::vector<bool> NamedIds(const QHash<int, QString>& names)
{
    int highest = -1;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.key() < 0)
            return {};
        highest = qMax(highest, it.key());
    }
    if (highest < 0 || qint64(highest) > 64 * qint64(names.size()) + (qint64(1) << 20))
        return {};
    std::vector<bool> named(std::size_t(highest) + 1, false);
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        named[std::size_t(it.key())] = true;
    return named;
}

int StepJournalRows(sqlite3_stmt* statement, PaymentsCache* cache, const QHash<int, QString>* names,
                    QHash<qint64, int>* offsets, const std::vector<bool>* named)
{
    StoredTimes times(offsets);
    const bool apart = names && cache->namesApart;
    if (apart && !cache->names.isSharedWith(*names))
        cache->names = *names;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        PaymentsCacheEntry entry;
        if (apart && named && !named->empty()) {
            // A payment whose provider has no row is left out, as the join does.
            const int provider = sqlite3_column_int(statement, 9);
            if (provider < 0 || std::size_t(provider) >= named->size() || !(*named)[std::size_t(provider)])
                continue;
        } else if (names) {
            // A payment whose provider has no row is left out, as the join does.
            const auto found = names->constFind(sqlite3_column_int(statement, 9));
            if (found == names->constEnd())
                continue;
            if (!apart)
                entry.ProviderName = *found;
        } else {
            entry.ProviderName = ColumnText(statement, 9);
        }
        entry.ID = sqlite3_column_int(statement, 0);
        entry.CorvaneID = sqlite3_column_int(statement, 1);
        entry.ProviderID = sqlite3_column_int(statement, 2);
        entry.PaymentData = ColumnText(statement, 3);
        entry.StateCode = sqlite3_column_int(statement, 4);
        entry.Status = sqlite3_column_int(statement, 5);
        const bool updatedNull = sqlite3_column_type(statement, 6) == SQLITE_NULL;
        const char* updated = reinterpret_cast<const char*>(sqlite3_column_text(statement, 6));
        const int updatedSize = sqlite3_column_bytes(statement, 6);
        if (cache->minutesOnly)
            entry.UpdatedMinutes = times.ReadMinutes(updated, updatedSize, updatedNull);
        else
            entry.DateUpdated = times.Read(updated, updatedSize, updatedNull);
        entry.AcceptedAmount = sqlite3_column_double(statement, 7);
        entry.AccountedAmount = sqlite3_column_double(statement, 8);
        entry.Cost = sqlite3_column_int(statement, 10);
        cache->processed.append(std::move(entry));
    }
    sqlite3_reset(statement);
    return stepped;
}

} // namespace journalrows
