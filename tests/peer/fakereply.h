#pragma once

// A finished network reply made in memory: the reply decoder reads headers
// and body from it exactly as from a reply that came over the network.

#include <QByteArray>
#include <QNetworkReply>

namespace peer {

struct Rendered;

class FakeReply : public QNetworkReply
{
    Q_OBJECT

public:
    explicit FakeReply(const QByteArray &body = QByteArray(), QObject *parent = nullptr);

    void SetHeader(const QByteArray &name, const QByteArray &value);
    void SetBody(const QByteArray &body);
    void SetFailure(QNetworkReply::NetworkError error, int httpStatus = 0);
    // A reply carrying what the peer would have sent (headers and body; a
    // status other than 200 becomes an HTTP error).
    static FakeReply *FromRendered(const Rendered &rendered, QObject *parent = nullptr);

    // Marks the reply finished (emits finished()).
    void Finish();

    void abort() override {}
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};

} // namespace peer
