// The README's first command on a machine without a site's installation
// settings: scripts/run.sh starts the try-out workstation against the local
// test peer. The workstation is driven by tryout_station in the program's
// place; the suite sees the peer answer a payment, on the first run and on
// the second start with the same work folder.
#include <QTest>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

// A port nobody listens on just now.
int FreePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TryOutTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QProcessEnvironment environment;
    // Where the environment's KESTRUM_PORT_* variables point: nothing may
    // come there (only the installation settings route a request).
    std::vector<std::unique_ptr<QTcpServer>> traps;

    // Connections that reached a trap so far.
    int Trapped()
    {
        int n = 0;
        for (const auto& trap : traps) {
            while (trap->waitForNewConnection(0) || trap->hasPendingConnections()) {
                delete trap->nextPendingConnection();
                ++n;
            }
        }
        return n;
    }

    Run RunScript(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(tmp.path());
        process.start(QStringLiteral("bash"),
                      QStringList{QStringLiteral(KESTRUM_SOURCE_DIR "/scripts/run.sh")} + arguments);
        Run run;
        if (!process.waitForStarted(10000) || !process.waitForFinished(240000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        if (run.exitCode != 0)   // the whole of it: a message cuts it short
            qWarning("%s", qPrintable(run.err.right(3000)));
        return run;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        // No site's installation settings; the build as it is.
        environment.remove(QStringLiteral("KESTRUM_SETTINGS"));
        environment.remove(QStringLiteral("KESTRUM_DATA_DIR"));
        environment.insert(QStringLiteral("KESTRUM_BUILD_DIR"), QStringLiteral(KESTRUM_BUILD_DIR));
        environment.insert(QStringLiteral("KESTRUM_NO_BUILD"), QStringLiteral("1"));
        environment.insert(QStringLiteral("KESTRUM_TRY_WRAPPER"), QStringLiteral(TRYOUT_STATION_PATH));
        environment.insert(QStringLiteral("TMPDIR"), tmp.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char* name : {"KESTRUM_TRY_PROCESSING_PORT", "KESTRUM_TRY_KEY_PORT", "KESTRUM_TRY_IMAGE_PORT",
                                 "KESTRUM_TRY_UPDATE_PORT", "KESTRUM_TRY_WALLET_PORT"})
            environment.insert(QLatin1String(name), QString::number(FreePort()));
        // Variables that once moved the servers' ports, set as a careless
        // launcher might: the workstation keeps to its installation settings.
        for (const char* name : {"KESTRUM_PORT_PROCESSING", "KESTRUM_PORT_KEYS", "KESTRUM_PORT_IMAGES",
                                 "KESTRUM_PORT_UPDATES", "KESTRUM_PORT_WALLET"}) {
            traps.push_back(std::make_unique<QTcpServer>());
            QVERIFY(traps.back()->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            environment.insert(QLatin1String(name), QString::number(traps.back()->serverPort()));
        }
    }

    void firstRunTakesAPaymentAndStartsAgain()
    {
        const QString siteSettings = QStringLiteral(KESTRUM_BUILD_DIR "/bin/kestrum.ini");
        QFile settings(siteSettings);
        QFile example(QStringLiteral(KESTRUM_SOURCE_DIR "/app/config/kestrum.ini.example"));
        if (settings.open(QIODevice::ReadOnly) && example.open(QIODevice::ReadOnly)
            && settings.readAll() != example.readAll())
            QSKIP("this build has a site's installation settings beside the program");

        const Run first = RunScript({});
        QVERIFY2(first.exitCode == 0, qPrintable(first.out + first.err));
        const QRegularExpression folder(QStringLiteral("Work folder: (\\S+)"));
        const QRegularExpressionMatch match = folder.match(first.out);
        QVERIFY2(match.hasMatch(), qPrintable(first.out));
        const QString work = match.captured(1);
        QVERIFY(work.startsWith(tmp.path()));
        QVERIFY2(first.out.contains(QStringLiteral("payment 1 accepted by the peer")), qPrintable(first.out));
        // The first payment window shows the provider's own field: its
        // caption, its pattern, and a number of the wrong form refused.
        QVERIFY2(first.out.contains(QStringLiteral("payment field \"Номер телефона\" pattern ^9[0-9]{9}$\n")),
                 qPrintable(first.out));
        QVERIFY2(first.out.contains(QStringLiteral("the first field takes 12345: no")), qPrintable(first.out));
        QVERIFY2(first.out.contains(QStringLiteral("wallet opened without a message")), qPrintable(first.out));
        // Both of the demo customer's templates have a tile.
        QVERIFY2(first.out.contains(QStringLiteral("wallet templates with a tile: 2 of 2")), qPrintable(first.out));
        // The demo customer pays by the finger the printed command puts on.
        QVERIFY2(first.out.contains(QStringLiteral("wallet payment by finger: После соответствующего сообщения "
                                                   "необходимо приложить палец к сканеру для получения финансового "
                                                   "отпечатка | Платеж успешно принят")),
                 qPrintable(first.out));
        // What to type, and how to start it again.
        QVERIFY(first.out.contains(QStringLiteral("\"Администратор\" with an empty password")));
        QVERIFY(first.out.contains(QStringLiteral("login 9001234567, password 1234")));
        QVERIFY(first.out.contains(QStringLiteral("Start this workstation again: ")));
        QVERIFY(first.out.contains(QStringLiteral("scripts/run.sh ") + work));
        // Started again as built: no install or build first, on the ports
        // this start was given (the same peer again).
        QVERIFY(first.out.contains(QStringLiteral("KESTRUM_NO_BUILD=1 bash ")));
        for (const char* name : {"KESTRUM_TRY_PROCESSING_PORT", "KESTRUM_TRY_KEY_PORT", "KESTRUM_TRY_IMAGE_PORT",
                                 "KESTRUM_TRY_UPDATE_PORT", "KESTRUM_TRY_WALLET_PORT"}) {
            const QString given = QStringLiteral("%1=%2").arg(QLatin1String(name), environment.value(QLatin1String(name)));
            QVERIFY2(first.out.contains(given), qPrintable(given));
        }
        // The printer emulator the try-out installed printed the X report
        // (its record in the work folder); with system printing its button
        // was disabled.
        QVERIFY2(first.out.contains(QStringLiteral("printer: PrinterEmulator, X report button disabled with system "
                                                   "printing: yes, X report: Операция успешно выполнена")),
                 qPrintable(first.out));
        QFile printed(work + QStringLiteral("/printer.log"));
        QVERIFY(printed.open(QIODevice::ReadOnly));
        QVERIFY2(printed.readAll().split('\n').contains("PrintXReport"), qPrintable(work));
        QVERIFY2(first.out.contains(QStringLiteral("The receipt printer is an emulator; what it prints goes to ")
                                    + work + QStringLiteral("/printer.log")),
                 qPrintable(first.out));
        // The peer received the payment.
        QFile log(work + QStringLiteral("/peer.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString peerLog = QString::fromUtf8(log.readAll());
        QVERIFY2(peerLog.contains(QStringLiteral("<payment")), qPrintable(peerLog.right(4000)));
        log.close();
        QCOMPARE(Trapped(), 0);

        // The second start with that folder is the same workstation: a regular
        // sign-in with the password of the first run, and the next payment.
        const Run second = RunScript({work});
        QVERIFY2(second.exitCode == 0, qPrintable(second.out + second.err));
        QVERIFY(second.out.contains(QStringLiteral("Work folder: ") + work));
        QVERIFY2(second.out.contains(QStringLiteral("payment 2 accepted by the peer")), qPrintable(second.out));
        // The restarted peer went on where it stopped: the two payments of
        // this workstation have two server ids.
        const QRegularExpression accepted(QStringLiteral("payment \\d+ accepted by the peer as (\\d+)"));
        const QString firstId = accepted.match(first.out).captured(1);
        const QString secondId = accepted.match(second.out).captured(1);
        QVERIFY2(!firstId.isEmpty() && !secondId.isEmpty(), qPrintable(first.out + second.out));
        QVERIFY2(firstId != secondId, qPrintable(firstId + QStringLiteral(" twice")));
        QVERIFY(!second.out.contains(QStringLiteral("empty password")));
        QCOMPARE(Trapped(), 0);
    }

    void siteSettingsStartTheInstalledProgram_data()
    {
        QTest::addColumn<bool>("byVariable");
        QTest::newRow("KESTRUM_SETTINGS") << true;
        QTest::newRow("kestrum.ini beside the program") << false;
    }
    void siteSettingsStartTheInstalledProgram()
    {
        // A build folder whose program only says that it was started.
        QFETCH(bool, byVariable);
        QTemporaryDir build;
        QVERIFY(build.isValid());
        QVERIFY(QDir().mkpath(build.filePath(QStringLiteral("bin"))));
        QFile program(build.filePath(QStringLiteral("bin/KestrumGUI")));
        QVERIFY(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\necho \"installed program started: $KESTRUM_SETTINGS\"\n");
        program.close();
        QVERIFY(program.setPermissions(program.permissions() | QFileDevice::ExeOwner));
        const QString settings = build.filePath(byVariable ? QStringLiteral("site.ini") : QStringLiteral("bin/kestrum.ini"));
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[database]\nkey = site-key\n");
        file.close();

        const QProcessEnvironment saved = environment;
        environment.insert(QStringLiteral("KESTRUM_BUILD_DIR"), build.path());
        if (byVariable)
            environment.insert(QStringLiteral("KESTRUM_SETTINGS"), settings);
        const Run run = RunScript({});
        environment = saved;
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.out, QStringLiteral("installed program started: %1\n").arg(byVariable ? settings : QString()));
    }

    void notAWorkFolderIsRefused()
    {
        const Run run = RunScript({tmp.path()});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("is not a folder made by this script")), qPrintable(run.err));
    }
};

QTEST_MAIN(TryOutTest)
#include "tst_tryout.moc"
