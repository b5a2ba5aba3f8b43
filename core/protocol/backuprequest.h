#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

// What the transport keeps of a request in flight, so that a network failure
// can send it again to the next host. The address is left empty: a resend
// takes it from the failed reply.
struct BackupRequest
{
    QByteArray body;
    QObject *receiver = nullptr;
    const char *member = nullptr;
    int method = 0;
    QUrl url;

    BackupRequest() = default;
    BackupRequest(const QByteArray &body, QObject *receiver, const char *member)
        : body(body), receiver(receiver), member(member) {}
};
