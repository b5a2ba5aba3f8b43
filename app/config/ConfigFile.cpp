/*
 * Loads and saves the workstation settings between config.xml in the data folder and an
 * AppSettings value. Read decodes the file through ConfigDocument, parses it, finds the
 * TavoSettings section and fills a copy of the settings, which is assigned back only once every
 * step has passed. LoadConfig either reads an existing file or restores the files from the
 * embedded resources through CreateDefaults and ApplyFirstRunValues; every failure is logged and
 * the user is notified. SaveConfig reads the current file again, replaces the text of the known
 * elements, seals the proxy password with the key under the data folder and replaces the file
 * through AtomicFile. Log and Notify forward to callbacks that may be empty.
 */
#include "ConfigFile.h"

#include "ConfigDocument.h"
#include "SecretSeal.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

// Resources of a static library are only linked in when something refers to
// their initialiser, which must be named outside any namespace.
static void InitConfigResources()
{
    // A function-local static is initialised only once, so Q_INIT_RESOURCE runs on the first call
    // alone; later calls only read `done`.
    static const bool done = [] {
        Q_INIT_RESOURCE(kestrum_config);
        return true;
    }();
    Q_UNUSED(done);
}

// Every LoadConfig failure shows this text through Notify, while the detailed reason goes to Log.
const QString ConfigFile::kLoadFailedMessage = QStringLiteral(
    "Критическая ошибка при загрузке конфигурации приложения, обратитесь в службу технической поддержки");
// Read and SaveConfig both fail when the root has no child element of this name, and only its
// children are read or written.
const QString ConfigFile::kSectionName = QStringLiteral("TavoSettings");
const QString ConfigFile::kConfigResource = QStringLiteral(":/strings/config.xml");
const QString ConfigFile::kDevicesResource = QStringLiteral(":/strings/devices.config.linux.xml");
const QString ConfigFile::kDevicesWindowsResource = QStringLiteral(":/strings/devices.config.win.xml");

namespace {

// The sealed proxy password is bound to its element.
const QByteArray kProxyPasswordContext("config.xml/TavoSettings/ProxyPassword");

// Any text that is not a whole decimal number gives 0, and so does the empty text of a missing
// element: "12" gives 12, while "12a" and "" both give 0.
int Decimal(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// This is the form that isOne and notZero read back: "1" for true and "0" for false.
QString Flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Returns false without touching `bytes` when the resource cannot be opened; the resources are
// registered first so that the open can find them.
bool ReadResource(const QString& name, QByteArray* bytes)
{
    InitConfigResources();
    QFile resource(name);
    if (!resource.open(QIODevice::ReadOnly))
        return false;
    *bytes = resource.readAll();
    return true;
}

// The section's first child element of that name.
class Section
{
public:
    // A name the section lacks yields a null element, so Has returns false and Text returns empty
    // text. Only the first element of a name is used, and later duplicates are ignored.
    explicit Section(const QDomElement& section) : m_section(section) {}

    bool Has(const char* name) const { return !Element(name).isNull(); }
    QString Text(const char* name) const { return Element(name).text(); }
    QDomElement Element(const char* name) const { return m_section.firstChildElement(QLatin1String(name)); }

private:
    QDomElement m_section;
};

} // namespace

// Either callback may be empty; Log and Notify check for that before calling.
ConfigFile::ConfigFile(const QString& dataPath, const QStringList& serverGroupHosts, LogSink log, Notifier notify)
    : m_dataPath(dataPath)
    , m_serverGroupHosts(serverGroupHosts)
    , m_log(std::move(log))
    , m_notify(std::move(notify))
{
}

QString ConfigFile::Path() const
{
    return m_dataPath + QStringLiteral("/config.xml");
}

QString ConfigFile::DevicesPath() const
{
    return m_dataPath + QStringLiteral("/devices.config.xml");
}

// Read and SaveConfig both hand this path to SecretSeal, so the password is unsealed with the same
// key that sealed it.
QString ConfigFile::SealingKeyPath() const
{
    return m_dataPath + QStringLiteral("/keys/config.key");
}

void ConfigFile::Log(int level, const QString& text) const
{
    if (m_log)
        m_log(level, text);
}

void ConfigFile::Notify(int level, const QString& text) const
{
    if (m_notify)
        m_notify(level, text);
}

// An index outside the list gives an empty list. Otherwise the entry is split at commas and empty
// parts are dropped, so "a,,b" gives ["a", "b"].
QStringList ConfigFile::HostListFor(int index, const QStringList& serverGroupHosts)
{
    if (index < 0 || index >= serverGroupHosts.size())
        return {};
    return serverGroupHosts.at(index).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// Every failure returns before `settings` is touched, because the values are gathered in a copy
// that is assigned only at the end.
bool ConfigFile::Read(AppSettings* settings, QString* error) const
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const QString path = Path();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Unable to open config file at %1").arg(path));
    QString text;
    QString refusal;
    // A file that does not decode whole, or nests or carries attributes far
    // beyond its form, is refused before the parser sees it.
    if (!ConfigDocument::Decode(file.read(ConfigDocument::kMaxBytes + 1), path, &text, &refusal))
        return fail(refusal);
    file.close();
    QDomDocument document;
    // A document that does not parse counts as empty and fails on its root
    // below; what the parser took in before the error is not used.
    if (!ConfigDocument::Parse(text, &document))
        document = QDomDocument();
    const QDomElement root = document.documentElement();
    if (root.isNull())
        return fail(QStringLiteral("Invalid config document structure"));
    const QDomElement sectionElement = root.firstChildElement(kSectionName);
    if (sectionElement.isNull())
        return fail(QStringLiteral("Configuration file corrupted, root node is null"));
    const Section section(sectionElement);

    AppSettings read = *settings;
    read.PointID = section.Text("PointID");
    read.Hosts = Decimal(section.Text("Hosts"));
    // A value outside the configured groups falls back to the first group: with two groups, "5"
    // gives 0, and a missing element gives 0 through Decimal.
    if (read.Hosts < 0 || read.Hosts >= m_serverGroupHosts.size())
        read.Hosts = 0;
    read.ProxyAddress = section.Text("ProxyAddress");
    read.ProxyPort = Decimal(section.Text("ProxyPort"));
    read.ProxyLogin = section.Text("ProxyLogin");
    read.ProxyPassword.clear();
    const QString password = section.Text("ProxyPassword");
    // A password that fails to unseal is left empty and only logged, so Read still succeeds.
    if (!SecretSeal::IsSealed(password)) {
        // Files of earlier installations hold the password in clear; the next
        // save seals it.
        read.ProxyPassword = password;
    } else {
        QString reason;
        if (!SecretSeal(SealingKeyPath()).Unseal(password, kProxyPasswordContext, &read.ProxyPassword, &reason)) {
            read.ProxyPassword.clear();
            Log(2, QStringLiteral("Unable to unseal proxy password from %1, it is left empty: %2").arg(path, reason));
        }
    }
    // Only the exact text "0" means SOCKS5; a missing element or any other text means HTTP.
    // SaveConfig writes back "0" or "1".
    read.ProxyKind = section.Has("ProxyKind") && section.Text("ProxyKind") == QLatin1String("0")
                         ? AppSettings::kProxySocks5
                         : AppSettings::kProxyHttp;
    read.PaymentsSendingPeriod = Decimal(section.Text("PaymentsSendingPeriod"));
    read.RequestsSendingPeriod = Decimal(section.Text("RequestsSendingPeriod"));
    read.PaymentsInRequest = Decimal(section.Text("PaymentsInRequest"));
    read.LoggingLevel = Decimal(section.Text("LoggingLevel"));
    // Only 1 to 3 are kept, and anything else becomes 0: "4" gives 0, and so does a missing
    // element.
    if (read.LoggingLevel < 1 || read.LoggingLevel > 3)
        read.LoggingLevel = 0;

    // Missing elements read as true here, unlike the "1"-only flags below.
    auto notZero = [&section](const char* name) {
        return !section.Has(name) || section.Text(name) != QLatin1String("0");
    };
    // A present element counts as true only for the exact text "1", so "true" reads as false. A
    // missing one takes `missing`, which is true for ConfirmPayments alone.
    auto isOne = [&section](const char* name, bool missing) {
        return section.Has(name) ? section.Text(name) == QLatin1String("1") : missing;
    };
    // A present element that is not a number gives 0, not the default: SoftTreshold as "" gives 0,
    // while a missing one gives 100.
    auto count = [&section](const char* name, int missing) {
        return section.Has(name) ? Decimal(section.Text(name)) : missing;
    };
    // Only 1 or 2 are kept, and any other value, whether missing or unreadable, gives 0.
    auto choice = [&section](const char* name) {
        const int value = Decimal(section.Text(name));
        return value == 1 || value == 2 ? value : 0;
    };
    read.UseInfoBlock = notZero("UseInfoBlock");
    // Always starts off; only the first-run wizard turns it on in memory.
    read.UseLocalDictionaries = false;
    read.UseSystemPrinting = notZero("UseSystemPrinting");
    read.UseIskraDevice = isOne("UseIskraDevice", false);
    read.UseSoftTreshold = isOne("UseSoftTreshold", false);
    read.UseHardTreshold = isOne("UseHardTreshold", false);
    read.SoftTreshold = count("SoftTreshold", 100);
    read.HardTreshold = count("HardTreshold", 5000);
    read.PaymentCheckType = choice("PaymentCheckType");
    read.PaymentCheckPeriod = choice("PaymentCheckPeriod");
    read.ConfirmPayments = isOne("ConfirmPayments", true);
    read.DiscardDuplicatePayments = isOne("DiscardDuplicatePayments", false);
    read.FontFamily = section.Text("FontFamily");
    read.FontSize = Decimal(section.Text("FontSize"));
    // This runs after Hosts has been clamped. With no groups at all, index 0 is out of range and
    // the list is empty.
    read.HostList = HostListFor(read.Hosts, m_serverGroupHosts);

    *settings = read;
    return true;
}

// On a first run, or when config.xml is missing, the files are restored from defaults instead of
// being read; an existing file must both read and pass IsValid.
bool ConfigFile::LoadConfig(bool firstRun, AppSettings* settings)
{
    const QString path = Path();
    if (!firstRun && QFileInfo::exists(path)) {
        QString error;
        if (!Read(settings, &error)) {
            Log(2, error);
            Notify(2, kLoadFailedMessage);
            return false;
        }
        if (!settings->IsValid()) {
            Log(2, QStringLiteral("Configuration at %1 has no point number or server group").arg(path));
            Notify(2, kLoadFailedMessage);
            return false;
        }
        return true;
    }

    QString error;
    // `firstRun` decides whether devices.config.xml is replaced too. On a later run, only a
    // missing devices file is created.
    if (!CreateDefaults(m_dataPath, firstRun, &error)) {
        Log(2, error);
        Notify(2, kLoadFailedMessage);
        return false;
    }
    // These values are set in memory only. A first run accepts them as they are, while a restore
    // on a later run still has to pass IsValid.
    ApplyFirstRunValues(settings);
    if (firstRun)
        return true;
    if (!settings->IsValid()) {
        Log(2, QStringLiteral("Configuration at %1 was missing and has been restored from defaults").arg(path));
        Notify(2, kLoadFailedMessage);
        return false;
    }
    return true;
}

// The resource bytes are written as they are, without decoding, and the file is given owner-only
// mode. Only a failure with config.xml counts, and errors with the devices file are ignored.
bool ConfigFile::CreateDefaults(const QString& dataPath, bool replaceDevices, QString* error)
{
    const QString configPath = dataPath + QStringLiteral("/config.xml");
    QByteArray bytes;
    if (!ReadResource(kConfigResource, &bytes)) {
        if (error)
            *error = QStringLiteral("Unable to read default configuration %1").arg(kConfigResource);
        return false;
    }
    QString reason;
    if (!AtomicFile::Write(configPath, bytes, AtomicFile::kOwnerOnly, &reason)) {
        if (error)
            *error = QStringLiteral("Unable to write config file at %1: %2").arg(configPath, reason);
        return false;
    }

    const QString devicesPath = dataPath + QStringLiteral("/devices.config.xml");
    if (replaceDevices || !QFileInfo::exists(devicesPath)) {
        // The device file is best effort: its users create what they miss.
        QByteArray devices;
        if (ReadResource(kDevicesResource, &devices))
            AtomicFile::Write(devicesPath, devices, AtomicFile::kOwnerOnly);
    }
    return true;
}

// Only the fields listed here are set. Hosts, ProxyAddress, ProxyLogin, ProxyPassword, ProxyKind
// and HostList keep whatever the caller had.
void ConfigFile::ApplyFirstRunValues(AppSettings* settings)
{
    settings->PointID = QStringLiteral("0");
    settings->PaymentsSendingPeriod = 5;
    settings->RequestsSendingPeriod = 5;
    settings->PaymentsInRequest = 5;
    settings->ProxyPort = 3128;
    settings->LoggingLevel = 2;
    settings->UseInfoBlock = true;
    settings->UseLocalDictionaries = false;
    settings->UseSystemPrinting = true;
    settings->UseIskraDevice = false;
    settings->UseSoftTreshold = false;
    settings->UseHardTreshold = false;
    settings->SoftTreshold = 0;
    settings->HardTreshold = 0;
    settings->PaymentCheckType = 0;
    settings->PaymentCheckPeriod = 0;
    settings->ConfirmPayments = true;
    settings->DiscardDuplicatePayments = false;
    settings->FontFamily = QStringLiteral("Verdana");
    settings->FontSize = 10;
}

// Because the current file is parsed again, elements and sections outside the table below survive
// the save. Any failure is logged and returns false before the file is replaced.
bool ConfigFile::SaveConfig(const AppSettings& settings)
{
    const QString path = Path();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log(2, QStringLiteral("Unable to open config file at %1").arg(path));
        return false;
    }
    QString text;
    QString refusal;
    // Nothing is ever written back from text that was not read whole.
    if (!ConfigDocument::Decode(file.read(ConfigDocument::kMaxBytes + 1), path, &text, &refusal)) {
        Log(2, refusal);
        return false;
    }
    file.close();
    QDomDocument document;
    if (!ConfigDocument::Parse(text, &document)) {
        Log(2, QStringLiteral("Unable to load xml from %1").arg(path));
        return false;
    }
    QDomElement root = document.documentElement();
    if (root.isNull()) {
        Log(2, QStringLiteral("Invalid config document structure"));
        return false;
    }
    QDomElement section = root.firstChildElement(kSectionName);
    if (section.isNull()) {
        Log(2, QStringLiteral("Configuration file corrupted, root node is null"));
        return false;
    }

    QString sealedPassword;
    // The password is sealed only when it is non-empty and its element exists. Otherwise
    // sealedPassword stays empty, so an empty password is written as empty text, and a missing
    // element is not appended.
    if (!settings.ProxyPassword.isEmpty() && !section.firstChildElement(QStringLiteral("ProxyPassword")).isNull()) {
        QString reason;
        if (!SecretSeal(SealingKeyPath()).Seal(settings.ProxyPassword, kProxyPasswordContext, &sealedPassword, &reason)) {
            // Never fall back to the clear text.
            Log(2, QStringLiteral("Unable to seal proxy password for %1: %2").arg(path, reason));
            return false;
        }
    }

    struct Value
    {
        const char* name;
        QString text;
        bool appendWhenMissing;
    };
    // Elements missing from the file are appended at the end of the section in the order of this
    // table.
    const Value values[] = {
        {"PointID", settings.PointID, false},
        {"Hosts", QString::number(settings.Hosts), false},
        {"ProxyAddress", settings.ProxyAddress, false},
        {"ProxyPort", QString::number(settings.ProxyPort), false},
        {"ProxyLogin", settings.ProxyLogin, false},
        {"ProxyPassword", sealedPassword, false},
        {"ProxyKind", settings.ProxyKind == AppSettings::kProxySocks5 ? QStringLiteral("0") : QStringLiteral("1"), false},
        {"PaymentsSendingPeriod", QString::number(settings.PaymentsSendingPeriod), false},
        {"RequestsSendingPeriod", QString::number(settings.RequestsSendingPeriod), false},
        {"PaymentsInRequest", QString::number(settings.PaymentsInRequest), false},
        {"LoggingLevel", QString::number(settings.LoggingLevel), false},
        {"UseInfoBlock", Flag(settings.UseInfoBlock), false},
        {"UseLocalDictionaries", Flag(settings.UseLocalDictionaries), false},
        {"UseSystemPrinting", Flag(settings.UseSystemPrinting), false},
        {"UseIskraDevice", Flag(settings.UseIskraDevice), true},
        {"UseSoftTreshold", Flag(settings.UseSoftTreshold), true},
        {"UseHardTreshold", Flag(settings.UseHardTreshold), true},
        {"SoftTreshold", QString::number(settings.SoftTreshold), true},
        {"HardTreshold", QString::number(settings.HardTreshold), true},
        {"PaymentCheckType", QString::number(settings.PaymentCheckType), true},
        {"PaymentCheckPeriod", QString::number(settings.PaymentCheckPeriod), true},
        {"ConfirmPayments", Flag(settings.ConfirmPayments), true},
        {"DiscardDuplicatePayments", Flag(settings.DiscardDuplicatePayments), true},
        {"FontFamily", settings.FontFamily, false},
        {"FontSize", QString::number(settings.FontSize), false},
    };
    for (const Value& value : values) {
        const QString name = QLatin1String(value.name);
        QDomElement element = section.firstChildElement(name);
        if (element.isNull()) {
            // Only the keys added by later versions are appended; an older file
            // without the others keeps them unsaved.
            if (value.appendWhenMissing) {
                element = document.createElement(name);
                element.appendChild(document.createTextNode(value.text));
                section.appendChild(element);
            }
            continue;
        }
        // Only the first child node is removed, so an element holding more than one node keeps the
        // rest next to the new text. An empty element has nothing to remove.
        element.removeChild(element.firstChild());
        element.appendChild(document.createTextNode(value.text));
    }

    // The file is written without an XML declaration.
    for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // Once the declaration is removed, ConfigDocument::Bytes finds none to rewrite. The loop
        // stops at the first match.
        if (node.isProcessingInstruction() && node.toProcessingInstruction().target() == QLatin1String("xml")) {
            document.removeChild(node);
            break;
        }
    }

    QString reason;
    // Write puts the bytes in a temporary file and renames it over the old one, so a failure, or a
    // false result from m_commitHook, leaves the previous file as it was.
    if (!AtomicFile::Write(path, ConfigDocument::Bytes(document), AtomicFile::kOwnerOnly, &reason, m_commitHook)) {
        Log(2, QStringLiteral("Unable to write config file at %1: %2").arg(path, reason));
        return false;
    }
    return true;
}
