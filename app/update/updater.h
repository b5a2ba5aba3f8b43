#ifndef KESTRUM_UPDATER_H
#define KESTRUM_UPDATER_H

#include <QByteArray>
#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "archiveentry.h"
#include "common/logentry.h"
#include "updateinstaller.h"

class QNetworkAccessManager;
class QNetworkReply;

struct UpdaterConfig
{
    // Where the program's files live (QCoreApplication::applicationDirPath()).
    QString programDir;
    // The processing host list; the first host is asked first, the next one
    // whenever a request fails.
    QStringList hosts;
    // The running version; the update asked for is major.(minor + 1).
    int versionMajor = 5;
    int versionMinor = 24;
    // %1 host, %2 the version the update would install.
    QString urlTemplate = QStringLiteral("http://%1:6722/update.%2.tavo-win.z");
    // Above 0: replaces the port of the address (tests cannot bind 6722 freely).
    int port = 0;
    // The detached signature lies at the archive address + this suffix.
    QString signatureSuffix = QStringLiteral(".sig");
    // Empty: programDir + "/update_public.pem".
    QString publicKeyPath;
    // Where the verified archive is kept as "update.dd.MM.yyyy.z"; empty: programDir.
    QString archiveDir;
    // Whole-transfer time-out of each request (the archive and its
    // signature): past it the download is aborted and goes to the next host.
    int transferTimeoutMs = 120000;
    ArchiveLimits limits;
    qint64 maxSignatureBytes = 4096;
};

// The self-update: asks the update server for the next minor version, and when
// an archive comes (with its detached signature at the same address + ".sig"),
// checks the signature with the installed public key on the name asked for and
// the bytes in memory (UpdateVerifier::SignedContent),
// unpacks those same bytes, has UpdateInstaller apply them all or nothing, keeps
// a copy of the archive as "update.dd.MM.yyyy.z" and asks the program to quit.
// A refused, invalid or failed update writes nothing and the program goes on. The main window wires it as
//   connect(updater, &Updater::UpdatesDownloaded, this, &MainWindow::OnUpdatesDownloaded);
//   connect(updater, &Updater::LoggingNeeded, coreObject, <its LoggingNeeded slot>);
//   connect(updater, &Updater::UserNotifyNeeded, this, &MainWindow::UserNotifyNeeded);
//   connect(updater, &Updater::QuitRequested, qApp, &QCoreApplication::quit);
//   MainWindow::CheckForUpdates()     { updater->CheckForUpdates(); }
//   MainWindow::OnUpdatesDownloaded() { updater->OnUpdatesDownloaded(); }
class Updater : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        None,        // nothing asked yet
        Downloading, // request on its way
        NoUpdate,    // no archive from any host
        Downloaded,  // archive in hand, waiting for OnUpdatesDownloaded
        Refused,     // signature missing or wrong, or no usable public key
        Invalid,     // the archive does not unpack
        NotApplied,  // applying failed; the previous files are back
        Applied      // everything applied; QuitRequested was emitted
    };
    Q_ENUM(Outcome)

    explicit Updater(const UpdaterConfig& config, QObject* parent = nullptr);

    // Runs the database script entry (ITavCore::ExecuteUpdateScript).
    void SetScriptRunner(UpdateInstaller::ScriptRunner runner);
    // Test hook passed on to UpdateInstaller.
    void SetFaultInjector(UpdateInstaller::FaultInjector injector);

    const UpdaterConfig& Config() const;
    QString PublicKeyPath() const;
    // "5.25" for 5.24.
    static QString NextVersion(int major, int minor);
    // "update.13.12.2026.z".
    static QString ArchiveFileName(const QDate& day);
    // The update address on the given host.
    QUrl UpdateUrl(const QString& host) const;
    // The file name the program asks for ("update.5.25.tavo-win.z"): what the
    // archive's signature must name besides its bytes.
    QString RequestedFileName() const;

    // Sends the update request to the first host; false when nothing is sent
    // (empty host list, or a check already running).
    bool CheckForUpdates();

    // Verifies (for RequestedFileName()), keeps, unpacks and applies an archive
    // with its detached signature.
    Outcome ApplyUpdate(const QByteArray& archive, const QByteArray& signature);

    Outcome LastOutcome() const;

public Q_SLOTS:
    // Applies the archive that the last check downloaded (see UpdatesDownloaded).
    void OnUpdatesDownloaded();

Q_SIGNALS:
    // An archive (and whatever signature there was) has been downloaded.
    void UpdatesDownloaded();
    // No host gave an archive; the program goes on.
    void NoUpdateAvailable();
    void LoggingNeeded(LogEntryContainer entry);
    // Shown to the operator (modal in the main window, so this waits).
    void UserNotifyNeeded(LogEntryContainer entry);
    // The update is in place: the program must end now.
    void QuitRequested();

private:
    void Log(int level, const QString& text);
    QNetworkReply* Get(const QUrl& url, qint64 cap);
    void RequestArchive(int hostIndex);
    void OnArchiveReplyFinished(QNetworkReply* reply, int hostIndex);
    void OnSignatureReplyFinished(QNetworkReply* reply);
    bool ReplyBody(QNetworkReply* reply, qint64 cap, QByteArray* body) const;

    UpdaterConfig config;
    QNetworkAccessManager* network = nullptr;
    UpdateInstaller::ScriptRunner scriptRunner;
    UpdateInstaller::FaultInjector faultInjector;
    Outcome outcome = Outcome::None;
    QByteArray pendingArchive;
    QByteArray pendingSignature;
};

#endif // KESTRUM_UPDATER_H
