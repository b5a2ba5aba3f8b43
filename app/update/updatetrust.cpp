#include "updatetrust.h"

#include "archiver.h"
#include "updateverifier.h"

#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace {

const QByteArray KeptHeader = QByteArrayLiteral("KESTRUM-SIGNED-UPDATE ");
// The first line: the header and a signature of at most 1024 bytes in base64.
constexpr qint64 MaxKeptLine = 4096;

// The end of what a program wrote, for the log: a loader's complaint
// ("cannot open shared object file") is its last line.
QString Tail(const QByteArray& output)
{
    const QByteArray text = output.trimmed();
    return QString::fromLocal8Bit(text.size() > 400 ? text.right(400) : text).simplified();
}

} // namespace

const QString UpdateTrust::kUrlTemplate = QStringLiteral("http://%1:6722/update.%2.tavo-win.z");
const QString UpdateTrust::kSelfCheckOption = QStringLiteral("--self-check");

UpdateTrust::UpdateTrust(const QString& publicKeyPath, const ArchiveLimits& archiveLimits)
    : keyPath(publicKeyPath)
    , limits(archiveLimits)
{
}

void UpdateTrust::SetPublicKeyPath(const QString& path)
{
    keyPath = path;
}

QString UpdateTrust::PublicKeyPath() const
{
    return keyPath;
}

void UpdateTrust::SetLimits(const ArchiveLimits& archiveLimits)
{
    limits = archiveLimits;
}

ArchiveLimits UpdateTrust::Limits() const
{
    return limits;
}

QString UpdateTrust::SignedName(const QString& version)
{
    return QUrl(kUrlTemplate.arg(QStringLiteral("localhost"), version)).fileName();
}

UpdateTrust::Verdict UpdateTrust::Open(const QString& signedName, const QByteArray& archive,
                                       const QByteArray& signature) const
{
    Verdict verdict;
    if (signature.isEmpty()) {
        verdict.reason = QStringLiteral("the archive comes without a signature");
        return verdict;
    }
    // The key is read now: a key changed or removed since the archive came
    // proves nothing more.
    UpdateVerifier verifier;
    if (keyPath.isEmpty() || !verifier.LoadPublicKey(keyPath)) {
        verdict.kind = Verdict::Kind::NoKey;
        verdict.reason = keyPath.isEmpty() ? QStringLiteral("no update public key is set") : verifier.LastError();
        return verdict;
    }
    if (!verifier.Verify(UpdateVerifier::SignedContent(signedName, archive), signature)) {
        verdict.reason = verifier.LastError();
        return verdict;
    }
    // The verified bytes in memory are the ones unpacked.
    Archiver archiver;
    archiver.SetLimits(limits);
    verdict.entries = archiver.UnpackData(archive);
    if (verdict.entries.isEmpty()) {
        verdict.kind = Verdict::Kind::Invalid;
        verdict.reason = archiver.LastError();
        return verdict;
    }
    verdict.kind = Verdict::Kind::Trusted;
    return verdict;
}

QByteArray UpdateTrust::KeptContent(const QByteArray& signature, const QByteArray& archive)
{
    return KeptHeader + signature.toBase64() + '\n' + archive;
}

UpdateTrust::Verdict UpdateTrust::OpenKept(const QString& path, const QString& version) const
{
    Verdict verdict;
    QFile file(path);
    // A regular file only: a pipe or a device named like a kept script
    // would hold the start, reading it.
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || !file.open(QIODevice::ReadOnly)) {
        verdict.reason = QStringLiteral("cannot read %1 as a kept script").arg(path);
        return verdict;
    }
    // The first line and the size first: a file that cannot be what an
    // update kept is judged before its rest is read.
    const QByteArray line = file.readLine(MaxKeptLine);
    if (!line.startsWith(KeptHeader) || !line.endsWith('\n')) {
        verdict.reason = QStringLiteral("%1 is not a signed update script").arg(path);
        return verdict;
    }
    const QByteArray signature =
        QByteArray::fromBase64(line.mid(KeptHeader.size()).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (signature.isEmpty()) {
        verdict.reason = QStringLiteral("%1 carries no readable signature").arg(path);
        return verdict;
    }
    const qint64 rest = file.size() - line.size();
    if (rest <= 0 || rest > limits.maxArchiveBytes) {
        verdict.kind = Verdict::Kind::Invalid;
        verdict.reason = QStringLiteral("%1 holds %2 bytes after its signature, not an archive of at most %3 bytes")
                             .arg(path)
                             .arg(rest)
                             .arg(limits.maxArchiveBytes);
        return verdict;
    }
    const QByteArray archive = file.read(rest);
    if (archive.size() != rest) {
        verdict.reason = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return verdict;
    }
    verdict = Open(SignedName(version), archive, signature);
    if (!verdict.IsTrusted())
        verdict.reason = QStringLiteral("%1 is not proven to be the script of update %2: %3").arg(path, version, verdict.reason);
    return verdict;
}

QByteArray UpdateTrust::SelfCheckLine(const QString& version)
{
    return "KESTRUM-SELF-CHECK " + version.toLatin1() + " ok";
}

namespace {

// What a self-check prints is kept up to this: its line comes first, a
// loader's complaint last.
constexpr qsizetype kMaxOutput = UpdateTrust::kMaxSelfCheckOutput;

// Waits for `process` to end after it was killed: in an event loop while
// one can run, at most `timeoutMs`; otherwise (the application quitting) by
// waiting on it.
void WaitEnded(QProcess& process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    loop.exec();
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(timeoutMs);
}

} // namespace

UpdateTrust::StartVerdict UpdateTrust::SelfCheck(const QString& program, const QString& version,
                                                 const QStringList& plugins, int timeoutMs,
                                                 const std::function<void(qint64 elapsedMs)>& tick, int programFd)
{
    QProcess process;
    // The file open, by its descriptor: the kernel starts what it holds (a
    // program of this machine's format), and the program finds its own
    // folder by the file it runs from.
    process.setProgram(programFd >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(programFd) : program);
    process.setArguments(QStringList{kSelfCheckOption} + plugins);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());

    QByteArray output;
    QByteArray errors;
    bool outputCut = false;
    const auto take = [&]() {
        output += process.readAllStandardOutput();
        outputCut = outputCut || output.size() > kMaxOutput;
        output.truncate(qMin(output.size(), kMaxOutput));
        errors += process.readAllStandardError();
        if (errors.size() > kMaxOutput)
            errors = errors.right(kMaxOutput);
    };
    bool ended = false;
    bool timedOut = false;
    QString cannotStart;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QTimer ticker;
    ticker.setInterval(100);
    QElapsedTimer clock;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, take);
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, take);
    QObject::connect(&process, &QProcess::finished, &loop, [&]() {
        ended = true;
        loop.quit();
    });
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        cannotStart = process.errorString();
        ended = true;
        loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&]() {
        timedOut = true;
        loop.quit();
    });
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&]() {
        if (tick && !ended)
            tick(clock.elapsed());
    });
    clock.start();
    process.start(QIODevice::ReadOnly);
    deadline.start(qMax(1, timeoutMs));
    ticker.start();
    if (!ended)
        loop.exec();
    ticker.stop();
    deadline.stop();
    if (!ended) {
        // Past its time, or the loop ended from outside: it is not left running.
        process.kill();
        WaitEnded(process, 5000);
        // A program stopped (SIGSTOP) or a machine too busy looks the same
        // from here: nothing is known of the program.
        if (timedOut)
            return StartVerdict::OfMachine(
                QStringLiteral("it did not end its self-check within %1 s").arg(timeoutMs / 1000.0));
        return StartVerdict::Stopped(QStringLiteral("its self-check was stopped before it ended"));
    }
    if (!cannotStart.isEmpty())
        return StartVerdict(QStringLiteral("it cannot be started (%1)").arg(cannotStart));
    take();
    const QString said = Tail(errors);
    // Ended by a signal: sent from outside (a kill, the out-of-memory
    // killer, a watchdog) as well as raised by the program, which cannot be
    // told apart here: the machine's outcome.
    if (process.exitStatus() != QProcess::NormalExit)
        return StartVerdict::OfMachine(QStringLiteral("its self-check was ended by signal %1%2")
                                           .arg(process.exitCode())
                                           .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said));
    if (process.exitCode() != 0)
        return StartVerdict(QStringLiteral("its self-check ended with code %1%2")
                                .arg(process.exitCode())
                                .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said));
    for (const QByteArray& printed : output.split('\n')) {
        if (printed.trimmed() == SelfCheckLine(version))
            return StartVerdict();
    }
    // Fail-closed: what came past the limit is not read, and a line there
    // counts for nothing.
    if (outputCut)
        return StartVerdict(QStringLiteral("its self-check printed more than %1 bytes without the line of version %2 "
                                           "in them; nothing past them is read, so it is refused")
                                .arg(kMaxOutput)
                                .arg(version));
    return StartVerdict(QStringLiteral("its self-check did not report version %1").arg(version));
}
