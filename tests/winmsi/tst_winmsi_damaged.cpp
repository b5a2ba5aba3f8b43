// Damaged packages: a corpus of several hundred variants of one package, made
// here from the test-package builder (streams filled, flipped or given a
// wrong length, columns typed otherwise), each opened and installed by the
// engine in its own sandbox. A table the engine reads that does not read
// whole, or types a column otherwise, ends the run with 1620 and its reason;
// damage elsewhere may pass; no run crashes or writes outside its sandbox.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>

using namespace winmsi_error;

namespace {

// What a variant's run must end with.
enum class Expect { Damaged, Fails, AnyEnd };

struct Variant {
    QString name;
    std::function<bool(const QString &path, QString *error)> damage; // applied to the built package
    TestPackage package;
    Expect expect = Expect::Damaged;
};

// The standard package with a launch condition and a custom action, so that
// every table the engine reads is present.
TestPackage basePackage()
{
    TestPackage p = TestPackage::standard();
    p.launchConditions = {{QStringLiteral("VersionNT"), QStringLiteral("Needs Windows NT.")}};
    p.customActions = {{QStringLiteral("SetMarker"), 51, QStringLiteral("MARKER"), QStringLiteral("[ProductName]")}};
    p.executeSequence = TestPackage::standardExecuteSequence();
    p.executeSequence.append({QStringLiteral("SetMarker"), 1450, QString()});
    return p;
}

// The streams of the tables the engine reads, with the catalogue and the
// string pool.
const QStringList &usedTableStreams()
{
    static const QStringList streams = {
        QStringLiteral("!_Tables"),       QStringLiteral("!_Columns"),      QStringLiteral("!_StringPool"),
        QStringLiteral("!_StringData"),   QStringLiteral("!Property"),      QStringLiteral("!Directory"),
        QStringLiteral("!Component"),     QStringLiteral("!FeatureComponents"), QStringLiteral("!File"),
        QStringLiteral("!Feature"),       QStringLiteral("!Media"),         QStringLiteral("!Shortcut"),
        QStringLiteral("!Registry"),      QStringLiteral("!InstallUISequence"),
        QStringLiteral("!InstallExecuteSequence"), QStringLiteral("!Upgrade"), QStringLiteral("!AppSearch"),
        QStringLiteral("!RegLocator"),    QStringLiteral("!LaunchCondition"), QStringLiteral("!CustomAction"),
        QStringLiteral("!Binary"),
    };
    return streams;
}

// Integer columns of the base package, each of which the engine reads.
const QStringList &integerColumns()
{
    static const QStringList columns = {
        QStringLiteral("Component.Attributes"),   QStringLiteral("Feature.Display"),
        QStringLiteral("Feature.Level"),          QStringLiteral("Feature.Attributes"),
        QStringLiteral("File.FileSize"),          QStringLiteral("File.Attributes"),
        QStringLiteral("File.Sequence"),          QStringLiteral("Media.DiskId"),
        QStringLiteral("Media.LastSequence"),     QStringLiteral("InstallExecuteSequence.Sequence"),
        QStringLiteral("InstallUISequence.Sequence"), QStringLiteral("Upgrade.Attributes"),
        QStringLiteral("Registry.Root"),          QStringLiteral("RegLocator.Root"),
        QStringLiteral("RegLocator.Type"),        QStringLiteral("CustomAction.Type"),
    };
    return columns;
}

std::function<bool(const QString &, QString *)> fill(const QString &stream, char byte)
{
    return [=](const QString &path, QString *error) {
        return TestPackage::editStream(path, stream, [byte](QByteArray *d) { d->fill(byte); }, error);
    };
}

std::function<bool(const QString &, QString *)> declare(const QString &stream, qint64 delta, bool absolute = false)
{
    return [=](const QString &path, QString *error) {
        const qint64 size = TestPackage::streamSize(path, stream);
        return size >= 0 && TestPackage::cutStream(path, stream, quint32(absolute ? delta : size + delta), error);
    };
}

std::function<bool(const QString &, QString *)> flip(const QString &stream, quint32 seed)
{
    return [=](const QString &path, QString *error) {
        return TestPackage::editStream(path, stream,
                                       [seed](QByteArray *d) {
                                           if (d->isEmpty())
                                               return;
                                           QRandomGenerator g(seed);
                                           const int at = int(g.bounded(quint32(d->size())));
                                           (*d)[at] = char(uchar((*d)[at]) ^ (1u << g.bounded(8u)));
                                       },
                                       error);
    };
}

QStringList listing(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(folder.size());
    out.sort();
    return out;
}

} // namespace

class TestWinMsiDamaged : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void corpus_data();
    void corpus();
    void damageIsLogged();

private:
    QTemporaryDir built; // the base package, built once
    QString basePath;
    QList<Variant> variants;

    void makeVariants();
    // Makes the variant's package at `path`; false when the damage could not be made.
    bool make(const Variant &variant, const QString &path, QString *error) const;
};

void TestWinMsiDamaged::initTestCase()
{
    QVERIFY(built.isValid());
    basePath = built.filePath(QStringLiteral("base.msi"));
    QString error;
    QVERIFY2(basePackage().build(basePath, &error), qPrintable(error));
    makeVariants();
    // The undamaged package installs: the corpus measures damage, not the package.
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("ok.msi"));
    QVERIFY(QFile::copy(basePath, path));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_SUCCESS));
    QCOMPARE(MsiDoActionW(h, u"INSTALL"), UINT(ERROR_SUCCESS));
    MsiCloseHandle(h);
    QVERIFY(QFileInfo::exists(sandbox.hostPath(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll"))));
}

void TestWinMsiDamaged::makeVariants()
{
    variants.clear();
    const TestPackage base = basePackage();
    for (const QString &stream : usedTableStreams()) {
        variants.append({stream + QStringLiteral(" filled with 0xFF"), fill(stream, char(0xFF)), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" filled with zeros"), fill(stream, 0), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares 2 GB"), declare(stream, 0x80000000LL, true), {},
                         Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares a byte more"), declare(stream, 1), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares a byte less"), declare(stream, -1), {}, Expect::Damaged});
        variants.append({stream + QStringLiteral(" declares 64 KiB more"), declare(stream, 65536), {},
                         Expect::Damaged});
        for (quint32 seed = 1; seed <= 8; ++seed)
            variants.append({stream + QStringLiteral(" with bit flip %1").arg(seed), flip(stream, seed * 7919u), {},
                             Expect::AnyEnd});
    }
    for (const QString &column : integerColumns()) {
        TestPackage p = base;
        p.columnTypes.insert(column, QStringLiteral("S72"));
        variants.append({column + QStringLiteral(" typed as text"), {}, p, Expect::Damaged});
        p.columnTypes.insert(column, QStringLiteral("s72"));
        variants.append({column + QStringLiteral(" typed as required text"), {}, p, Expect::Damaged});
    }
    {
        TestPackage p = base;
        p.columnTypes.insert(QStringLiteral("Binary.Data"), QStringLiteral("S72"));
        variants.append({QStringLiteral("Binary.Data typed as text"), {}, p, Expect::Damaged});
    }
    // The cabinet is read when the files are placed: a failed run, not a damaged table.
    variants.append({QStringLiteral("cabinet filled with 0xFF"), fill(QStringLiteral("cab1.cab"), char(0xFF)), {},
                     Expect::Fails});
    variants.append({QStringLiteral("cabinet declares 2 GB"), declare(QStringLiteral("cab1.cab"), 0x80000000LL, true),
                     {}, Expect::Fails});
    // Streams no install reads.
    for (const QString &stream : {QStringLiteral("\005SummaryInformation"), QStringLiteral("Binary.License")}) {
        variants.append({stream.mid(stream.startsWith(QLatin1Char('\005')) ? 1 : 0) + QStringLiteral(" filled with 0xFF"),
                         fill(stream, char(0xFF)), {}, Expect::AnyEnd});
        for (quint32 seed = 1; seed <= 4; ++seed)
            variants.append({stream.mid(stream.startsWith(QLatin1Char('\005')) ? 1 : 0)
                                 + QStringLiteral(" with bit flip %1").arg(seed),
                             flip(stream, seed * 104729u), {}, Expect::AnyEnd});
    }
}

bool TestWinMsiDamaged::make(const Variant &variant, const QString &path, QString *error) const
{
    if (!variant.damage)
        return variant.package.build(path, error);
    QFile::remove(path);
    return QFile::copy(basePath, path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)
        && variant.damage(path, error);
}

void TestWinMsiDamaged::corpus_data()
{
    // The variants are made once in initTestCase; each row names one.
    // WINMSI_CORPUS_SHARD "k/n" runs every n-th variant from the k-th, so
    // that the corpus can run as n tests side by side.
    const QStringList shard = qEnvironmentVariable("WINMSI_CORPUS_SHARD").split(QLatin1Char('/'));
    const int count = shard.size() == 2 ? qMax(1, shard[1].toInt()) : 1;
    const int first = shard.size() == 2 ? shard[0].toInt() : 0;
    QTest::addColumn<int>("index");
    for (int i = first; i < variants.size(); i += count)
        QTest::newRow(qPrintable(variants[i].name)) << i;
}

void TestWinMsiDamaged::corpus()
{
    QFETCH(int, index);
    const Variant &variant = variants[index];
    TestSandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString path = sandbox.packagePath(QStringLiteral("damaged.msi"));
    QString error;
    QVERIFY2(make(variant, path, &error), qPrintable(error));
    const QString outside = QFileInfo(path).absolutePath();
    const QStringList outsideBefore = listing(outside);
    QFile package(path);
    QVERIFY(package.open(QIODevice::ReadOnly));
    const QByteArray packageBefore = package.readAll();
    package.close();

    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    MSIHANDLE h = 0;
    UINT result = MsiOpenPackageW(W(path).c_str(), &h);
    if (result == ERROR_SUCCESS) {
        result = MsiDoActionW(h, u"INSTALL");
        MsiCloseHandle(h);
    }

    switch (variant.expect) {
    case Expect::Damaged:
        QCOMPARE(result, UINT(ERROR_INSTALL_PACKAGE_INVALID));
        break;
    case Expect::Fails:
        QVERIFY2(result != ERROR_SUCCESS, "a run that reads a damaged stream succeeded");
        break;
    case Expect::AnyEnd:
        QVERIFY2(result == ERROR_SUCCESS || result == ERROR_INSTALL_FAILURE
                     || result == ERROR_INSTALL_PACKAGE_INVALID,
                 qPrintable(QString::number(result)));
        break;
    }
    // Nothing changed outside the sandbox, the package included.
    QCOMPARE(listing(outside), outsideBefore);
    QVERIFY(package.open(QIODevice::ReadOnly));
    QVERIFY(package.readAll() == packageBefore);
    // A failed run leaves no product and none of its files.
    if (result != ERROR_SUCCESS) {
        QCOMPARE(int(MsiQueryProductStateW(W(TestPackage::standard().productCode).c_str())),
                 int(INSTALLSTATE_UNKNOWN));
        for (const QString &entry : sandbox.entries())
            QVERIFY2(!entry.startsWith(QLatin1String("C/Program Files/")), qPrintable(entry));
    }
}

// The reason of a damaged table reaches the caller's error record and the log.
void TestWinMsiDamaged::damageIsLogged()
{
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("damaged.msi"));
    QString error;
    QVERIFY(QFile::copy(basePath, path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY2(fill(QStringLiteral("!File"), char(0xFF))(path, &error), qPrintable(error));
    const QString logPath = sandbox.root() + QStringLiteral("/install.log");
    QCOMPARE(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, W(logPath).c_str(), 0), UINT(ERROR_SUCCESS));
    MSIHANDLE h = 0;
    QCOMPARE(MsiOpenPackageW(W(path).c_str(), &h), UINT(ERROR_INSTALL_PACKAGE_INVALID));
    const MSIHANDLE record = MsiGetLastErrorRecord();
    QVERIFY(record != 0);
    const QString reason = recordString(record, 2);
    MsiCloseHandle(record);
    MsiEnableLogW(0, nullptr, 0);
    QVERIFY2(reason.contains(QLatin1String("table File")), qPrintable(reason));
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY2(text.contains(QLatin1String("1620")) && text.contains(QLatin1String("table File")), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestWinMsiDamaged)
#include "tst_winmsi_damaged.moc"
