#include "collectionnotice.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <algorithm>

#include "AtomicFile.h"
#include "clock.h"
#include "common/replylimits.h"
#include "itavcore.h"
#include "requestsmanager.h"
#include "serverrequest.h"
#include "shellservices.h"

namespace {

const char kFolder[] = "/collections";

RequestsManager* RequestQueue()
{
    return Shell() ? Shell()->RequestQueue() : nullptr;
}

// A decimal integer, sign allowed, nothing else: what a "Corv-Error" value
// or an "error" attribute holds.
bool IsCode(const QString& text)
{
    bool numeric = false;
    text.toInt(&numeric, 10);
    return numeric;
}

} // namespace

CollectionNotice::Outcome CollectionNotice::ReadOutcome(const QString& text, QString* code)
{
    if (code)
        code->clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return Outcome::NoAnswer;
    // A server error: the core gives the "Corv-Error" value instead of a
    // document.
    if (IsCode(trimmed)) {
        if (code)
            *code = trimmed;
        return Outcome::Refused;
    }
    QDomDocument document;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, nullptr))
        return Outcome::Unknown;
    const QDomElement collection = document.documentElement().firstChildElement(QStringLiteral("collection"));
    const QString error = collection.attribute(QStringLiteral("error")).trimmed();
    if (collection.isNull() || !IsCode(error))
        return Outcome::Unknown;
    // The one answer that delivers the notice is named; anything else keeps it.
    if (error.toInt() == 100)
        return Outcome::Accepted;
    if (code)
        *code = error;
    return Outcome::Refused;
}

int CollectionNotice::RetrySeconds(int failures)
{
    int seconds = kFirstRetrySeconds;
    for (int i = 1; i < failures && seconds < kMaxRetrySeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kMaxRetrySeconds);
}

QString CollectionNotice::PendingPath(const QString& dataPath, int periodId)
{
    return dataPath + QLatin1String(kFolder) + QStringLiteral("/%1.xml").arg(periodId);
}

QList<int> CollectionNotice::PendingPeriods(const QString& dataPath)
{
    QList<int> periods;
    const QDir folder(dataPath + QLatin1String(kFolder));
    for (const QFileInfo& file : folder.entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
        bool numeric = false;
        const int id = file.completeBaseName().toInt(&numeric);
        if (numeric)
            periods.append(id);
    }
    std::sort(periods.begin(), periods.end());
    return periods;
}

CollectionNoticeChanges* CollectionNotice::Changes()
{
    static CollectionNoticeChanges changes;
    return &changes;
}

CollectionNotice::CollectionNotice(int periodId, const QByteArray& body, const QString& path, QObject* parent)
    : QObject(parent), periodId(periodId), body(body), path(path)
{
    setObjectName(QStringLiteral("CollectionNotice"));
}

bool CollectionNotice::Send(int periodId, const QByteArray& body)
{
    ShellServices* shell = Shell();
    RequestsManager* queue = RequestQueue();
    if (!shell || !queue)
        return false;
    QString path = PendingPath(shell->GetDataPath(), periodId);
    const QString folder = QFileInfo(path).absolutePath();
    QString reason = QStringLiteral("the folder cannot be made");
    const bool kept = (QFileInfo(folder).isDir()
                       || QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
                      && AtomicFile::Write(path, body, AtomicFile::kOwnerOnly, &reason);
    if (!kept) {
        // Posted all the same; only a restart before the answer would lose it.
        shell->Log(2, QStringLiteral("Unable to keep the collection notice of period %1 at %2: %3")
                          .arg(periodId)
                          .arg(path, reason));
        path.clear();
    }
    auto* notice = new CollectionNotice(periodId, body, path, queue);
    notice->Queue(true);
    emit Changes()->Changed();
    return kept;
}

int CollectionNotice::ResendPending()
{
    ShellServices* shell = Shell();
    RequestsManager* queue = RequestQueue();
    if (!shell || !queue)
        return 0;
    const QDir folder(shell->GetDataPath() + QLatin1String(kFolder));
    int posted = 0;
    for (const QFileInfo& file : folder.entryInfoList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name)) {
        bool numeric = false;
        const int id = file.completeBaseName().toInt(&numeric);
        QFile kept(file.filePath());
        if (!numeric || !kept.open(QIODevice::ReadOnly))
            continue;
        const QByteArray body = kept.readAll();
        if (body.isEmpty())
            continue;
        auto* notice = new CollectionNotice(id, body, file.filePath(), queue);
        notice->Queue(false);
        shell->Log(0, QStringLiteral("Collection notice of period %1 queued again").arg(id));
        ++posted;
    }
    if (posted > 0)
        queue->OnRequestsProcessingNeeded();
    return posted;
}

void CollectionNotice::Queue(bool now)
{
    RequestsManager* queue = RequestQueue();
    if (!queue)
        return;
    queue->AddRequest(ServerRequest(body, this, "1OnCollectionResponseReceived()"));
    if (now)
        queue->OnRequestsProcessingNeeded();
}

void CollectionNotice::QueueLater()
{
    // Each post that did not deliver it doubles the wait before the next, so
    // that a long outage costs a few posts (and log lines) an hour.
    ++failures;
    if (!retry) {
        retry = Clock::Current().NewTimer(this);
        retry->setSingleShot(true);
        connect(retry, &ClockTimer::timeout, this, [this]() { Queue(true); });
    }
    retry->start(RetrySeconds(failures) * 1000);
}

void CollectionNotice::OnCollectionResponseReceived()
{
    ShellServices* shell = Shell();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (!reply || !core) {
        if (reply)
            reply->deleteLater();
        return;
    }
    const QString text = core->ReadResponse(reply);
    QString code;
    const Outcome outcome = ReadOutcome(text, &code);
    const int wait = RetrySeconds(failures + 1);
    switch (outcome) {
    case Outcome::Accepted:
        shell->Log(0, QStringLiteral("Collection notice of period %1 delivered").arg(periodId));
        if (!path.isEmpty())
            QFile::remove(path);
        emit Changes()->Changed();
        deleteLater();
        return;
    case Outcome::Refused:
        shell->Log(2, QStringLiteral("Server refused the collection notice of period %1 with error %2, "
                                     "the notice stays queued and is sent again in %3 s")
                          .arg(periodId)
                          .arg(code)
                          .arg(wait));
        break;
    case Outcome::NoAnswer:
        shell->Log(2, QStringLiteral("Server returned empty response for collection notice of period %1, "
                                     "the notice stays queued and is sent again in %2 s")
                          .arg(periodId)
                          .arg(wait));
        break;
    case Outcome::Unknown:
        shell->Log(2, QStringLiteral("The answer to the collection notice of period %1 cannot be read: whether the "
                                     "server took it is unknown; the notice stays queued and is sent again in %2 s")
                          .arg(periodId)
                          .arg(wait));
        break;
    }
    QueueLater();
}

#include "moc_collectionnotice.cpp"
