/*
 * Drives Updater end to end against a local peer::TestPeer HTTP server. Each test publishes an
 * archive and its .sig, calls CheckForUpdates, and waits on one of the spied signals:
 * QuitRequested after an applied update, UpdatesDownloaded when an archive arrives,
 * NoUpdateAvailable when nothing usable was fetched. init puts an old program, an old core library
 * and the public update key in a fresh temporary directory. MakeUpdater then builds the updater
 * and its spies, and cleanup deletes them, so MakeUpdater runs after init and once per init unless
 * the earlier objects are deleted first. Outcomes are read through LastOutcome and log lines
 * through the LoggingNeeded spy, while a Snapshot of the directory shows that refused updates
 * leave the files as they were.
 */
#include <QDate>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "testpeer.h"
#include "updateinstaller.h"
#include "updater.h"
#include "updatetestsupport.h"

using namespace UpdateTest;

namespace {

// The name asked for with the default config; setting versionMinor to 25 turns it into 5.26, as
// olderArchiveForNewerNameIsRefused shows. ArchivePath is the request path the server sees for it.
const QString ArchiveName = QStringLiteral("update.5.25.tavo-win.z");
const QByteArray ArchivePath = QByteArrayLiteral("/update.5.25.tavo-win.z");

// Collects the text of each LoggingNeeded emission in order; argument 0 is a LogEntryContainer,
// which initTestCase registers so that the spy's QVariant can hold it.
QStringList Texts(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& args : spy)
        texts << args.at(0).value<LogEntryContainer>().text;
    return texts;
}

// A reply of a slow link: the connection ends after `kept` bytes of the
// archive's length it announced.
peer::Reply CutReply(const QByteArray& archive, qsizetype kept)
{
    peer::Reply cut = peer::Reply::Raw(archive.left(kept), 200, "application/octet-stream");
    // MissingContentLength keeps the peer from writing its own length, so the header set below
    // announces the full archive size while only kept bytes are sent, and the client sees the
    // connection end early.
    cut.faults = peer::Fault::MissingContentLength;
    cut.headers = {{"Content-Length", QByteArray::number(archive.size())}};
    return cut;
}

// An update server on one loopback address; port 0 takes any free port.
bool StartPeer(peer::TestPeer& server, const QString& address, quint16 port)
{
    peer::Config config;
    config.address = QHostAddress(address);
    // One listener named update; tests read its actual port back with Port("update").
    config.listeners = {{QStringLiteral("update"), port, false}};
    QString error;
    const bool started = server.Start(config, &error);
    // Failing to start only warns; each caller decides whether to fail or skip, as
    // failsOverToNextHost skips when its port is taken.
    if (!started)
        qWarning("update server on %s: %s", qPrintable(address), qPrintable(error));
    return started;
}

} // namespace

class TestUpdateDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void downloadsVerifiesAppliesAndQuits();
    void failsOverToNextHost();
    void noUpdateOnServer();
    void emptyReplyIsNoUpdate();
    void unsignedOrTamperedDownloadWritesNothing_data();
    void unsignedOrTamperedDownloadWritesNothing();
    void olderArchiveForNewerNameIsRefused();
    void oversizedDownloadIsDropped_data();
    void oversizedDownloadIsDropped();
    void slowServerTimesOut();
    void tricklingDownloadEndsAtItsSetting();
    void redirectIsNotFollowed();
    void cutDownloadResumes_data();
    void cutDownloadResumes();
    void refusedArchiveIsNotFetchedAgain_data();
    void refusedArchiveIsNotFetchedAgain();
    void refusedScriptIsNotFetchedAgain();
    void machineCutSelfCheckIsFetchedAgainBounded();
    void wrongContentRangeFetchesWhole_data();
    void wrongContentRangeFetchesWhole();

private:
    Updater* MakeUpdater(const QStringList& hosts, quint16 port,
                         const std::function<void(UpdaterConfig&)>& adjust = {});
    void InstallProgram();

    QTemporaryDir* dir = nullptr;
    // Made once with the test object, so every test signs with the same key; its public half is
    // written as update_public.pem, which the updater verifies against.
    TestKey key = TestKey::Ed25519();
    Updater* updater = nullptr;
    QSignalSpy* log = nullptr;
    QSignalSpy* quit = nullptr;
    QSignalSpy* downloaded = nullptr;
    QSignalSpy* noUpdate = nullptr;
    UpdaterConfig config;
};

void TestUpdateDownload::initTestCase()
{
    // QSignalSpy stores arguments in QVariant, which needs this custom type registered before any
    // spy records LoggingNeeded.
    qRegisterMetaType<LogEntryContainer>();
}

void TestUpdateDownload::init()
{
    // Each test function gets a new directory, so the files of one test are gone before the next
    // starts.
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    InstallProgram();
}

void TestUpdateDownload::cleanup()
{
    // Spies go before the updater they watch, then the directory; the pointers are reset so that a
    // later cleanup with no new objects in between deletes nothing twice.
    delete log;
    delete quit;
    delete downloaded;
    delete noUpdate;
    delete updater;
    delete dir;
    log = quit = downloaded = noUpdate = nullptr;
    updater = nullptr;
    dir = nullptr;
}

void TestUpdateDownload::InstallProgram()
{
    // The program on disk is marked 5.24, the version before the 5.25 archive asked for by
    // default.
    QVERIFY(WriteFile(dir->filePath("KestrumGUI"), ProgramContent("old program", "5.24"), 0755));
    QVERIFY(WriteFile(dir->filePath("libTavCore.so"), "old core", 0755));
    QVERIFY(WriteFile(dir->filePath("update_public.pem"), key.PublicPem(), 0644));
}

Updater* TestUpdateDownload::MakeUpdater(const QStringList& hosts, quint16 port,
                                         const std::function<void(UpdaterConfig&)>& adjust)
{
    // Resetting config keeps adjustments from an earlier call in the same test from carrying over;
    // adjust runs last and can override any default, such as the 5000 ms transfer timeout.
    config = UpdaterConfig();
    config.programDir = dir->path();
    config.hosts = hosts;
    config.port = port;
    config.transferTimeoutMs = 5000;
    if (adjust)
        adjust(config);
    updater = new Updater(config);
    // As the main window wires it: the download reaches its slot, which applies it.
    connect(updater, &Updater::UpdatesDownloaded, updater, &Updater::OnUpdatesDownloaded);
    log = new QSignalSpy(updater, &Updater::LoggingNeeded);
    quit = new QSignalSpy(updater, &Updater::QuitRequested);
    downloaded = new QSignalSpy(updater, &Updater::UpdatesDownloaded);
    noUpdate = new QSignalSpy(updater, &Updater::NoUpdateAvailable);
    return updater;
}

// The full path: a signed archive with a script, a driver, a new core and a new program is
// fetched, verified and applied, and QuitRequested follows.
void TestUpdateDownload::downloadsVerifiesAppliesAndQuits()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"db_script", "UPDATE [X] SET [Y] = 2;"},
                                     {"driver.printer.Star.so", "driver"},
                                     {"libTavCore.so", "new core"},
                                     {"KestrumGUI", ProgramContent("new program")}});
    server.SetUpdateFile(ArchiveName, archive);
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));

    MakeUpdater({"127.0.0.1"}, server.Port("update"), [](UpdaterConfig& c) { c.verbose = true; });
    QStringList scripts;
    updater->SetScriptRunner([&](const QString& script) {
        scripts << script;
        return true;
    });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(!updater->CheckForUpdates()); // one check at a time
    QVERIFY(quit->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Applied);

    // The script is the new program's first start's.
    QVERIFY(scripts.isEmpty());
    // An UpdateInstaller on the same directory stands for the new program's first start; the
    // database script is run there, once.
    UpdateInstaller start(dir->path());
    start.SetScriptRunner([&](const QString& script) {
        scripts << script;
        return true;
    });
    QCOMPARE(FirstStart(start).action, UpdateInstaller::Recovery::Action::Finished);
    QCOMPARE(scripts, QStringList{"UPDATE [X] SET [Y] = 2;"});
    // After the first start the old core is kept beside the new one as .bak, the program keeps
    // mode 0755, the driver lands in the drivers subfolder, and the archive is saved under the
    // name ArchiveFileName gives for today.
    QCOMPARE(ReadFile(dir->filePath("libTavCore.so")), QByteArray("new core"));
    QCOMPARE(ReadFile(dir->filePath("libTavCore.so.bak")), QByteArray("old core"));
    QCOMPARE(ReadFile(dir->filePath("KestrumGUI")), ProgramContent("new program"));
    QCOMPARE(ModeOf(dir->filePath("KestrumGUI")), 0755u);
    QCOMPARE(ReadFile(dir->filePath("drivers/driver.printer.Star.so")), QByteArray("driver"));
    QCOMPARE(ReadFile(dir->filePath(Updater::ArchiveFileName(QDate::currentDate()))), archive);

    const QList<peer::Received> requests = server.ReceivedRequests();
    // Exactly two requests, the archive first and then its signature; both ask for identity
    // encoding and send no body.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).method, QByteArray("GET"));
    QCOMPARE(requests.at(0).path, ArchivePath);
    QCOMPARE(requests.at(1).path, ArchivePath + ".sig");
    for (const peer::Received& request : requests) {
        QCOMPARE(request.Header("Accept-Encoding"), QByteArray("identity"));
        QVERIFY(request.body.isEmpty());
    }
    const QStringList texts = Texts(*log);
    // With verbose set, the first log line names the full URL and has level 0.
    QCOMPARE(texts.first(), QStringLiteral("Trying to load update http://127.0.0.1:%1/update.5.25.tavo-win.z")
                                .arg(server.Port("update")));
    QCOMPARE(log->first().at(0).value<LogEntryContainer>().level, 0);
    QVERIFY(texts.contains("Application update available, trying to apply it"));
    QVERIFY(texts.contains("Core updated successfuly"));
}

void TestUpdateDownload::failsOverToNextHost()
{
    // The port must be the same on every host, as the address names one port.
    peer::TestPeer broken;
    QVERIFY(StartPeer(broken, "127.0.0.2", 0));
    const quint16 port = broken.Port("update");
    peer::TestPeer good;
    // The good server must take the very port the broken one got; if something else holds it on
    // that address, the test is skipped rather than failed.
    if (!StartPeer(good, "127.0.0.3", port))
        QSKIP("the same port is not free on 127.0.0.3");
    peer::Reply failure;
    failure.faults = peer::Fault::Http500;
    // The broken host answers every request for the archive with HTTP 500.
    broken.SetDefaultReply(ArchivePath, failure);
    const QByteArray archive = Pack({{"notes.txt", "from the second server"}, {"KestrumGUI", ProgramContent("p")}});
    good.SetUpdateFile(ArchiveName, archive);
    good.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));

    // 127.0.0.4 has nothing listening: the connection is refused. Each
    // host's answer is logged at the verbose levels.
    MakeUpdater({"127.0.0.4", "127.0.0.2", "127.0.0.3"}, port, [](UpdaterConfig& c) { c.verbose = true; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(quit->wait(10000));
    QCOMPARE(ReadFile(dir->filePath("notes.txt")), QByteArray("from the second server"));
    // The broken host gets one request and the good host two, the archive and its signature.
    QCOMPARE(broken.ReceivedCount(), 1);
    QCOMPARE(good.ReceivedCount(), 2);

    const QStringList texts = Texts(*log);
    // The first five lines show the order in which the hosts were tried: the one with nothing
    // listening, then the broken one, then the good one.
    QCOMPARE(texts.mid(0, 5),
             (QStringList{QStringLiteral("Trying to load update http://127.0.0.4:%1/update.5.25.tavo-win.z").arg(port),
                          "Request to [127.0.0.4] was failed, trying to resend request to another host",
                          "Failed request was resent to [127.0.0.2]",
                          "Request to [127.0.0.2] was failed, trying to resend request to another host",
                          "Failed request was resent to [127.0.0.3]"}));

    // At the default level a check that fails on every host is one line,
    // naming each host and why; one that got the update writes none of its
    // hosts' failures.
    cleanup();
    // A fresh directory and new objects; both servers keep running.
    init();
    MakeUpdater({"127.0.0.4", "127.0.0.2"}, port);
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(log->size(), 1);
    // The single combined failure line has level 1, unlike the level 0 lines of the verbose run.
    QCOMPARE(log->first().at(0).value<LogEntryContainer>().level, 1);
    const QString line = Texts(*log).first();
    // The reason for the refused connection is not fixed text, so only the start and the end of
    // the line are compared.
    QVERIFY2(line.startsWith(QStringLiteral("Unable to download the update update.5.25.tavo-win.z: 127.0.0.4 (")),
             qPrintable(line));
    QVERIFY2(line.endsWith(QStringLiteral("), 127.0.0.2 (Internal Server Error)")), qPrintable(line));
}

// Nothing is set on the server, so the only request is for the archive, only NoUpdateAvailable
// fires, and the directory stays as it was.
void TestUpdateDownload::noUpdateOnServer()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const auto before = Snapshot(dir->path());
    MakeUpdater({"127.0.0.1"}, server.Port("update"));
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::NoUpdate);
    QCOMPARE(downloaded->size(), 0);
    QCOMPARE(quit->size(), 0);
    QCOMPARE(server.ReceivedCount(), 1); // no signature asked for a missing archive
    QCOMPARE(Snapshot(dir->path()), before);
    // No update published is the normal state, not a failure: nothing is
    // written at the default level, a line at the verbose ones.
    QCOMPARE(Texts(*log), QStringList());
    // A later check may run again.
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(Texts(*log), QStringList());
    // Deleted by hand because MakeUpdater overwrites the pointers; cleanup then frees the new
    // ones.
    delete log;
    delete quit;
    delete downloaded;
    delete noUpdate;
    delete updater;
    // The same host listed twice: verbose logging shows a per-host line, and the last line is the
    // summary.
    MakeUpdater({"127.0.0.1", "127.0.0.1"}, server.Port("update"), [](UpdaterConfig& c) { c.verbose = true; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(Texts(*log).last(), QStringLiteral("No update update.5.25.tavo-win.z published"));
    QVERIFY(Texts(*log).contains(QStringLiteral("No update published at [127.0.0.1]")));
}

// A 200 reply with an empty body ends as no update after one request, and the second listed host
// is not asked; the one line at the default level gives the reason.
void TestUpdateDownload::emptyReplyIsNoUpdate()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    server.SetDefaultReply(ArchivePath, peer::Reply::Raw(QByteArray(), 200, "application/octet-stream"));
    MakeUpdater({"127.0.0.1", "127.0.0.1"}, server.Port("update"));
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(server.ReceivedCount(), 1); // an answer without an archive is not a failure to retry
    QCOMPARE(Texts(*log),
             QStringList{"Unable to download the update update.5.25.tavo-win.z: 127.0.0.1 (an empty answer)"});
}

// Four ways the signature check can fail: no .sig file, a .sig over different bytes, a zero byte
// appended to the archive after signing, and a signature from a new key this workstation does not
// hold.
void TestUpdateDownload::unsignedOrTamperedDownloadWritesNothing_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("no signature on the server") << "unsigned";
    QTest::newRow("signature of other bytes") << "other bytes";
    QTest::newRow("archive altered on the way") << "altered";
    QTest::newRow("signed by another key") << "other key";
}

void TestUpdateDownload::unsignedOrTamperedDownloadWritesNothing()
{
    QFETCH(QString, variant);
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    QByteArray archive = Pack({{"KestrumGUI", "evil program"}, {"db_script", "DROP TABLE [Payments];"}});
    QByteArray signature = key.SignUpdate(archive);
    // Each row changes one thing from a valid signed archive, and every row must end as Refused.
    if (variant == "other bytes")
        signature = key.SignUpdate(Pack({{"notes.txt", "x"}}));
    else if (variant == "altered")
        archive.append('\0');
    else if (variant == "other key")
        signature = TestKey::Ed25519().SignUpdate(archive);
    server.SetUpdateFile(ArchiveName, archive);
    if (variant != "unsigned")
        server.SetUpdateFile(ArchiveName + ".sig", signature);
    const auto before = Snapshot(dir->path());

    MakeUpdater({"127.0.0.1"}, server.Port("update"));
    int scriptRuns = 0;
    // The runner counts calls and reports success, so any script run would show as a count above
    // zero.
    updater->SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QVERIFY(updater->CheckForUpdates());
    // Because the applying slot is connected ahead of the spy, LastOutcome is already set when
    // this wait returns.
    QVERIFY(downloaded->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Refused);
    QCOMPARE(quit->size(), 0);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(dir->path()), before);
    QVERIFY(Texts(*log).contains("Error while uncompressing update or invalid update archive supplied"));
}

// Anyone on the update link can answer the request for 5.26 with the
// genuine, signed archive of 5.25 and its signature: the signature names the
// file it was made for, so it is refused and nothing changes.
void TestUpdateDownload::olderArchiveForNewerNameIsRefused()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray older =
        Pack({{"KestrumGUI", ProgramContent("program 5.25")}, {"db_script", "ALTER TABLE [Payments] ADD [x];"}});
    // With versionMinor 25 the updater asks for 5.26, which RequestedFileName confirms below.
    const QString asked = QStringLiteral("update.5.26.tavo-win.z");
    server.SetUpdateFile(asked, older);
    // The second argument binds the signature to the 5.25 file name, so it is valid for these
    // bytes but not for the name asked for.
    server.SetUpdateFile(asked + ".sig", key.SignUpdate(older, ArchiveName));
    const auto before = Snapshot(dir->path());

    MakeUpdater({"127.0.0.1"}, server.Port("update"), [](UpdaterConfig& c) { c.versionMinor = 25; });
    QCOMPARE(updater->RequestedFileName(), asked);
    int scriptRuns = 0;
    updater->SetScriptRunner([&](const QString&) { return ++scriptRuns > 0; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(downloaded->wait(10000));
    // The last request was for the signature, so the archive was downloaded and refused only at
    // verification.
    QCOMPARE(server.LastReceived().path, QByteArray("/update.5.26.tavo-win.z.sig"));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Refused);
    QCOMPARE(quit->size(), 0);
    QCOMPARE(scriptRuns, 0);
    QCOMPARE(Snapshot(dir->path()), before);
    QVERIFY(Texts(*log).contains(
        "Update refused, authenticity not proven: signature does not match the update archive"));

    // The same archive signed for the name asked for passes the signature,
    // but it carries the program 5.25, not the 5.26 asked for: refused too.
    server.SetUpdateFile(asked + ".sig", key.SignUpdate(older, asked));
    QVERIFY(updater->CheckForUpdates());
    // The spies already hold entries from the first check, so the outcome is polled until it
    // becomes Mismatch.
    QTRY_COMPARE_WITH_TIMEOUT(updater->LastOutcome(), Updater::Outcome::Mismatch, 10000);
    QCOMPARE(Snapshot(dir->path()), before);
    QCOMPARE(scriptRuns, 0);
    // Signed for its name and carrying the program asked for, it is taken
    // (by a workstation whose program on disk is the 5.25 it runs).
    QVERIFY(WriteFile(dir->filePath("KestrumGUI"), ProgramContent("program 5.25", "5.25"), 0755));
    // Its program is marked 5.26, the version asked for, so it passes both the signature and the
    // content check and is applied.
    const QByteArray newer =
        Pack({{"KestrumGUI", ProgramContent("program 5.26", "5.26")}, {"db_script", "ALTER TABLE [Payments] ADD [x];"}});
    server.SetUpdateFile(asked, newer);
    server.SetUpdateFile(asked + ".sig", key.SignUpdate(newer, asked));
    QVERIFY(updater->CheckForUpdates());
    QTRY_COMPARE_WITH_TIMEOUT(updater->LastOutcome(), Updater::Outcome::Applied, 10000);
    QCOMPARE(ReadFile(dir->filePath("KestrumGUI")), ProgramContent("program 5.26", "5.26"));
}

void TestUpdateDownload::oversizedDownloadIsDropped_data()
{
    // Rows cover a declared length above the cap and three streams without one: plain, in 64 KiB
    // chunks, and as one chunk announcing 1 << 44 bytes.
    QTest::addColumn<bool>("declared");
    QTest::addColumn<qint64>("chunkSize");   // 0: not chunked
    QTest::newRow("length declared") << true << qint64(0);
    QTest::newRow("streamed without a length") << false << qint64(0);
    QTest::newRow("streamed in chunks") << false << qint64(64 * 1024);
    QTest::newRow("streamed as one huge chunk") << false << (qint64(1) << 44);
}

void TestUpdateDownload::oversizedDownloadIsDropped()
{
    QFETCH(bool, declared);
    QFETCH(qint64, chunkSize);
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    if (declared) {
        server.SetUpdateFile(ArchiveName, QByteArray(200000, 'x'));
    } else {
        peer::Reply endless = peer::Reply::Raw("x", 200, "application/octet-stream");
        // 64 MiB is streamed, so stopping at the cap can be told apart from reaching the end.
        endless.streamBytes = 64 * 1024 * 1024;
        endless.chunked = chunkSize > 0;
        endless.chunkSize = chunkSize;
        server.SetDefaultReply(ArchivePath, endless);
    }
    const auto before = Snapshot(dir->path());
    // A 1000-byte cap: both the declared 200000 bytes and the stream exceed it, and the check ends
    // as no update with the cap named in the one log line.
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [](UpdaterConfig& c) { c.limits.maxArchiveBytes = 1000; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(downloaded->size(), 0);
    QCOMPARE(Texts(*log), QStringList{"Unable to download the update update.5.25.tavo-win.z: 127.0.0.1 (larger than "
                                      "1000 bytes)"});
    QCOMPARE(Snapshot(dir->path()), before);
    if (!declared)
        QVERIFY(server.StreamedBytes() < 64 * 1024 * 1024);   // stopped at the cap, not at the end
}

void TestUpdateDownload::slowServerTimesOut()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"notes.txt", "late"}});
    // The reply is held until the end: only the setting can end the download.
    peer::Reply late = peer::Reply::Raw(archive, 200, "application/octet-stream");
    late.hold = true;
    server.SetDefaultReply(ArchivePath, late);
    // The setting appears in the error as its number, 300 ms.
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [](UpdaterConfig& c) { c.transferTimeoutMs = 300; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(30000));
    QCOMPARE(Texts(*log), QStringList{"Unable to download the update update.5.25.tavo-win.z: 127.0.0.1 (not "
                                      "complete within 300 ms)"});
    // The archive never arrived, so nothing of it is written.
    QVERIFY(!QFile::exists(dir->filePath("notes.txt")));
}

// A server that sends a byte now and then never leaves the connection idle:
// the setting bounds the whole download, which then fails over to the next
// host, and the next check can start.
void TestUpdateDownload::tricklingDownloadEndsAtItsSetting()
{
    peer::TestPeer slow;
    QVERIFY(StartPeer(slow, "127.0.0.1", 0));
    peer::TestPeer good;
    // The second server shares the first's port on another loopback address, since one port serves
    // every host.
    QVERIFY(StartPeer(good, "127.0.0.2", slow.Port("update")));
    const QByteArray archive = Pack({{"notes.txt", "in time"}, {"KestrumGUI", ProgramContent("p")}});
    peer::Reply trickle = peer::Reply::Raw("x", 200, "application/octet-stream");
    // 1 << 40 bytes sent with 20 ms pauses would never finish, so only the 700 ms setting can end
    // the download.
    trickle.streamBytes = qint64(1) << 40;
    trickle.trickleMs = 20;
    slow.SetDefaultReply(ArchivePath, trickle);
    good.SetUpdateFile(ArchiveName, archive);
    good.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));

    // Only the slow host is listed, so the timeout ends the check as no update.
    MakeUpdater({"127.0.0.1"}, slow.Port("update"), [](UpdaterConfig& c) { c.transferTimeoutMs = 700; });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(!updater->CheckForUpdates());   // one at a time
    QVERIFY(noUpdate->wait(30000));
    // Some bytes arrived, so the connection was never idle and the limit on the whole download is
    // what ended it.
    QVERIFY(slow.StreamedBytes() > 0);
    QVERIFY(Texts(*log).contains("Unable to download the update update.5.25.tavo-win.z: 127.0.0.1 (not complete "
                                 "within 700 ms)"));
    QCOMPARE(downloaded->size(), 0);
    QVERIFY(!QFile::exists(dir->filePath("notes.txt")));
    // The timed-out check no longer blocks, so a new one is accepted.
    QVERIFY(updater->CheckForUpdates());   // the next check starts
    QVERIFY(noUpdate->wait(30000));
    cleanup();
    // A fresh directory and updater; with both hosts listed, the timed-out host fails over to the
    // good one and the update is applied.
    init();

    MakeUpdater({"127.0.0.1", "127.0.0.2"}, slow.Port("update"), [](UpdaterConfig& c) {
        c.transferTimeoutMs = 700;
        c.verbose = true;
    });
    QVERIFY(updater->CheckForUpdates());
    // Polled with a long limit, because the 700 ms timeout and the second download both lie ahead.
    QTRY_COMPARE_WITH_TIMEOUT(quit->size(), 1, 30000);
    QVERIFY(Texts(*log).contains("Update download from [127.0.0.1] stopped: not complete within 700 ms"));
    QVERIFY(Texts(*log).contains("Failed request was resent to [127.0.0.2]"));
    QCOMPARE(ReadFile(dir->filePath("notes.txt")), QByteArray("in time"));
}

// A 302 whose Location points at a signed archive on the same server is not followed: one request
// arrives, nothing is written, and the check ends as no update.
void TestUpdateDownload::redirectIsNotFollowed()
{
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"notes.txt", "elsewhere"}});
    server.SetUpdateFile("elsewhere.z", archive);
    server.SetUpdateFile("elsewhere.z.sig", key.SignUpdate(archive));
    peer::Reply redirect = peer::Reply::Raw("moved", 302, "text/plain");
    redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere.z")));
    server.SetDefaultReply(ArchivePath, redirect);
    MakeUpdater({"127.0.0.1"}, server.Port("update"));
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(server.ReceivedCount(), 1);
    QVERIFY(!QFile::exists(dir->filePath("notes.txt")));
}

QTEST_GUILESS_MAIN(TestUpdateDownload)

namespace {

// Counts only requests for the archive, not for its signature, so tests with a state directory can
// see whether the archive was downloaded again.
int ArchiveRequests(const peer::TestPeer& server)
{
    int count = 0;
    for (const peer::Received& received : server.ReceivedRequests())
        count += received.path == ArchivePath ? 1 : 0;
    return count;
}

} // namespace

void TestUpdateDownload::cutDownloadResumes_data()
{
    QTest::addColumn<bool>("serverOffersRanges");
    QTest::newRow("range request") << true;
    QTest::newRow("server without ranges") << false;
}

// A slow link cut the archive at half: the next check asks for the rest only
// (or, from a server without ranges, takes it whole), and the archive pieced
// together is verified and applied.
void TestUpdateDownload::cutDownloadResumes()
{
    QFETCH(bool, serverOffersRanges);
    // The state directory keeps the partial download between the two checks of this test.
    QTemporaryDir state;
    QVERIFY(state.isValid());
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    // 48 KiB of seeded random bytes barely compress, so the archive stays large enough for a cut
    // at half to leave a real piece on each side.
    QByteArray notes(48 * 1024, Qt::Uninitialized);
    QRandomGenerator random(89);
    for (char& c : notes)
        c = char(random.bounded(256));
    const QByteArray archive = Pack({{"notes.txt", notes}, {"KestrumGUI", ProgramContent("new program")}});
    const qsizetype half = archive.size() / 2;
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));
    QList<QByteArray> ranges;
    // The first request gets the cut reply. A later bytes=N- request gets a 206 with the rest and
    // a matching Content-Range when ranges are offered, and the whole archive with 200 otherwise.
    server.SetHandler(ArchivePath, [&](const peer::Received& request) {
        ranges << request.Header("Range");
        if (ranges.size() == 1)
            return CutReply(archive, half);
        const QByteArray range = request.Header("Range");
        if (serverOffersRanges && range.startsWith("bytes=") && range.endsWith('-')) {
            // The number sits between the six-character "bytes=" and the trailing dash; bytes=300-
            // gives 300.
            const qint64 from = range.mid(6).chopped(1).toLongLong();
            peer::Reply rest = peer::Reply::Raw(archive.mid(from), 206, "application/octet-stream");
            rest.headers = {{"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                  + QByteArray::number(archive.size() - 1) + '/'
                                                  + QByteArray::number(archive.size())}};
            return rest;
        }
        return peer::Reply::Raw(archive, 200, "application/octet-stream");
    });

    MakeUpdater({"127.0.0.1"}, server.Port("update"), [&](UpdaterConfig& c) { c.stateDir = state.path(); });
    QVERIFY(updater->CheckForUpdates());
    // The cut download ends the first check as no update, and the half received is kept as .part
    // in the state directory.
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(quit->size(), 0);
    const QString part = state.filePath(ArchiveName + ".part");
    QCOMPARE(ReadFile(part), archive.left(half));

    // The next sign-in.
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(quit->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Applied);
    // The first request had no Range header; the second asked from exactly the kept length onward,
    // in both rows.
    QCOMPARE(ranges, (QList<QByteArray>{QByteArray(), "bytes=" + QByteArray::number(half) + '-'}));
    QCOMPARE(ReadFile(dir->filePath("KestrumGUI")), ProgramContent("new program"));
    QCOMPARE(ReadFile(dir->filePath("notes.txt")), notes);
    // The .part file is removed once the pieced-together archive is applied.
    QVERIFY(!QFile::exists(part));
    // The resume line is expected only when the server answered with the rest.
    if (serverOffersRanges)
        QVERIFY(Texts(*log).contains(QStringLiteral("Update download resumed after %1 bytes and completed").arg(half)));
}

void TestUpdateDownload::refusedArchiveIsNotFetchedAgain_data()
{
    QTest::addColumn<bool>("keyMissing");
    QTest::newRow("signed by another key") << false;
    QTest::newRow("no update key on this workstation") << true;
}

// An archive refused once for what it holds (here: signed by another key)
// is not fetched again while the server offers it with the same signature; a
// new signature brings it again. A workstation installed without its update
// key cannot prove the archive either way: that refusal is this
// workstation's, told to the operator once, and the archive is fetched again
// at every check; once the key is in place, the same archive is applied.
void TestUpdateDownload::refusedArchiveIsNotFetchedAgain()
{
    QFETCH(bool, keyMissing);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"notes.txt", "n"}, {"KestrumGUI", ProgramContent("p")}});
    server.SetUpdateFile(ArchiveName, archive);
    // In the keyMissing row the signature is good but the key file is removed; in the other row
    // the signature comes from a key the workstation does not hold.
    server.SetUpdateFile(ArchiveName + ".sig",
                         keyMissing ? key.SignUpdate(archive) : TestKey::Ed25519().SignUpdate(archive));
    // The key's bytes are kept so the file can be put back for the last check.
    const QByteArray pem = ReadFile(dir->filePath("update_public.pem"));
    if (keyMissing)
        QVERIFY(QFile::remove(dir->filePath("update_public.pem")));
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [&](UpdaterConfig& c) { c.stateDir = state.path(); });
    QSignalSpy notify(updater, &Updater::UserNotifyNeeded);
    // The snapshot is taken after the key is removed, so the comparison covers only what the
    // checks change.
    const auto before = Snapshot(dir->path());

    QVERIFY(updater->CheckForUpdates());
    QTRY_COMPARE_WITH_TIMEOUT(updater->LastOutcome(), Updater::Outcome::Refused, 10000);
    QCOMPARE(ArchiveRequests(server), 1);
    // Two more sign-ins. Without a key, each one fetches the archive again and is refused again.
    // With a foreign signature, each asks only for the .sig, finds it unchanged, and ends as no
    // update without fetching the archive.
    for (int signIn = 0; signIn < 2; ++signIn) {
        if (keyMissing) {
            downloaded->clear();
            QVERIFY(updater->CheckForUpdates());
            QVERIFY(downloaded->wait(10000));
            QCOMPARE(updater->LastOutcome(), Updater::Outcome::Refused);
            QCOMPARE(ArchiveRequests(server), 2 + signIn);
            continue;
        }
        noUpdate->clear();
        QVERIFY(updater->CheckForUpdates());
        QVERIFY(noUpdate->wait(10000));
        QCOMPARE(updater->LastOutcome(), Updater::Outcome::NoUpdate);
        QCOMPARE(ArchiveRequests(server), 1);
        QCOMPARE(server.LastReceived().path, ArchivePath + ".sig");
    }
    QCOMPARE(Snapshot(dir->path()), before);
    // Only the missing key notifies the operator, and only once over three refusals.
    QCOMPARE(notify.size(), keyMissing ? 1 : 0);
    if (keyMissing) {
        const QString told = notify.at(0).at(0).value<LogEntryContainer>().text;
        // The notice must name the full path of the missing key file.
        QVERIFY2(told.contains(QStringLiteral("нет ключа проверки обновлений %1").arg(dir->filePath("update_public.pem"))),
                 qPrintable(told));
    }

    // Signed anew with the right key, or the key put in place: it is fetched and applied.
    const int requests = ArchiveRequests(server);
    if (keyMissing)
        QVERIFY(WriteFile(dir->filePath("update_public.pem"), pem, 0644));
    else
        server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(quit->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Applied);
    QCOMPARE(ArchiveRequests(server), requests + 1);
    QCOMPARE(ReadFile(dir->filePath("notes.txt")), QByteArray("n"));
}

// An archive whose database script the database refuses is remembered like
// any archive refused for what it holds: not fetched again while its
// signature is the same.
void TestUpdateDownload::refusedScriptIsNotFetchedAgain()
{
    QTemporaryDir state;
    QVERIFY(state.isValid());
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive =
        Pack({{"db_script", "UPDATE [X] SET [Y] = 1;\n/**/COMMIT;"}, {"KestrumGUI", ProgramContent("p")}});
    server.SetUpdateFile(ArchiveName, archive);
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [&](UpdaterConfig& c) { c.stateDir = state.path(); });
    int checks = 0;
    // The stub refuses and counts how often it is asked; the second check must not reach it.
    updater->SetScriptCheck([&checks](const QString&, const QString&) {
        ++checks;
        Updater::ScriptVerdict refused;
        refused.kind = Updater::ScriptVerdict::Kind::Refused;
        refused.reason = QStringLiteral("statement 2 \"/**/COMMIT;\": transaction control (COMMIT) is not allowed");
        return refused;
    });
    QSignalSpy notify(updater, &Updater::UserNotifyNeeded);
    QVERIFY(updater->CheckForUpdates());
    QTRY_COMPARE_WITH_TIMEOUT(updater->LastOutcome(), Updater::Outcome::ScriptRefused, 10000);
    noUpdate->clear();
    // The second check ends as no update with no second download and no second script check, and
    // no operator notice was raised for this refusal.
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(ArchiveRequests(server), 1);
    QCOMPARE(checks, 1);
    QCOMPARE(notify.size(), 0);
}

// An archive whose program's self-check this machine cuts (here a signal
// ends it as it starts) is fetched again at the next sign-ins, a bounded
// number of times; then no more, until another archive is published.
void TestUpdateDownload::machineCutSelfCheckIsFetchedAgainBounded()
{
    QTemporaryDir state;
    QVERIFY(state.isValid());
    // This file being present is what makes the self-check end early; removing it later lets the
    // check run.
    QVERIFY(WriteFile(dir->filePath("self-check-signal"), QByteArray::number(9), 0644));
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"notes.txt", "n"}, {"KestrumGUI", ProgramContent("p")}});
    server.SetUpdateFile(ArchiveName, archive);
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [&](UpdaterConfig& c) { c.stateDir = state.path(); });
    // Each of the kMachineCutsTried checks downloads the archive again and ends as NotApplied,
    // with the archive request count rising by one each time.
    for (int check = 1; check <= Updater::kMachineCutsTried; ++check) {
        QVERIFY(updater->CheckForUpdates());
        QTRY_COMPARE_WITH_TIMEOUT(updater->LastOutcome(), Updater::Outcome::NotApplied, 20000);
        QCOMPARE(ArchiveRequests(server), check);
    }
    noUpdate->clear();
    // One check past the bound: no download, no update, and a log line saying it was refused
    // before.
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    QCOMPARE(ArchiveRequests(server), Updater::kMachineCutsTried);
    QVERIFY(Texts(*log).contains("Update update.5.25.tavo-win.z was refused before with the same signature; it is "
                                 "not fetched again"));
    // The machine lets it run now, and a new archive comes: installed.
    QVERIFY(QFile::remove(dir->filePath("self-check-signal")));
    // New notes content gives new bytes and a new signature, which lifts the block on the earlier
    // archive.
    const QByteArray next = Pack({{"notes.txt", "n2"}, {"KestrumGUI", ProgramContent("p")}});
    server.SetUpdateFile(ArchiveName, next);
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(next));
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(quit->wait(20000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Applied);
}

// A resumed download answered with a piece that is not the rest asked for
// (here it starts elsewhere) cannot be put after what was kept: the piece and
// what was kept are dropped and the archive fetched whole at once, so the
// next sign-in does not ask for the same wrong piece again.
void TestUpdateDownload::wrongContentRangeFetchesWhole_data()
{
    // %1: the offset asked for, %2: the archive's size, %3: the length of the
    // piece sent less one, %4: the last byte but one.
    QTest::addColumn<QByteArray>("range");
    QTest::newRow("another start") << QByteArray("bytes 0-%3/%2");
    QTest::newRow("not to the end") << QByteArray("bytes %1-%4/%2");
    QTest::newRow("unreadable") << QByteArray("bytes=%1-");
}

void TestUpdateDownload::wrongContentRangeFetchesWhole()
{
    QFETCH(QByteArray, range);
    QTemporaryDir state;
    QVERIFY(state.isValid());
    peer::TestPeer server;
    QVERIFY(StartPeer(server, "127.0.0.1", 0));
    const QByteArray archive = Pack({{"notes.txt", QByteArray(32 * 1024, 'r')}, {"KestrumGUI", ProgramContent("new")}});
    const qsizetype half = archive.size() / 2;
    server.SetUpdateFile(ArchiveName + ".sig", key.SignUpdate(archive));
    QList<QByteArray> asked;
    // The first request gets the cut reply; a ranged request gets the true rest of the archive,
    // but under the row's wrong Content-Range; a request without Range gets the whole archive.
    server.SetHandler(ArchivePath, [&](const peer::Received& request) {
        asked << request.Header("Range");
        if (asked.size() == 1)
            return CutReply(archive, half);
        if (!request.Header("Range").isEmpty()) {
            QByteArray header = range;
            // With an archive of 1000 bytes and half 500, the rows become "bytes 0-499/1000",
            // "bytes 500-998/1000" and "bytes=500-".
            header.replace("%1", QByteArray::number(half))
                .replace("%2", QByteArray::number(archive.size()))
                .replace("%3", QByteArray::number(archive.size() - half - 1))
                .replace("%4", QByteArray::number(archive.size() - 2));
            peer::Reply piece = peer::Reply::Raw(archive.mid(half), 206, "application/octet-stream");
            piece.headers = {{"Content-Range", header}};
            return piece;
        }
        return peer::Reply::Raw(archive, 200, "application/octet-stream");
    });
    MakeUpdater({"127.0.0.1"}, server.Port("update"), [&](UpdaterConfig& c) { c.stateDir = state.path(); });
    QVERIFY(updater->CheckForUpdates());
    QVERIFY(noUpdate->wait(10000));
    // After the cut, the .part file holds the half that would be resumed.
    QVERIFY(QFile::exists(state.filePath(ArchiveName + ".part")));

    QVERIFY(updater->CheckForUpdates());
    QVERIFY(quit->wait(10000));
    QCOMPARE(updater->LastOutcome(), Updater::Outcome::Applied);
    // Three archive requests: whole, ranged, and then whole again without Range once the bad piece
    // was dropped.
    QCOMPARE(asked, (QList<QByteArray>{QByteArray(), "bytes=" + QByteArray::number(half) + '-', QByteArray()}));
    QCOMPARE(ReadFile(dir->filePath("KestrumGUI")), ProgramContent("new"));
    QVERIFY(!QFile::exists(state.filePath(ArchiveName + ".part")));
    // A log line reports that another piece came back instead of the rest asked for.
    QVERIFY(!Texts(*log).filter("with another piece").isEmpty());
}

#include "tst_update_download.moc"
