// The program itself, started as the README's run command starts it.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

class ProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void programKeepsRunning()
    {
        const QString program = QStringLiteral(KESTRUM_GUI_PATH);
        if (!QFileInfo::exists(program))
            QSKIP("KestrumGUI has not been built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile settings(dir.filePath(QStringLiteral("kestrum.ini")));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[database]\nkey =\n[wallet]\npoint_id = 11\nkey_pass_phrase =\ndatabase_key =\n[servers]\n"
                       "group0 = 127.0.0.1\ngroup1 = 127.0.0.1\ngroup2 = 127.0.0.1\ngroup3 = 127.0.0.1\n"
                       "group4 = 127.0.0.1\ngroup5 = 127.0.0.1\n[administrator]\nreset_code =\nreset_password =\n");
        settings.close();
        settings.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("KESTRUM_DATA_DIR"), dir.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("KESTRUM_SETTINGS"), settings.fileName());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(program, QStringList());
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        QTest::qWait(3000);
        QCOMPARE(process.state(), QProcess::Running);
        process.kill();
        QVERIFY(process.waitForFinished(10000));
    }
};

int RunProgramTests(int argc, char** argv)
{
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program.moc"
