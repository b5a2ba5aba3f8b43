#include "collectionnotice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include "AtomicFile.h"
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

} // namespace

QString CollectionNotice::PendingPath(const QString& dataPath, int periodId)
{
    return dataPath + QLatin1String(kFolder) + QStringLiteral("/%1.xml").arg(periodId);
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

void CollectionNotice::OnCollectionResponseReceived()
{
    ShellServices* shell = Shell();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (!reply || !core)
        return;
    const QString text = core->ReadResponse(reply);
    if (text.isEmpty()) {
        // No answer: the notice waits for the queue's next pass.
        shell->Log(2, QStringLiteral("Server returned empty response for collection notice of period %1, "
                                     "the notice stays queued")
                          .arg(periodId));
        Queue(false);
        return;
    }
    shell->Log(0, QStringLiteral("Collection notice of period %1 delivered").arg(periodId));
    if (!path.isEmpty())
        QFile::remove(path);
    deleteLater();
}

#include "moc_collectionnotice.cpp"
