#ifndef KESTRUM_UPDATER_H
#define KESTRUM_UPDATER_H

#include <QByteArray>
#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "archiveentry.h"
#include "common/logentry.h"
#include "updateinstaller.h"
#include "updatetrust.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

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
    QString urlTemplate = UpdateTrust::kUrlTemplate;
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
    // What the archive's download brought is kept in stateDir as NAME.part,
    // and the next check asks only for the rest (a range request; a server
    // that ignores ranges sends it whole again).
    int transferTimeoutMs = 120000;
    // Where a cut download and the refused archives (by name and signature,
    // "update.refused") are kept between runs (the data folder); empty:
    // neither is kept.
    QString stateDir;
    ArchiveLimits limits;
    qint64 maxSignatureBytes = 4096;
    // The program file an update must carry, at the version asked for.
    QString programFileName = QStringLiteral("KestrumGUI");
    // Files of the site's own beside the program that no update may replace
    // (the installation settings; the update key is added from PublicKeyPath()).
    QStringList siteFiles = {QStringLiteral("kestrum.ini")};
    // Whether each host's answer and the download's steps are logged (the
    // verbose log levels 0 and 1). Otherwise a check that fails writes one
    // line (the hosts tried and why), and one that finds no update published
    // (every host answering 404, the normal state) writes none.
    bool verbose = false;
    // While the operator works (see Updater::SetHoldCheck), how often to look again.
    int holdRetryMs = 5000;
    // How long the new program may take to show that it starts (its
    // self-check, UpdateTrust::SelfCheck); 0: it is not started (tests
    // of what precedes it).
    int selfCheckTimeoutMs = 60000;
};

// The self-update: asks the update server for the next minor version, and when
// an archive comes (with its detached signature at the same address + ".sig"),
// has UpdateTrust check the signature with the installed public key on the
// name asked for and the bytes in memory, and unpack those same bytes; checks
// that they carry the program at the version asked for and no file of the
// site's own, has the database judge its script (SetScriptCheck), and has
// UpdateInstaller stage them and start the new program from a trial folder
// (its self-check).
// Only then is the operator told that the program will close; the staged files
// are swapped in all or nothing, a copy of the archive is kept as
// "update.dd.MM.yyyy.z" and the program is asked to quit, the update handed
// to the new program's first start (which runs the script and ends it at
// its sign-in window, UpdateInstaller). The trials let the operator work:
// work begun meanwhile holds the update before the notice. A self-check this
// machine cut (a signal, its time run out) is not the archive's refusal: told,
// and tried again at later checks (kMachineCutsTried). An update that
// arrives while the operator works (a payment or settings window open, see
// SetHoldCheck) waits until the work is done. A refused, invalid or failed
// update writes nothing and the program goes on; a failure after the notice
// is told to the operator with its reason. An archive refused for what it
// holds is not fetched again while it comes with the same signature; one
// this workstation cannot take now (no key, no room, no right to write) is
// told to the operator once and tried again at every check. The main window wires it as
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
        Applied,     // everything applied; QuitRequested was emitted
        Held,        // waiting until the operator's work is done
        Mismatch,    // verified, but not the program at the version asked for, or a site's file inside
        Superseded,  // the program on disk is no longer the version running: nothing installed
        ScriptRefused, // verified, but its database script is refused, fails on this database or never ends
        WontStart    // verified, but its program does not start on this machine: nothing installed (or put back)
    };
    Q_ENUM(Outcome)

    // What the database says of an update's script before anything is
    // installed (ITavCore::CheckUpdateScript).
    struct ScriptVerdict
    {
        enum class Kind {
            Runs,      // it runs whole
            Recorded,  // the database records this version (or a later one): it will not run
            Refused,   // the script itself: a statement SQLite denies, or one failing on this database
            CannotRun  // this workstation's state (the database closed, locked, full, read-only)
        };
        Kind kind = Kind::Runs;
        QString reason;  // why not (English, for the log)
    };
    using ScriptCheck = std::function<ScriptVerdict(const QString& update, const QString& script)>;

    // How many times running this machine may cut the self-check of an
    // archive's program (a signal from outside, its time run out) before the
    // archive is no longer fetched.
    static constexpr int kMachineCutsTried = 3;

    explicit Updater(const UpdaterConfig& config, QObject* parent = nullptr);

    // Runs the database script entry once, recorded under its update
    // (ITavCore::ExecuteUpdateScriptOnce).
    void SetScriptRunner(UpdateInstaller::RecordedScriptRunner runner);
    void SetScriptRunner(UpdateInstaller::ScriptRunner runner);
    // Judges the database script entry with the other content checks,
    // before the operator is told anything; unset: the script is judged only
    // when it runs.
    void SetScriptCheck(ScriptCheck check);
    // Test hook passed on to UpdateInstaller.
    void SetFaultInjector(UpdateInstaller::FaultInjector injector);
    // Test hook: starts the new program in place of its self-check
    // (UpdateTrust::SelfCheck with selfCheckTimeoutMs).
    void SetProgramTrial(UpdateInstaller::ProgramTrial trial);
    // True while the operator's work must not be cut (a payment or settings
    // window is open): a downloaded update then waits and is tried again
    // every holdRetryMs, or at RetryHeld().
    void SetHoldCheck(std::function<bool()> busy);

    // The text the program file carries with its version, e.g.
    // "KESTRUM-PROGRAM-VERSION=5.25;" (see AppVersion).
    static QByteArray ProgramVersionMarker(const QString& version);
    // Why the entries are not an update to apply (English, for the log);
    // empty when they carry the program at the version asked for and no
    // site's file.
    QString ContentProblem(const QList<ArchiveEntry>& entries) const;

    const UpdaterConfig& Config() const;
    QString PublicKeyPath() const;
    // The check of what an update runs, with this updater's key and limits.
    UpdateTrust Trust() const;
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
    // Tries a held update again now (the operator's work may be done).
    void RetryHeld();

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
    // The new program's self-check runs (`inPlace` false: from the trial
    // folder, before the swap; true: in its place, after it), `elapsedMs`
    // of its `limitMs`, while the window's thread runs its events; sent
    // when it begins, about every 100 ms, and with `finished` when it ends.
    void ProgramCheckProgress(bool inPlace, qint64 elapsedMs, qint64 limitMs, bool finished);

private:
    void Log(int level, const QString& text);
    QNetworkReply* Get(const QUrl& url, qint64 cap, qint64 offset = 0);
    void RequestArchive(int hostIndex);
    void RequestSignatureFirst();
    QString ArchiveDir() const;
    QString StatePath(const QString& name) const;
    // The bytes of the archive a cut download brought so far.
    QByteArray PartialArchive() const;
    void KeepPartialArchive(const QByteArray& bytes);
    void DropPartialArchive();
    void DropPartialArchives();
    // The refused archives: by name, the SHA-256 of the signature they came
    // with, and what in the archive was refused ("signature" or "content").
    // Only a refusal that lies in the archive itself is remembered: one from
    // this workstation's state (no key, no room, no right to write) is tried
    // again at every check (TellCannotUpdate).
    QList<QByteArray> Refusals(const QList<QByteArray>& kinds = {"signature", "content"}) const;
    bool RefusalRecorded(const QString& name) const;
    bool RefusedBefore(const QString& name, const QByteArray& signature) const;
    void RememberRefusal(const QString& name, const QByteArray& signature, const QByteArray& what);
    // A self-check of the archive's program cut by this machine (a signal
    // from outside, its time run out) is the machine's outcome: noted
    // beside the refusals ("machine"), told, and tried again at the next
    // check, up to kMachineCutsTried times for an archive with that
    // signature; then it is not fetched again (RefusedBefore) and told so.
    int MachineCuts(const QString& name, const QByteArray& signature) const;
    void NoteMachineCut(const QByteArray& signature, bool toldAlready);
    // Tells the operator, once per update and reason, that this workstation
    // cannot take the update now and why; the update is tried again.
    void TellCannotUpdate(const QString& why);
    // Keeps the archive until the operator's work is done (SetHoldCheck).
    Outcome Hold(const QByteArray& archive, const QByteArray& signature);
    void OnArchiveReplyFinished(QNetworkReply* reply, int hostIndex);
    void OnSignatureReplyFinished(QNetworkReply* reply);
    bool ReplyBody(QNetworkReply* reply, qint64 cap, QByteArray* body) const;

    UpdaterConfig config;
    QNetworkAccessManager* network = nullptr;
    UpdateInstaller::RecordedScriptRunner scriptRunner;
    UpdateInstaller::FaultInjector faultInjector;
    UpdateInstaller::ProgramTrial programTrial;
    ScriptCheck scriptCheck;
    std::function<bool()> holdCheck;
    QTimer* holdTimer = nullptr;
    Outcome outcome = Outcome::None;
    QByteArray pendingArchive;
    QByteArray pendingSignature;
    // The hosts of this check that failed (not those with no update
    // published), with why: told in one line when the last one has answered.
    QStringList failedHosts;
    // The archive in hand was pieced together from a cut download and a resumed one.
    bool pendingResumed = false;
    // An update is being applied (the script's trial lets events run meanwhile).
    bool applying = false;
    // The archive (the digest of its signature and bytes) whose database
    // script the database has judged to run.
    QByteArray scriptJudged;
};

#endif // KESTRUM_UPDATER_H
