// The program folder an installation lays out: `cmake --install` of this
// build into a temporary prefix, the folder copied elsewhere (so nothing can
// reach back into the build tree or the prefix), then the copy started
// offscreen, as an operator would start it.
#include <QTest>

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "otheraccount.h"
#include "peerpki.h"

namespace {

const QString kPassPhrase = QStringLiteral("wallet-key-pass");

// The files and folders an installation holds, relative to its folder.
const QStringList kInstalledFiles{
    QStringLiteral("KestrumGUI"),
    QStringLiteral("libTavCore.so"),
    QStringLiteral("libKylCore.so"),
    QStringLiteral("libkestrum_sqlcipher.so"),
    QStringLiteral("libHLVAPI.so"),
    QStringLiteral("libAzimuth.so"),
    QStringLiteral("drivers/driver.printer.SerialPrinter.so"),
    QStringLiteral("kestrum.ini.example"),
};

// Relative paths of every file under root.
QStringList FilesUnder(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Copies a folder tree, keeping each file's mode.
bool CopyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!CopyTree(entry.filePath(), target) || !QFile::setPermissions(target, entry.permissions()))
                return false;
        } else if (!QFile::copy(entry.filePath(), target) || !QFile::setPermissions(target, entry.permissions())) {
            return false;
        }
    }
    return true;
}

bool WriteFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
           && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The day logs of a data folder, whole.
QString DayLogs(const QString& dataDir)
{
    QString text;
    const QDir logs(dataDir + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QString LogText(const QString& programDir)
{
    return DayLogs(programDir + QStringLiteral("/.tavo5"));
}

// The environment an operator's start has: nothing pointing into the build
// or elsewhere, but the site's data folder when it names one.
QProcessEnvironment SiteEnvironment(const QString& dataDir = QString())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KESTRUM_DATA_DIR", "KESTRUM_SETTINGS", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!dataDir.isEmpty())
        environment.insert(QStringLiteral("KESTRUM_DATA_DIR"), dataDir);
    return environment;
}

// Starts the installed program as an operator would: from its own folder,
// with nothing in the environment pointing anywhere else.
void StartProgram(QProcess* process, const QString& programDir)
{
    process->setProcessEnvironment(SiteEnvironment());
    process->setWorkingDirectory(QDir::tempPath());
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(programDir + QStringLiteral("/KestrumGUI"), QStringList());
}

// The value of `name` in `section` of an INI text.
QString IniValue(const QByteArray& text, const QString& section, const QString& name)
{
    QString current;
    for (const QString& raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            current = line.mid(1, line.size() - 2);
        else if (current == section && line.section(QLatin1Char('='), 0, 0).trimmed() == name)
            return line.section(QLatin1Char('='), 1).trimmed();
    }
    return QString();
}

void Stop(QProcess* process)
{
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
}

} // namespace

class InstallTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir work;
    QString installed;   // the copy that is started

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        // Into a prefix of its own...
        const QString prefix = work.filePath(QStringLiteral("prefix"));
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(KESTRUM_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(KESTRUM_BINARY_DIR), QStringLiteral("--prefix"),
                       prefix});
        QVERIFY2(install.waitForFinished(120000), qPrintable(install.errorString()));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAll().constData());
        // ... then copied elsewhere, and the prefix removed.
        installed = work.filePath(QStringLiteral("elsewhere/kestrum"));
        QVERIFY(CopyTree(prefix, installed));
        QVERIFY(QDir(prefix).removeRecursively());
    }

    void folderHoldsWhatTheReadmeLists()
    {
        QCOMPARE(FilesUnder(installed), [] {
            QStringList files = kInstalledFiles;
            files.sort();
            return files;
        }());
        QVERIFY(QFileInfo(installed + QStringLiteral("/keys")).isDir());
        QCOMPARE(QFile::permissions(installed + QStringLiteral("/keys")) & 0x7777,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser | QFileDevice::ExeUser);

        // The README's installation table names every file of the folder.
        QFile readme(QStringLiteral(KESTRUM_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        const qsizetype start = text.indexOf(QStringLiteral("\n## Installation"));
        QVERIFY(start >= 0);
        const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
        const QString section = text.mid(start, end < 0 ? -1 : end - start);
        for (const QString& file : kInstalledFiles + QStringList{QStringLiteral("keys/")})
            QVERIFY2(section.contains(QStringLiteral("`%1`").arg(file)), qPrintable(file));
    }

    void nothingPointsIntoTheBuildTree()
    {
        const QByteArray build = QByteArrayLiteral(KESTRUM_BINARY_DIR);
        for (const QString& file : FilesUnder(installed)) {
            QFile f(installed + QLatin1Char('/') + file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(build), qPrintable(file));
        }
    }

    void installedProgramReachesTheSignIn()
    {
        // The site's own files: the installation settings and the wallet's
        // provisioned keys.
        peer::Pki pki;
        QString error;
        QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("pki"))));
        QVERIFY2(peer::MakePki(work.filePath(QStringLiteral("pki")), &pki, &error, kPassPhrase.toUtf8()),
                 qPrintable(error));
        QFile example(installed + QStringLiteral("/kestrum.ini.example"));
        QVERIFY(example.open(QIODevice::ReadOnly));
        QByteArray settings = example.readAll();
        settings.replace("key_pass_phrase =\n", "key_pass_phrase = " + kPassPhrase.toUtf8() + "\n");
        QVERIFY(WriteFile(installed + QStringLiteral("/kestrum.ini"), settings));
        QVERIFY(QFile::copy(pki.agentPrivateKey, installed + QStringLiteral("/keys/kyl_priv.key")));
        QVERIFY(QFile::copy(pki.serverPublicKey, installed + QStringLiteral("/keys/kyl_pub.pem")));

        QProcess program;
        StartProgram(&program, installed);
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
        // The core opened its database and log from the installed folder, the
        // wallet came up, and nothing stood in the way of the sign-in: no
        // message, which offscreen would wait for forever.
        QTRY_VERIFY_WITH_TIMEOUT(LogText(installed).contains(QStringLiteral("Kyl plugin inited: 1")), 30000);
        const QString log = LogText(installed);
        QVERIFY2(log.contains(QStringLiteral("Core inited successfuly")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("[Error]")), qPrintable(log));
        QVERIFY(QFileInfo::exists(installed + QStringLiteral("/.tavo5/db/tavo5")));
        QTest::qWait(500);
        QCOMPARE(program.state(), QProcess::Running);
        const QByteArray errors = program.readAllStandardError();
        QVERIFY2(!errors.contains("Error"), errors.constData());
        Stop(&program);
    }

    // "Starting an installed workstation" followed to the letter: the
    // example copied to kestrum.ini with the key left empty and made the
    // account's only, the keys put into keys/ and the folder made the
    // account's, update_public.pem beside the program, the data folder made
    // beforehand by the owner (mode 0700, the account's) and named by
    // KESTRUM_DATA_DIR, then the program started as that account with no
    // arguments: it reaches the first run with the generated keys in
    // kestrum.ini, and the first-run wizard comes. As root, for the owner
    // and for an operator's account (nobody) that may write neither the
    // program folder nor anything of root's; run as another user, that
    // user is the operator, its program folder read-only.
    void readmeStartReachesTheFirstRunWizard_data()
    {
        QTest::addColumn<bool>("operatorAccount");
        QTest::addColumn<bool>("keysLaidOut");
        QTest::newRow("the owner, the data folder made beforehand") << false << true;
        QTest::newRow("the operator's account") << true << true;
        QTest::newRow("the operator's account, keys/ left as installed") << true << false;
    }
    void readmeStartReachesTheFirstRunWizard()
    {
        QFETCH(bool, operatorAccount);
        QFETCH(bool, keysLaidOut);
        const bool root = ::geteuid() == 0;
        if (!root && !operatorAccount)
            QSKIP("the owner's start is root's");
        if (QStringLiteral(INSTALL_STATION_PATH).isEmpty())
            QSKIP("the station is not built");
        const bool asOther = root && operatorAccount;
        const QString reachable = asOther ? guitest::FolderOthersReach() : QDir::tempPath();
        if (reachable.isEmpty())
            QSKIP("no folder here that another account can reach");
        if (asOther && !guitest::OthersPass(QFileInfo(QStringLiteral(INSTALL_STATION_PATH)).absolutePath()))
            QSKIP("the build folder cannot be reached by another account");
        QTemporaryDir site(reachable + QStringLiteral("/kestrum-site-XXXXXX"));
        QVERIFY(site.isValid());
        QVERIFY(QFile::setPermissions(site.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                       | QFileDevice::ExeOther));
        const QString program = site.filePath(QStringLiteral("opt/kestrum"));
        QVERIFY(CopyTree(installed, program));
        // The account's own home.
        const QString home = site.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        if (asOther)
            QVERIFY(guitest::GiveToOtherAccount(home));
        const auto makeTheAccounts = [asOther](const QString& path) {
            return !asOther || guitest::GiveToOtherAccount(path);
        };

        // 1. The example copied, the server groups and the wallet's values
        //    filled in, the key left empty; the file the account's only.
        peer::Pki pki;
        QString error;
        QVERIFY(QDir().mkpath(site.filePath(QStringLiteral("pki"))));
        QVERIFY2(peer::MakePki(site.filePath(QStringLiteral("pki")), &pki, &error, kPassPhrase.toUtf8()),
                 qPrintable(error));
        QFile example(program + QStringLiteral("/kestrum.ini.example"));
        QVERIFY(example.open(QIODevice::ReadOnly));
        QByteArray settings = example.readAll();
        QVERIFY(settings.contains("\nkey =\n"));
        settings.replace("key_pass_phrase =\n", "key_pass_phrase = " + kPassPhrase.toUtf8() + "\n");
        const QString ini = program + QStringLiteral("/kestrum.ini");
        QVERIFY(WriteFile(ini, settings));
        QVERIFY(makeTheAccounts(ini));
        QVERIFY(QFile::setPermissions(ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // 2. The keys into keys/, the folder the account's; the update key
        //    beside the program.
        for (const QString& name : FilesUnder(program + QStringLiteral("/keys")))
            QVERIFY(QFile::remove(program + QStringLiteral("/keys/") + name));
        QVERIFY(QFile::copy(pki.serverPublicKey, program + QStringLiteral("/keys/server_public.pem")));
        QVERIFY(QFile::copy(pki.agentPrivateKey, program + QStringLiteral("/keys/kyl_priv.key")));
        QVERIFY(QFile::copy(pki.serverPublicKey, program + QStringLiteral("/keys/kyl_pub.pem")));
        QVERIFY(QFile::copy(pki.agentPublicKey, program + QStringLiteral("/update_public.pem")));
        if (keysLaidOut)
            QVERIFY(makeTheAccounts(program + QStringLiteral("/keys")));
        else if (!root)
            QVERIFY(QFile::setPermissions(program + QStringLiteral("/keys"), QFileDevice::Permissions()));
        // 3. The data folder made by the owner, mode 0700, the account's.
        const QString data = site.filePath(QStringLiteral("var/lib/kestrum/.tavo5"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(makeTheAccounts(data));
        for (const QString& above : {site.filePath(QStringLiteral("var")), site.filePath(QStringLiteral("var/lib")),
                                     site.filePath(QStringLiteral("var/lib/kestrum"))})
            QVERIFY(QFile::setPermissions(above, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                     | QFileDevice::ExeOther));
        // An operator who is not root may not write the program folder.
        const auto programFolderMode = QFile::permissions(program);
        if (!root)
            QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QStringList programFiles = FilesUnder(program);
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(ini).constData(), &before), 0);

        const auto start = [&](QProcess* process, const QString& file, const QStringList& arguments) {
            process->setProcessChannelMode(QProcess::SeparateChannels);
            if (asOther) {
                guitest::RunAsOtherAccount(process, file, arguments, home, SiteEnvironment(data));
            } else {
                QProcessEnvironment environment = SiteEnvironment(data);
                environment.insert(QStringLiteral("HOME"), home);
                process->setProcessEnvironment(environment);
                process->setWorkingDirectory(home);
                process->setProgram(file);
                process->setArguments(arguments);
            }
            process->start();
        };

        if (keysLaidOut) {
            // 4. The program, started as the account with no arguments,
            //    comes to its first run's sign-in: the core opened its
            //    database and log in the data folder, no message stands in
            //    the way (offscreen it would wait forever).
            QProcess kestrum;
            start(&kestrum, program + QStringLiteral("/KestrumGUI"), {});
            QVERIFY2(kestrum.waitForStarted(10000), qPrintable(kestrum.errorString()));
            QTRY_VERIFY2_WITH_TIMEOUT(DayLogs(data).contains(QStringLiteral("Kyl plugin inited: 1"))
                                          || kestrum.state() == QProcess::NotRunning,
                                      qPrintable(kestrum.readAllStandardError()), 30000);
            const QString log = DayLogs(data);
            QVERIFY2(log.contains(QStringLiteral("Core inited successfuly")), qPrintable(log));
            QVERIFY2(!log.contains(QStringLiteral("[Error]")), qPrintable(log));
            QTest::qWait(300);
            QCOMPARE(kestrum.state(), QProcess::Running);
            const QByteArray errors = kestrum.readAllStandardError();
            QVERIFY2(!errors.contains("Error") && !errors.contains("lacks"), errors.constData());
            Stop(&kestrum);

            // The keys were generated and written into kestrum.ini itself:
            // the same file, still the account's only; nothing was left
            // beside it or in the program folder, nor the journal in the
            // data folder.
            const QByteArray written = [&] {
                QFile file(ini);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            }();
            const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
            QVERIFY2(hex.match(IniValue(written, QStringLiteral("database"), QStringLiteral("key"))).hasMatch(),
                     written.constData());
            QVERIFY(hex.match(IniValue(written, QStringLiteral("wallet"), QStringLiteral("database_key"))).hasMatch());
            QCOMPARE(IniValue(written, QStringLiteral("wallet"), QStringLiteral("key_pass_phrase")), kPassPhrase);
            struct stat after {};
            QCOMPARE(::stat(QFile::encodeName(ini).constData(), &after), 0);
            QCOMPARE(after.st_uid, before.st_uid);
            QCOMPARE(after.st_mode & 07777, mode_t(0600));
            if (operatorAccount)
                QCOMPARE(after.st_ino, before.st_ino);  // written in place: the folder is not the account's
            QCOMPARE(FilesUnder(program), programFiles);
            QVERIFY(!QFileInfo::exists(data + QStringLiteral("/kestrum.ini.writing")));
            QVERIFY(QFileInfo::exists(data + QStringLiteral("/db/tavo5")));
            QVERIFY(QFileInfo::exists(data + QStringLiteral("/firstrun")));
            QVERIFY(QFileInfo::exists(data + QStringLiteral("/keys/kyl_priv.key")));
        }

        // The same start walked on: the sign-in as "Администратор" with the
        // empty password opens the first-run wizard, which lists the site's
        // server groups. Cancelled, it empties the data folder the owner
        // made and keeps it, so the next start is a first run again.
        QProcess station;
        start(&station, QStringLiteral(INSTALL_STATION_PATH), {program});
        QVERIFY2(station.waitForStarted(10000), qPrintable(station.errorString()));
        QVERIFY(station.waitForFinished(120000));
        const QString said = QString::fromUtf8(station.readAllStandardOutput());
        const QString complained = QString::fromUtf8(station.readAllStandardError());
        if (!root)
            QVERIFY(QFile::setPermissions(program, programFolderMode));
        if (!keysLaidOut) {
            // The keys folder out of the account's reach: the start says
            // which folder and what to do, and ends.
            QCOMPARE(station.exitCode(), 1);
            QVERIFY2(said.contains(QStringLiteral("message: Программа не может начать работу: папка ключей %1/keys "
                                                  "недоступна учетной записи")
                                       .arg(program)),
                     qPrintable(said + complained));
            QVERIFY2(said.contains(QStringLiteral("start: ended before the sign-in")), qPrintable(said));
            QVERIFY(QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                        .filter(QRegularExpression(QStringLiteral("^(db|keys|logs|firstrun)$")))
                        .isEmpty());
            return;
        }
        QVERIFY2(station.exitStatus() == QProcess::NormalExit && station.exitCode() == 0,
                 qPrintable(said + complained));
        QVERIFY2(!said.contains(QStringLiteral("message:")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("wizard: 0 | 1 | 2 | 3 | 4 | 5\n")),
                 qPrintable(said));
        QVERIFY(QFileInfo(data).isDir());
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/db/tavo5")));
    }

    void missingDriverLibraryIsExplained()
    {
        // Without the SQL driver library the core cannot load; the loader's
        // reason reaches standard error.
        QVERIFY(QFile::remove(installed + QStringLiteral("/libkestrum_sqlcipher.so")));
        QProcess program;
        StartProgram(&program, installed);
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
        QByteArray errors;
        QTRY_VERIFY_WITH_TIMEOUT((errors += program.readAllStandardError()).contains("libkestrum_sqlcipher.so"), 30000);
        QVERIFY2(errors.contains("Error while loading plugin " + installed.toUtf8() + "/libTavCore.so: "),
                 errors.constData());
        Stop(&program);
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "tst_install.moc"
