#ifndef JOURNALREADER_H
#define JOURNALREADER_H

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <memory>
#include <vector>

#include "core/interface/ijournalreader.h"
#include "core/store/heldfile.h"
#include "common/secretmemory.h"
#include "core/store/keptoffsets.h"

struct sqlite3;

namespace journalrows {
class JournalStatement;
}

// The journal's rows read on a connection of its own to the store's file:
// opened read-only with the store's key on the thread that reads (Open, or
// the first read), and closed when the reader is deleted. It writes nothing,
// so a read holds the file only while a range is stepped, as any reader of
// the store's own connection does, and the core's connection goes on
// meanwhile. It reads the very file the store's connection holds: a file
// found at the path that is not that one (replaced under the program) is
// never keyed nor read, and nothing is read once the store has closed its
// file.
class JournalReader : public IJournalReader
{
public:
    JournalReader(QString path, SecretText key, std::shared_ptr<const journalrows::StoreFile> store);
    ~JournalReader() override;
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    bool Open(QString* error) override;
    bool FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                const QVector<QPair<int, int>>& idRanges, QString* error) override;

private:
    // The providers' names by id, read again when another connection has
    // changed the file since they were read.
    bool ReadNames(QString* error);
    QString Failure(const QString& what) const;

    QString path;
    SecretText key;
    std::shared_ptr<const journalrows::StoreFile> store;
    sqlite3* connection = nullptr;
    // Why the file could not be opened: it is not tried again (a file held
    // by another program meanwhile is: that passes).
    QString openError;
    std::unique_ptr<journalrows::JournalStatement> rows;
    QHash<int, QString> names;
    // Which ids have a name (journalrows::NamedIds).
    std::vector<bool> named;
    qint64 namesVersion = -1;
    journalrows::KeptOffsets offsets;
};

#endif // JOURNALREADER_H
