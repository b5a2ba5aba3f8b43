// The program folder an installation lays out: `cmake --install` of this
// build into a temporary prefix, the folder copied elsewhere (so nothing can
// reach back into the build tree or the prefix), then the copy started
// offscreen, as an operator would start it.
#include <QTest>

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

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

QString LogText(const QString& programDir)
{
    QString text;
    const QDir logs(programDir + QStringLiteral("/.tavo5/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// Starts the installed program as an operator would: from its own folder,
// with nothing in the environment pointing anywhere else.
void StartProgram(QProcess* process, const QString& programDir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KESTRUM_DATA_DIR", "KESTRUM_SETTINGS", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QDir::tempPath());
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(programDir + QStringLiteral("/KestrumGUI"), QStringList());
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
