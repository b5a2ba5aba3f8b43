#pragma once

// A finished network reply made in memory: the reply decoder reads headers
// and body from it exactly as from a reply that came over the network.

#include <QByteArray>
#include <QNetworkReply>

namespace peer {

class FakeReply : public QNetworkReply
{
    Q_OBJECT

public:
    explicit FakeReply(const QByteArray &body = QByteArray(), QObject *parent = nullptr);

    void SetHeader(const QByteArray &name, const QByteArray &value);
    void SetBody(const QByteArray &body);
    void SetFailure(QNetworkReply::NetworkError error, int httpStatus = 0);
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
