#ifndef ENCASHMENTSUMMARY_H
#define ENCASHMENTSUMMARY_H

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

#include "common/records.h"

class ITavCore;
class QObject;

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
    // Only the returns (the cancelled payments' number and sums; the other
    // counts stay 0): all that the notice of a closed period and its journal
    // row need, read quickly however many payments the period holds.
    static EncashmentSummary ReadReturns(ITavCore* core, const Encashment& period, const QDateTime& end);

    // Read as Read does, a stretch of payments at a time between turns of
    // the event loop, so that a period of a million payments leaves the
    // window free; `done` gets the summary unless `context` has gone first.
    // The first turn's stretches are read within the call: a short period
    // is done before it returns.
    static void ReadInStretches(ITavCore* core, const Encashment& period, const QDateTime& end, QObject* context,
                                std::function<void(const EncashmentSummary&)> done);
    // Fixes the stretches of ReadInStretches at `rows` payments, one a turn
    // (0, the default: sized by their time), so that a test can spread a
    // small period over several turns.
    static void SetStretchRows(int rows);

    // The summary window's text.
    QString Text() const;
    // The question before the period is closed: it names the period and its
    // sum (less the returns, when there are any).
    QString CloseQuestion() const;
    // The amount collected less the returns, truncated to whole kopecks.
    qint64 Balance() const;
    // The "<collection>" request that tells the server of a closed period.
    QString CollectionRequest() const;
    // The journal row of a period just closed: ID, start, end, net amount, net profit.
    QStringList NetRow() const;

    // A summary of the period with these figures.
    static EncashmentSummary Made(const Encashment& period, const QDateTime& end, const EncashmentFigures& figures);
    // A journal row as stored: ID, start, end, amount, profit.
    static QStringList StoredRow(const Encashment& period);
    // Kopecks as roubles with two decimals ("%.2f" of kopecks / 100).
    static QString Roubles(double kopecks);
};

#endif // ENCASHMENTSUMMARY_H
