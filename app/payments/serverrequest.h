#ifndef SERVERREQUEST_H
#define SERVERREQUEST_H

#include <QByteArray>
#include <QObject>
#include <QUrl>

// One entry of the request queue, copied by value: the request document, the
// object whose slot gets the reply and that slot's signature in Qt's connect
// form (e.g. "1OnBalanceReceived()"), and the address; an empty address means
// the processing server's default one on the current host.
struct ServerRequest
{
    QByteArray body;  // the request XML in the local 8-bit encoding (UTF-8)
    QObject* receiver = nullptr;
    const char* member = nullptr;
    int method = 0;  // not used by the queue: every entry is posted
    QUrl url;

    ServerRequest() = default;
    ServerRequest(const QByteArray& body, QObject* receiver, const char* member)
        : body(body), receiver(receiver), member(member)
    {
    }
};

#endif // SERVERREQUEST_H
