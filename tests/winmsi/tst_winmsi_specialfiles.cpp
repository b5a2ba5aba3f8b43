// Special files at every place the engine reads or writes: the product
// registry, a product's record, the control files, the run's log and the
// package itself. A FIFO, a character device, a socket or a link there is
// refused with what it is; nothing waits on it, nothing is read without end,
// a failed run places nothing and registers no product. Each run is made in a
// child process under a watchdog, so a run that would wait for ever fails the
// row instead of hanging the suite.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <QTest>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace winmsi_error;

namespace {

// What the refusal says of each kind.
QString said(const QString &kind)
{
    if (kind == QLatin1String("fifo"))
        return QStringLiteral("is a named pipe (FIFO), not a regular file");
    if (kind == QLatin1String("device"))
        return QStringLiteral("is a character device, not a regular file");
    if (kind == QLatin1String("socket"))
        return QStringLiteral("is a socket, not a regular file");
    return QStringLiteral("is a link or lies behind one");
}

} // namespace

class TestWinMsiSpecialFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusedWithoutWaiting_data();
    void refusedWithoutWaiting();
};

void TestWinMsiSpecialFiles::refusedWithoutWaiting_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("runFails"); // else the run goes on without what it refused
    const QList<QPair<QString, bool>> places = {
        {QStringLiteral("registry.json"), true},
        {QStringLiteral("product record"), true},
        {QStringLiteral("control/inuse"), false},
        {QStringLiteral("control/volumes"), false},
        {QStringLiteral("control/failwrite"), false},
        {QStringLiteral("log"), false},
        {QStringLiteral("package"), true},
    };
    for (const auto &place : places)
        for (const QString kind :
             {QStringLiteral("fifo"), QStringLiteral("device"), QStringLiteral("socket"), QStringLiteral("link")})
            QTest::newRow(qPrintable(place.first + QLatin1Char(' ') + kind)) << place.first << kind << place.second;
}

void TestWinMsiSpecialFiles::refusedWithoutWaiting()
{
    QFETCH(QString, place);
    QFETCH(QString, kind);
    QFETCH(bool, runFails);
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid());
    const TestPackage package = TestPackage::standard();
    QString packagePath = sandbox.packagePath(QStringLiteral("p.msi"));
    QString error;
    QVERIFY2(package.build(packagePath, &error), qPrintable(error));
    QString logPath = sandbox.root() + QStringLiteral("/run.log");
    QVERIFY(QDir().mkpath(sandbox.root() + QStringLiteral("/control")));

    QString special;
    if (place == QLatin1String("registry.json"))
        special = sandbox.root() + QStringLiteral("/registry.json");
    else if (place == QLatin1String("product record"))
        special = sandbox.root() + QStringLiteral("/C/Windows/Installer/%1.json").arg(package.productCode.toUpper());
    else if (place.startsWith(QLatin1String("control/")))
        special = sandbox.root() + QLatin1Char('/') + place;
    else if (place == QLatin1String("log"))
        special = logPath = sandbox.packagePath(QStringLiteral("special.log"));
    else
        special = packagePath = sandbox.packagePath(QStringLiteral("special.msi"));
    QDir().mkpath(QFileInfo(special).absolutePath());
    if (!TestSandbox::makeSpecial(kind, special, &error))
        QSKIP(qPrintable(QStringLiteral("cannot make the special file: %1").arg(error)));
    const QString outside = QFileInfo(sandbox.packagePath(QStringLiteral("p.msi"))).absolutePath();
    const QStringList outsideBefore = QDir(outside).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

    const int logOpened = inChild([&] { return int(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(logPath).c_str(), 0)); });
    QVERIFY2(logOpened >= 0, "enabling the log did not end");
    if (place == QLatin1String("log")) {
        QVERIFY(logOpened != int(ERROR_SUCCESS));
    } else {
        QCOMPARE(logOpened, int(ERROR_SUCCESS));
    }
    const QString goodLog = sandbox.root() + QStringLiteral("/run.log");
    const int result = inChild([&] {
        MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(place == QLatin1String("log") ? logPath : goodLog).c_str(), 0);
        MSIHANDLE h = 0;
        UINT r = MsiOpenPackageW(W(packagePath).c_str(), &h);
        if (r == ERROR_SUCCESS) {
            r = MsiDoActionW(h, u"INSTALL");
            MsiCloseHandle(h);
        }
        MsiEnableLogW(0, nullptr, 0);
        return int(r);
    });
    QVERIFY2(result >= 0, result == -2 ? "the run waited on the special file" : "the run did not end by itself");
    if (runFails) {
        QVERIFY2(result != int(ERROR_SUCCESS), qPrintable(QString::number(result)));
        for (const QString &entry : sandbox.entries())
            QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")), qPrintable(entry));
    }
    if (place != QLatin1String("log")) {
        // The refusal is said, with what stands there.
        QFile log(goodLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(said(kind)), qPrintable(text.right(1500)));
    }
    // The special file is still what it was; nothing outside the root changed.
    QFileInfo info(special);
    QVERIFY(info.isSymLink() || !info.isFile());
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), outsideBefore);
}

QTEST_GUILESS_MAIN(TestWinMsiSpecialFiles)
#include "tst_winmsi_specialfiles.moc"
