#include "updater.h"

#include "archiver.h"
#include "programfile.h"
#include "updatetrust.h"
#include "common/ownremoval.h"

#include "common/curltransport.h"
#include "common/replycap.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

namespace {

QString PartSuffix()
{
    return QStringLiteral(".part");
}

QString RefusalsName()
{
    return QStringLiteral("update.refused");
}

// What this workstation last told the operator it cannot take.
QString ToldName()
{
    return QStringLiteral("update.told");
}

} // namespace

Updater::Updater(const UpdaterConfig& updaterConfig, QObject* parent)
    : QObject(parent)
    , config(updaterConfig)
    , network(new QNetworkAccessManager(this))
    , holdTimer(new QTimer(this))
{
    holdTimer->setSingleShot(true);
    connect(holdTimer, &QTimer::timeout, this, &Updater::RetryHeld);
}

void Updater::SetHoldCheck(std::function<bool()> busy)
{
    holdCheck = std::move(busy);
}

QByteArray Updater::ProgramVersionMarker(const QString& version)
{
    return "KESTRUM-PROGRAM-VERSION=" + version.toLatin1() + ';';
}

QString Updater::ContentProblem(const QList<ArchiveEntry>& entries) const
{
    QStringList siteFiles = config.siteFiles;
    const QFileInfo key(PublicKeyPath());
    if (QFileInfo(key.absolutePath()) == QFileInfo(config.programDir))
        siteFiles << key.fileName();
    const QString version = NextVersion(config.versionMajor, config.versionMinor);
    bool programAtVersion = false;
    for (const ArchiveEntry& entry : entries) {
        if (siteFiles.contains(entry.name))
            return QStringLiteral("entry %1 would replace a file of the site's own").arg(entry.name);
        if (entry.name == config.programFileName) {
            const QString problem = ProgramFile::Problem(entry.data, ProgramVersionMarker(version));
            if (!problem.isEmpty())
                return QStringLiteral("the archive's %1 is not the program at version %2: %3")
                    .arg(config.programFileName, version, problem);
            programAtVersion = true;
        }
    }
    if (!programAtVersion)
        return QStringLiteral("the archive does not carry the program %1 at version %2")
            .arg(config.programFileName, version);
    return {};
}

void Updater::SetScriptRunner(UpdateInstaller::RecordedScriptRunner runner)
{
    scriptRunner = std::move(runner);
}

void Updater::SetScriptRunner(UpdateInstaller::ScriptRunner runner)
{
    scriptRunner = nullptr;
    if (runner) {
        scriptRunner = [runner](const QString&, const QString& script) {
            return runner(script) ? UpdateInstaller::ScriptResult::Ran : UpdateInstaller::ScriptResult::Failed;
        };
    }
}

void Updater::SetScriptCheck(ScriptCheck check)
{
    scriptCheck = std::move(check);
}

void Updater::SetFaultInjector(UpdateInstaller::FaultInjector injector)
{
    faultInjector = std::move(injector);
}

void Updater::SetProgramTrial(UpdateInstaller::ProgramTrial trial)
{
    programTrial = std::move(trial);
}

const UpdaterConfig& Updater::Config() const
{
    return config;
}

QString Updater::PublicKeyPath() const
{
    if (!config.publicKeyPath.isEmpty())
        return config.publicKeyPath;
    return config.programDir + QStringLiteral("/update_public.pem");
}

UpdateTrust Updater::Trust() const
{
    return UpdateTrust(PublicKeyPath(), config.limits);
}

QString Updater::NextVersion(int major, int minor)
{
    return QStringLiteral("%1.%2").arg(major).arg(minor + 1);
}

QString Updater::ArchiveFileName(const QDate& day)
{
    return QStringLiteral("update.%1.z").arg(day.toString(QStringLiteral("dd.MM.yyyy")));
}

QUrl Updater::UpdateUrl(const QString& host) const
{
    QUrl url(config.urlTemplate.arg(host, NextVersion(config.versionMajor, config.versionMinor)));
    if (config.port > 0)
        url.setPort(config.port);
    return url;
}

QString Updater::RequestedFileName() const
{
    // The same address as the request, whatever host it goes to.
    return UpdateUrl(QStringLiteral("localhost")).fileName();
}

Updater::Outcome Updater::LastOutcome() const
{
    return outcome;
}

void Updater::Log(int level, const QString& text)
{
    Q_EMIT LoggingNeeded(LogEntryContainer(level, text));
}

bool Updater::CheckForUpdates()
{
    if (config.hosts.isEmpty() || outcome == Outcome::Downloading)
        return false;
    pendingArchive.clear();
    pendingSignature.clear();
    pendingResumed = false;
    if (config.verbose)
        Log(0, QStringLiteral("Trying to load update %1").arg(UpdateUrl(config.hosts.first()).toString()));
    failedHosts.clear();
    outcome = Outcome::Downloading;
    DropPartialArchives();
    // An archive refused before is not fetched again while its signature is the same.
    if (RefusalRecorded(RequestedFileName()))
        RequestSignatureFirst();
    else
        RequestArchive(0);
    return true;
}

QString Updater::ArchiveDir() const
{
    return config.archiveDir.isEmpty() ? config.programDir : config.archiveDir;
}

QString Updater::StatePath(const QString& name) const
{
    return config.stateDir.isEmpty() ? QString() : QDir(config.stateDir).filePath(name);
}

QByteArray Updater::PartialArchive() const
{
    if (config.stateDir.isEmpty())
        return {};
    QFile file(StatePath(RequestedFileName() + PartSuffix()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > config.limits.maxArchiveBytes)
        return {};
    return file.readAll();
}

void Updater::KeepPartialArchive(const QByteArray& bytes)
{
    const QString path = StatePath(RequestedFileName() + PartSuffix());
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        Log(1, QStringLiteral("Unable to keep the %1 bytes of the cut update download at %2").arg(bytes.size()).arg(path));
        return;
    }
    Log(1, QStringLiteral("Update download cut after %1 bytes; the next check asks for the rest").arg(bytes.size()));
}

void Updater::DropPartialArchive()
{
    if (!config.stateDir.isEmpty())
        OwnRemoval::File(StatePath(RequestedFileName() + PartSuffix()));
}

// The cut downloads of every other version go.
void Updater::DropPartialArchives()
{
    if (config.stateDir.isEmpty())
        return;
    const QDir dir(config.stateDir);
    const QString current = RequestedFileName() + PartSuffix();
    for (const QString& name : dir.entryList({QStringLiteral("update.*") + PartSuffix()}, QDir::Files)) {
        if (name != current)
            OwnRemoval::File(dir.filePath(name));
    }
}

// Each line: the name, the signature's digest and what was refused. A line
// that does not say it was the archive (an earlier program also remembered
// refusals caused by this workstation's state) is not obeyed; a self-check
// this machine cut is a line "machine" each time.
QList<QByteArray> Updater::Refusals(const QList<QByteArray>& kinds) const
{
    if (config.stateDir.isEmpty())
        return {};
    QFile file(StatePath(RefusalsName()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    for (const QByteArray& line : file.read(64 * 1024).split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() == 3 && kinds.contains(words.at(2)))
            lines << words.at(0) + ' ' + words.at(1);
    }
    return lines;
}

bool Updater::RefusalRecorded(const QString& name) const
{
    for (const QByteArray& line : Refusals({"signature", "content", "machine"})) {
        if (line.startsWith(name.toUtf8() + ' '))
            return true;
    }
    return false;
}

namespace {

QByteArray RefusalKey(const QString& name, const QByteArray& signature)
{
    return name.toUtf8() + ' ' + QCryptographicHash::hash(signature, QCryptographicHash::Sha256).toHex();
}

} // namespace

bool Updater::RefusedBefore(const QString& name, const QByteArray& signature) const
{
    return Refusals().contains(RefusalKey(name, signature)) || MachineCuts(name, signature) >= kMachineCutsTried;
}

int Updater::MachineCuts(const QString& name, const QByteArray& signature) const
{
    return int(Refusals({"machine"}).count(RefusalKey(name, signature)));
}

void Updater::RememberRefusal(const QString& name, const QByteArray& signature, const QByteArray& what)
{
    const QString path = StatePath(RefusalsName());
    if (path.isEmpty())
        return;
    // Only the refusals of the name asked for now matter: the others go.
    QByteArray lines;
    QFile kept(path);
    if (kept.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : kept.read(64 * 1024).split('\n')) {
            if (line.startsWith(name.toUtf8() + ' ') && line.trimmed().split(' ').size() == 3)
                lines += line.trimmed() + '\n';
        }
    }
    lines += RefusalKey(name, signature) + ' ' + what + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size() || !file.commit())
        Log(1, QStringLiteral("Unable to remember the refused update at %1").arg(path));
}

void Updater::NoteMachineCut(const QByteArray& signature, bool toldAlready)
{
    const QString version = NextVersion(config.versionMajor, config.versionMinor);
    // Counted where the refusals are kept: the count goes with the archive's
    // signature, and a new archive starts again.
    RememberRefusal(RequestedFileName(), signature, "machine");
    const int cuts = MachineCuts(RequestedFileName(), signature);
    if (config.stateDir.isEmpty() || cuts < kMachineCutsTried) {
        Log(1, QStringLiteral("Update %1 is tried again at the next check: this machine cut its program's self-check "
                              "(%2 of %3)")
                   .arg(RequestedFileName())
                   .arg(cuts)
                   .arg(kMachineCutsTried));
        if (!toldAlready)
            Q_EMIT UserNotifyNeeded(LogEntryContainer(
                1, QStringLiteral("Проверка запуска новой версии программы %1 прервана системой рабочего места (сигнал "
                                  "извне или истекло время). Программа продолжает работу в прежней версии; обновление "
                                  "будет повторено при следующем входе в программу")
                       .arg(version)));
        return;
    }
    Log(2, QStringLiteral("Update %1 is not tried again: this machine cut its program's self-check %2 times")
               .arg(RequestedFileName())
               .arg(cuts));
    Q_EMIT UserNotifyNeeded(LogEntryContainer(
        2, QStringLiteral("Проверка запуска новой версии программы %1 прервана системой рабочего места %2 раза подряд "
                          "(сигнал извне или истекло время). Обновление больше не загружается автоматически: "
                          "обратитесь в службу технической поддержки")
               .arg(version)
               .arg(cuts)));
}

void Updater::TellCannotUpdate(const QString& why)
{
    const QString version = NextVersion(config.versionMajor, config.versionMinor);
    Log(1, QStringLiteral("Update %1 is tried again at the next check: this workstation cannot take it now")
               .arg(RequestedFileName()));
    const QByteArray told = RequestedFileName().toUtf8() + '\n' + why.toUtf8();
    const QString path = StatePath(ToldName());
    if (!path.isEmpty()) {
        QFile last(path);
        if (last.open(QIODevice::ReadOnly) && last.read(64 * 1024) == told)
            return;
    }
    Q_EMIT UserNotifyNeeded(LogEntryContainer(
        1, QStringLiteral("Обновление программы до версии %1 не может быть установлено на этом рабочем месте: %2. "
                          "Программа продолжает работу в прежней версии; обновление будет установлено, "
                          "когда причина будет устранена")
               .arg(version, why)));
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(told) != told.size() || !file.commit())
        Log(1, QStringLiteral("Unable to remember at %1 what was told").arg(path));
}

void Updater::RequestSignatureFirst()
{
    QUrl url = UpdateUrl(config.hosts.first());
    url.setPath(url.path() + config.signatureSuffix);
    QNetworkReply* reply = Get(url, config.maxSignatureBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply]() {
        reply->deleteLater();
        QByteArray signature;
        const bool got = ReplyBody(reply, config.maxSignatureBytes, &signature);
        if (RefusedBefore(RequestedFileName(), got ? signature : QByteArray())) {
            Log(1, QStringLiteral("Update %1 was refused before with the same signature; it is not fetched again")
                       .arg(RequestedFileName()));
            outcome = Outcome::NoUpdate;
            Q_EMIT NoUpdateAvailable();
            return;
        }
        RequestArchive(0);
    });
}

QNetworkReply* Updater::Get(const QUrl& url, qint64 cap, qint64 offset)
{
    QNetworkRequest request(url);
    if (offset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
    // The archive is compressed already and its signature covers the bytes as
    // sent: no transfer encoding may change them, and Qt must not add its own.
    request.setRawHeader("Accept-Encoding", "identity");
    // The update comes from the configured host only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The setting bounds the whole transfer: Qt's own time-out counts only the
    // time no byte moves and never ends a server that trickles.
    request.setTransferTimeout(config.transferTimeoutMs);
    // The program's client (libcurl), which bounds the bytes where they
    // arrive however the body is framed or cut.
    auto* exchanges = network->findChild<CurlTransport*>(QString(), Qt::FindDirectChildrenOnly);
    if (!exchanges)
        exchanges = new CurlTransport(network);
    QNetworkReply* reply = exchanges->Send(QNetworkAccessManager::GetOperation, request, QByteArray());
    ReplyCap::Apply(reply, cap);
    const int deadline = config.transferTimeoutMs;
    ReplyCap::ApplyDeadline(reply, deadline, [this, deadline](QNetworkReply* expired) {
        const QString text = QStringLiteral("not complete within %1 ms").arg(deadline);
        expired->setProperty("kestrumFailure", text);
        if (config.verbose)
            Log(2, QStringLiteral("Update download from [%1] stopped: %2").arg(expired->url().host(), text));
    });
    return reply;
}

void Updater::RequestArchive(int hostIndex)
{
    // A download cut before goes on where it stopped.
    const qint64 offset = PartialArchive().size();
    QNetworkReply* reply = Get(UpdateUrl(config.hosts.at(hostIndex)), config.limits.maxArchiveBytes - offset, offset);
    reply->setProperty("kestrumOffset", offset);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, hostIndex]() { OnArchiveReplyFinished(reply, hostIndex); });
}

bool Updater::ReplyBody(QNetworkReply* reply, qint64 cap, QByteArray* body) const
{
    body->clear();
    if (reply->error() != QNetworkReply::NoError || ReplyCap::Refused(reply))
        return false;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return false;
    *body = ReplyCap::Read(reply, cap + 1);
    if (body->size() > cap) {
        body->clear();
        return false;
    }
    return true;
}

void Updater::OnArchiveReplyFinished(QNetworkReply* reply, int hostIndex)
{
    reply->deleteLater();
    if (ReplyCap::Refused(reply) && config.verbose)
        Log(2, QStringLiteral("Update download is larger than %1 bytes").arg(config.limits.maxArchiveBytes));

    // What this reply brought, put after what a cut download kept: a 206
    // answers the range asked for; a 200 is the whole archive (a server that
    // does not offer ranges sends it from the first byte).
    const qint64 offset = reply->property("kestrumOffset").toLongLong();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray whole;
    bool resumed = false;
    bool usable = !ReplyCap::Refused(reply);
    if (usable && status == 206 && offset > 0) {
        // The piece must be the rest asked for: from the first byte not kept
        // to the archive's end. Any other piece cannot be put after what was
        // kept, and asking again would bring the same: it is dropped with
        // what was kept, and the archive fetched whole.
        const QByteArray range = reply->rawHeader("Content-Range").trimmed();
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"))
                                                  .match(QString::fromLatin1(range));
        const bool rest = match.hasMatch() && match.captured(1).toLongLong() == offset
                          && (match.captured(3) == QLatin1String("*")
                              || match.captured(2).toLongLong() + 1 == match.captured(3).toLongLong());
        if (!rest) {
            DropPartialArchive();
            Log(1, QStringLiteral("The server answered the request for the update after %1 bytes with another piece "
                                  "(Content-Range: %2); fetching it whole")
                       .arg(offset)
                       .arg(QString::fromLatin1(range.left(80))));
            RequestArchive(hostIndex);
            return;
        }
        whole = PartialArchive().left(offset) + ReplyCap::Read(reply, config.limits.maxArchiveBytes - offset + 1);
        resumed = true;
    } else if (usable && status == 200) {
        whole = ReplyCap::Read(reply, config.limits.maxArchiveBytes + 1);
    } else if (status == 416) {
        // The range is past the archive's end: what was kept is not a part of it.
        usable = false;
        DropPartialArchive();
        if (offset > 0) {
            Log(1, QStringLiteral("The server has no more of the update after %1 bytes; fetching it whole").arg(offset));
            RequestArchive(hostIndex);
            return;
        }
    } else {
        usable = false;
    }
    if (whole.size() > config.limits.maxArchiveBytes) {
        whole.clear();
        usable = false;
    }

    // A host that answers 404 has no update published for this version: the
    // normal state, not a failure. Any other end without an archive is the
    // host's failure, told once the last host has answered.
    const QString host = config.hosts.at(hostIndex);
    const bool nonePublished = status == 404;
    if (!nonePublished && (reply->error() != QNetworkReply::NoError || !usable || whole.isEmpty())) {
        const QString stopped = reply->property("kestrumFailure").toString();
        const QString why = ReplyCap::Refused(reply) ? QStringLiteral("larger than %1 bytes").arg(config.limits.maxArchiveBytes)
                            : !stopped.isEmpty()                       ? stopped
                            : reply->error() != QNetworkReply::NoError ? reply->errorString()
                            : whole.isEmpty() && usable                ? QStringLiteral("an empty answer")
                                                                       : QStringLiteral("HTTP status %1").arg(status);
        failedHosts.append(QStringLiteral("%1 (%2)").arg(host, why));
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Kept for the next try, which asks only for the rest.
        if (usable && whole.size() > offset)
            KeepPartialArchive(whole);
        // A failed request goes to the next host of the list, as every request does.
        if (config.verbose)
            Log(0, nonePublished ? QStringLiteral("No update published at [%1]").arg(host)
                                 : QStringLiteral("Request to [%1] was failed, trying to resend request to another "
                                                  "host")
                                       .arg(host));
        if (hostIndex + 1 < config.hosts.size()) {
            RequestArchive(hostIndex + 1);
            if (config.verbose)
                Log(0, QStringLiteral("Failed request was resent to [%1]").arg(config.hosts.at(hostIndex + 1)));
            return;
        }
        usable = false;
    }

    if (!usable || whole.isEmpty()) {
        // One line for the check that failed, naming each host and why;
        // none when no host has an update published.
        if (!failedHosts.isEmpty())
            Log(1, QStringLiteral("Unable to download the update %1: %2")
                       .arg(RequestedFileName(), failedHosts.join(QStringLiteral(", "))));
        else if (config.verbose)
            Log(0, QStringLiteral("No update %1 published").arg(RequestedFileName()));
        failedHosts.clear();
        outcome = Outcome::NoUpdate;
        Q_EMIT NoUpdateAvailable();
        return;
    }
    failedHosts.clear();
    DropPartialArchive();
    if (resumed)
        Log(1, QStringLiteral("Update download resumed after %1 bytes and completed").arg(offset));
    pendingArchive = whole;
    pendingResumed = resumed;

    QUrl signatureUrl = reply->request().url();
    signatureUrl.setPath(signatureUrl.path() + config.signatureSuffix);
    QNetworkReply* signatureReply = Get(signatureUrl, config.maxSignatureBytes);
    connect(signatureReply, &QNetworkReply::finished, this,
            [this, signatureReply]() { OnSignatureReplyFinished(signatureReply); });
}

void Updater::OnSignatureReplyFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (!ReplyBody(reply, config.maxSignatureBytes, &pendingSignature))
        pendingSignature.clear();
    outcome = Outcome::Downloaded;
    Q_EMIT UpdatesDownloaded();
}

void Updater::OnUpdatesDownloaded()
{
    if (outcome != Outcome::Downloaded)
        return;
    const QByteArray archive = pendingArchive;
    const QByteArray signature = pendingSignature;
    pendingArchive.clear();
    pendingSignature.clear();
    outcome = Outcome::None;
    ApplyUpdate(archive, signature);
}

void Updater::RetryHeld()
{
    if (outcome != Outcome::Held)
        return;
    const QByteArray archive = pendingArchive;
    const QByteArray signature = pendingSignature;
    ApplyUpdate(archive, signature);
}

Updater::Outcome Updater::Hold(const QByteArray& archive, const QByteArray& signature)
{
    if (outcome != Outcome::Held)
        Log(1, QStringLiteral("Update postponed until the payment and settings windows are closed"));
    pendingArchive = archive;
    pendingSignature = signature;
    holdTimer->start(qMax(1, config.holdRetryMs));
    return outcome = Outcome::Held;
}

Updater::Outcome Updater::ApplyUpdate(const QByteArray& archive, const QByteArray& signature)
{
    const QString invalidText = QStringLiteral("Error while uncompressing update or invalid update archive supplied");
    if (archive.isEmpty()) {
        Log(1, QStringLiteral("Unable to download and save current update"));
        return outcome = Outcome::NoUpdate;
    }
    // The operator's work first: a payment being typed or a settings change
    // not yet applied would be lost when the program closes.
    if (holdCheck && holdCheck())
        return Hold(archive, signature);
    // The script's trial runs the window's events while it goes: a second
    // call meanwhile finds the first one under way.
    if (applying)
        return outcome;
    struct Applying
    {
        bool& flag;
        explicit Applying(bool& f) : flag(f) { flag = true; }
        ~Applying() { flag = false; }
    } applyingNow(applying);
    holdTimer->stop();
    pendingArchive.clear();
    pendingSignature.clear();
    Log(0, QStringLiteral("Application update available, trying to apply it"));

    // Authenticity first: nothing of an archive is written or run before this.
    // The verified bytes in memory are the ones unpacked; the file is only a record.
    const UpdateTrust::Verdict opened = Trust().Open(RequestedFileName(), archive, signature);
    const bool resumed = pendingResumed;
    pendingResumed = false;
    // A refused archive is not fetched again while it comes with the same
    // signature; one pieced from two downloads may have been spliced from
    // two different files, so it is fetched whole next time instead.
    const auto refuse = [&](Outcome refused, const QByteArray& what) {
        if (resumed)
            Log(1, QStringLiteral("The refused update was pieced from a resumed download; it is fetched whole next time"));
        else
            RememberRefusal(RequestedFileName(), signature, what);
        return outcome = refused;
    };
    if (opened.kind == UpdateTrust::Verdict::Kind::NoKey || opened.kind == UpdateTrust::Verdict::Kind::Unproven) {
        Log(2, QStringLiteral("Update refused, authenticity not proven: %1").arg(opened.reason));
        Log(2, invalidText);
        // The key is this workstation's: without a usable one nothing can be
        // proven either way, and the archive is tried again once it is there.
        if (opened.kind == UpdateTrust::Verdict::Kind::NoKey) {
            TellCannotUpdate(QFileInfo::exists(PublicKeyPath())
                                 ? QStringLiteral("ключ проверки обновлений %1 непригоден").arg(PublicKeyPath())
                                 : QStringLiteral("нет ключа проверки обновлений %1").arg(PublicKeyPath()));
            return outcome = Outcome::Refused;
        }
        return refuse(Outcome::Refused, "signature");
    }
    if (!opened.IsTrusted()) {
        Log(2, QStringLiteral("Update archive rejected: %1").arg(opened.reason));
        Log(2, invalidText);
        return refuse(Outcome::Invalid, "content");
    }
    const QList<ArchiveEntry>& entries = opened.entries;
    // An archive without the program at the new version would leave the
    // program asking for the same update at every sign-in.
    const QString problem = ContentProblem(entries);
    if (!problem.isEmpty()) {
        Log(2, QStringLiteral("Update refused: %1").arg(problem));
        Log(2, invalidText);
        return refuse(Outcome::Mismatch, "content");
    }
    // The database script is judged with the rest of the content, before the
    // operator is told anything: a script the database refuses would bring
    // the notice and its failure back at every sign-in.
    // Judged once for the archive: an update held by the operator's work
    // after its trial is not tried again when it goes on.
    const QByteArray judged = QCryptographicHash::hash(signature + archive, QCryptographicHash::Sha256);
    for (const ArchiveEntry& entry : entries) {
        if (!scriptCheck || UpdateInstaller::KindOf(entry.name) != UpdateInstaller::Kind::DatabaseScript
            || scriptJudged == judged)
            continue;
        const QString script = UpdateInstaller::ScriptText(entry.data);
        const ScriptVerdict verdict =
            scriptCheck(UpdateInstaller::UpdateId(NextVersion(config.versionMajor, config.versionMinor), script), script);
        if (verdict.kind == ScriptVerdict::Kind::Refused) {
            Log(2, QStringLiteral("Update refused: its database script would not run: %1").arg(verdict.reason));
            Log(2, invalidText);
            return refuse(Outcome::ScriptRefused, "content");
        }
        if (verdict.kind == ScriptVerdict::Kind::CannotRun) {
            Log(2, QStringLiteral("Update not applied: its database script cannot be run now: %1").arg(verdict.reason));
            TellCannotUpdate(QStringLiteral("база данных рабочего места сейчас не может быть обновлена"));
            return outcome = Outcome::NotApplied;
        }
        scriptJudged = judged;
    }

    // Everything is written beside its place before the operator is told:
    // a full disk or a read-only folder ends here, with nothing changed.
    const QString version = NextVersion(config.versionMajor, config.versionMinor);
    UpdateInstaller installer(config.programDir);
    installer.SetTrust(Trust());
    installer.SetSignedArchive(archive, signature);
    installer.SetScriptRunner(scriptRunner);
    installer.SetUpdateName(version);
    installer.SetFaultInjector(faultInjector);
    if (programTrial) {
        installer.SetProgramTrial(config.programFileName, programTrial);
    } else if (config.selfCheckTimeoutMs > 0) {
        // Waited for with the window's events running, and shown meanwhile.
        const int timeout = config.selfCheckTimeoutMs;
        const QString folder = QDir(config.programDir).absolutePath();
        installer.SetProgramTrial(config.programFileName, [this, version, timeout, folder](
                                                              const QString& program, const QStringList& plugins,
                                                              int programFd) {
            const bool inPlace = QFileInfo(program).absolutePath() == folder;
            Q_EMIT ProgramCheckProgress(inPlace, 0, timeout, false);
            const UpdateTrust::StartVerdict verdict = UpdateTrust::SelfCheck(
                program, version, plugins, timeout,
                [this, inPlace, timeout](qint64 elapsed) { Q_EMIT ProgramCheckProgress(inPlace, elapsed, timeout, false); },
                programFd);
            Q_EMIT ProgramCheckProgress(inPlace, timeout, timeout, true);
            return verdict;
        });
    }
    // Two workstations may run from one folder: only the one whose program
    // is still the one on disk installs; the other leaves the folder (and the
    // backups of the version before) as they are.
    const QString running = QStringLiteral("%1.%2").arg(config.versionMajor).arg(config.versionMinor);
    const QString programPath = QDir(config.programDir).filePath(config.programFileName);
    installer.SetRunningProgramCheck([programPath, running]() {
        QFile program(programPath);
        if (!program.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1: %2").arg(programPath, program.errorString());
        return ProgramFile::Problem(program.readAll(), ProgramVersionMarker(running));
    });
    connect(&installer, &UpdateInstaller::LoggingNeeded, this, &Updater::LoggingNeeded);
    if (!installer.Prepare(entries)) {
        if (installer.ProgramChanged()) {
            Q_EMIT UserNotifyNeeded(LogEntryContainer(
                1, QStringLiteral("Программа в папке %1 уже обновлена (другим рабочим местом). "
                                  "Перезапустите программу, чтобы работать в новой версии")
                       .arg(config.programDir)));
            return outcome = Outcome::Superseded;
        }
        if (installer.ProgramFailed()) {
            // The archive's program does not start here: it is not fetched
            // again while it comes with the same signature.
            Log(2, invalidText);
            return refuse(Outcome::WontStart, "content");
        }
        if (installer.ProgramCheckStopped()) {
            // The program is ending: the update is tried again at the next check.
            Log(1, QStringLiteral("Update was not staged: %1").arg(installer.LastError()));
            return outcome = Outcome::NotApplied;
        }
        if (installer.ProgramCheckCut()) {
            // This machine's outcome, not the archive's: tried again.
            Log(1, QStringLiteral("Update was not staged: %1").arg(installer.LastError()));
            NoteMachineCut(signature, false);
            return outcome = Outcome::NotApplied;
        }
        Log(2, QStringLiteral("Update was not staged: %1").arg(installer.LastError()));
        TellCannotUpdate(installer.LastError());
        return outcome = Outcome::NotApplied;
    }

    // The trials let the operator go on working: work begun meanwhile holds
    // the update as any work does, and it is staged again when the work is
    // done (its database script is not tried again).
    if (holdCheck && holdCheck()) {
        installer.Discard();
        return Hold(archive, signature);
    }

    Q_EMIT UserNotifyNeeded(LogEntryContainer(
        1, QStringLiteral("Приложение выполняет автоматическое обновление. "
                          "После завершения обновления приложение будет закрыто")));
    if (!installer.Commit()) {
        if (installer.ProgramCheckStopped()) {
            // The program is ending: put back, and tried again at the next check.
            Log(1, QStringLiteral("Update was not applied: %1").arg(installer.LastError()));
            return outcome = Outcome::NotApplied;
        }
        Q_EMIT UserNotifyNeeded(LogEntryContainer(
            2, QStringLiteral("Обновление программы не выполнено: %1. Программа продолжает работу в прежней версии")
                   .arg(installer.LastError())));
        if (installer.ProgramFailed())
            return refuse(Outcome::WontStart, "content");
        if (installer.ProgramCheckCut())
            NoteMachineCut(signature, true);
        return outcome = Outcome::NotApplied;
    }

    // A copy of what was installed stays beside the program; a failed update
    // leaves nothing behind, so the copy is written only now.
    const QString archiveDir = config.archiveDir.isEmpty() ? config.programDir : config.archiveDir;
    const QString copyPath = QDir(archiveDir).filePath(ArchiveFileName(QDate::currentDate()));
    QSaveFile copy(copyPath);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(archive) != archive.size() || !copy.commit())
        Log(1, QStringLiteral("Unable to keep a copy of the update at %1").arg(copyPath));

    outcome = Outcome::Applied;
    Q_EMIT QuitRequested();
    return outcome;
}

#include "moc_updater.cpp"
