#ifndef PAYMENTSIMPORT_H
#define PAYMENTSIMPORT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// One valid line of a payments import file.
struct PaymentsImportEntry
{
    int Number = 0;        // the payment number of the line (names it in the error list)
    int ProviderID = 0;    // the provider's server id
    QString PaymentData;   // the field values separated by "|", as read
    QString Amount;        // the amount handed over, in roubles, as text
};

// Reads a payments import file into records, without any window: one payment
// a line, four fields split at the delimiter text (empty fields kept), lines
// ended by LF or CR LF, decoded with the chosen code page.
//
// A file that is not text in that code page (a UTF-8 sequence cut at the end
// included), that holds a line longer than kMaxLineLength characters, more
// than kMaxLines lines or that is larger than kMaxFileSize is refused whole:
// nothing is loaded from it. A UTF-8 byte-order mark at the start is dropped
// whatever the code page.
class PaymentsImportReader
{
public:
    static constexpr int kMaxLineLength = 4096;
    static constexpr qint64 kMaxFileSize = 32 * 1024 * 1024;
    // Far above a day's payments of one point (the run takes 100 ms a line,
    // so this many lines are hours of work).
    static constexpr int kMaxLines = 100000;

    // The code pages the window offers, in its order.
    static QStringList Encodings();
    // The code page of the encoding box's index: 1 "KOI8-R", 2 "Windows-1251",
    // anything else "UTF-8".
    static QString EncodingForIndex(int index);

    struct Result
    {
        // Empty when the file was read; otherwise why nothing was loaded.
        QString failure;
        QList<PaymentsImportEntry> entries;
        // The four texts of each entry, as read (for the table).
        QList<QStringList> rows;
        // The 1-based numbers of the lines skipped for not having four fields.
        QList<int> badLines;
    };

    static Result Read(const QByteArray& bytes, const QString& encoding, const QString& delimiter);
    // The same for a file; a file that cannot be opened gives the failure
    // kOpenFailed.
    static Result ReadFile(const QString& path, const QString& encoding, const QString& delimiter);

    static const QString kOpenFailed;
};

// What was registered from which import records, kept in the data folder
// ("imported.list") so that the same records loaded again, in this window,
// another one or after a restart, are not paid again without a question. The
// records are known by a digest of their content (number, provider, details
// and amount of every line, in order), whatever the file's name, code page or
// delimiter. The list is rewritten whole and atomically; it keeps the latest
// kMaxKept sets.
class ImportedRecords
{
public:
    static constexpr int kMaxKept = 1000;
    static const QString kFileName;  // "imported.list"

    struct Entry
    {
        QByteArray digest;      // hex SHA-256
        QDateTime firstRegistered;
        int registered = 0;     // payments registered from them, every run together
        QString file;           // the file's name when first registered
    };

    static QByteArray Digest(const QList<PaymentsImportEntry>& entries);
    // The set with this digest in the folder's list; false when there is none.
    static bool Find(const QString& folder, const QByteArray& digest, Entry* found);
    // Counts one more payment registered from the set (recorded first now
    // when it is new); false when the list cannot be written.
    static bool NoteRegistered(const QString& folder, const QByteArray& digest, const QString& file,
                               const QDateTime& now);

private:
    static QList<Entry> Read(const QString& folder);
};

#endif // PAYMENTSIMPORT_H
