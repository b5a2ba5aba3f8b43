#ifndef ENCASHMENTSUMMARY_H
#define ENCASHMENTSUMMARY_H

#include <QDateTime>
#include <QList>
#include <QString>

#include "common/records.h"

class ITavCore;

// The figures of an encashment period, without any window: what the summary
// window shows of the open period and what closing it sends to the server.
// Every sum is kept in whole kopecks as a 64-bit integer, so a period of any
// size adds up exactly.
struct EncashmentSummary
{
    Encashment period;
    QDateTime end;           // the end of the period as the summary shows it
    EncashmentFigures figures;

    // The figures of the payments the period holds (each payment belongs to
    // the period that was open when it was stored), read from the core; `end`
    // is only shown.
    static EncashmentSummary Read(ITavCore* core, const Encashment& period, const QDateTime& end);

    // The summary window's text.
    QString Text() const;
    // The amount collected less the returns, truncated to whole kopecks.
    qint64 Balance() const;
    // The "<collection>" request that tells the server of a closed period.
    QString CollectionRequest() const;
    // The journal row of a period just closed: ID, start, end, net amount, net profit.
    QStringList NetRow() const;

    // A journal row as stored: ID, start, end, amount, profit.
    static QStringList StoredRow(const Encashment& period);
    // Kopecks as roubles with two decimals ("%.2f" of kopecks / 100).
    static QString Roubles(double kopecks);
};

#endif // ENCASHMENTSUMMARY_H
