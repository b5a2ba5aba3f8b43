#include "replycap.h"
#include "curltransport.h"

#include <QList>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

namespace ReplyCap {

namespace {

const char kGatheredName[] = "kestrumReplyCap";
const char kDeadlineName[] = "kestrumReplyDeadline";
const char kExpiredProperty[] = "kestrumDeadlineExpired";
// Qt's buffer for the reply: the network layer stops reading the socket
// once this much waits unread, so it is all it can run ahead of the count.
constexpr qint64 kPiece = 256 * 1024;

// What a capped reply of another client has brought so far, a child of the
// reply: one buffer, so that memory is the bytes kept and a constant however
// finely the body comes cut.
class Gathered : public QObject
{
public:
    Gathered(QNetworkReply *reply, qint64 cap) : QObject(reply), cap(cap)
    {
        setObjectName(QLatin1String(kGatheredName));
    }
    const qint64 cap;
    QByteArray bytes;
    qint64 size() const { return bytes.size(); }
    bool refused = false;

    void Clear() { bytes = QByteArray(); }
};

// A reply of the program's client. By class name: the plug-ins and the
// program each link a copy of the client, so a cast by meta-object would
// miss a reply made by another copy.
CurlReply *Own(const QNetworkReply *reply)
{
    return reply && reply->inherits("CurlReply") ? static_cast<CurlReply *>(const_cast<QNetworkReply *>(reply))
                                                 : nullptr;
}

Gathered *Of(const QNetworkReply *reply)
{
    return reply ? reply->findChild<Gathered *>(QLatin1String(kGatheredName), Qt::FindDirectChildrenOnly)
                 : nullptr;
}

void Refuse(QNetworkReply *reply, Gathered *gathered, const RefusalHandler &onRefused)
{
    if (gathered->refused)
        return;
    gathered->refused = true;
    gathered->Clear();
    if (onRefused)
        onRefused(reply, gathered->cap);
    if (!reply->isFinished())
        reply->abort();
}

} // namespace

void Apply(QNetworkReply *reply, qint64 cap, const RefusalHandler &onRefused)
{
    if (!reply || cap <= 0 || Of(reply))
        return;
    // Counted by the client itself where the bytes arrive.
    if (auto *own = Own(reply)) {
        own->SetCap(cap, onRefused);
        return;
    }
    auto *gathered = new Gathered(reply, cap);
    reply->setReadBufferSize(kPiece);
    // The declared length, as soon as the headers are in.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, gathered, [reply, gathered, onRefused]() {
        bool numeric = false;
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&numeric);
        if (numeric && declared > gathered->cap)
            Refuse(reply, gathered, onRefused);
    });
    // Every piece as it comes (downloadProgress is throttled and would lag).
    QObject::connect(reply, &QNetworkReply::readyRead, gathered, [reply, gathered, onRefused]() {
        const qint64 waiting = reply->bytesAvailable();
        if (gathered->refused) {
            reply->skip(waiting);
            return;
        }
        if (gathered->size() + waiting > gathered->cap) {
            Refuse(reply, gathered, onRefused);
            return;
        }
        const qsizetype at = gathered->bytes.size();
        gathered->bytes.resize(at + waiting);
        const qint64 got = reply->read(gathered->bytes.data() + at, waiting);
        gathered->bytes.resize(at + qMax<qint64>(got, 0));
    });
}

bool Refused(const QNetworkReply *reply)
{
    if (auto *own = Own(reply))
        return own->Refused();
    const Gathered *gathered = Of(reply);
    return gathered && gathered->refused;
}

QString Reason(const QNetworkReply *reply)
{
    qint64 cap = 0;
    if (auto *own = Own(reply)) {
        if (!own->Refused())
            return QString();
        cap = own->Cap();
    } else {
        const Gathered *gathered = Of(reply);
        if (!gathered || !gathered->refused)
            return QString();
        cap = gathered->cap;
    }
    return QStringLiteral("Reply from [%1] refused: larger than %2 bytes")
        .arg(reply->url().host())
        .arg(cap);
}

qint64 Available(QNetworkReply *reply)
{
    if (!reply)
        return 0;
    const Gathered *gathered = Of(reply);
    const qint64 own = reply->bytesAvailable();
    if (!gathered)
        return own;
    return gathered->refused ? 0 : gathered->size() + qMax<qint64>(own, 0);
}

QByteArray Read(QNetworkReply *reply, qint64 maximum)
{
    if (!reply || maximum <= 0)
        return QByteArray();
    Gathered *gathered = Of(reply);
    if (!gathered) {
        // A reply of ours gives up to what it holds, in one piece.
        if (auto *own = Own(reply))
            return own->Refused() ? QByteArray() : own->Take(maximum);
        return reply->read(qMin(maximum, qMax<qint64>(reply->bytesAvailable(), 0)));
    }
    if (gathered->refused)
        return QByteArray();
    if (gathered->size() + reply->bytesAvailable() > gathered->cap) {
        Refuse(reply, gathered, {});
        return QByteArray();
    }
    QByteArray bytes = std::move(gathered->bytes);
    gathered->Clear();
    if (bytes.size() > maximum) {
        gathered->bytes = bytes.mid(maximum);
        bytes.truncate(maximum);
    } else if (bytes.size() < maximum) {
        bytes += reply->read(maximum - bytes.size());
    }
    return bytes;
}

void ApplyDeadline(QNetworkReply *reply, int milliseconds,
                   const std::function<void(QNetworkReply *)> &onExpired)
{
    if (!reply || milliseconds <= 0 || reply->isFinished())
        return;
    auto *timer = new QTimer(reply);
    timer->setObjectName(QLatin1String(kDeadlineName));
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, onExpired]() {
        if (reply->isFinished())
            return;
        reply->setProperty(kExpiredProperty, true);
        if (onExpired)
            onExpired(reply);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start(milliseconds);
}

bool Expired(const QNetworkReply *reply)
{
    return reply && reply->property(kExpiredProperty).toBool();
}

} // namespace ReplyCap
