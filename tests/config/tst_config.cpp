/*
 * Exercises the configuration layer of the program with Qt Test. It covers the settings record and
 * its validity, reading and saving the XML settings file through ConfigFile (with sealed proxy
 * passwords and refusal of malformed documents), atomic and journaled file writes, the INI
 * installation settings with their key generation, day-log writing and trimming, and the folder
 * layout from AppPaths. Tests that touch files build them in a fresh QTemporaryDir, mostly by
 * editing the shipped default resource with the helpers below, so no test depends on files another
 * test left behind. Log and operator messages are captured through Recorder sinks and checked both
 * for exact text and for the absence of secret values. initTestCase must run first, because it
 * registers the resources every other test reads.
 */
#include "AppPaths.h"
#include "AppSettings.h"
#include "AtomicFile.h"
#include "ConfigDocument.h"
#include "ConfigFile.h"
#include "../hostilexml/hostilexml.h"
#include "InstallSettings.h"
#include "common/logfilewriter.h"
#include "iskrawindriver.h"
#include "printingconfigmanager.h"
#include "SecretSeal.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

// Compile-time checks that the ProxyKind constants equal Qt's proxy types, so tests can compare
// ProxyKind with int(QNetworkProxy::...) and assign QNetworkProxy::HttpProxy straight into the
// field.
static_assert(AppSettings::kProxySocks5 == QNetworkProxy::Socks5Proxy, "ProxyKind holds Qt proxy types");
static_assert(AppSettings::kProxyHttp == QNetworkProxy::HttpProxy, "ProxyKind holds Qt proxy types");

namespace {

// Owner read and write only: the mode expected on the settings file, the devices file, the sealing
// key, a rewrite journal and an installation file after key generation.
constexpr QFileDevice::Permissions kMode600 = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Owner read, write and execute: the mode expected on the keys folder and on every data folder
// made by AppPaths.
constexpr QFileDevice::Permissions kMode700 = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The six server groups used throughout; group 2 has blanks and empty entries.
const QStringList kGroups = {
    QStringLiteral("127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5"),
    QStringLiteral("127.0.0.11,127.0.0.12"),
    QStringLiteral("127.0.0.21,,127.0.0.22,"),
    QStringLiteral("127.0.0.31"),
    QStringLiteral("127.0.0.41"),
    QStringLiteral("127.0.0.51,127.0.0.52,127.0.0.53"),
};

// Permission bits as the file system reports them (owner, group, other only).
QFileDevice::Permissions Mode(const QString& path)
{
    // QFileInfo also reports the current user's bits (ReadUser and the like), which would make an
    // equality with kMode600 fail for the owner; the mask keeps only the nine classic mode bits.
    const QFileDevice::Permissions all = QFileInfo(path).permissions();
    return all & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                  | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                  | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one compare
// the same; tests that must tell them apart also check QFile::exists.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Truncates any old content and reports success only when every byte was written, so a QVERIFY
// around it catches a short write.
bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

// Reads a compiled-in resource by its path through QFile; it yields an empty array unless
// initTestCase has registered the resources.
QByteArray Resource(const QString& name)
{
    return ReadAll(name);
}

// One element change of the default file: a null value removes the element.
struct Edit
{
    // Tag name of a direct child of the TavoSettings section; only the first element of that name
    // is edited.
    QString name;
    // A null string removes the element, an empty one keeps the element with no text, anything
    // else becomes its only text.
    QString value;
};

// Writes "config.xml" into `dataDir` from the shipped default with `edits`
// applied, under a document element of the given name.
bool WriteConfig(const QString& dataDir, const QList<Edit>& edits, const QString& rootName = QStringLiteral("pellix"))
{
    // Always starts from the shipped default, so each call rewrites the whole file and earlier
    // edits are lost; callers repeat any value they still need, such as PointID.
    QDomDocument document;
    // Fails when the resource is not registered or does not parse, so a test stops here instead of
    // reading a half-built file.
    if (!document.setContent(Resource(ConfigFile::kConfigResource)))
        return false;
    QDomElement root = document.documentElement();
    // Renaming the document element lets a test show that the reader does not depend on the root's
    // name.
    root.setTagName(rootName);
    QDomElement section = root.firstChildElement(QStringLiteral("TavoSettings"));
    for (const Edit& edit : edits) {
        QDomElement element = section.firstChildElement(edit.name);
        // Example: Edit{"Hosts", QString()} removes Hosts, which is how the "missing" rows of the
        // tables are made.
        if (edit.value.isNull()) {
            section.removeChild(element);
            continue;
        }
        // An element the default lacks is appended at the end of the section.
        if (element.isNull()) {
            element = document.createElement(edit.name);
            section.appendChild(element);
        }
        // Clears every child first, so an old text node never survives next to the new value.
        while (element.hasChildNodes())
            element.removeChild(element.firstChild());
        // An empty value leaves the element present but empty; this is what separates the "empty"
        // rows from the "missing" ones.
        if (!edit.value.isEmpty())
            element.appendChild(document.createTextNode(edit.value));
    }
    // Written with an indent of four spaces, the same form a save produces.
    return WriteAll(dataDir + QStringLiteral("/config.xml"), document.toByteArray(4));
}

// The text of the settings section's element, and whether it exists.
QString ElementText(const QString& dataDir, const QString& name, bool* present = nullptr)
{
    // A parse failure leaves an empty document, so the result is then empty and `present` is
    // false.
    QDomDocument document;
    document.setContent(ReadAll(dataDir + QStringLiteral("/config.xml")));
    const QDomElement element =
        document.documentElement().firstChildElement(QStringLiteral("TavoSettings")).firstChildElement(name);
    // `present` tells an empty element from a missing one, which proxyPasswordEmptyNeedsNoKey
    // relies on.
    if (present)
        *present = !element.isNull();
    return element.text();
}

// Maps a field name to its value so table rows can name the field as a string and compare
// QVariants.
QVariant Field(const AppSettings& s, const QString& name)
{
// The macro stringizes the member name, so a row must spell the field exactly as the member is
// spelled, for example UseSoftTreshold.
#define KESTRUM_FIELD(n) \
    if (name == QLatin1String(#n)) \
        return QVariant::fromValue(s.n);
    KESTRUM_FIELD(LoggingLevel)
    KESTRUM_FIELD(PointID)
    KESTRUM_FIELD(HostList)
    KESTRUM_FIELD(Hosts)
    KESTRUM_FIELD(ProxyAddress)
    KESTRUM_FIELD(ProxyPort)
    KESTRUM_FIELD(ProxyLogin)
    KESTRUM_FIELD(ProxyPassword)
    KESTRUM_FIELD(ProxyKind)
    KESTRUM_FIELD(PaymentsSendingPeriod)
    KESTRUM_FIELD(RequestsSendingPeriod)
    KESTRUM_FIELD(PaymentsInRequest)
    KESTRUM_FIELD(UseInfoBlock)
    KESTRUM_FIELD(UseLocalDictionaries)
    KESTRUM_FIELD(UseSystemPrinting)
    KESTRUM_FIELD(UseIskraDevice)
    KESTRUM_FIELD(UseSoftTreshold)
    KESTRUM_FIELD(UseHardTreshold)
    KESTRUM_FIELD(SoftTreshold)
    KESTRUM_FIELD(HardTreshold)
    KESTRUM_FIELD(PaymentCheckType)
    KESTRUM_FIELD(PaymentCheckPeriod)
    KESTRUM_FIELD(ConfirmPayments)
    KESTRUM_FIELD(DiscardDuplicatePayments)
    KESTRUM_FIELD(FontFamily)
    KESTRUM_FIELD(FontSize)
#undef KESTRUM_FIELD
    qFatal("unknown field %s", qPrintable(name));
    return QVariant();
}

// The 25 elements a save writes: every field that Field knows except HostList, which the reader
// derives from Hosts and the server groups and which is never stored.
const QStringList kStoredKeys = {
    QStringLiteral("PointID"), QStringLiteral("Hosts"), QStringLiteral("ProxyAddress"), QStringLiteral("ProxyPort"),
    QStringLiteral("ProxyLogin"), QStringLiteral("ProxyPassword"), QStringLiteral("ProxyKind"),
    QStringLiteral("PaymentsSendingPeriod"), QStringLiteral("RequestsSendingPeriod"),
    QStringLiteral("PaymentsInRequest"), QStringLiteral("LoggingLevel"), QStringLiteral("UseInfoBlock"),
    QStringLiteral("UseLocalDictionaries"), QStringLiteral("UseSystemPrinting"), QStringLiteral("UseIskraDevice"),
    QStringLiteral("UseSoftTreshold"), QStringLiteral("UseHardTreshold"), QStringLiteral("SoftTreshold"),
    QStringLiteral("HardTreshold"), QStringLiteral("PaymentCheckType"), QStringLiteral("PaymentCheckPeriod"),
    QStringLiteral("ConfirmPayments"), QStringLiteral("DiscardDuplicatePayments"), QStringLiteral("FontFamily"),
    QStringLiteral("FontSize"),
};

// Collects log entries and operator messages.
struct Recorder
{
    // Each pair holds the level and the text, in the order they arrived.
    QList<QPair<int, QString>> entries;

    // The sink captures `this`, so the Recorder must outlive the object given the sink; every test
    // declares it first.
    std::function<void(int, const QString&)> Sink()
    {
        return [this](int level, const QString& text) { entries.append({level, text}); };
    }
    // Joining all texts lets one contains() check prove that a secret appears in no entry.
    QString All() const
    {
        QStringList texts;
        for (const auto& entry : entries)
            texts.append(entry.second);
        return texts.join(QLatin1Char('\n'));
    }
};

// Files in a folder other than the expected ones (left-over temporary files).
QStringList Entries(const QString& dir)
{
    // Hidden and system entries are listed too, sorted by name, so a left-over temporary file of
    // any name shows up when two listings are compared.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A complete installation settings file; values chosen so that a leak is easy to spot.
QByteArray InstallFile(const QString& databaseKey = QStringLiteral("dbkey-secret-0001"),
                       const QString& walletDatabaseKey = QStringLiteral("walletdb-secret-0003"))
{
    // An installation file with a comment line of each kind, spaces and empty entries in the
    // server groups, a quoted pass phrase holding separator characters, and one value per marked
    // secret.
    QString text = QStringLiteral(
        "# comment at the top\n"
        "[database]\n"
        "key = %1\n"
        "\n"
        "[wallet]\n"
        "point_id = 11\n"
        "key_pass_phrase = \" pass;phrase=#,secret-0002 \"\n"
        "database_key = %2\n"
        "\n"
        "[servers]\n"
        "group0 = 127.0.0.1, 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5\n"
        "group1 = 127.0.0.11,127.0.0.12\n"
        "group2 = 127.0.0.21\n"
        "group3 = 127.0.0.31\n"
        "; the local server\n"
        "group4 = 127.0.0.41\n"
        "group5 = 127.0.0.51,,127.0.0.52,127.0.0.53,\n"
        "\n"
        "[administrator]\n"
        "reset_code = reset-secret-0004\n"
        "reset_password = adminpw-secret-0005\n");
    // With null arguments the two key lines become "key = " and "database_key = ", the exact text
    // installGeneratesKeys_data replaces to drop them.
    return text.arg(databaseKey, walletDatabaseKey).toUtf8();
}

// The values InstallFile holds that must never reach a log or an error; the pass phrase is listed
// by its inner part, so it is found even with the quotes and blanks stripped.
const QStringList kInstallSecrets = {
    QStringLiteral("dbkey-secret-0001"), QStringLiteral("secret-0002"), QStringLiteral("walletdb-secret-0003"),
    QStringLiteral("reset-secret-0004"), QStringLiteral("adminpw-secret-0005"),
};

} // namespace

// Each private slot is one test function and each slot ending in _data fills the table of the slot
// of the same name; Q_OBJECT is needed because the test runner finds the slots through moc.
class ConfigTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // The settings record
    void defaultsBeforeAnyFile();
    void isValid_data();
    void isValid();

    // Reading config.xml
    void readTable_data();
    void readTable();
    void readShippedDefaults();
    void readFailures_data();
    void readFailures();
    void otherDocumentElementAccepted();

    // First run and a missing file
    void firstRunCreatesDefaults();
    void missingFileOnRegularStart();

    // Writing config.xml
    void saveRoundTrip();
    void saveWriteForms_data();
    void saveWriteForms();
    void saveMissingElements_data();
    void saveMissingElements();
    void saveKeepsUnknownContent();
    void saveFailures_data();
    void saveFailures();
    void hostileFilesRefused_data();
    void hostileFilesRefused();

    // Proxy password
    void proxyPasswordRoundTrip_data();
    void proxyPasswordRoundTrip();
    void proxyPasswordLegacyPlain();
    void proxyPasswordUnreadable_data();
    void proxyPasswordUnreadable();
    void proxyPasswordEmptyNeedsNoKey();

    // Atomic writes
    void atomicWriteModeAndReplace();
    void atomicWriteFailures();

    // Installation settings
    void installValues();
    void installMissingFile();
    void installMissingKey_data();
    void installMissingKey();
    void installMalformed_data();
    void installMalformed();
    void installPorts_data();
    void installPorts();
    void installGeneratesKeys_data();
    void installGeneratesKeys();
    void installGenerationFailureKeepsFile();
    void rewriteInPlaceFinishedAfterACrash();
    void installWarnsOpenFile();
    void installExampleLoads();

    // Paths
    void pathsTable();
    void dayLogsKeptWithinTheirBound_data();
    void dayLogsKeptWithinTheirBound();
    void dayLogFollowsItsClock();
    void logLineWholeOrNotAtAll();
    void pathsEnvironment();
    void dataFoldersAndFirstRun();
    void dataFoldersFailure();
};

// Registers the kestrum_config resources; the three checks stop the run at once if a resource is
// missing, rather than letting every later test fail on an empty document.
void ConfigTest::initTestCase()
{
    Q_INIT_RESOURCE(kestrum_config);
    QVERIFY(QFile::exists(ConfigFile::kConfigResource));
    QVERIFY(QFile::exists(ConfigFile::kDevicesResource));
    QVERIFY(QFile::exists(ConfigFile::kDevicesWindowsResource));
}

// A record that was never read: PointID "0" and Hosts -1 are the unset markers, so it is not
// valid. These constructor defaults differ from what reading gives for a missing element;
// ProxyPort is 3128 here but 0 when its element is missing.
void ConfigTest::defaultsBeforeAnyFile()
{
    const AppSettings s;
    QCOMPARE(s.LoggingLevel, 2);
    QCOMPARE(s.PointID, QStringLiteral("0"));
    QVERIFY(s.HostList.isEmpty());
    QCOMPARE(s.Hosts, -1);
    QVERIFY(s.ProxyAddress.isEmpty());
    QCOMPARE(s.ProxyPort, 3128);
    QVERIFY(s.ProxyLogin.isEmpty());
    QVERIFY(s.ProxyPassword.isEmpty());
    QCOMPARE(s.ProxyKind, int(QNetworkProxy::Socks5Proxy));
    QCOMPARE(s.PaymentsSendingPeriod, 30);
    QCOMPARE(s.RequestsSendingPeriod, 60);
    QCOMPARE(s.PaymentsInRequest, 5);
    QCOMPARE(s.UseInfoBlock, true);
    QCOMPARE(s.UseLocalDictionaries, false);
    QCOMPARE(s.UseSystemPrinting, true);
    QCOMPARE(s.UseIskraDevice, false);
    QCOMPARE(s.UseSoftTreshold, false);
    QCOMPARE(s.UseHardTreshold, false);
    QCOMPARE(s.SoftTreshold, 0);
    QCOMPARE(s.HardTreshold, 0);
    QCOMPARE(s.PaymentCheckType, 0);
    QCOMPARE(s.PaymentCheckPeriod, 0);
    QCOMPARE(s.ConfirmPayments, true);
    QCOMPARE(s.DiscardDuplicatePayments, false);
    QVERIFY(s.FontFamily.isEmpty());
    QCOMPARE(s.FontSize, 10);
    QVERIFY(!s.IsValid());
}

// The rows show that a valid record needs a PointID other than empty or the exact string "0", a
// non-empty HostList and a Hosts other than -1; "00" counts as a point number, so the test is on
// the text, not its numeric value.
void ConfigTest::isValid_data()
{
    QTest::addColumn<QString>("pointId");
    QTest::addColumn<QStringList>("hostList");
    QTest::addColumn<int>("hosts");
    QTest::addColumn<bool>("valid");
    const QStringList one = {QStringLiteral("127.0.0.1")};
    QTest::newRow("complete") << "1234" << one << 0 << true;
    QTest::newRow("point 0") << "0" << one << 0 << false;
    QTest::newRow("no point") << "" << one << 0 << false;
    QTest::newRow("no hosts") << "1234" << QStringList() << 0 << false;
    QTest::newRow("no group") << "1234" << one << -1 << false;
    QTest::newRow("point 00") << "00" << one << 5 << true;
}

void ConfigTest::isValid()
{
    QFETCH(QString, pointId);
    QFETCH(QStringList, hostList);
    QFETCH(int, hosts);
    QFETCH(bool, valid);
    AppSettings s;
    s.PointID = pointId;
    s.HostList = hostList;
    s.Hosts = hosts;
    QCOMPARE(s.IsValid(), valid);
    // The free function must give the same answer as the member.
    QCOMPARE(::IsValid(s), valid);
}

// Each row applies one edit to the shipped default, reads the file and checks one field, so each
// row shows how the reader treats one element's value.
void ConfigTest::readTable_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text"); // null: the element is removed
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");
    // A null string: the row's element is removed, unlike "" which keeps it empty.
    const QString missing;
    // The five addresses of group 0, the list the reader falls back to when Hosts is not a usable
    // group number.
    const QStringList group0 = kGroups.at(0).split(QLatin1Char(','));

    QTest::newRow("PointID text") << "PointID" << "4711" << "PointID" << QVariant(QStringLiteral("4711"));
    QTest::newRow("PointID missing") << "PointID" << missing << "PointID" << QVariant(QString());
    QTest::newRow("Hosts 3") << "Hosts" << "3" << "Hosts" << QVariant(3);
    QTest::newRow("Hosts 5") << "Hosts" << "5" << "Hosts" << QVariant(5);
    // With six groups the usable numbers are 0 to 5, so 6, 7, -1, a word or a missing element all
    // read as 0.
    QTest::newRow("Hosts 6") << "Hosts" << "6" << "Hosts" << QVariant(0);
    QTest::newRow("Hosts 7") << "Hosts" << "7" << "Hosts" << QVariant(0);
    QTest::newRow("Hosts -1") << "Hosts" << "-1" << "Hosts" << QVariant(0);
    QTest::newRow("Hosts word") << "Hosts" << "two" << "Hosts" << QVariant(0);
    QTest::newRow("Hosts missing") << "Hosts" << missing << "Hosts" << QVariant(0);
    // An out-of-range Hosts changes the list as well: both it and 7 select group 0's addresses.
    QTest::newRow("Hosts 7 list") << "Hosts" << "7" << "HostList" << QVariant(group0);
    QTest::newRow("Hosts -1 list") << "Hosts" << "-1" << "HostList" << QVariant(group0);
    QTest::newRow("Hosts 2 list drops empties")
        << "Hosts" << "2" << "HostList" << QVariant(QStringList{QStringLiteral("127.0.0.21"), QStringLiteral("127.0.0.22")});
    QTest::newRow("ProxyAddress") << "ProxyAddress" << "proxy.local" << "ProxyAddress" << QVariant(QStringLiteral("proxy.local"));
    QTest::newRow("ProxyPort") << "ProxyPort" << "8080" << "ProxyPort" << QVariant(8080);
    QTest::newRow("ProxyPort word") << "ProxyPort" << "http" << "ProxyPort" << QVariant(0);
    QTest::newRow("ProxyPort missing") << "ProxyPort" << missing << "ProxyPort" << QVariant(0);
    QTest::newRow("ProxyLogin") << "ProxyLogin" << "agent" << "ProxyLogin" << QVariant(QStringLiteral("agent"));
    // Only the text "0" gives SOCKS5; any other number, an empty element or a missing one gives
    // HTTP.
    QTest::newRow("ProxyKind 0") << "ProxyKind" << "0" << "ProxyKind" << QVariant(int(QNetworkProxy::Socks5Proxy));
    QTest::newRow("ProxyKind 1") << "ProxyKind" << "1" << "ProxyKind" << QVariant(int(QNetworkProxy::HttpProxy));
    QTest::newRow("ProxyKind 2") << "ProxyKind" << "2" << "ProxyKind" << QVariant(int(QNetworkProxy::HttpProxy));
    QTest::newRow("ProxyKind empty") << "ProxyKind" << "" << "ProxyKind" << QVariant(int(QNetworkProxy::HttpProxy));
    QTest::newRow("ProxyKind missing") << "ProxyKind" << missing << "ProxyKind" << QVariant(int(QNetworkProxy::HttpProxy));
    QTest::newRow("PaymentsSendingPeriod") << "PaymentsSendingPeriod" << "45" << "PaymentsSendingPeriod" << QVariant(45);
    QTest::newRow("PaymentsSendingPeriod missing") << "PaymentsSendingPeriod" << missing << "PaymentsSendingPeriod" << QVariant(0);
    QTest::newRow("RequestsSendingPeriod") << "RequestsSendingPeriod" << "90" << "RequestsSendingPeriod" << QVariant(90);
    QTest::newRow("PaymentsInRequest") << "PaymentsInRequest" << "12" << "PaymentsInRequest" << QVariant(12);
    QTest::newRow("PaymentsInRequest missing") << "PaymentsInRequest" << missing << "PaymentsInRequest" << QVariant(0);
    // Levels 1 and 3 are kept, while 5, -1, a word or a missing element read as 0.
    QTest::newRow("LoggingLevel 1") << "LoggingLevel" << "1" << "LoggingLevel" << QVariant(1);
    QTest::newRow("LoggingLevel 3") << "LoggingLevel" << "3" << "LoggingLevel" << QVariant(3);
    QTest::newRow("LoggingLevel 5") << "LoggingLevel" << "5" << "LoggingLevel" << QVariant(0);
    QTest::newRow("LoggingLevel -1") << "LoggingLevel" << "-1" << "LoggingLevel" << QVariant(0);
    QTest::newRow("LoggingLevel word") << "LoggingLevel" << "debug" << "LoggingLevel" << QVariant(0);
    QTest::newRow("LoggingLevel missing") << "LoggingLevel" << missing << "LoggingLevel" << QVariant(0);
    // UseInfoBlock and UseSystemPrinting are off only for the exact text "0"; a word, an empty or
    // a missing element leaves them on.
    QTest::newRow("UseInfoBlock 0") << "UseInfoBlock" << "0" << "UseInfoBlock" << QVariant(false);
    QTest::newRow("UseInfoBlock word") << "UseInfoBlock" << "no" << "UseInfoBlock" << QVariant(true);
    QTest::newRow("UseInfoBlock empty") << "UseInfoBlock" << "" << "UseInfoBlock" << QVariant(true);
    QTest::newRow("UseInfoBlock missing") << "UseInfoBlock" << missing << "UseInfoBlock" << QVariant(true);
    // Reading always turns local dictionaries off, even when the file holds "1".
    QTest::newRow("UseLocalDictionaries 1") << "UseLocalDictionaries" << "1" << "UseLocalDictionaries" << QVariant(false);
    QTest::newRow("UseSystemPrinting 0") << "UseSystemPrinting" << "0" << "UseSystemPrinting" << QVariant(false);
    QTest::newRow("UseSystemPrinting word") << "UseSystemPrinting" << "off" << "UseSystemPrinting" << QVariant(true);
    QTest::newRow("UseSystemPrinting missing") << "UseSystemPrinting" << missing << "UseSystemPrinting" << QVariant(true);
    // UseIskraDevice and the threshold switches are on only for the text "1"; "yes" and "true"
    // read as off.
    QTest::newRow("UseIskraDevice 1") << "UseIskraDevice" << "1" << "UseIskraDevice" << QVariant(true);
    QTest::newRow("UseIskraDevice word") << "UseIskraDevice" << "yes" << "UseIskraDevice" << QVariant(false);
    QTest::newRow("UseIskraDevice missing") << "UseIskraDevice" << missing << "UseIskraDevice" << QVariant(false);
    QTest::newRow("UseSoftTreshold 1") << "UseSoftTreshold" << "1" << "UseSoftTreshold" << QVariant(true);
    QTest::newRow("UseSoftTreshold true") << "UseSoftTreshold" << "true" << "UseSoftTreshold" << QVariant(false);
    QTest::newRow("UseHardTreshold 1") << "UseHardTreshold" << "1" << "UseHardTreshold" << QVariant(true);
    QTest::newRow("UseHardTreshold missing") << "UseHardTreshold" << missing << "UseHardTreshold" << QVariant(false);
    QTest::newRow("SoftTreshold") << "SoftTreshold" << "250" << "SoftTreshold" << QVariant(250);
    // An empty SoftTreshold reads as 0, while a missing one reads as 100; HardTreshold likewise
    // falls back to 5000 when missing.
    QTest::newRow("SoftTreshold empty") << "SoftTreshold" << "" << "SoftTreshold" << QVariant(0);
    QTest::newRow("SoftTreshold missing") << "SoftTreshold" << missing << "SoftTreshold" << QVariant(100);
    QTest::newRow("HardTreshold") << "HardTreshold" << "9000" << "HardTreshold" << QVariant(9000);
    QTest::newRow("HardTreshold missing") << "HardTreshold" << missing << "HardTreshold" << QVariant(5000);
    // PaymentCheckType keeps 2 but reads 3 and -1 as 0; PaymentCheckPeriod keeps 1 but reads 7 as
    // 0.
    QTest::newRow("PaymentCheckType 2") << "PaymentCheckType" << "2" << "PaymentCheckType" << QVariant(2);
    QTest::newRow("PaymentCheckType 3") << "PaymentCheckType" << "3" << "PaymentCheckType" << QVariant(0);
    QTest::newRow("PaymentCheckType -1") << "PaymentCheckType" << "-1" << "PaymentCheckType" << QVariant(0);
    QTest::newRow("PaymentCheckPeriod 1") << "PaymentCheckPeriod" << "1" << "PaymentCheckPeriod" << QVariant(1);
    QTest::newRow("PaymentCheckPeriod 7") << "PaymentCheckPeriod" << "7" << "PaymentCheckPeriod" << QVariant(0);
    // ConfirmPayments is off for "0" and for a word, yet on when its element is missing.
    QTest::newRow("ConfirmPayments 0") << "ConfirmPayments" << "0" << "ConfirmPayments" << QVariant(false);
    QTest::newRow("ConfirmPayments word") << "ConfirmPayments" << "yes" << "ConfirmPayments" << QVariant(false);
    QTest::newRow("ConfirmPayments missing") << "ConfirmPayments" << missing << "ConfirmPayments" << QVariant(true);
    QTest::newRow("DiscardDuplicatePayments 1") << "DiscardDuplicatePayments" << "1" << "DiscardDuplicatePayments" << QVariant(true);
    QTest::newRow("DiscardDuplicatePayments missing") << "DiscardDuplicatePayments" << missing << "DiscardDuplicatePayments" << QVariant(false);
    QTest::newRow("FontFamily") << "FontFamily" << "DejaVu Sans" << "FontFamily" << QVariant(QStringLiteral("DejaVu Sans"));
    QTest::newRow("FontFamily missing") << "FontFamily" << missing << "FontFamily" << QVariant(QString());
    QTest::newRow("FontSize") << "FontSize" << "12" << "FontSize" << QVariant(12);
    QTest::newRow("FontSize missing") << "FontSize" << missing << "FontSize" << QVariant(0);
}

// Runs one readTable row: build the edited file, read it into a fresh record and compare the named
// field.
void ConfigTest::readTable()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteConfig(dir.path(), {{key, text}}));
    // Every ConfigFile here gets the six groups, from which the reader picks HostList by the Hosts
    // number.
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    s.UseLocalDictionaries = true; // shows that reading always turns it off
    QString error;
    // Read reports its failure through the error string, which QVERIFY2 prints.
    QVERIFY2(config.Read(&s, &error), qPrintable(error));
    QCOMPARE(Field(s, field), expected);
}

// CreateDefaults copies the resource byte for byte; reading it gives the shipped values, among
// them thresholds 100 and 5000 and a font family that differs from the one a first run sets.
void ConfigTest::readShippedDefaults()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(ConfigFile::CreateDefaults(dir.path()));
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("config.xml"))), Resource(ConfigFile::kConfigResource));

    Recorder log;
    Recorder operatorMessages;
    ConfigFile config(dir.path(), kGroups, log.Sink(), operatorMessages.Sink());
    AppSettings s;
    QVERIFY(config.Read(&s));
    QCOMPARE(s.PointID, QStringLiteral("0"));
    QCOMPARE(s.Hosts, 0);
    QCOMPARE(s.HostList, kGroups.at(0).split(QLatin1Char(',')));
    QCOMPARE(s.ProxyPort, 3128);
    QCOMPARE(s.ProxyKind, int(QNetworkProxy::Socks5Proxy));
    QCOMPARE(s.PaymentsSendingPeriod, 30);
    QCOMPARE(s.RequestsSendingPeriod, 60);
    QCOMPARE(s.PaymentsInRequest, 5);
    QCOMPARE(s.LoggingLevel, 2);
    QCOMPARE(s.UseInfoBlock, true);
    QCOMPARE(s.UseSystemPrinting, true);
    QCOMPARE(s.SoftTreshold, 100);
    QCOMPARE(s.HardTreshold, 5000);
    QCOMPARE(s.ConfirmPayments, true);
    QCOMPARE(s.FontFamily, QStringLiteral("Tahoma"));
    QCOMPARE(s.FontSize, 10);

    // A regular start with a just-copied default file has no point number.
    AppSettings started;
    // The two loads differ only in PointID, so the refusal comes from the point number "0", which
    // IsValid rejects; the operator is told once at level 2.
    QVERIFY(!config.LoadConfig(false, &started));
    QCOMPARE(started.PointID, QStringLiteral("0"));
    QCOMPARE(operatorMessages.entries.size(), 1);
    QCOMPARE(operatorMessages.entries.first().first, 2);
    // The exact operator text is pinned here, so rewording the message breaks this check.
    QCOMPARE(operatorMessages.entries.first().second,
             QStringLiteral("Критическая ошибка при загрузке конфигурации приложения, обратитесь в службу технической поддержки"));

    // With a point number the same file loads.
    QVERIFY(WriteConfig(dir.path(), {{QStringLiteral("PointID"), QStringLiteral("4711")}}));
    // Cleared so the next check sees only the messages of the second load.
    operatorMessages.entries.clear();
    QVERIFY(config.LoadConfig(false, &started));
    QCOMPARE(started.PointID, QStringLiteral("4711"));
    QVERIFY(operatorMessages.entries.isEmpty());
}

// The error text Read returns for each way the file can be unusable; a %1 in the text is replaced
// by the file's path. An unterminated document and an empty file give the same structure error,
// and TavoSettings must be a direct child of the root.
void ConfigTest::readFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    QTest::newRow("a folder") << "folder" << "Unable to open config file at %1";
    QTest::newRow("not xml") << "garbage" << "Invalid config document structure";
    QTest::newRow("empty") << "empty" << "Invalid config document structure";
    QTest::newRow("no section") << "nosection" << "Configuration file corrupted, root node is null";
    QTest::newRow("section nested deeper") << "nested" << "Configuration file corrupted, root node is null";
}

// A failed read or load must leave the record as it was, tell the operator once and log the same
// text Read returned.
void ConfigTest::readFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("config.xml"));
    // A folder named config.xml exists but cannot be opened as a file.
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QLatin1String("garbage"))
        QVERIFY(WriteAll(path, "<pellix><TavoSettings><PointID>12</PointID>"));
    else if (kind == QLatin1String("empty"))
        QVERIFY(WriteAll(path, ""));
    else if (kind == QLatin1String("nosection"))
        QVERIFY(WriteAll(path, "<pellix><Other><PointID>12</PointID></Other></pellix>"));
    else
        QVERIFY(WriteAll(path, "<pellix><a><TavoSettings><PointID>12</PointID></TavoSettings></a></pellix>"));

    Recorder log;
    Recorder operatorMessages;
    ConfigFile config(dir.path(), kGroups, log.Sink(), operatorMessages.Sink());
    AppSettings s;
    // Preset values that a failed read or load would overwrite if it touched the record.
    s.PointID = QStringLiteral("kept");
    s.Hosts = 4;
    s.FontFamily = QStringLiteral("kept");
    if (logged.contains(QLatin1String("%1")))
        logged = logged.arg(path);
    QString error;
    QVERIFY(!config.Read(&s, &error));
    QCOMPARE(error, logged);

    // After Read and LoadConfig the log holds exactly one level-2 entry, equal to Read's error
    // text.
    QVERIFY(!config.LoadConfig(false, &s));
    QCOMPARE(s.PointID, QStringLiteral("kept"));
    QCOMPARE(s.Hosts, 4);
    QCOMPARE(s.FontFamily, QStringLiteral("kept"));
    QCOMPARE(operatorMessages.entries.size(), 1);
    QCOMPARE(operatorMessages.entries.first().second, ConfigFile::kLoadFailedMessage);
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first(), qMakePair(2, logged));
}

// The document element may have any name: the load accepts "settings", and a save keeps that name
// instead of renaming the root.
void ConfigTest::otherDocumentElementAccepted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteConfig(dir.path(), {{QStringLiteral("PointID"), QStringLiteral("77")}}, QStringLiteral("settings")));
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    QVERIFY(config.LoadConfig(false, &s));
    QCOMPARE(s.PointID, QStringLiteral("77"));
    s.PointID = QStringLiteral("78");
    QVERIFY(config.SaveConfig(s));
    QDomDocument document;
    QVERIFY(document.setContent(ReadAll(config.Path())));
    QCOMPARE(document.documentElement().tagName(), QStringLiteral("settings"));
    QCOMPARE(ElementText(dir.path(), QStringLiteral("PointID")), QStringLiteral("78"));
}

// LoadConfig(true) replaces both files with the shipped resources whatever they held, sets both to
// owner-only mode and puts first-run values into the record while keeping the server group and the
// proxy identity from the record passed in.
void ConfigTest::firstRunCreatesDefaults()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Whatever is there is replaced on a first run.
    QVERIFY(WriteConfig(dir.path(), {{QStringLiteral("PointID"), QStringLiteral("4711")}}));
    QVERIFY(WriteAll(dir.filePath(QStringLiteral("devices.config.xml")), "<devices><printer/></devices>"));

    Recorder operatorMessages;
    // An empty log sink, as only operator messages are checked here.
    ConfigFile config(dir.path(), kGroups, ConfigFile::LogSink(), operatorMessages.Sink());
    AppSettings s;
    // Values set beforehand to show which fields a first run keeps (group and proxy identity) and
    // which it replaces (ProxyPort 1 becomes 3128, FontSize 33 becomes 10).
    s.Hosts = 3;
    s.HostList = QStringList{QStringLiteral("127.0.0.31")};
    s.ProxyAddress = QStringLiteral("proxy.local");
    s.ProxyLogin = QStringLiteral("agent");
    s.ProxyPassword = QStringLiteral("pw");
    s.ProxyKind = QNetworkProxy::HttpProxy;
    s.ProxyPort = 1;
    s.FontSize = 33;
    QVERIFY(config.LoadConfig(true, &s));
    QVERIFY(operatorMessages.entries.isEmpty());

    // The file held PointID 4711 before, so byte equality shows it was replaced rather than
    // edited.
    QCOMPARE(ReadAll(config.Path()), Resource(ConfigFile::kConfigResource));
    // The devices resource written is the one with serial device paths and no COM ports.
    const QByteArray devices = ReadAll(config.DevicesPath());
    QCOMPARE(devices, Resource(ConfigFile::kDevicesResource));
    QVERIFY(devices.contains("<portsrange>/dev/ttyS0;"));
    QVERIFY(!devices.contains("COM1"));
    QVERIFY(devices.contains("<iskra>"));
    QCOMPARE(Mode(config.Path()), kMode600);
    QCOMPARE(Mode(config.DevicesPath()), kMode600);

    // First-run values...
    QCOMPARE(s.PointID, QStringLiteral("0"));
    // First-run sending periods of 5 and thresholds of 0 differ from the shipped file's 30, 60,
    // 100 and 5000, so they come from the first run, not from reading the file.
    QCOMPARE(s.PaymentsSendingPeriod, 5);
    QCOMPARE(s.RequestsSendingPeriod, 5);
    QCOMPARE(s.PaymentsInRequest, 5);
    QCOMPARE(s.ProxyPort, 3128);
    QCOMPARE(s.LoggingLevel, 2);
    QCOMPARE(s.UseInfoBlock, true);
    QCOMPARE(s.UseLocalDictionaries, false);
    QCOMPARE(s.UseSystemPrinting, true);
    QCOMPARE(s.UseIskraDevice, false);
    QCOMPARE(s.UseSoftTreshold, false);
    QCOMPARE(s.UseHardTreshold, false);
    QCOMPARE(s.SoftTreshold, 0);
    QCOMPARE(s.HardTreshold, 0);
    QCOMPARE(s.PaymentCheckType, 0);
    QCOMPARE(s.PaymentCheckPeriod, 0);
    QCOMPARE(s.ConfirmPayments, true);
    QCOMPARE(s.DiscardDuplicatePayments, false);
    QCOMPARE(s.FontFamily, QStringLiteral("Verdana"));
    QCOMPARE(s.FontSize, 10);
    // ...while the server group and the proxy identity stay.
    QCOMPARE(s.Hosts, 3);
    QCOMPARE(s.HostList, QStringList{QStringLiteral("127.0.0.31")});
    QCOMPARE(s.ProxyAddress, QStringLiteral("proxy.local"));
    QCOMPARE(s.ProxyLogin, QStringLiteral("agent"));
    QCOMPARE(s.ProxyPassword, QStringLiteral("pw"));
    QCOMPARE(s.ProxyKind, int(QNetworkProxy::HttpProxy));

    // The wizard's save writes the first-run values into the default file.
    s.PointID = QStringLiteral("4711");
    // The save writes the first-run values into the file, so a later regular load reads 5 and a
    // threshold of 0 instead of the shipped numbers.
    QVERIFY(config.SaveConfig(s));
    AppSettings reread;
    QVERIFY(config.LoadConfig(false, &reread));
    QCOMPARE(reread.PaymentsSendingPeriod, 5);
    QCOMPARE(reread.SoftTreshold, 0);
    QCOMPARE(reread.FontFamily, QStringLiteral("Verdana"));
    QCOMPARE(reread.Hosts, 3);
    QCOMPARE(reread.ProxyPassword, QStringLiteral("pw"));
}

// On a regular start a missing settings file is recreated from the default, yet the load still
// fails, because the default has no point number; the record receives the same first-run values as
// on a first run.
void ConfigTest::missingFileOnRegularStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Recorder operatorMessages;
    ConfigFile config(dir.path(), kGroups, ConfigFile::LogSink(), operatorMessages.Sink());

    // An existing device file stays untouched.
    const QByteArray custom = "<devices><printer><driver>X</driver></printer></devices>";
    // A device file that exists is kept byte for byte; only a missing one is written from the
    // resource.
    QVERIFY(WriteAll(config.DevicesPath(), custom));
    AppSettings s;
    QVERIFY(!config.LoadConfig(false, &s));
    QCOMPARE(operatorMessages.entries.size(), 1);
    QCOMPARE(operatorMessages.entries.first().second, ConfigFile::kLoadFailedMessage);
    QCOMPARE(ReadAll(config.Path()), Resource(ConfigFile::kConfigResource));
    QCOMPARE(ReadAll(config.DevicesPath()), custom);
    QCOMPARE(s.PaymentsSendingPeriod, 5);
    QCOMPARE(s.FontFamily, QStringLiteral("Verdana"));

    // A missing one is created.
    QVERIFY(QFile::remove(config.Path()));
    QVERIFY(QFile::remove(config.DevicesPath()));
    QVERIFY(!config.LoadConfig(false, &s));
    QCOMPARE(ReadAll(config.DevicesPath()), Resource(ConfigFile::kDevicesResource));

    // A data folder that cannot take the file: false, told once.
    operatorMessages.entries.clear();
    // The data folder given here is the path of config.xml, a regular file, so nothing can be made
    // inside it; the load fails with exactly one operator message.
    ConfigFile nowhere(dir.filePath(QStringLiteral("config.xml")), kGroups, ConfigFile::LogSink(), operatorMessages.Sink());
    QVERIFY(!nowhere.LoadConfig(true, &s));
    QCOMPARE(operatorMessages.entries.size(), 1);
}

// Sets every stored field to a value unlike its default, saves, and reads the file back field by
// field; PointID carries non-ASCII and XML special characters to show they survive escaping.
void ConfigTest::saveRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(ConfigFile::CreateDefaults(dir.path()));
    ConfigFile config(dir.path(), kGroups);

    AppSettings s;
    s.LoggingLevel = 3;
    s.PointID = QStringLiteral("Пункт 42 <&>");
    s.Hosts = 5;
    s.ProxyAddress = QStringLiteral("proxy.local");
    s.ProxyPort = 8080;
    s.ProxyLogin = QStringLiteral("agent");
    s.ProxyPassword = QStringLiteral("p@ss");
    s.ProxyKind = QNetworkProxy::HttpProxy;
    s.PaymentsSendingPeriod = 17;
    s.RequestsSendingPeriod = 19;
    s.PaymentsInRequest = 23;
    s.UseInfoBlock = false;
    s.UseLocalDictionaries = false;
    s.UseSystemPrinting = false;
    s.UseIskraDevice = true;
    s.UseSoftTreshold = true;
    s.UseHardTreshold = true;
    s.SoftTreshold = 111;
    s.HardTreshold = 222;
    s.PaymentCheckType = 2;
    s.PaymentCheckPeriod = 1;
    s.ConfirmPayments = false;
    s.DiscardDuplicatePayments = true;
    s.FontFamily = QStringLiteral("DejaVu Sans");
    s.FontSize = 14;
    // HostList is not written: after the read it is group 5's list, chosen by Hosts 5, and its
    // text is absent from the file.
    s.HostList = QStringList{QStringLiteral("not stored")};
    QVERIFY(config.SaveConfig(s));
    QCOMPARE(Mode(config.Path()), kMode600);

    AppSettings r;
    QVERIFY(config.Read(&r));
    // The loop includes ProxyPassword, which is sealed on disk and must come back as the plain
    // value.
    for (const QString& key : kStoredKeys)
        QCOMPARE(Field(r, key), Field(s, key));
    QCOMPARE(r.HostList, kGroups.at(5).split(QLatin1Char(',')));
    QVERIFY(!ReadAll(config.Path()).contains("not stored"));
}

// A save writes the value the reader understood, not the text it found, so a lenient read is
// normalised on the next save. For example, ProxyKind "2" reads as HTTP and is written back as
// "1", while SOCKS5 stays "0".
void ConfigTest::saveWriteForms_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("inFile");  // what the file holds before
    QTest::addColumn<QString>("written"); // what a save after reading it writes back
    QTest::newRow("ProxyKind 2 reads HTTP, writes 1") << "ProxyKind" << "2" << "1";
    QTest::newRow("ProxyKind 0 stays 0") << "ProxyKind" << "0" << "0";
    QTest::newRow("ProxyKind empty writes 1") << "ProxyKind" << "" << "1";
    QTest::newRow("UseLocalDictionaries 1 writes 0") << "UseLocalDictionaries" << "1" << "0";
    QTest::newRow("UseInfoBlock word writes 1") << "UseInfoBlock" << "on" << "1";
    QTest::newRow("UseIskraDevice word writes 0") << "UseIskraDevice" << "yes" << "0";
    QTest::newRow("LoggingLevel 5 writes 0") << "LoggingLevel" << "5" << "0";
    QTest::newRow("Hosts 7 writes 0") << "Hosts" << "7" << "0";
    QTest::newRow("PaymentCheckType 3 writes 0") << "PaymentCheckType" << "3" << "0";
    QTest::newRow("FontSize word writes 0") << "FontSize" << "big" << "0";
}

// Reads the edited file and saves the record unchanged, then compares the raw element text.
void ConfigTest::saveWriteForms()
{
    QFETCH(QString, key);
    QFETCH(QString, inFile);
    QFETCH(QString, written);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteConfig(dir.path(), {{key, inFile}}));
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    QVERIFY(config.Read(&s));
    QVERIFY(config.SaveConfig(s));
    QCOMPARE(ElementText(dir.path(), key), written);
}

// One row per stored key with that key's element removed; a save appends only the nine elements
// listed, so the other sixteen stay missing after the save.
void ConfigTest::saveMissingElements_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("appended");
    const QStringList appended = {
        QStringLiteral("UseIskraDevice"), QStringLiteral("UseSoftTreshold"), QStringLiteral("UseHardTreshold"),
        QStringLiteral("SoftTreshold"), QStringLiteral("HardTreshold"), QStringLiteral("PaymentCheckType"),
        QStringLiteral("PaymentCheckPeriod"), QStringLiteral("ConfirmPayments"),
        QStringLiteral("DiscardDuplicatePayments"),
    };
    for (const QString& key : kStoredKeys)
        QTest::newRow(qPrintable(key)) << key << appended.contains(key);
}

void ConfigTest::saveMissingElements()
{
    QFETCH(QString, key);
    QFETCH(bool, appended);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A null value removes the element before the read.
    QVERIFY(WriteConfig(dir.path(), {{key, QString()}}));
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    QVERIFY(config.Read(&s));
    // A missing SoftTreshold reads as 100.
    if (key == QLatin1String("SoftTreshold"))
        QCOMPARE(s.SoftTreshold, 100);
    // Changed before the save, so an appended SoftTreshold shows the record's value 250 and not
    // the read fallback.
    s.SoftTreshold = 250;
    s.PointID = QStringLiteral("4711");
    QVERIFY(config.SaveConfig(s));

    QDomDocument document;
    QVERIFY(document.setContent(ReadAll(config.Path())));
    const QDomElement section = document.documentElement().firstChildElement(QStringLiteral("TavoSettings"));
    const QDomElement element = section.firstChildElement(key);
    QCOMPARE(!element.isNull(), appended);
    // An appended element goes to the end of the section and reads back as the record's value.
    if (appended) {
        // Appended at the end of the section, holding the current value.
        QCOMPARE(section.lastChildElement().tagName(), key);
        if (key == QLatin1String("SoftTreshold"))
            QCOMPARE(element.text(), QStringLiteral("250"));
        AppSettings r;
        QVERIFY(config.Read(&r));
        QCOMPARE(Field(r, key), Field(s, key));
    }
    // The other elements keep being written.
    if (key != QLatin1String("PointID"))
        QCOMPARE(ElementText(dir.path(), QStringLiteral("PointID")), QStringLiteral("4711"));
}

// A file with an XML declaration, CR LF ends, tabs, a comment and unknown elements inside and
// around the section. After a save the declaration, CRs and tabs are gone and the document is
// re-indented by four spaces, while the comment and the unknown elements stay where they were and
// only the known values change.
void ConfigTest::saveKeepsUnknownContent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray original =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<pellix>\r\n"
        "\t<Before attr=\"a\">one</Before>\r\n"
        "\t<TavoSettings>\r\n"
        "\t\t<PointID>12</PointID>\r\n"
        "\t\t<!-- kept comment -->\r\n"
        "\t\t<Future mode=\"x\"><Inner>deep</Inner></Future>\r\n"
        "\t\t<Hosts>1</Hosts>\r\n"
        "\t\t<FontFamily>Tahoma</FontFamily>\r\n"
        "\t</TavoSettings>\r\n"
        "\t<After>two</After>\r\n"
        "</pellix>\r\n";
    QVERIFY(WriteAll(dir.filePath(QStringLiteral("config.xml")), original));
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    QVERIFY(config.Read(&s));
    s.PointID = QStringLiteral("13");
    QVERIFY(config.SaveConfig(s));

    const QString saved = QString::fromUtf8(ReadAll(config.Path()));
    QVERIFY2(!saved.contains(QLatin1String("<?xml")), qPrintable(saved));
    QVERIFY(!saved.contains(QLatin1Char('\r')));
    QVERIFY(!saved.contains(QLatin1Char('\t')));
    QVERIFY2(saved.contains(QLatin1String("\n    <TavoSettings>\n        <PointID>13</PointID>\n"
                                          "        <!-- kept comment -->\n"
                                          "        <Future mode=\"x\">\n            <Inner>deep</Inner>\n"
                                          "        </Future>\n        <Hosts>1</Hosts>\n")),
             qPrintable(saved));
    QVERIFY(saved.contains(QLatin1String("<pellix>\n    <Before attr=\"a\">one</Before>\n")));
    QVERIFY(saved.contains(QLatin1String("    <After>two</After>\n</pellix>")));
    // Elements added by later versions are appended after the unknown ones.
    QVERIFY(saved.indexOf(QLatin1String("<FontFamily>")) < saved.indexOf(QLatin1String("<UseIskraDevice>")));
}

// A save reads the existing file before writing and does not create a missing one. Unparsable text
// gives "Unable to load xml" here, while Read gives "Invalid config document structure" for the
// same text; an interrupted commit has its own message.
void ConfigTest::saveFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    QTest::newRow("missing file") << "missing" << "Unable to open config file at %1";
    QTest::newRow("not xml") << "garbage" << "Unable to load xml from %1";
    QTest::newRow("no section") << "nosection" << "Configuration file corrupted, root node is null";
    QTest::newRow("write interrupted") << "interrupted" << "Unable to write config file at %1: the write was interrupted";
}

// Every failing save logs exactly one level-2 line without the password, leaves the old file byte
// for byte, or still absent, and leaves no new entry beside it apart from the keys folder.
void ConfigTest::saveFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("config.xml"));
    if (logged.contains(QLatin1String("%1")))
        logged = logged.arg(path);
    QByteArray before;
    if (kind == QLatin1String("garbage"))
        before = "<pellix><TavoSettings><PointID>12</PointID>";
    else if (kind == QLatin1String("nosection"))
        before = "<pellix><Other><PointID>12</PointID></Other></pellix>";
    else if (kind == QLatin1String("interrupted"))
        before = Resource(ConfigFile::kConfigResource);
    // `before` stays a null array for the missing case, so no file is written and the check below
    // expects the file to still be absent.
    if (!before.isNull())
        QVERIFY(WriteAll(path, before));
    const QStringList entriesBefore = Entries(dir.path());

    Recorder log;
    ConfigFile config(dir.path(), kGroups, log.Sink());
    bool hookRan = false;
    // The hook runs only when a write reaches the commit, so it runs only in the interrupted case;
    // the other cases fail while reading.
    config.SetCommitHook([&hookRan] {
        hookRan = true;
        return false; // stands for a crash or a full disk before the rename
    });
    AppSettings s;
    s.PointID = QStringLiteral("99");
    s.ProxyPassword = QStringLiteral("pw-secret");
    QVERIFY(!config.SaveConfig(s));
    QCOMPARE(hookRan, kind == QLatin1String("interrupted"));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().first, 2);
    QCOMPARE(log.entries.first().second, logged);
    QVERIFY(!log.All().contains(QLatin1String("pw-secret")));
    // The old file is whole and nothing was left beside it.
    QCOMPARE(ReadAll(path), before);
    QCOMPARE(QFile::exists(path), !before.isNull());
    QStringList after = Entries(dir.path());
    after.removeAll(QStringLiteral("keys")); // the sealing key may have been made
    QCOMPARE(after, entriesBefore);
}

// Shapes no configuration file of ours has, in both files: refused before
// the parser, with the reason in the log, and the file left as it was.
void ConfigTest::hostileFilesRefused_data()
{
    // Each row names the file, its bytes and the refusal text, which the test prefixes with the
    // file's path.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    const QByteArray config = Resource(ConfigFile::kConfigResource);
    const QByteArray devices = Resource(ConfigFile::kDevicesResource);
    // Guards that the markers exist; otherwise replace() would change nothing and the rows would
    // test the unchanged file.
    QVERIFY(config.contains("<PointID>") && devices.contains("<printer>"));
    // 5000 nested elements, far past the 16-level bound named in the refusal text.
    const QByteArray deep = QByteArray("<x>").repeated(5000) + QByteArray("</x>").repeated(5000);
    QByteArray attributes;
    // 20000 attributes in one start tag, refused with the long-tag message for that tag's name.
    for (int i = 0; i < 20000; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"1\"";
    const QString tooDeep = QStringLiteral(" is refused: elements nested deeper than 16 levels");
    QTest::newRow("config.xml nested 5000 deep")
        << "config.xml" << QByteArray(config).replace("<PointID>", "<PointID>" + deep) << tooDeep;
    QTest::newRow("config.xml with 20000 attributes")
        << "config.xml" << QByteArray(config).replace("<PointID>", "<PointID" + attributes + ">")
        << " is refused: " + BoundedXmlReader::LongTagMessage(QStringLiteral("PointID"));
    QTest::newRow("devices.config.xml nested 5000 deep")
        << "devices.config.xml" << QByteArray(devices).replace("<printer>", "<printer>" + deep) << tooDeep;
    QTest::newRow("devices.config.xml with 20000 attributes")
        << "devices.config.xml" << QByteArray(devices).replace("<printer>", "<printer" + attributes + ">")
        << " is refused: " + BoundedXmlReader::LongTagMessage(QStringLiteral("printer"));
    // A comment of 4 * 1024 * 1024 spaces makes the file larger than 4194304 bytes, whatever the
    // rest holds.
    QTest::newRow("config.xml over 4 MiB")
        << "config.xml"
        << QByteArray(config).replace("<PointID>", "<!--" + QByteArray(4 * 1024 * 1024, ' ') + "--><PointID>")
        << QStringLiteral(" is refused: larger than 4194304 bytes");
    // The other shapes no file of ours has, refused before a document is
    // built, so nothing of them is ever written back.
    const struct {
        const char* file;
        const QByteArray* content;
        const char* marker;
    } files[] = {{"config.xml", &config, "<PointID>"}, {"devices.config.xml", &devices, "<printer>"}};
    // hostilexml::Shapes builds further variants around each file's marker under the document
    // limits; a shape with an empty reason is one the reader accepts, so it gets no row.
    for (const auto& file : files) {
        for (const hostilexml::Shape& shape : hostilexml::Shapes(QString::fromUtf8(*file.content),
                                                                 QLatin1String(file.marker), ConfigDocument::Limits())) {
            // A fault of the text is the parser's to report; a text over the
            // size is refused by its bytes.
            if (!shape.reason.isEmpty() && !shape.reason.startsWith(QLatin1String("Entity"))
                && !shape.reason.startsWith(QLatin1String("the text is longer")))
                QTest::addRow("%s: %s", file.file, shape.name)
                    << file.file << shape.text.toUtf8() << " is refused: " + shape.reason;
        }
    }
}

// Both readers of a file must refuse it with the same path-prefixed message, whether they load or
// save, and the file's bytes must be unchanged afterwards.
void ConfigTest::hostileFilesRefused()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(file);
    QVERIFY(WriteAll(path, content));
    const QString expected = path + reason;
    // For the settings file, Read, LoadConfig and SaveConfig all fail; the record keeps its
    // PointID, the log holds two identical level-2 entries and the operator is told once.
    if (file == QLatin1String("config.xml")) {
        Recorder log;
        Recorder operatorMessages;
        ConfigFile config(dir.path(), kGroups, log.Sink(), operatorMessages.Sink());
        AppSettings s;
        s.PointID = QStringLiteral("kept");
        QString error;
        QVERIFY(!config.Read(&s, &error));
        QCOMPARE(error, expected);
        QVERIFY(!config.LoadConfig(false, &s));
        QCOMPARE(s.PointID, QStringLiteral("kept"));
        QVERIFY(!config.SaveConfig(s));
        QCOMPARE(log.entries.size(), 2);
        for (const auto& entry : log.entries)
            QCOMPARE(entry, qMakePair(2, expected));
        QCOMPARE(operatorMessages.entries.size(), 1);
    } else {
        // For the devices file, PrintingConfigManager and the device driver each refuse both load
        // and save; the driver reports both refusals through its LoggingNeeded signal.
        PrintingConfigManager devices(path);
        QVERIFY(!devices.Load());
        QCOMPARE(devices.LastError(), expected);
        QVERIFY(!devices.Save());
        QCOMPARE(devices.LastError(), expected);
        IskraWinDriver driver;
        QStringList lines;
        QObject::connect(&driver, &IskraWinDriver::LoggingNeeded,
                         [&lines](LogEntryContainer entry) { lines << QString::number(entry.level) + ' ' + entry.text; });
        QVERIFY(!driver.LoadSettings(dir.path()));
        QVERIFY(!driver.SaveSettings(dir.path()));
        QCOMPARE(lines, (QStringList{"2 " + expected, "2 " + expected}));
    }
    QCOMPARE(ReadAll(path), content);
}

// Passwords with markup, Cyrillic letters, leading and trailing blanks, and one named prefix-like,
// which must still be sealed and read back as itself rather than being taken as already sealed.
void ConfigTest::proxyPasswordRoundTrip_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "simple-secret";
    QTest::newRow("markup") << "a<b>&\"c\"'d";
    QTest::newRow("cyrillic") << "пароль-секрет";
    QTest::newRow("blanks") << "  spaced secret  ";
    QTest::newRow("prefix-like") << "kseal1:secret";
}

// Saving a password stores only a sealed text, creates an owner-only key of kKeySize bytes in an
// owner-only keys folder, and reads back unchanged.
void ConfigTest::proxyPasswordRoundTrip()
{
    QFETCH(QString, password);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(ConfigFile::CreateDefaults(dir.path()));
    Recorder log;
    ConfigFile config(dir.path(), kGroups, log.Sink());
    AppSettings s;
    QVERIFY(config.Read(&s));
    s.ProxyPassword = password;
    QVERIFY(config.SaveConfig(s));

    const QString stored = ElementText(dir.path(), QStringLiteral("ProxyPassword"));
    QVERIFY(stored.startsWith(SecretSeal::kPrefix));
    const QByteArray file = ReadAll(config.Path());
    QVERIFY(!file.contains(password.toUtf8()));
    // Checks the escaped, trimmed form too, so a password stored in plain form with XML escaping
    // would still be found.
    QVERIFY(!file.contains(password.trimmed().toHtmlEscaped().toUtf8()));
    QCOMPARE(Mode(config.SealingKeyPath()), kMode600);
    QCOMPARE(Mode(dir.filePath(QStringLiteral("keys"))), kMode700);
    QCOMPARE(QFileInfo(config.SealingKeyPath()).size(), qint64(SecretSeal::kKeySize));

    AppSettings r;
    QVERIFY(config.Read(&r));
    QCOMPARE(r.ProxyPassword, password);

    // Every save seals afresh under the same key.
    QVERIFY(config.SaveConfig(r));
    // Two seals of the same password under the same key differ, yet both read back to the same
    // value.
    QVERIFY(ElementText(dir.path(), QStringLiteral("ProxyPassword")) != stored);
    QVERIFY(config.Read(&r));
    QCOMPARE(r.ProxyPassword, password);
    QVERIFY(!log.All().contains(password));
}

// A plain, unsealed password from an older file reads as it is without creating a key; the next
// save stores it sealed and later reads return the same text.
void ConfigTest::proxyPasswordLegacyPlain()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteConfig(dir.path(), {{QStringLiteral("ProxyPassword"), QStringLiteral("legacy-secret")}}));
    Recorder log;
    ConfigFile config(dir.path(), kGroups, log.Sink());
    AppSettings s;
    QVERIFY(config.Read(&s));
    QCOMPARE(s.ProxyPassword, QStringLiteral("legacy-secret"));
    QVERIFY(!QFile::exists(config.SealingKeyPath()));

    QVERIFY(config.SaveConfig(s));
    QVERIFY(!ReadAll(config.Path()).contains("legacy-secret"));
    QVERIFY(ElementText(dir.path(), QStringLiteral("ProxyPassword")).startsWith(SecretSeal::kPrefix));
    AppSettings r;
    QVERIFY(config.Read(&r));
    QCOMPARE(r.ProxyPassword, QStringLiteral("legacy-secret"));
    QVERIFY(!log.All().contains(QLatin1String("legacy-secret")));
}

// Ways a sealed password can become unreadable: a changed, cut or non-base64 body, a missing,
// foreign or short key file, or a value sealed for another field.
void ConfigTest::proxyPasswordUnreadable_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("altered value") << "value";
    QTest::newRow("truncated value") << "truncated";
    QTest::newRow("not base64") << "base64";
    QTest::newRow("key removed") << "nokey";
    QTest::newRow("key of another installation") << "otherkey";
    QTest::newRow("key file damaged") << "shortkey";
    QTest::newRow("moved to another field") << "context";
}

// In every case Read still succeeds, the password alone comes back empty with one level-2 log line
// naming the file, and neither the password nor the sealed body reaches the log.
void ConfigTest::proxyPasswordUnreadable()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(ConfigFile::CreateDefaults(dir.path()));
    Recorder log;
    ConfigFile config(dir.path(), kGroups, log.Sink());
    AppSettings s;
    QVERIFY(config.Read(&s));
    s.ProxyPassword = QStringLiteral("proxy-secret");
    s.PointID = QStringLiteral("4711");
    QVERIFY(config.SaveConfig(s));
    QString sealed = ElementText(dir.path(), QStringLiteral("ProxyPassword"));

    if (damage == QLatin1String("value")) {
        // Strips the prefix, decodes the body, flips the lowest bit of its middle byte and
        // re-encodes it; for a body of 40 bytes, byte 20 changes.
        QByteArray raw = QByteArray::fromBase64(sealed.mid(SecretSeal::kPrefix.size()).toLatin1());
        raw[raw.size() / 2] = char(raw.at(raw.size() / 2) ^ 0x01);
        sealed = SecretSeal::kPrefix + QString::fromLatin1(raw.toBase64());
    } else if (damage == QLatin1String("truncated")) {
        // A body that is valid base64 but cut short.
        sealed = SecretSeal::kPrefix + QStringLiteral("AAAA");
    } else if (damage == QLatin1String("base64")) {
        sealed = SecretSeal::kPrefix + QStringLiteral("***");
    } else if (damage == QLatin1String("nokey")) {
        QVERIFY(QFile::remove(config.SealingKeyPath()));
    } else if (damage == QLatin1String("otherkey")) {
        // A key of the right size but other content, as another installation would have.
        QVERIFY(WriteAll(config.SealingKeyPath(), QByteArray(SecretSeal::kKeySize, 'k')));
    } else if (damage == QLatin1String("shortkey")) {
        QVERIFY(WriteAll(config.SealingKeyPath(), "short"));
    } else {
        // Sealed for another place: the same key opens it only where it belongs.
        QString other;
        // Sealed with the same key but another context, so unsealing in the proxy password's
        // context fails.
        QVERIFY(SecretSeal(config.SealingKeyPath()).Seal(QStringLiteral("proxy-secret"), "elsewhere", &other));
        sealed = other;
    }
    // WriteConfig starts from the shipped default, so PointID has to be set again next to the
    // damaged value.
    QVERIFY(WriteConfig(dir.path(), {{QStringLiteral("PointID"), QStringLiteral("4711")},
                                     {QStringLiteral("ProxyPassword"), sealed}}));

    log.entries.clear();
    AppSettings r;
    // A value set in advance shows that an unreadable password clears the field instead of leaving
    // the previous value.
    r.ProxyPassword = QStringLiteral("before");
    QVERIFY(config.Read(&r));
    QVERIFY(r.ProxyPassword.isEmpty());
    QCOMPARE(r.PointID, QStringLiteral("4711"));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(log.entries.first().first, 2);
    QVERIFY(log.entries.first().second.startsWith(
        QStringLiteral("Unable to unseal proxy password from %1, it is left empty: ").arg(config.Path())));
    QVERIFY(!log.All().contains(QLatin1String("proxy-secret")));
    QVERIFY(!log.All().contains(sealed.mid(SecretSeal::kPrefix.size())));

    // A new password can be set and read again; a damaged key is replaced.
    r.ProxyPassword = QStringLiteral("new-secret");
    QVERIFY(config.SaveConfig(r));
    AppSettings again;
    QVERIFY(config.Read(&again));
    QCOMPARE(again.ProxyPassword, QStringLiteral("new-secret"));
}

// An empty password is saved as an empty element, and neither a key file nor the keys folder is
// created.
void ConfigTest::proxyPasswordEmptyNeedsNoKey()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(ConfigFile::CreateDefaults(dir.path()));
    ConfigFile config(dir.path(), kGroups);
    AppSettings s;
    QVERIFY(config.Read(&s));
    QVERIFY(config.SaveConfig(s));
    bool present = false;
    QVERIFY(ElementText(dir.path(), QStringLiteral("ProxyPassword"), &present).isEmpty());
    QVERIFY(present);
    QVERIFY(!QFile::exists(config.SealingKeyPath()));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("keys"))));
}

// The file starts readable by group and others; after the write it holds the new bytes, is
// owner-only, and no temporary file is left beside it.
void ConfigTest::atomicWriteModeAndReplace()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    QVERIFY(WriteAll(path, "old"));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther));
    QString error;
    QVERIFY2(AtomicFile::Write(path, "new", AtomicFile::kOwnerOnly, &error), qPrintable(error));
    QCOMPARE(ReadAll(path), QByteArray("new"));
    QCOMPARE(Mode(path), kMode600);
    QCOMPARE(Entries(dir.path()), QStringList{QStringLiteral("file")});
}

void ConfigTest::atomicWriteFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A parent that is a regular file (root is not stopped by read-only folders).
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QVERIFY(WriteAll(blocker, "x"));
    QString error;
    // The folder of the target is a regular file, so the write fails with an error and the
    // blocking file is unchanged.
    QVERIFY(!AtomicFile::Write(blocker + QStringLiteral("/file"), "data", AtomicFile::kOwnerOnly, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(ReadAll(blocker), QByteArray("x"));

    // An interrupted write leaves the old content and no temporary file.
    const QString path = dir.filePath(QStringLiteral("file"));
    QVERIFY(WriteAll(path, "old content"));
    // The hook returning false stops the write before the replace, so the old content stays and
    // the listing shows no temporary file.
    QVERIFY(!AtomicFile::Write(path, "new", AtomicFile::kOwnerOnly, &error, [] { return false; }));
    QCOMPARE(ReadAll(path), QByteArray("old content"));
    QCOMPARE(Entries(dir.path()), (QStringList{QStringLiteral("blocker"), QStringLiteral("file")}));
}

// Loads the complete installation file and checks each value and how it is parsed; the file is
// made owner-only first, so no permission warning is expected.
void ConfigTest::installValues()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(WriteAll(path, InstallFile()));
    QVERIFY(QFile::setPermissions(path, kMode600));
    Recorder log;
    InstallSettings install(log.Sink());
    QString error;
    // A regular load, not a first run, so no keys are generated and the file is not rewritten.
    QVERIFY2(install.Load(path, false, &error), qPrintable(error));
    QCOMPARE(install.Path(), path);
    QCOMPARE(install.DatabaseKey(), QStringLiteral("dbkey-secret-0001"));
    // The file has no line of its own for the agent pass phrase; it equals the database key.
    QCOMPARE(install.AgentKeyPassPhrase(), install.DatabaseKey());
    QCOMPARE(install.WalletPointId(), QStringLiteral("11"));
    // Quotes keep the blanks; ";", "#", "=" and "," are plain characters.
    QCOMPARE(install.WalletKeyPassPhrase(), QStringLiteral(" pass;phrase=#,secret-0002 "));
    QCOMPARE(install.WalletDatabaseKey(), QStringLiteral("walletdb-secret-0003"));
    QVERIFY(install.WalletConfigured());
    QCOMPARE(install.AdminResetCode(), QStringLiteral("reset-secret-0004"));
    QCOMPARE(install.AdminResetPassword(), QStringLiteral("adminpw-secret-0005"));
    QVERIFY(install.AdminResetConfigured());
    // Without a [receipt] section the receipt header keeps its defaults.
    QCOMPARE(install.ReceiptWebAddresses(), InstallSettings::kDefaultReceiptWebAddresses);
    QCOMPARE(install.ReceiptSupportPhone(), InstallSettings::kDefaultReceiptSupportPhone);
    // The names are the numbers of the group0 to group5 keys.
    QCOMPARE(install.ServerGroupNames(),
             (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                          QStringLiteral("4"), QStringLiteral("5")}));
    const QStringList groups = {
        QStringLiteral("127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5"),
        QStringLiteral("127.0.0.11,127.0.0.12"),
        QStringLiteral("127.0.0.21"),
        QStringLiteral("127.0.0.31"),
        QStringLiteral("127.0.0.41"),
        QStringLiteral("127.0.0.51,127.0.0.52,127.0.0.53"),
    };
    QCOMPARE(install.ServerGroupHosts(), groups);
    // The groups feed the configuration's host list.
    QCOMPARE(ConfigFile::HostListFor(5, install.ServerGroupHosts()),
             (QStringList{QStringLiteral("127.0.0.51"), QStringLiteral("127.0.0.52"), QStringLiteral("127.0.0.53")}));
    // An unchanged file is not rewritten.
    QCOMPARE(ReadAll(path), InstallFile());

    // A byte order mark before the first comment is no fault.
    QVERIFY(WriteAll(path, "\xEF\xBB\xBF" + InstallFile()));
    QVERIFY2(install.Load(path, false, &error), qPrintable(error));
    QCOMPARE(install.DatabaseKey(), QStringLiteral("dbkey-secret-0001"));
    for (const QString& secret : kInstallSecrets)
        QVERIFY2(!log.All().contains(secret), qPrintable(secret));
}

// Even on a first run a missing installation file is not created; the error names the path and
// says it does not exist.
void ConfigTest::installMissingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("absent.ini"));
    InstallSettings install;
    QString error;
    QVERIFY(!install.Load(path, true, &error));
    QVERIFY(error.contains(path));
    QVERIFY(error.contains(QLatin1String("does not exist")));
    QVERIFY(!QFile::exists(path));
}

// Each server group is required on regular and first runs alike; the two database keys are only
// required on a regular run, because a first run generates them.
void ConfigTest::installMissingKey_data()
{
    QTest::addColumn<QString>("removed");  // the line that goes
    QTest::addColumn<bool>("firstRun");
    QTest::addColumn<QString>("reported"); // what the error names
    for (int i = 0; i < InstallSettings::kServerGroupCount; ++i) {
        const QString name = QStringLiteral("group%1").arg(i);
        QTest::newRow(qPrintable(name)) << name << false << QStringLiteral("\"%1\" in section [servers]").arg(name);
        QTest::newRow(qPrintable(name + QStringLiteral(" first run")))
            << name << true << QStringLiteral("\"%1\" in section [servers]").arg(name);
    }
    QTest::newRow("database key") << "key" << false << "\"key\" in section [database]";
    QTest::newRow("wallet database key") << "database_key" << false << "\"database_key\" in section [wallet]";
}

// Removes one line, loads the file, and checks that the error names the file and the missing key
// without any secret, that the file is unchanged and that a failed load keeps the earlier values.
void ConfigTest::installMissingKey()
{
    QFETCH(QString, removed);
    QFETCH(bool, firstRun);
    QFETCH(QString, reported);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("good.ini"));
    QVERIFY(WriteAll(good, InstallFile()));
    InstallSettings install;
    // Loads the complete file first, so the later failed load has values to keep.
    QVERIFY(install.Load(good, false));

    QStringList lines = QString::fromUtf8(InstallFile()).split(QLatin1Char('\n'));
    const int before = lines.size();
    // Removes the line that begins with the key name followed by " =", so "key =" does not match
    // "database_key =".
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&removed](const QString& line) { return line.startsWith(removed + QStringLiteral(" =")); }),
                lines.end());
    // Proves exactly one line matched, so the row tests the key it names.
    QCOMPARE(lines.size(), before - 1);
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    const QByteArray text = lines.join(QLatin1Char('\n')).toUtf8();
    QVERIFY(WriteAll(path, text));

    Recorder log;
    InstallSettings reloaded(log.Sink());
    QString error;
    QVERIFY(!reloaded.Load(path, firstRun, &error));
    QVERIFY2(error.contains(path) && error.contains(reported), qPrintable(error));
    QCOMPARE(ReadAll(path), text);
    for (const QString& secret : kInstallSecrets) {
        QVERIFY(!error.contains(secret));
        QVERIFY(!log.All().contains(secret));
    }
    // A failed load keeps what the object held.
    QVERIFY(!install.Load(path, firstRun));
    QCOMPARE(install.Path(), good);
    QCOMPARE(install.DatabaseKey(), QStringLiteral("dbkey-secret-0001"));
    QCOMPARE(install.ServerGroupHosts().size(), InstallSettings::kServerGroupCount);
}

void ConfigTest::installMalformed_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("reported");
    QTest::newRow("stray text") << QByteArray("stray-secret-text\n") << "Line 22 of %1 is neither";
    QTest::newRow("no name") << QByteArray("= stray-secret-text\n") << "Line 22 of %1 is neither";
    QTest::newRow("bad header") << QByteArray("[stray-secret-text\n") << "Line 22 of %1 is not a valid section header";
    QTest::newRow("duplicate") << QByteArray("reset_code = stray-secret-text\n")
                               << "Line 22 of %1 sets \"reset_code\" in [administrator] a second time";
}

// The error names the line and file, but never the offending text.
void ConfigTest::installMalformed()
{
    QFETCH(QByteArray, extra);
    QFETCH(QString, reported);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(WriteAll(path, InstallFile() + extra));
    InstallSettings install;
    QString error;
    QVERIFY(!install.Load(path, true, &error));
    QVERIFY2(error.startsWith(reported.arg(path)), qPrintable(error));
    QVERIFY(!error.contains(QLatin1String("stray-secret-text")));

    // A key before any section.
    QVERIFY(WriteAll(path, "key = outside-secret\n" + InstallFile()));
    QVERIFY(!install.Load(path, true, &error));
    QCOMPARE(error, QStringLiteral("Line 1 of %1 sets \"key\" outside any section").arg(path));
}

// The servers' ports come from [ports] alone: a port named there, or the
// well-known one; a value that is not a port refuses the file, naming the
// entry. The environment's KESTRUM_PORT_* variables, which once moved them,
// are set throughout and change nothing.
void ConfigTest::installPorts_data()
{
    // Each row lists the expected ports in the order of the comment; 0 marks a port not named in
    // the file.
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QList<int>>("ports");   // processing, keys, images, updates, wallet; empty: refused
    QTest::addColumn<QString>("refused");    // the entry named in the refusal
    QTest::newRow("none") << QByteArray() << QList<int>{0, 0, 0, 0, 0} << QString();
    QTest::newRow("empty section") << QByteArray("[ports]\n") << QList<int>{0, 0, 0, 0, 0} << QString();
    QTest::newRow("all five")
        << QByteArray("[ports]\nprocessing = 18888\nkeys = 14444\nimages = 16721\nupdates = 16722\nwallet = 14445\n")
        << QList<int>{18888, 14444, 16721, 16722, 14445} << QString();
    QTest::newRow("one, the others left out or empty")
        << QByteArray("[ports]\nkeys = 4430\nwallet =\n") << QList<int>{0, 4430, 0, 0, 0} << QString();
    // 0 and 65536 are outside 1 to 65535, and "-1", "888a", "8 88" and "0x378" are not plain
    // decimal numbers; each refuses the file.
    for (const char* bad : {"0", "65536", "-1", "888a", "8 88", "0x378"})
        QTest::addRow("images = %s", bad) << QByteArray("[ports]\nimages = ") + bad + "\n" << QList<int>() << "images";
}

// Sets every KESTRUM_PORT_* variable to 1234 before loading; the scope guard removes them even
// when a check returns early.
void ConfigTest::installPorts()
{
    QFETCH(QByteArray, section);
    QFETCH(QList<int>, ports);
    QFETCH(QString, refused);
    const char* const variables[] = {"KESTRUM_PORT_PROCESSING", "KESTRUM_PORT_KEYS", "KESTRUM_PORT_IMAGES",
                                     "KESTRUM_PORT_UPDATES", "KESTRUM_PORT_WALLET"};
    for (const char* variable : variables)
        qputenv(variable, "1234");
    auto unset = qScopeGuard([&]() {
        for (const char* variable : variables)
            qunsetenv(variable);
    });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(WriteAll(path, InstallFile() + section));
    InstallSettings install;
    QString error;
    const bool loaded = install.Load(path, false, &error);
    if (ports.isEmpty()) {
        QVERIFY(!loaded);
        QCOMPARE(error, QStringLiteral("Installation settings file %1: \"%2\" in section [ports] is not a port from 1 "
                                       "to 65535")
                            .arg(path, refused));
        // A refused file leaves the ports as a default-constructed Ports value.
        QCOMPARE(install.ServerPorts(), ServerEndpoints::Ports());
        return;
    }
    QVERIFY2(loaded, qPrintable(error));
    const ServerEndpoints::Ports got = install.ServerPorts();
    QCOMPARE((QList<int>{got.processing, got.keys, got.images, got.updates, got.wallet}), ports);
}

// Four files without database keys: empty values, the same with CR LF ends, the key lines removed,
// and the [database] section removed as well.
void ConfigTest::installGeneratesKeys_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("crlf");
    QTest::newRow("empty values") << InstallFile(QString(), QString()) << false;
    QTest::newRow("empty values, CR LF")
        << InstallFile(QString(), QString()).replace("\n", "\r\n") << true;
    QByteArray noLines = InstallFile(QString(), QString());
    // Relies on InstallFile with null keys writing "key = \n" and "database_key = \n".
    noLines.replace("\nkey = \n", "\n").replace("\ndatabase_key = \n", "\n");
    QTest::newRow("lines missing") << noLines << false;
    QByteArray noSection = noLines;
    noSection.replace("[database]\n", "");
    QTest::newRow("section missing") << noSection << false;
}

// A regular run refuses a file without keys and leaves it alone. A first run generates two
// different 64-digit lowercase hex keys, writes them into the file, makes it owner-only and keeps
// every other line and the line-end style.
void ConfigTest::installGeneratesKeys()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, crlf);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(WriteAll(path, file));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther));

    // A regular run does not make keys up: the databases were made with them.
    InstallSettings regular;
    QString error;
    // The file is left byte for byte as it was.
    QVERIFY(!regular.Load(path, false, &error));
    QCOMPARE(ReadAll(path), file);

    Recorder log;
    InstallSettings install(log.Sink());
    QVERIFY2(install.Load(path, true, &error), qPrintable(error));
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    QVERIFY(hex.match(install.DatabaseKey()).hasMatch());
    QVERIFY(hex.match(install.WalletDatabaseKey()).hasMatch());
    QVERIFY(install.DatabaseKey() != install.WalletDatabaseKey());
    QCOMPARE(Mode(path), kMode600);

    // Only the keys were added: comments, other values and line ends stay.
    const QByteArray stored = ReadAll(path);
    QCOMPARE(stored.contains("\r\n"), crlf);
    QVERIFY(stored.startsWith("# comment at the top"));
    QVERIFY(stored.contains("; the local server"));
    QVERIFY(stored.contains(install.DatabaseKey().toLatin1()));
    QCOMPARE(install.WalletKeyPassPhrase(), QStringLiteral(" pass;phrase=#,secret-0002 "));
    QCOMPARE(install.ServerGroupHosts().at(4), QStringLiteral("127.0.0.41"));
    QCOMPARE(install.AdminResetPassword(), QStringLiteral("adminpw-secret-0005"));
    // No temporary or journal file is left beside the rewritten file.
    QCOMPARE(Entries(dir.path()), QStringList{QStringLiteral("kestrum.ini")});

    // The next runs read the same keys and do not replace them.
    InstallSettings again;
    QVERIFY(again.Load(path, false, &error));
    QCOMPARE(again.DatabaseKey(), install.DatabaseKey());
    QCOMPARE(again.WalletDatabaseKey(), install.WalletDatabaseKey());
    // A later first-run load finds the keys present and neither replaces them nor rewrites the
    // file.
    QVERIFY(again.Load(path, true, &error));
    QCOMPARE(again.DatabaseKey(), install.DatabaseKey());
    QCOMPARE(ReadAll(path), stored);

    // No value reaches the log.
    QVERIFY(!log.entries.isEmpty());
    // The two preset keys are not in this file, so they are replaced by the generated ones, a
    // 16-character prefix of one and a server address.
    QStringList values = kInstallSecrets;
    values.removeAll(QStringLiteral("dbkey-secret-0001"));
    values.removeAll(QStringLiteral("walletdb-secret-0003"));
    values << install.DatabaseKey() << install.WalletDatabaseKey() << install.DatabaseKey().left(16)
           << QStringLiteral("127.0.0.41");
    for (const QString& value : values)
        QVERIFY2(!log.All().contains(value), qPrintable(value));
}

// When storing the generated keys fails at the commit, the load fails with a message naming the
// file, the file and its folder stay as they were, and no key is kept in the object.
void ConfigTest::installGenerationFailureKeepsFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    const QByteArray file = InstallFile(QString(), QString());
    QVERIFY(WriteAll(path, file));
    InstallSettings install;
    install.SetCommitHook([] { return false; });
    QString error;
    QVERIFY(!install.Load(path, true, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Unable to store the generated database keys in %1").arg(path)),
             qPrintable(error));
    QCOMPARE(ReadAll(path), file);
    QVERIFY(install.DatabaseKey().isEmpty());
    QCOMPARE(Entries(dir.path()), QStringList{QStringLiteral("kestrum.ini")});

    // A program folder that cannot take the file.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QVERIFY(WriteAll(blocker, "x"));
    // A path under a regular file cannot be written, so a first-run load there fails.
    QVERIFY(!InstallSettings().Load(blocker + QStringLiteral("/kestrum.ini"), true, &error));
}

// A file written over in place (its folder not the program's to write): the
// new text is kept whole in the journal first, so a crash at any point
// leaves either the old file with the journal, or a torn one with the
// journal, and the next read finishes the write; a journal of another file
// is never obeyed.
void ConfigTest::rewriteInPlaceFinishedAfterACrash()
{
    // The journal lives in a separate data folder, apart from the file it rewrites.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    const QString data = dir.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(data));
    const QString journal = data + QStringLiteral("/kestrum.ini.writing");
    const QByteArray file = InstallFile(QString(), QString());
    QVERIFY(WriteAll(path, file));
    // The file starts owner read-write and world-readable; a finished rewrite leaves it
    // owner-only.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    const QByteArray longer = file + "# one more line\n";

    // Cut after the journal: the file as it was, the journal whole.
    QString error;
    // The hook returning false cuts the rewrite after the journal was written: the file is
    // unchanged and the journal is owner-only.
    QVERIFY(!AtomicFile::Rewrite(path, longer, journal, &error, [] { return false; }));
    QCOMPARE(ReadAll(path), file);
    QVERIFY(QFileInfo::exists(journal));
    QCOMPARE(Mode(journal), kMode600);
    QVERIFY2(AtomicFile::FinishRewrite(path, journal, &error), qPrintable(error));
    QCOMPARE(ReadAll(path), longer);
    QCOMPARE(Mode(path), kMode600);
    QVERIFY(!QFileInfo::exists(journal));
    // With no journal left, finishing again succeeds and does nothing.
    QVERIFY(AtomicFile::FinishRewrite(path, journal, &error));  // nothing left to finish

    // Cut in the middle of the file's write: torn, and finished the same.
    QVERIFY(!AtomicFile::Rewrite(path, file, journal, &error, [] { return false; }));
    // Stands for a write torn half-way: the first 40 bytes followed by 300 zero bytes; the journal
    // restores the whole text.
    QVERIFY(WriteAll(path, file.left(40) + QByteArray(300, '\0')));
    QVERIFY2(AtomicFile::FinishRewrite(path, journal, &error), qPrintable(error));
    QCOMPARE(ReadAll(path), file);

    // A journal naming another file is left, and the file untouched.
    QVERIFY(!AtomicFile::Rewrite(dir.filePath(QStringLiteral("other.ini")), longer, journal, &error));
    QVERIFY(WriteAll(dir.filePath(QStringLiteral("other.ini")), "x"));
    QVERIFY(!AtomicFile::Rewrite(dir.filePath(QStringLiteral("other.ini")), longer, journal, &error,
                                 [] { return false; }));
    // A journal for another file is refused, with the path left untouched and the journal kept.
    QVERIFY(!AtomicFile::FinishRewrite(path, journal, &error));
    QVERIFY2(error.contains(QStringLiteral("is not one of")), qPrintable(error));
    QCOMPARE(ReadAll(path), file);
    QVERIFY(QFileInfo::exists(journal));
    InstallSettings refused;
    // An installation load that finds such a journal refuses to read the file and its Problem text
    // names the path.
    refused.SetRewriteJournal(journal);
    QVERIFY(!refused.Load(path, true, &error));
    QVERIFY2(refused.Problem().contains(path), qPrintable(refused.Problem()));
    QVERIFY(QFile::remove(journal));

    // The installation settings finish a cut write of their generated keys
    // before they read the file: the keys the journal holds are the ones
    // read, never others generated anew.
    InstallSettings cut;
    cut.SetRewriteJournal(journal);
    QByteArray withKeys = file;
    withKeys.replace("[database]\nkey = \n",
                     "[database]\nkey = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
    withKeys.replace("database_key = \n",
                     "database_key = ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n");
    QVERIFY(withKeys != file);
    // A rewrite carrying fixed keys, cut after its journal; the first-run load finishes it and
    // reads those keys, not newly generated ones, then removes the journal.
    QVERIFY(!AtomicFile::Rewrite(path, withKeys, journal, &error, [] { return false; }));
    QVERIFY2(cut.Load(path, true, &error), qPrintable(error));
    QCOMPARE(cut.DatabaseKey(), QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
    QCOMPARE(ReadAll(path), withKeys);
    QVERIFY(!QFileInfo::exists(journal));
}

// A file readable by others still loads, but a level-1 warning naming the path is logged without
// any secret, and the file's mode stays as it was.
void ConfigTest::installWarnsOpenFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(WriteAll(path, InstallFile()));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    Recorder log;
    QVERIFY(InstallSettings(log.Sink()).Load(path, false));
    bool warned = false;
    for (const auto& entry : log.entries)
        warned = warned || (entry.first == 1 && entry.second.contains(path));
    QVERIFY(warned);
    for (const QString& secret : kInstallSecrets)
        QVERIFY(!log.All().contains(secret));
    // The warning does not change the file.
    QCOMPARE(Mode(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
}

// The example installation file shipped with the build loads on a first run: a database key is
// generated, the six groups use only loopback addresses, and the admin reset is not configured.
void ConfigTest::installExampleLoads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kestrum.ini"));
    QVERIFY(QFile::copy(QStringLiteral(KESTRUM_INI_EXAMPLE), path));
    InstallSettings install;
    QString error;
    QVERIFY2(install.Load(path, true, &error), qPrintable(error));
    QCOMPARE(install.ServerGroupHosts().size(), InstallSettings::kServerGroupCount);
    QVERIFY(!install.DatabaseKey().isEmpty());
    QCOMPARE(install.WalletPointId(), QStringLiteral("11"));
    QVERIFY(!install.AdminResetConfigured());
    for (const QString& hosts : install.ServerGroupHosts()) {
        for (const QString& host : hosts.split(QLatin1Char(',')))
            QVERIFY2(host.startsWith(QLatin1String("127.")), qPrintable(host));
    }

    // The receipt header of a site, an empty value kept empty.
    QString text = QString::fromUtf8(ReadAll(path));
    // A site's own receipt header: a list of addresses is kept as written and an empty support
    // phone stays empty instead of taking the default.
    text.replace(QStringLiteral("web_addresses = www.corvane.ru"), QStringLiteral("web_addresses = www.example.ru, pay.example.ru"));
    text.replace(QStringLiteral("support_phone = 8-800-000-00-00"), QStringLiteral("support_phone ="));
    QVERIFY(WriteAll(path, text.toUtf8()));
    QVERIFY2(install.Load(path, false, &error), qPrintable(error));
    QCOMPARE(install.ReceiptWebAddresses(), QStringLiteral("www.example.ru, pay.example.ru"));
    QCOMPARE(install.ReceiptSupportPhone(), QString());
    // The example's log bounds are 512 megabytes and 90 days.
    QCOMPARE(install.LogsMaxMegabytes(), 512);
    QCOMPARE(install.LogsMaxDays(), 90);

    // The day logs' bound of a site; a value that is no count keeps the
    // default and says so.
    text = QString::fromUtf8(ReadAll(path));
    text.replace(QStringLiteral("max_megabytes = 512"), QStringLiteral("max_megabytes = 64"));
    // A negative day count keeps the default and logs that max_days is not a whole number, while a
    // valid 64 replaces the megabyte bound.
    text.replace(QStringLiteral("max_days = 90"), QStringLiteral("max_days = -3"));
    QVERIFY(WriteAll(path, text.toUtf8()));
    Recorder log;
    InstallSettings bounded(log.Sink());
    QVERIFY2(bounded.Load(path, false, &error), qPrintable(error));
    QCOMPARE(bounded.LogsMaxMegabytes(), 64);
    QCOMPARE(bounded.LogsMaxDays(), InstallSettings::kDefaultLogsMaxDays);
    QVERIFY(log.All().contains(QStringLiteral("max_days is not a whole number")));
}

// The logs folder after a week of faults: days past the age go, then the
// oldest days, whole (the core's and the wallet's log of a day together),
// while all of them hold more than the size; today's stay whatever their
// size, and files that are not day logs are never touched.
void ConfigTest::dayLogsKeptWithinTheirBound_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("maxDays");
    QTest::addColumn<QStringList>("left");
    // Six day logs named by date, two with the kyl_ prefix, and two files whose names are not day
    // logs.
    const QStringList all = {QStringLiteral("01-03-2024.log"), QStringLiteral("02-03-2024.log"),
                             QStringLiteral("10-03-2024.log"), QStringLiteral("20-03-2024.log"),
                             QStringLiteral("kyl_01-03-2024.log"), QStringLiteral("kyl_20-03-2024.log"),
                             QStringLiteral("notes.txt"), QStringLiteral("old.log")};
    // A bound of 0 for both size and age means no bound, so every file stays.
    QTest::newRow("no bound") << qint64(0) << 0 << all;
    QTest::newRow("within both") << qint64(10000) << 30 << all;
    QStringList noFirst = all;
    noFirst.removeAll(QStringLiteral("01-03-2024.log"));
    noFirst.removeAll(QStringLiteral("kyl_01-03-2024.log"));
    // Today is 20 March with 18 days allowed: 1 March is 19 days old and both of its logs go,
    // while 2 March at 18 days stays.
    QTest::newRow("too old: the first day, both logs") << qint64(0) << 18 << noFirst;
    QStringList noSecond = noFirst;
    noSecond.removeAll(QStringLiteral("02-03-2024.log"));
    // 1000 bytes a file: 6 day logs; 3500 leaves the two newest days.
    QTest::newRow("too big: oldest days first") << qint64(3500) << 0 << noSecond;
    QStringList onlyToday = noSecond;
    onlyToday.removeAll(QStringLiteral("10-03-2024.log"));
    // 100 bytes removes 10 March as well, but today's two logs stay although their 2000 bytes
    // exceed the bound.
    QTest::newRow("today's stay past the size") << qint64(100) << 0 << onlyToday;
    // Age and size together give the same result as the size alone, since the size already removes
    // the oldest day.
    QTest::newRow("age and size together") << qint64(3500) << 18 << noSecond;
}

void ConfigTest::dayLogsKeptWithinTheirBound()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, maxDays);
    QFETCH(QStringList, left);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList names = {QStringLiteral("01-03-2024.log"), QStringLiteral("02-03-2024.log"),
                               QStringLiteral("10-03-2024.log"), QStringLiteral("20-03-2024.log"),
                               QStringLiteral("kyl_01-03-2024.log"), QStringLiteral("kyl_20-03-2024.log"),
                               QStringLiteral("notes.txt"), QStringLiteral("old.log")};
    for (const QString& name : names)
        QVERIFY(WriteAll(dir.filePath(name), QByteArray(1000, 'x')));
    // Passing the date pins "today" so the rows do not depend on the real clock; the result lists
    // the removed files.
    const QStringList removed = LogFileWriter::TrimDayLogs(dir.path(), maxBytes, maxDays, QDate(2024, 3, 20));
    QStringList present = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QStringList expected = left;
    expected.sort();
    QCOMPARE(present, expected);
    // The number of removed names equals the number of files that went.
    QCOMPARE(int(removed.size()), int(names.size() - left.size()));
}

// A line that does not fit (the disk full: here the process's file size
// limit) leaves nothing of itself; the next line, written once there is room
// again, is a line of its own, not the end of the torn one.
void ConfigTest::logLineWholeOrNotAtAll()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("20-03-2024.log"));
    // Writes one whole line, whose size becomes the reference.
    QVERIFY(LogFileWriter::Append(path, LogEntryContainer(0, QStringLiteral("first"))));
    const qint64 whole = QFileInfo(path).size();

    // The file size limit is lowered to 40 bytes past that line and SIGXFSZ is ignored, so an
    // oversized write fails with an error instead of ending the process.
    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = rlim_t(whole + 40);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A line of more than 200 characters cannot fit in 40 bytes.
    const bool written = LogFileWriter::Append(path, LogEntryContainer(2, QStringLiteral("Update was not staged: ") +
                                                                              QString(200, QLatin1Char('x'))));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler are restored before any check, so later writes have room again.
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!written);
    // The file is exactly as long as before, so nothing of the failed line remains.
    QCOMPARE(QFileInfo(path).size(), whole);

    QVERIFY(LogFileWriter::Append(path, LogEntryContainer(1, QStringLiteral("second"))));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Each line ends in CR LF, so splitting on LF leaves a CR at the end of each line and an empty
    // last piece.
    QCOMPARE(lines.size(), 3);  // two lines, then nothing after the last line end
    QVERIFY2(lines.at(0).endsWith("[Information] - first\r"), lines.at(0).constData());
    QVERIFY2(lines.at(1).endsWith("[Warning] - second\r"), lines.at(1).constData());
    QVERIFY(lines.at(2).isEmpty());
}

// Derives every path from the program folder given; the trailing slash is dropped and the data
// folder defaults to .tavo5 under the program folder.
void ConfigTest::pathsTable()
{
    const AppPaths paths(QStringLiteral("/opt/kestrum/"));
    QCOMPARE(paths.ProgramDir(), QStringLiteral("/opt/kestrum"));
    QCOMPARE(paths.DataDir(), QStringLiteral("/opt/kestrum/.tavo5"));
    QCOMPARE(paths.DriversDir(), QStringLiteral("/opt/kestrum/drivers"));
    QCOMPARE(paths.LogsDir(), QStringLiteral("/opt/kestrum/.tavo5/logs"));
    QCOMPARE(paths.DbDir(), QStringLiteral("/opt/kestrum/.tavo5/db"));
    QCOMPARE(paths.KeysDir(), QStringLiteral("/opt/kestrum/.tavo5/keys"));
    QCOMPARE(paths.ImagesDir(), QStringLiteral("/opt/kestrum/.tavo5/images"));
    QCOMPARE(paths.NewsImagesDir(), QStringLiteral("/opt/kestrum/.tavo5/images/news"));
    QCOMPARE(paths.ProviderImagesDir(), QStringLiteral("/opt/kestrum/.tavo5/images/providers"));
    QCOMPARE(AppPaths::LogFileName(QDate(2024, 3, 5)), QStringLiteral("05-03-2024.log"));
    QCOMPARE(paths.LogFilePath(QDate(2024, 3, 5)), QStringLiteral("/opt/kestrum/.tavo5/logs/05-03-2024.log"));
    QCOMPARE(paths.WalletLogFilePath(QDate(2024, 12, 31)), QStringLiteral("/opt/kestrum/.tavo5/logs/kyl_31-12-2024.log"));
    // Without a date the log file path is today's.
    QCOMPARE(paths.LogFilePath(), paths.LogFilePath(QDate::currentDate()));
    QCOMPARE(paths.DatabasePath(), QStringLiteral("/opt/kestrum/.tavo5/db/tavo5"));
    QCOMPARE(paths.WalletDatabasePath(), QStringLiteral("/opt/kestrum/.tavo5/db/kyl"));
    QCOMPARE(paths.PrivateKeyPath(), QStringLiteral("/opt/kestrum/.tavo5/keys/private.pem"));
    QCOMPARE(paths.PublicKeyPath(), QStringLiteral("/opt/kestrum/.tavo5/keys/public.pem"));
    QCOMPARE(paths.ServerPublicKeyPath(), QStringLiteral("/opt/kestrum/.tavo5/keys/server_public.pem"));
    QCOMPARE(paths.WalletPrivateKeyPath(), QStringLiteral("/opt/kestrum/.tavo5/keys/kyl_priv.key"));
    QCOMPARE(paths.WalletPublicKeyPath(), QStringLiteral("/opt/kestrum/.tavo5/keys/kyl_pub.pem"));
    QCOMPARE(paths.ConfigPath(), QStringLiteral("/opt/kestrum/.tavo5/config.xml"));
    QCOMPARE(paths.DevicesConfigPath(), QStringLiteral("/opt/kestrum/.tavo5/devices.config.xml"));
    QCOMPARE(paths.FirstRunMarkerPath(), QStringLiteral("/opt/kestrum/.tavo5/firstrun"));
    QCOMPARE(paths.ConsoleMarkerPath(), QStringLiteral("/opt/kestrum/.tavo5/console"));

    // The second argument overrides the data folder, and every data path follows it.
    const AppPaths elsewhere(QStringLiteral("/opt/kestrum"), QStringLiteral("/var/lib/kestrum/"));
    QCOMPARE(elsewhere.DataDir(), QStringLiteral("/var/lib/kestrum"));
    QCOMPARE(elsewhere.DatabasePath(), QStringLiteral("/var/lib/kestrum/db/tavo5"));
    // The config file's own paths agree.
    const ConfigFile config(elsewhere.DataDir(), kGroups);
    QCOMPARE(config.Path(), elsewhere.ConfigPath());
    QCOMPARE(config.DevicesPath(), elsewhere.DevicesConfigPath());
    QCOMPARE(config.SealingKeyPath(), elsewhere.KeysDir() + QStringLiteral("/config.key"));
}

// Without the two environment variables the paths come from the application folder; with them, the
// data folder and the installation file move. The old values are restored at the end.
void ConfigTest::pathsEnvironment()
{
    const QByteArray oldData = qgetenv(AppPaths::kDataDirVariable);
    const QByteArray oldSettings = qgetenv(AppPaths::kSettingsFileVariable);
    const QString program = QCoreApplication::applicationDirPath();

    qunsetenv(AppPaths::kDataDirVariable);
    qunsetenv(AppPaths::kSettingsFileVariable);
    AppPaths paths = AppPaths::FromApplication();
    QCOMPARE(paths.ProgramDir(), program);
    QCOMPARE(paths.DataDir(), program + QStringLiteral("/.tavo5"));
    QCOMPARE(paths.InstallSettingsPath(), program + QStringLiteral("/kestrum.ini"));

    qputenv(AppPaths::kDataDirVariable, "/tmp/kestrum-data");
    qputenv(AppPaths::kSettingsFileVariable, "/etc/kestrum/site.ini");
    paths = AppPaths::FromApplication();
    QCOMPARE(paths.DataDir(), QStringLiteral("/tmp/kestrum-data"));
    QCOMPARE(paths.LogsDir(), QStringLiteral("/tmp/kestrum-data/logs"));
    QCOMPARE(paths.InstallSettingsPath(), QStringLiteral("/etc/kestrum/site.ini"));

    if (oldData.isNull())
        qunsetenv(AppPaths::kDataDirVariable);
    else
        qputenv(AppPaths::kDataDirVariable, oldData);
    if (oldSettings.isNull())
        qunsetenv(AppPaths::kSettingsFileVariable);
    else
        qputenv(AppPaths::kSettingsFileVariable, oldSettings);
}

// A missing data folder is a first run. Making the folders ends that until the marker exists, and
// making them again keeps files already there; removing the marker succeeds even when it is
// already gone.
void ConfigTest::dataFoldersAndFirstRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const AppPaths paths(dir.path(), dir.filePath(QStringLiteral("nested/data")));
    QVERIFY(paths.IsFirstRun());
    QString error;
    QVERIFY2(paths.CreateDataFolders(&error), qPrintable(error));
    for (const QString& folder : {paths.DataDir(), paths.DbDir(), paths.KeysDir(), paths.LogsDir(), paths.ImagesDir(),
                                  paths.NewsImagesDir(), paths.ProviderImagesDir()}) {
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        QCOMPARE(Mode(folder), kMode700);
    }
    QVERIFY(!paths.IsFirstRun());
    QVERIFY(paths.CreateFirstRunMarker(&error));
    QVERIFY(QFileInfo(paths.FirstRunMarkerPath()).isFile());
    QCOMPARE(QFileInfo(paths.FirstRunMarkerPath()).size(), qint64(0));
    QVERIFY(paths.IsFirstRun());

    // A repeated first run reuses what is there.
    QVERIFY(WriteAll(paths.DatabasePath(), "db"));
    QVERIFY(paths.CreateDataFolders(&error));
    QVERIFY(paths.CreateFirstRunMarker(&error));
    QCOMPARE(ReadAll(paths.DatabasePath()), QByteArray("db"));

    QVERIFY(paths.RemoveFirstRunMarker());
    QVERIFY(!paths.IsFirstRun());
    QVERIFY(paths.RemoveFirstRunMarker());

    QVERIFY(!paths.HasConsoleMarker());
    // A folder of the marker's name counts as the console marker, since only the entry's presence
    // is checked.
    QVERIFY(QDir().mkdir(paths.ConsoleMarkerPath())); // any entry of that name counts
    QVERIFY(paths.HasConsoleMarker());

    // A data folder the owner made beforehand is a first run while it holds
    // nothing but the data folder's lock (and a first run's settings
    // journal); anything else in it is a later start's.
    const AppPaths made(dir.path(), dir.filePath(QStringLiteral("made/.tavo5")));
    QVERIFY(QDir().mkpath(made.DataDir()));
    QVERIFY(made.IsFirstRun());
    // The lock file, a temporary lock file and the settings journal do not count as later-start
    // content.
    QVERIFY(WriteAll(made.DataDir() + QStringLiteral("/kestrum.lock"), "1\n"));
    QVERIFY(WriteAll(made.DataDir() + QStringLiteral("/kestrum.lock.77.new"), ""));
    QVERIFY(WriteAll(made.SettingsJournalPath(), "kestrum-rewrite x\n"));
    QVERIFY(made.IsFirstRun());
    // A settings file or a database folder in the data folder makes it a later start.
    QVERIFY(WriteAll(made.ConfigPath(), "<config/>"));
    QVERIFY(!made.IsFirstRun());
    QVERIFY(QFile::remove(made.ConfigPath()));
    QVERIFY(QDir().mkdir(made.DbDir()));
    QVERIFY(!made.IsFirstRun());

    // A first run's folders: the marker comes with the data folder.
    const AppPaths fresh(dir.path(), dir.filePath(QStringLiteral("fresh/.tavo5")));
    QVERIFY(fresh.IsFirstRun());
    // The marker is written with the data folder, before the sub-folders.
    QVERIFY2(fresh.CreateFirstRunFolders(&error), qPrintable(error));
    QVERIFY(QFileInfo(fresh.FirstRunMarkerPath()).isFile());
    for (const QString& folder : {fresh.DataDir(), fresh.DbDir(), fresh.KeysDir(), fresh.LogsDir(), fresh.ImagesDir(),
                                  fresh.NewsImagesDir(), fresh.ProviderImagesDir()})
        QCOMPARE(Mode(folder), kMode700);
    // A sub-folder that cannot be made stops the start half-way; the marker
    // is there already, so the next start is a first run again.
    QVERIFY(fresh.RemoveFirstRunMarker());
    QVERIFY(QDir(fresh.ImagesDir()).removeRecursively());
    // A regular file where the images folder belongs makes its creation fail with a message naming
    // that folder; the marker already exists, so the next start is still a first run.
    QVERIFY(WriteAll(fresh.ImagesDir(), "in the way"));
    QVERIFY(!fresh.CreateFirstRunFolders(&error));
    QCOMPARE(error, QStringLiteral("Unable to create folder %1").arg(fresh.ImagesDir()));
    QVERIFY(fresh.IsFirstRun());
}

void ConfigTest::dataFoldersFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QVERIFY(WriteAll(blocker, "x"));
    QString error;
    // A data folder under a regular file cannot be made.
    QVERIFY(!AppPaths(dir.path(), blocker + QStringLiteral("/data")).CreateDataFolders(&error));
    QVERIFY(!error.isEmpty());
    // A data folder path taken by a file.
    QVERIFY(!AppPaths(dir.path(), blocker).CreateDataFolders(&error));
    QCOMPARE(error, QStringLiteral("Unable to create folder %1").arg(blocker));
}

// A day log follows its clock from day to day: a line written after
// midnight goes to the new day's file, dated by the clock; a log that is not
// named for a day keeps its one file.
void ConfigTest::dayLogFollowsItsClock()
{
    // Only names made of a date, with or without the kyl_ prefix, get the new date; any other
    // name, including one with a suffix after .log, is returned unchanged.
    QCOMPARE(LogFileWriter::DayLogPath(QStringLiteral("/d/logs/22-12-2026.log"), QDate(2026, 12, 23)),
             QStringLiteral("/d/logs/23-12-2026.log"));
    QCOMPARE(LogFileWriter::DayLogPath(QStringLiteral("/d/logs/kyl_22-12-2026.log"), QDate(2027, 1, 1)),
             QStringLiteral("/d/logs/kyl_01-01-2027.log"));
    QCOMPARE(LogFileWriter::DayLogPath(QStringLiteral("/d/logs/core.log"), QDate(2027, 1, 1)),
             QStringLiteral("/d/logs/core.log"));
    QCOMPARE(LogFileWriter::DayLogPath(QStringLiteral("/d/logs/22-12-2026.log.old"), QDate(2027, 1, 1)),
             QStringLiteral("/d/logs/22-12-2026.log.old"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One second before midnight; two seconds later the clock is at 00:00:01 on the next day.
    QDateTime now(QDate(2026, 12, 22), QTime(23, 59, 59));
    LogFileWriter::DayLog log;
    log.SetPath(dir.filePath(QStringLiteral("22-12-2026.log")));
    log.SetClock([&now]() { return now; });
    QVERIFY(log.Append(LogEntryContainer(0, QStringLiteral("before midnight"))));
    now = now.addSecs(2);
    // The file in use follows the clock, so the second line goes to the new day's file.
    QCOMPARE(log.FileNow(), dir.filePath(QStringLiteral("23-12-2026.log")));
    QVERIFY(log.Append(LogEntryContainer(1, QStringLiteral("after midnight"))));
    QFile before(dir.filePath(QStringLiteral("22-12-2026.log")));
    QFile after(dir.filePath(QStringLiteral("23-12-2026.log")));
    QVERIFY(before.open(QIODevice::ReadOnly));
    QVERIFY(after.open(QIODevice::ReadOnly));
    // Each line is the clock's time in Qt::TextDate form in angle brackets, the level name in
    // square brackets, then the text and CR LF; level 0 is written as Information and 1 as
    // Warning.
    QCOMPARE(QString::fromUtf8(before.readAll()),
             QStringLiteral("<%1> [Information] - before midnight\r\n")
                 .arg(QDateTime(QDate(2026, 12, 22), QTime(23, 59, 59)).toString(Qt::TextDate)));
    QCOMPARE(QString::fromUtf8(after.readAll()),
             QStringLiteral("<%1> [Warning] - after midnight\r\n").arg(now.toString(Qt::TextDate)));
    // The trim of that day keeps the file in use, whatever the bound.
    QCOMPARE(LogFileWriter::TrimDayLogs(dir.path(), 1, 1, now.date()), QStringList{"22-12-2026.log"});
    QVERIFY(QFileInfo::exists(log.FileNow()));
}

// Runs the tests under a QCoreApplication, which pathsEnvironment needs for the application
// folder; the moc include supplies the meta-object for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(ConfigTest)
#include "tst_config.moc"
