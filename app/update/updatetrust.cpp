#include "updatetrust.h"

#include "archiver.h"
#include "updateverifier.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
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

QString UpdateTrust::StartProblem(const QString& program, const QString& version, const QStringList& plugins,
                                  int timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(QStringList{kSelfCheckOption} + plugins);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs)) {
        const QString why = process.errorString();
        process.kill();
        process.waitForFinished(1000);
        return QStringLiteral("it cannot be started (%1)").arg(why);
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return QStringLiteral("it did not end its self-check within %1 s").arg(timeoutMs / 1000.0);
    }
    const QByteArray output = process.readAllStandardOutput();
    const QString errors = Tail(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("it crashed in its self-check%1").arg(errors.isEmpty() ? QString() : QStringLiteral(": ") + errors);
    if (process.exitCode() != 0)
        return QStringLiteral("its self-check ended with code %1%2")
            .arg(process.exitCode())
            .arg(errors.isEmpty() ? QString() : QStringLiteral(": ") + errors);
    for (const QByteArray& printed : output.split('\n')) {
        if (printed.trimmed() == SelfCheckLine(version))
            return {};
    }
    return QStringLiteral("its self-check did not report version %1").arg(version);
}
