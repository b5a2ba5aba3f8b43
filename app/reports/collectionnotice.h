#ifndef COLLECTIONNOTICE_H
#define COLLECTIONNOTICE_H

#include <QByteArray>
#include <QObject>
#include <QString>

// The "<collection>" notice of a closed encashment period, kept until the
// server has answered it. The notice is written to the data folder's
// "collections" folder first, then posted through the request queue; a post
// that brings no answer goes back into the queue for its next pass, and a
// notice still unanswered when the program ends is posted again after the next
// sign-in (ResendPending). The server's answer itself is not read further.
//
// A notice object lives as a child of the request queue until answered.
class CollectionNotice : public QObject
{
    Q_OBJECT

public:
    // The file that keeps the notice of a period until it is answered.
    static QString PendingPath(const QString& dataPath, int periodId);

    // Keeps the notice and posts it at once. False when it could not be kept
    // (it is posted all the same, if there is a request queue).
    static bool Send(int periodId, const QByteArray& body);
    // Posts every notice kept from an earlier session; the number posted.
    static int ResendPending();

public slots:
    void OnCollectionResponseReceived();

private:
    CollectionNotice(int periodId, const QByteArray& body, const QString& path, QObject* parent);
    void Queue(bool now);

    int periodId;
    QByteArray body;
    QString path;
};

#endif // COLLECTIONNOTICE_H
