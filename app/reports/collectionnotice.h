#ifndef COLLECTIONNOTICE_H
#define COLLECTIONNOTICE_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "processinganswer.h"

class ClockTimer;

// Tells when a collection notice was kept or delivered.
class CollectionNoticeChanges : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void Changed();
};

// The "<collection>" notice of a closed encashment period, kept until the
// server says it took it. The notice is written to the data folder's
// "collections" folder first, then posted through the request queue. Only an
// answer whose "collection" element carries error 100 delivers it (the file is
// removed then); every other outcome (no answer, a Corv-Error code, another
// error, an answer that cannot be read) says nothing sure of it: it keeps it and posts it again after a
// wait that doubles from kFirstRetrySeconds up to kMaxRetrySeconds. A notice
// still kept when the program ends is posted again after the next sign-in
// (ResendPending).
//
// A notice object lives as a child of the request queue until delivered.
class CollectionNotice : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFirstRetrySeconds = 30;
    static constexpr int kMaxRetrySeconds = 3600;

    // What the text the core gave for an answer (ITavCore::ReadResponse: the
    // decoded document, the Corv-Error value of a server error, or empty)
    // says of the notice, judged by the processing road's one judge
    // (ProcessingAnswer::JudgeCollection): done, or unknown with why.
    static ProcessingAnswer::Answer ReadAnswer(const QString& text);
    // The wait before the next post after `failures` posts that did not
    // deliver it.
    static int RetrySeconds(int failures);

    // The file that keeps the notice of a period until it is delivered.
    static QString PendingPath(const QString& dataPath, int periodId);
    // The periods whose notices wait to be delivered, in order.
    static QList<int> PendingPeriods(const QString& dataPath);

    // Keeps the notice and posts it at once. False when it could not be kept
    // (it is posted all the same, if there is a request queue).
    static bool Send(int periodId, const QByteArray& body);
    // Posts every notice kept from an earlier session; the number posted.
    static int ResendPending();

    // Tells when a notice was kept or delivered (one object per process).
    static CollectionNoticeChanges* Changes();

public slots:
    void OnCollectionResponseReceived();

private:
    CollectionNotice(int periodId, const QByteArray& body, const QString& path, QObject* parent);
    void Queue(bool now);
    void QueueLater();

    int periodId;
    QByteArray body;
    QString path;
    int failures = 0;
    ClockTimer* retry = nullptr;
};

#endif // COLLECTIONNOTICE_H
