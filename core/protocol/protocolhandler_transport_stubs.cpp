// Temporary stand-ins so the library links until the transport lands in
// protocolhandler_transport.cpp; that change deletes this file.
#include "protocolhandler.h"

bool ProtocolHandler::SendRequest(RequestJob)
{
    return false;
}

// Only a reply without a network error is decoded; on any error the result is an empty string, the
// same as an empty body.
QString ProtocolHandler::ReadResponse(QNetworkReply *reply)
{
    if (!reply)
        return QString();
    QString text = reply->error() == QNetworkReply::NoError ? DecodeResponse(reply) : QString();
    // The reply is freed once control returns to the event loop, so callers must not use it after
    // this call.
    reply->deleteLater();
    return text;
}

QByteArray ProtocolHandler::ReadRawResponse(QNetworkReply *reply)
{
    if (!reply)
        return QByteArray();
    // The same rule as ReadResponse, but the body is returned as read, not decoded.
    QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

bool ProtocolHandler::LoadKeyToServer(QString, QString, QString, QString, QObject *, const char *)
{
    return false;
}

bool ProtocolHandler::RequestImage(bool, QObject *, const char *, int)
{
    return false;
}

void ProtocolHandler::OnSSLErrorOccured(QList<QSslError>)
{
}

void ProtocolHandler::OnRequestFinished()
{
}

void ProtocolHandler::OnRequestErrorOccured(QNetworkReply::NetworkError)
{
}

int ProtocolHandler::NextRequestId()
{
    // A function static shared by every handler, so ids start at 1 and rise by one per call.
    static int counter = 0;
    return ++counter;
}
