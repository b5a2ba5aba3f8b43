#include "replycap.h"

#include <QNetworkReply>
#include <QUrl>

namespace ReplyCap {

namespace {

const char kCapProperty[] = "kestrumReplyCap";
const char kRefusedProperty[] = "kestrumReplyRefused";
constexpr qint64 kSlack = 1024 * 1024;

} // namespace

void Apply(QNetworkReply *reply, qint64 cap, const RefusalHandler &onRefused)
{
    if (!reply || cap <= 0)
        return;
    reply->setProperty(kCapProperty, cap);
    // The network layer holds back what is beyond the read buffer instead of
    // gathering it. Its accounting runs somewhat ahead of what the reply has
    // been handed, so the buffer gets a megabyte of slack: the reply must be
    // seen past the cap (and refused) before the flow stops.
    reply->setReadBufferSize(cap + kSlack);
    auto check = [reply, cap, onRefused](qint64 size) {
        if (size <= cap || Refused(reply))
            return;
        reply->setProperty(kRefusedProperty, true);
        if (onRefused)
            onRefused(reply, cap);
        if (!reply->isFinished())
            reply->abort();
    };
    // The declared length, as soon as the headers are in.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check]() {
        bool numeric = false;
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&numeric);
        if (numeric)
            check(declared);
    });
    // What has come, with every piece (downloadProgress is throttled and may
    // lag far behind). Replies under a cap are read once finished, so what
    // is buffered is all that came.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, check]() { check(reply->bytesAvailable()); });
}

bool Refused(const QNetworkReply *reply)
{
    return reply && reply->property(kRefusedProperty).toBool();
}

QString Reason(const QNetworkReply *reply)
{
    if (!Refused(reply))
        return QString();
    return QStringLiteral("Reply from [%1] refused: larger than %2 bytes")
        .arg(reply->url().host())
        .arg(reply->property(kCapProperty).toLongLong());
}

} // namespace ReplyCap
