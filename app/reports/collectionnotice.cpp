/*
 * Keeps collection notices of closed encashment periods and delivers them. Send writes the notice
 * body to a numbered file in the data folder's collections folder, then creates a notice object
 * owned by the request queue and queues its request at once. ResendPending does the same for files
 * left from earlier sessions. Each reply reaches OnCollectionResponseReceived, which judges it
 * through ReadAnswer. A delivered notice removes its file and deletes itself. Any other answer
 * queues the notice again after a timer whose wait RetrySeconds doubles per failure. The shared
 * Changes object signals each keep and each delivery.
 */
#include "collectionnotice.h"

#include "common/requestroads.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <algorithm>

#include "AtomicFile.h"
#include "clock.h"
#include "common/ownremoval.h"
#include "common/replylimits.h"
#include "itavcore.h"
#include "requestsmanager.h"
#include "serverrequest.h"
#include "shellservices.h"

namespace {

// Subfolder of the data path that holds one "<period>.xml" file per kept notice.
const char kFolder[] = "/collections";

RequestsManager* RequestQueue()
{
    // Null when there is no shell, and then Send, ResendPending and Queue do nothing.
    return Shell() ? Shell()->RequestQueue() : nullptr;
}

} // namespace

ProcessingAnswer::Answer CollectionNotice::ReadAnswer(const QString& text)
{
    // No answer, a server error's code (the core gives the "Corv-Error" value
    // instead of a document) or a text that is no document carries no
    // "collection" element: the judge finds nothing that shows it taken.
    QDomDocument document;
    // Empty text, or text that cannot be read as a document within the single-reply limits, is
    // judged as an empty collection element.
    if (text.trimmed().isEmpty() || !BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, nullptr)) {
        ProcessingAnswer::Answer answer = ProcessingAnswer::JudgeCollection(QDomElement());
        bool numeric = false;
        // A bare number such as "42" gives the why "the server answered error 42" and sets code
        // 42. Other text sets only the why.
        const int code = text.trimmed().toInt(&numeric);
        answer.why = text.trimmed().isEmpty() ? QStringLiteral("no answer")
                     : numeric                ? QStringLiteral("the server answered error %1").arg(code)
                                              : QStringLiteral("the answer cannot be read");
        if (numeric)
            answer.code = code;
        return answer;
    }
    return ProcessingAnswer::JudgeCollection(document.documentElement().firstChildElement(QStringLiteral("collection")));
}

int CollectionNotice::RetrySeconds(int failures)
{
    // For example, 0 or 1 failures give 30 s, 2 give 60 s and 3 give 120 s. At 8 failures seven
    // doublings reach 3840, which is capped to 3600. Doubling stops once the cap is reached, so a
    // large count cannot overflow.
    int seconds = kFirstRetrySeconds;
    for (int i = 1; i < failures && seconds < kMaxRetrySeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kMaxRetrySeconds);
}

QString CollectionNotice::PendingPath(const QString& dataPath, int periodId)
{
    // For example, period 17 gives <dataPath>/collections/17.xml.
    return dataPath + QLatin1String(kFolder) + QStringLiteral("/%1.xml").arg(periodId);
}

QList<int> CollectionNotice::PendingPeriods(const QString& dataPath)
{
    QList<int> periods;
    const QDir folder(dataPath + QLatin1String(kFolder));
    // Files whose complete base name is not an integer are skipped; for example, 17.bak.xml has
    // the base name 17.bak.
    for (const QFileInfo& file : folder.entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
        bool numeric = false;
        const int id = file.completeBaseName().toInt(&numeric);
        if (numeric)
            periods.append(id);
    }
    // Sorted as numbers, so 9 comes before 10.
    std::sort(periods.begin(), periods.end());
    return periods;
}

CollectionNoticeChanges* CollectionNotice::Changes()
{
    // A function-local static, created on the first call and shared by all notices and all
    // listeners.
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
    // Without a shell or a queue, nothing is written or posted.
    if (!shell || !queue)
        return false;
    QString path = PendingPath(shell->GetDataPath(), periodId);
    const QString folder = QFileInfo(path).absolutePath();
    QString reason = QStringLiteral("the folder cannot be made");
    // Only the last folder level is created, with owner-only rights, when it is missing. The body
    // is then written through AtomicFile with owner-only rights, and on failure reason holds the
    // failure text.
    const bool kept = (QFileInfo(folder).isDir()
                       || QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
                      && AtomicFile::Write(path, body, AtomicFile::kOwnerOnly, &reason);
    if (!kept) {
        // Posted all the same; only a restart before the answer would lose it.
        shell->Log(2, QStringLiteral("Unable to keep the collection notice of period %1 at %2: %3")
                          .arg(periodId)
                          .arg(path, reason));
        // An empty path marks a notice that has no file, so delivery has nothing to remove.
        path.clear();
    }
    // The request queue owns the notice until the notice deletes itself on delivery.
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
    // Files come in name order, so 10.xml is queued before 9.xml. Files that are non-numeric,
    // unreadable or empty are skipped and left on disk.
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
        // The notice is only added here; processing starts once, after the loop, when every kept
        // notice is queued.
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
    // The string is the SLOT() form of OnCollectionResponseReceived, the slot the reply is
    // delivered to.
    queue->AddRequest(ServerRequest(body, this, "1OnCollectionResponseReceived()"));
    if (now)
        queue->OnRequestsProcessingNeeded();
}

void CollectionNotice::QueueLater()
{
    // Each post that did not deliver it doubles the wait before the next, so
    // that a long outage costs a few posts (and log lines) an hour.
    ++failures;
    // Each notice has one timer, created on its first failure and reused. Restarting it replaces
    // any wait still pending.
    if (!retry) {
        retry = Clock::Current().NewTimer(this);
        retry->setSingleShot(true);
        connect(retry, &ClockTimer::timeout, this, [this]() { Queue(true); });
    }
    // For example, the third failure waits RetrySeconds(3) = 120 s, which is 120000 ms.
    retry->start(RetrySeconds(failures) * 1000);
}

void CollectionNotice::OnCollectionResponseReceived()
{
    ShellServices* shell = Shell();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    ITavCore* core = shell ? shell->Core() : nullptr;
    // Without a reply or a core, the reply, if there is one, is released and nothing else happens.
    if (!reply || !core) {
        if (reply)
            reply->deleteLater();
        return;
    }
    // Noted before the response is read; it decides only whether the log line below is written.
    const bool failed = RequestRoads::Failed(reply);
    const QString text = core->ReadResponse(reply);
    const ProcessingAnswer::Answer answer = ReadAnswer(text);
    if (answer.meaning == ProcessingAnswer::Meaning::Done) {
        shell->Log(0, QStringLiteral("Collection notice of period %1 delivered").arg(periodId));
        if (!path.isEmpty())
            OwnRemoval::File(path);
        emit Changes()->Changed();
        deleteLater();
        return;
    }
    // A request that failed was told by the transport; an answer that does
    // not show the notice taken is told here.
    if (!failed)
        shell->Log(2, QStringLiteral("The answer to the collection notice of period %1 does not show it taken (%2): "
                                     "the notice stays queued and is sent again in %3 s")
                          .arg(periodId)
                          .arg(answer.why)
                          .arg(RetrySeconds(failures + 1)));
    QueueLater();
}

#include "moc_collectionnotice.cpp"
