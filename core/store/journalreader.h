#ifndef JOURNALREADER_H
#define JOURNALREADER_H

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <memory>

#include "core/interface/ijournalreader.h"
#include "core/store/keptoffsets.h"

struct sqlite3;

namespace journalrows {
class JournalStatement;
}

// The journal's rows read on a connection of its own to the store's file:
// opened read-only with the store's key at the first read, on the thread
// that reads, and closed when the reader is deleted. It writes nothing, so a
// read holds the file only while a range is stepped, as any reader of the
// store's own connection does, and the core's connection goes on meanwhile.
class JournalReader : public IJournalReader
{
public:
    JournalReader(QString path, QString key);
    ~JournalReader() override;
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    bool FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                const QVector<QPair<int, int>>& idRanges, QString* error) override;

private:
    bool Open(QString* error);
    // The providers' names by id, read again when another connection has
    // changed the file since they were read.
    bool ReadNames(QString* error);
    QString Failure(const QString& what) const;

    QString path;
    QString key;
    sqlite3* connection = nullptr;
    // Why the file could not be opened: it is not tried again.
    QString openError;
    std::unique_ptr<journalrows::JournalStatement> rows;
    QHash<int, QString> names;
    qint64 namesVersion = -1;
    journalrows::KeptOffsets offsets;
};

#endif // JOURNALREADER_H
