#ifndef JOURNALROWS_H
#define JOURNALROWS_H

// What the store's readers of many payments share: its date-times read fast,
// and the journal's rows read through a statement prepared on a connection
// itself, whichever connection that is (the store's own, or a reader's of its
// own on another thread).

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTime>
#include <QVariant>

#include <limits>
#include <vector>

#include <time.h>

#include "common/records_payments.h"
#include "core/store/dbmanager.h"
#include "core/store/keptoffsets.h"

#include <sqlcipher/sqlite3.h>

namespace journalrows {

// The journal and the statistics read thousands of date-times: the store's
// own form (yyyy-MM-ddTHH:mm:ss, local time) is read as ISO 8601, several
// times faster than a parse by format; anything else takes the general reader.
inline QDateTime ReadStoredDateTime(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text.size() == 19 && text.at(10) == QLatin1Char('T')) {
            const QDateTime result = QDateTime::fromString(text, Qt::ISODate);
            if (result.isValid() && result.timeSpec() == Qt::LocalTime)
                return result;
        }
    }
    return DBManager::ReadDateTime(value);
}

// The store's own form of many rows' date-times read as the instants they
// name, each hour's offset from UTC learnt once. A date-time in local time
// looks at the system's time zone file each time one is made (a file status
// call), which took a third of reading a year of the journal; these carry
// the offset of their hour instead (the same instant, date and time). An
// hour whose offset changes within it (a clock change), and any other
// form, is read by ReadStoredDateTime.
class StoredTimes
{
public:
    StoredTimes() : offsets(&own) {}
    // The hours' offsets kept in `kept` (for as long as its owner trusts them).
    explicit StoredTimes(QHash<qint64, int>* kept) : offsets(kept) {}
    StoredTimes(const StoredTimes&) = delete;
    StoredTimes& operator=(const StoredTimes&) = delete;

    QDateTime Read(const QVariant& value)
    {
        int fields[6];
        if (value.typeId() == QMetaType::QString) {
            const QString text = value.toString();
            if (Parse(text.size(), [&](int i) { return text.at(i).unicode(); }, fields)) {
                const QDateTime read = FromFields(fields);
                if (read.isValid())
                    return read;
            }
        }
        return ReadStoredDateTime(value);
    }

    // The text of a column as SQLite holds it (UTF-8), without making a
    // string of it first; `null`: the column is NULL.
    QDateTime Read(const char* text, int size, bool null)
    {
        int fields[6];
        if (text && Parse(size, [&](int i) { return char16_t(static_cast<unsigned char>(text[i])); }, fields)) {
            const QDateTime read = FromFields(fields);
            if (read.isValid())
                return read;
        }
        if (null)
            return QDateTime();
        return ReadStoredDateTime(QVariant(text ? QString::fromUtf8(text, size) : QString(QLatin1String(""))));
    }

    // The minutes PackedMinutes(Read(text, size, null)) gives, taken from
    // the text itself where Read would make a date-time of its fields.
    qint64 ReadMinutes(const char* text, int size, bool null)
    {
        int fields[6];
        if (text && Parse(size, [&](int i) { return char16_t(static_cast<unsigned char>(text[i])); }, fields)
            && Offset(fields) != kChanging && QTime::isValid(fields[3], fields[4], fields[5]))
            return (((qint64(fields[0]) * 100 + fields[1]) * 100 + fields[2]) * 100 + fields[3]) * 100 + fields[4];
        return PackedMinutes(Read(text, size, null));
    }

private:
    static constexpr int kChanging = std::numeric_limits<int>::min();

    // The offset of the fields' hour (kChanging: none to trust).
    int Offset(const int* fields)
    {
        const qint64 hour = ((qint64(fields[0]) * 100 + fields[1]) * 100 + fields[2]) * 100 + fields[3];
        auto known = offsets->constFind(hour);
        if (known == offsets->constEnd()) {
            // The system's time zone as it stands now, once for these rows
            // (each local time Qt makes looks again; see OffsetOf).
            if (!zoneRead) {
                tzset();
                zoneRead = true;
            }
            known = offsets->insert(hour, OffsetOf(fields));
        }
        return *known;
    }

    // "yyyy-MM-ddTHH:mm:ss" into year, month, day, hour, minute, second.
    QDateTime FromFields(const int* fields)
    {
        const int offset = Offset(fields);
        const QTime time(fields[3], fields[4], fields[5]);
        if (offset != kChanging && time.isValid())
            return QDateTime(QDate(fields[0], fields[1], fields[2]), time, Qt::OffsetFromUTC, offset);
        return QDateTime();
    }

    // `at(i)`: the i-th of `size` characters.
    template <typename At>
    static bool Parse(int size, const At& at, int* fields)
    {
        if (size != 19)
            return false;
        static const int kStarts[6] = {0, 5, 8, 11, 14, 17};
        static const int kLengths[6] = {4, 2, 2, 2, 2, 2};
        static const char kSeparators[5] = {'-', '-', 'T', ':', ':'};
        for (int i = 0; i < 5; ++i) {
            if (at(kStarts[i] + kLengths[i]) != char16_t(kSeparators[i]))
                return false;
        }
        for (int i = 0; i < 6; ++i) {
            int number = 0;
            for (int j = kStarts[i]; j < kStarts[i] + kLengths[i]; ++j) {
                const char16_t digit = at(j);
                if (digit < u'0' || digit > u'9')
                    return false;
                number = number * 10 + (digit - u'0');
            }
            fields[i] = number;
        }
        return true;
    }

    // The hour's offset, when the clocks change neither within it nor an
    // hour either side of it: then each of its times names one instant, the
    // one a date-time in local time names. Found through the system's clock
    // library directly (localtime_r, which reads the zone tzset last read):
    // a date-time in local time would look at the zone's file again at each
    // step, a file status call each, several an hour.
    static int OffsetOf(const int* fields)
    {
        const QDate date(fields[0], fields[1], fields[2]);
        if (!date.isValid() || !QTime::isValid(fields[3], 0, 0))
            return kChanging;
        // The hour's local fields counted as if they were UTC's: the instant
        // is that less the offset in force at it.
        constexpr qint64 kEpochDay = 2440588;  // 1970-01-01
        const qint64 fieldsAsUtc = (date.toJulianDay() - kEpochDay) * 86400 + qint64(fields[3]) * 3600;
        int offset = 0;
        if (!OffsetAt(fieldsAsUtc, &offset))
            return kChanging;
        int atStart = 0;
        if (!OffsetAt(fieldsAsUtc - offset, &atStart))
            return kChanging;
        if (atStart != offset) {
            offset = atStart;
            if (!OffsetAt(fieldsAsUtc - offset, &atStart) || atStart != offset)
                return kChanging;
        }
        // The hour begins at `start` (its local time is the fields' hour),
        // and the offset holds from an hour before it to an hour after it.
        const qint64 start = fieldsAsUtc - offset;
        for (const qint64 at : {start - 3600, start + 2 * 3600 - 1}) {
            int around = 0;
            if (!OffsetAt(at, &around) || around != offset)
                return kChanging;
        }
        return offset;
    }

    // The offset from UTC in force at `instant` (seconds since the epoch).
    static bool OffsetAt(qint64 instant, int* offset)
    {
        const time_t at = time_t(instant);
        tm local{};
        if (qint64(at) != instant || !localtime_r(&at, &local))
            return false;
        *offset = int(local.tm_gmtoff);
        return true;
    }

    QHash<qint64, int> own;
    QHash<qint64, int>* offsets;
    bool zoneRead = false;
};
// A statement of the journal's rows prepared on the connection itself: a
// year is a million rows, and a row read through QSqlQuery is a list of
// QVariants made and copied column by column, a third of the reading.
class JournalStatement
{
public:
    JournalStatement(sqlite3* connection, const QString& sql)
    {
        const QByteArray text = sql.toUtf8();
        if (connection && sqlite3_prepare_v2(connection, text.constData(), int(text.size()), &statement, nullptr)
                              != SQLITE_OK) {
            error = QString::fromUtf8(sqlite3_errmsg(connection));
            sqlite3_finalize(statement);
            statement = nullptr;
        } else if (!connection) {
            error = QStringLiteral("no connection");
        }
    }
    ~JournalStatement() { sqlite3_finalize(statement); }
    JournalStatement(const JournalStatement&) = delete;
    JournalStatement& operator=(const JournalStatement&) = delete;

    sqlite3_stmt* Get() const { return statement; }
    const QString& Error() const { return error; }

    // Binds a parameter by its name as the driver would bind `value` (an
    // integer, or the store's text of a date-time; NULL when null).
    bool Bind(const char* name, const QVariant& value)
    {
        const int index = sqlite3_bind_parameter_index(statement, name);
        if (index <= 0)
            return false;
        if (value.isNull())
            return sqlite3_bind_null(statement, index) == SQLITE_OK;
        if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong)
            return sqlite3_bind_int64(statement, index, value.toLongLong()) == SQLITE_OK;
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(statement, index, text.constData(), sqlite3_uint64(text.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8)
               == SQLITE_OK;
    }

private:
    sqlite3_stmt* statement = nullptr;
    QString error;
};

// Every provider's id and name.
extern const char kProviderNamesQuery[];

// A text column as a string ("" for NULL).
QString ColumnText(sqlite3_stmt* statement, int column);
// UTF-8 as QString::fromUtf8 reads it, in a string of the length it needs.
QString TextOfUtf8(const char* text, qsizetype size);

// The journal's processed rows of a range of the payments (a condition on
// them), with their providers' names joined.
QString JournalRowsQuery(const QString& range);
// The same rows with the provider's id again in place of its name.
QString JournalRowsWithoutNamesQuery(const QString& range);

// JournalRowsWithoutNamesQuery over a range of local ids (":lowest" to
// ":highest") made in a range of dates (":startDate" to ":endDate").
QString JournalRowsByIdsQuery();
// The same with the providers' names joined (JournalRowsQuery's columns).
QString JournalRowsByIdsJoinedQuery();

// Steps a statement of JournalRowsQuery (names null) or of
// JournalRowsWithoutNamesQuery (names: the providers' names by id; a payment
// whose provider has none is left out, as the join leaves it) to its end,
// appending its rows to the cache (with the names apart when the cache asks
// for it and names are given), and resets it. `offsets`: the hours'
// offsets from UTC learnt, kept by the caller for as long as it trusts them.
// Returns SQLite's code of the last step: SQLITE_DONE when every row was read.
// `named`: which of the ids have a name in `names`, by id (NamedIds; none:
// `names` is looked in).
int StepJournalRows(sqlite3_stmt* statement, PaymentsCache* cache, const QHash<int, QString>* names,
                    QHash<qint64, int>* offsets, const std::vector<bool>* named = nullptr);

// Which providers have a name, by id, from 0 to the highest id: a look-up of
// one bit for each row read, where a million rows' look-ups in a hash of
// thousands of names each missed the processor's cache. Empty when an id is
// negative or the ids are too spread for such a table.
std::vector<bool> NamedIds(const QHash<int, QString>& names);

} // namespace journalrows

#endif // JOURNALROWS_H
