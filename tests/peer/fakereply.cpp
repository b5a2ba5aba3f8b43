/*
 * Serves a canned HTTP reply from memory. The body sits in m_body and is handed out by readData
 * from m_offset onward, while status and headers are kept in the base reply's attributes and raw
 * headers. FromRendered maps a rendered peer response onto status, headers and error. The reply
 * counts as finished from construction; Finish only emits finished() for code that connects later.
 */
#include "fakereply.h"

#include "testpeer.h"

#include <cstring>

namespace peer {

FakeReply::FakeReply(const QByteArray &body, QObject *parent) : QNetworkReply(parent), m_body(body)
{
    // Unbuffered keeps QIODevice from caching ahead, so every read goes straight to readData and
    // m_offset.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    setFinished(true);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
}

void FakeReply::SetHeader(const QByteArray &name, const QByteArray &value)
{
    setRawHeader(name, value);
}

void FakeReply::SetBody(const QByteArray &body)
{
    m_body = body;
    m_offset = 0;
}

// A status of 0 clears the status attribute instead of leaving the 200 set by the constructor.
void FakeReply::SetFailure(QNetworkReply::NetworkError error, int httpStatus)
{
    setError(error, QStringLiteral("fake failure"));
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute,
                 httpStatus ? QVariant(httpStatus) : QVariant());
}

FakeReply *FakeReply::FromRendered(const Rendered &rendered, QObject *parent)
{
    auto *reply = new FakeReply(rendered.body, parent);
    for (const auto &h : rendered.headers)
        reply->setRawHeader(h.first, h.second);
    // An aborted connection outranks any status. Otherwise 503 maps to InternalServerError, 404 to
    // ContentNotFoundError, and a status below 400 is stored as given.
    if (rendered.abortConnection)
        reply->SetFailure(QNetworkReply::RemoteHostClosedError);
    else if (rendered.status >= 400)
        reply->SetFailure(rendered.status >= 500 ? QNetworkReply::InternalServerError
                                                 : QNetworkReply::ContentNotFoundError,
                          rendered.status);
    else
        reply->setAttribute(QNetworkRequest::HttpStatusCodeAttribute, rendered.status);
    return reply;
}

void FakeReply::Finish()
{
    setFinished(true);
    emit finished();
}

qint64 FakeReply::bytesAvailable() const
{
    return (m_body.size() - m_offset) + QNetworkReply::bytesAvailable();
}

qint64 FakeReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, qint64(m_body.size()) - m_offset);
    if (n <= 0)
        return m_offset >= m_body.size() ? -1 : 0;
    std::memcpy(data, m_body.constData() + m_offset, size_t(n));
    m_offset += n;
    return n;
}

} // namespace peer

#include "moc_fakereply.cpp"
