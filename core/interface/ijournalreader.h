#ifndef IJOURNALREADER_H
#define IJOURNALREADER_H

#include <QDateTime>
#include <QPair>
#include <QString>
#include <QVector>

#include "common/records_payments.h"

// Reads the journal's rows as ITavCore::FillPaymentsCacheByIds does, on a
// connection of its own to the file the store's connection holds, opened
// read-only (by Open, or at its first read), so that a long period can be
// read on another thread while the core's own connection serves the window.
// Used from one thread at a time; deleted on the thread that read through it
// last.
class IJournalReader
{
public:
    virtual ~IJournalReader() = default;
    // Opens the connection now (it is opened once): false when the file
    // cannot be read through it (not there, not the store's, a wrong key),
    // and `error` says why.
    virtual bool Open(QString* error) = 0;
    // false when the rows could not be read (the cache may hold some of
    // them): `error` says why.
    virtual bool FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                        const QVector<QPair<int, int>>& idRanges, QString* error) = 0;
};

#endif // IJOURNALREADER_H
