/*
 * Reads the installation INI file into plain and secret values, and on a first run generates
 * missing database keys and writes them back. IniText holds the file as lines: Parse turns them
 * into a "section/name" hash and rejects malformed, sectionless or repeated entries, while Set
 * edits one line so comments and layout survive a rewrite. Load first completes any interrupted
 * in-place rewrite, then parses, checks server groups and ports, fills in keys and stores the file
 * if it changed. The text read and the secrets found are wiped on every path out.
 */
#include "InstallSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "failwith.h"

namespace {

// GenerateKey turns these 32 random bytes into 64 hex characters.
constexpr int kGeneratedKeyBytes = 32;

const QString kDatabaseSection = QStringLiteral("database");
const QString kWalletSection = QStringLiteral("wallet");
const QString kServersSection = QStringLiteral("servers");
const QString kAdministratorSection = QStringLiteral("administrator");
const QString kReceiptSection = QStringLiteral("receipt");
const QString kLogsSection = QStringLiteral("logs");
const QString kPortsSection = QStringLiteral("ports");

// The values that are secrets, as "section/name".
const QString kSecretNames[] = {QStringLiteral("database/key"), QStringLiteral("wallet/key_pass_phrase"),
                                QStringLiteral("wallet/database_key"), QStringLiteral("administrator/reset_code"),
                                QStringLiteral("administrator/reset_password")};

// The names of [ports], one per server.
struct PortName
{
    ServerEndpoints::Service service;
    const char* name;
};
// Load walks this table in order; a service whose name is absent or empty is not set in Ports.
const PortName kPortNames[] = {{ServerEndpoints::Service::Processing, "processing"},
                               {ServerEndpoints::Service::Keys, "keys"},
                               {ServerEndpoints::Service::Images, "images"},
                               {ServerEndpoints::Service::Updates, "updates"},
                               {ServerEndpoints::Service::Wallet, "wallet"}};

} // namespace

const QString InstallSettings::kDefaultReceiptWebAddresses = QStringLiteral("www.corvane.ru");
const QString InstallSettings::kDefaultReceiptSupportPhone = QStringLiteral("8-800-000-00-00");

namespace {

// The file as lines, so that a generated key can be put in without disturbing
// the comments and layout around it.
class IniText
{
public:
    // The line-end style is CRLF when any CRLF appears anywhere, and Text then writes every line
    // back with CRLF.
    explicit IniText(QString text)
    {
        // Editors on other systems may start the file with a byte order mark.
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        m_eol = text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
        // Splitting on LF and chopping a trailing CR handles both styles: "a\r\nb\r\n" splits to
        // "a\r", "b\r", "" and ends as "a", "b".
        m_lines = text.split(QLatin1Char('\n'));
        for (QString& line : m_lines) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
        }
        // A final line end does not start another line.
        if (!m_lines.isEmpty() && m_lines.constLast().isEmpty())
            m_lines.removeLast();
        // The text read is wiped here, its lines when this is dropped.
        SecretMemory::Wipe(text);
    }

    // The lines may hold secrets, including a key Set put in; since Load keeps the IniText as a
    // local, this wipe runs on each of its exits.
    ~IniText()
    {
        for (QString& line : m_lines)
            SecretMemory::Wipe(line);
    }

    // Copies are refused, so the lines live in the one object whose destructor wipes them.
    IniText(const IniText&) = delete;
    IniText& operator=(const IniText&) = delete;

    // Always ends with a line end, restoring the final one the constructor dropped; an empty list
    // gives just the line end.
    QString Text() const { return m_lines.join(m_eol) + m_eol; }

    // Fills `values` ("section/name" -> value). Errors name the line, never
    // its content, which may be a secret.
    bool Parse(const QString& path, QHash<QString, QString>* values, QString* error, QString* problem) const
    {
        // The section in force; it is empty until the first header, and any value line before one
        // is an error.
        QString section;
        for (int i = 0; i < m_lines.size(); ++i) {
            const QString line = m_lines.at(i).trimmed();
            // Only whole lines starting with # or ; (after trimming) are comments; a # or ; later
            // in a line is part of the value.
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('['))) {
                // At least one character must sit between the brackets: "[]" fails, while "[ ]"
                // passes here but yields an empty section, so its values are then rejected as
                // outside any section.
                if (!line.endsWith(QLatin1Char(']')) || line.size() < 3) {
                    *error = QStringLiteral("Line %1 of %2 is not a valid section header").arg(i + 1).arg(path);
                    *problem = QStringLiteral("строка %1 файла %2 — не заголовок раздела").arg(i + 1).arg(path);
                    return false;
                }
                section = line.mid(1, line.size() - 2).trimmed();
                continue;
            }
            // Only the first = splits the line, so a value may hold = itself: "key_pass_phrase =
            // a=b" gives the value "a=b". A line starting with = has no name and fails.
            const int equals = line.indexOf(QLatin1Char('='));
            const QString name = equals > 0 ? line.left(equals).trimmed() : QString();
            if (name.isEmpty()) {
                *error = QStringLiteral("Line %1 of %2 is neither a section, a comment nor a \"name = value\" line")
                             .arg(i + 1)
                             .arg(path);
                *problem = QStringLiteral("строка %1 файла %2 — не раздел, не комментарий и не строка "
                                          "«имя = значение»")
                               .arg(i + 1)
                               .arg(path);
                return false;
            }
            if (section.isEmpty()) {
                *error = QStringLiteral("Line %1 of %2 sets \"%3\" outside any section").arg(i + 1).arg(path, name);
                *problem = QStringLiteral("строка %1 файла %2 задает «%3» вне раздела").arg(i + 1).arg(path, name);
                return false;
            }
            // Names match case-sensitively, so "Key" and "key" are different entries, and only the
            // exact names Load asks for are used.
            const QString key = section + QLatin1Char('/') + name;
            // Because the key joins section and name, a repeat fails even when the section header
            // appears twice with the name once under each.
            if (values->contains(key)) {
                *error = QStringLiteral("Line %1 of %2 sets \"%3\" in [%4] a second time")
                             .arg(i + 1)
                             .arg(path, name, section);
                *problem = QStringLiteral("строка %1 файла %2 задает «%3» в разделе [%4] второй раз")
                               .arg(i + 1)
                               .arg(path, name, section);
                return false;
            }
            // The value is trimmed and then unquoted: name = "  x " keeps "  x " with its blanks.
            values->insert(key, Unquote(line.mid(equals + 1).trimmed()));
        }
        return true;
    }

    // Sets `name` in `section` to `value`: replaces its line when it has one,
    // otherwise adds the line right after the section header, or adds the
    // section at the end.
    void Set(const QString& section, const QString& name, const QString& value)
    {
        // The line is rebuilt from scratch, so the old line's quotes, spacing and any trailing
        // text are not kept.
        const QString entry = name + QStringLiteral(" = ") + value;
        int header = -1;
        QString current;
        // One pass tracks the section in force, replaces the first matching name line in it, and
        // remembers the section's first header for the insertion case.
        for (int i = 0; i < m_lines.size(); ++i) {
            const QString line = m_lines.at(i).trimmed();
            if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
                current = line.mid(1, line.size() - 2).trimmed();
                // With the section given twice, a new line goes after its first header.
                if (current == section && header < 0)
                    header = i;
                continue;
            }
            const int equals = line.indexOf(QLatin1Char('='));
            // The # and ; tests skip comment lines, so a commented-out "key = ..." is never
            // overwritten.
            if (current == section && equals > 0 && !line.startsWith(QLatin1Char('#'))
                && !line.startsWith(QLatin1Char(';')) && line.left(equals).trimmed() == name) {
                m_lines[i] = entry;
                return;
            }
        }
        if (header >= 0) {
            // The new entry goes first in its section, ahead of the lines already there.
            m_lines.insert(header + 1, entry);
            return;
        }
        // A blank line separates an appended section from a non-blank last line.
        if (!m_lines.isEmpty() && !m_lines.constLast().trimmed().isEmpty())
            m_lines.append(QString());
        m_lines.append(QLatin1Char('[') + section + QLatin1Char(']'));
        m_lines.append(entry);
    }

private:
    // Only a matched pair at both ends is removed, and a lone quote (size 1) stays. For example,
    // "\"\"" gives an empty value, which Load treats as a missing key.
    static QString Unquote(const QString& value)
    {
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            return value.mid(1, value.size() - 2);
        return value;
    }

    QStringList m_lines;
    QString m_eol;
};

// Returns false and leaves `key` untouched when RAND_bytes reports failure. On success the stack
// bytes, the raw array and its hex form are wiped, so only `key` keeps the key.
bool GenerateKey(QString* key)
{
    unsigned char bytes[kGeneratedKeyBytes];
    if (RAND_bytes(bytes, kGeneratedKeyBytes) != 1)
        return false;
    QByteArray raw(reinterpret_cast<const char*>(bytes), kGeneratedKeyBytes);
    OPENSSL_cleanse(bytes, kGeneratedKeyBytes);
    // toHex writes two lower-case digits per byte, so 32 bytes become 64 characters.
    QByteArray hex = raw.toHex();
    *key = QString::fromLatin1(hex);
    SecretMemory::Wipe(raw);
    SecretMemory::Wipe(hex);
    return true;
}

// Trims each comma-separated host and drops empty ones: " a, ,b ," becomes "a,b", and an empty or
// all-blank input gives an empty string.
QString NormaliseHosts(const QString& hosts)
{
    QStringList list;
    const QStringList parts = hosts.split(QLatin1Char(','));
    for (const QString& part : parts) {
        const QString host = part.trimmed();
        if (!host.isEmpty())
            list.append(host);
    }
    return list.join(QLatin1Char(','));
}

} // namespace

InstallSettings::InstallSettings(LogSink log)
    : m_log(std::move(log))
{
}

void InstallSettings::Log(int level, const QString& text) const
{
    if (m_log)
        m_log(level, text);
}

bool InstallSettings::WalletConfigured() const
{
    return !m_walletPointId.isEmpty() && !m_walletKeyPassPhrase.IsEmpty();
}

bool InstallSettings::AdminResetConfigured() const
{
    return !m_adminResetCode.IsEmpty() && !m_adminResetPassword.IsEmpty();
}

// The names are the indices 0 to kServerGroupCount - 1, in the same order as ServerGroupHosts.
QStringList InstallSettings::ServerGroupNames() const
{
    QStringList names;
    for (int i = 0; i < kServerGroupCount; ++i)
        names.append(QString::number(i));
    return names;
}

bool InstallSettings::Load(const QString& path, bool firstRun, QString* error)
{
    // Each failure is told twice: to the log (and the caller) in English, to
    // the operator in Russian; both name the file and what is wrong in it.
    const auto fail = [this, error](const QString& logged, const QString& told) {
        // m_problem is the only member set before success; every other member keeps its old value
        // through a failure.
        m_problem = told;
        return FailWith(error, logged);
    };
    // Cleared first, so a successful load leaves Problem empty.
    m_problem.clear();
    QString reason;
    // Runs only when a journal is set: an in-place rewrite cut short is completed before reading,
    // so the read sees the finished text.
    if (!m_rewriteJournal.isEmpty() && !AtomicFile::FinishRewrite(path, m_rewriteJournal, &reason))
        return fail(QStringLiteral("Installation settings file %1: an unfinished rewrite cannot be completed: %2")
                        .arg(path, reason),
                    QStringLiteral("не завершена запись файла параметров установки %1 (%2)").arg(path, reason));
    QFile file(path);
    // Checking existence before opening lets the operator be pointed to the example file, instead
    // of getting a bare open error.
    if (!file.exists())
        return fail(QStringLiteral("Installation settings file %1 does not exist; "
                                   "copy kestrum.ini.example there and fill it in")
                        .arg(path),
                    QStringLiteral("нет файла параметров установки %1: скопируйте в него kestrum.ini.example из "
                                   "папки программы и заполните его")
                        .arg(path));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Unable to read installation settings file %1: %2").arg(path, file.errorString()),
                    QStringLiteral("файл параметров установки %1 не читается (%2): он должен принадлежать учетной "
                                   "записи, от имени которой запускается программа")
                        .arg(path, file.errorString()));
    // The raw bytes are wiped once decoded; IniText wipes the decoded copy in its constructor.
    QByteArray bytes = file.readAll();
    file.close();
    IniText text(QString::fromUtf8(bytes));
    SecretMemory::Wipe(bytes);

    // The secrets read are wiped however this ends (the values kept as they
    // are share their characters with those read).
    QHash<QString, QString> values;
    // Declared after `values`, so it is destroyed first on every return and wipes each secret
    // present; non-secret values are left alone.
    struct WipeSecrets
    {
        QHash<QString, QString>& values;
        ~WipeSecrets()
        {
            for (const QString& secret : kSecretNames) {
                const auto found = values.find(secret);
                if (found != values.end())
                    SecretMemory::Wipe(*found);
            }
        }
    } wipeSecrets{values};
    QString told;
    if (!text.Parse(path, &values, &reason, &told))
        return fail(reason, told);

    auto name = [](const QString& section, const QString& key) { return section + QLatin1Char('/') + key; };

    QStringList groups;
    // All of group0 to group5 must be present. One present but empty is accepted and gives an
    // empty host list.
    for (int i = 0; i < kServerGroupCount; ++i) {
        const QString key = name(kServersSection, QStringLiteral("group%1").arg(i));
        if (!values.contains(key))
            return fail(QStringLiteral("Installation settings file %1 lacks \"group%2\" in section [servers]")
                            .arg(path)
                            .arg(i),
                        QStringLiteral("в файле параметров установки %1 нет «group%2» в разделе [servers]")
                            .arg(path)
                            .arg(i));
        groups.append(NormaliseHosts(values.value(key)));
    }

    // The server ports: a port named must be one; one not named is the
    // well-known port.
    ServerEndpoints::Ports ports;
    for (const PortName& port : kPortNames) {
        const QString key = name(kPortsSection, QLatin1String(port.name));
        const QString value = values.value(key);
        // An empty value counts as not named. toInt rejects "80a", and "0" or "70000" fail the
        // range check.
        if (value.isEmpty())
            continue;
        bool ok = false;
        const int number = value.toInt(&ok);
        if (!ok || number < 1 || number > 65535)
            return fail(QStringLiteral("Installation settings file %1: \"%2\" in section [ports] is not a "
                                       "port from 1 to 65535")
                            .arg(path, QLatin1String(port.name)),
                        QStringLiteral("в файле параметров установки %1 «%2» в разделе [ports] — не номер порта от 1 "
                                       "до 65535")
                            .arg(path, QLatin1String(port.name)));
        ports.Set(port.service, number);
    }

    // The two database keys: generated on a first run, required afterwards,
    // since the databases were created with them.
    struct Key
    {
        QString section;
        QString name;
        const char* what;
    };
    // Handled in this order, so on a regular run the core key is reported first when both are
    // missing.
    const Key keys[] = {
        {kDatabaseSection, QStringLiteral("key"), "database key"},
        {kWalletSection, QStringLiteral("database_key"), "wallet database key"},
    };
    bool generated = false;
    for (const Key& key : keys) {
        // A key that is present but empty ("key =" or key = "") counts as missing.
        if (!values.value(name(key.section, key.name)).isEmpty())
            continue;
        if (!firstRun)
            return fail(QStringLiteral("Installation settings file %1 lacks \"%2\" in section [%3]")
                            .arg(path, key.name, key.section),
                        QStringLiteral("в файле параметров установки %1 не указан «%2» в разделе [%3], без которого "
                                       "не открывается база данных рабочего места (он записан туда при первом "
                                       "запуске: восстановите файл из резервной копии)")
                            .arg(path, key.name, key.section));
        QString fresh;
        if (!GenerateKey(&fresh))
            return fail(QStringLiteral("Unable to generate the %1: the random generator failed")
                            .arg(QLatin1String(key.what)),
                        QStringLiteral("не удалось создать ключ базы данных: генератор случайных чисел не работает"));
        // Set replaces or inserts the line, so the stored file gets the key while its comments
        // stay.
        text.Set(key.section, key.name, fresh);
        // Shares its characters with the value, wiped with it below.
        values.insert(name(key.section, key.name), fresh);
        generated = true;
    }
    if (generated) {
        // Replaced whole where its folder takes a new file; written in place,
        // through the journal, where only the file itself may be written.
        const QString folder = QFileInfo(path).absolutePath();
        // The file is written in place only when its folder cannot take a new file but the file
        // itself can be written, as with an operator owning just this file in root's folder.
        const bool inPlace = !QFileInfo(folder).isWritable() && QFileInfo(path).isWritable();
        QString whole = text.Text();
        QByteArray written = whole.toUtf8();
        SecretMemory::Wipe(whole);
        // The in-place route needs a journal; without one, Write, which replaces the file whole
        // with owner-only mode, is tried instead.
        const bool stored = inPlace && !m_rewriteJournal.isEmpty()
                                ? AtomicFile::Rewrite(path, written, m_rewriteJournal, &reason, m_commitHook)
                                : AtomicFile::Write(path, written, AtomicFile::kOwnerOnly, &reason, m_commitHook);
        SecretMemory::Wipe(written);
        if (!stored) {
            // The operator's cause is narrowed when it can be told: no write right on the file,
            // or, in place, no journal or a journal folder that is not a directory, which names
            // the folder. The log keeps AtomicFile's own reason.
            QString cause = reason;
            if (!QFileInfo(path).isWritable())
                cause = QStringLiteral("нет права записи в этот файл");
            else if (inPlace
                     && (m_rewriteJournal.isEmpty() || !QFileInfo(QFileInfo(m_rewriteJournal).absolutePath()).isDir()))
                cause = QStringLiteral("нет права записи в папку %1").arg(folder);
            return fail(QStringLiteral("Unable to store the generated database keys in %1: %2").arg(path, reason),
                        QStringLiteral("созданный при первом запуске ключ базы данных не удается записать в файл "
                                       "параметров установки %1: %2")
                            .arg(path, cause));
        }
        Log(0, QStringLiteral("Generated database keys stored in %1%2")
                   .arg(path, inPlace ? QStringLiteral(" (written in place)") : QString()));
    } else if (QFileInfo(path).permissions()
               & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
        Log(1, QStringLiteral("Installation settings file %1 is open to other users; it holds secrets and "
                              "should have mode 0600")
                   .arg(path));
    }

    // Members are assigned only here, after every check and the store have passed.
    m_path = path;
    // value() gives an empty string for a missing name, so absent wallet or reset entries become
    // empty secrets, and WalletConfigured or AdminResetConfigured then report false.
    m_databaseKey = SecretText(values.value(name(kDatabaseSection, QStringLiteral("key"))));
    m_walletPointId = values.value(name(kWalletSection, QStringLiteral("point_id")));
    m_walletKeyPassPhrase = SecretText(values.value(name(kWalletSection, QStringLiteral("key_pass_phrase"))));
    m_walletDatabaseKey = SecretText(values.value(name(kWalletSection, QStringLiteral("database_key"))));
    m_serverGroupHosts = groups;
    m_ports = ports;
    m_adminResetCode = SecretText(values.value(name(kAdministratorSection, QStringLiteral("reset_code"))));
    m_adminResetPassword = SecretText(values.value(name(kAdministratorSection, QStringLiteral("reset_password"))));
    const QString web = name(kReceiptSection, QStringLiteral("web_addresses"));
    const QString phone = name(kReceiptSection, QStringLiteral("support_phone"));
    // Presence decides, not emptiness: "web_addresses =" sets an empty header value rather than
    // the default.
    m_receiptWebAddresses = values.contains(web) ? values.value(web) : kDefaultReceiptWebAddresses;
    m_receiptSupportPhone = values.contains(phone) ? values.value(phone) : kDefaultReceiptSupportPhone;
    // The bound of the day logs: a value that is not a whole number of 0 or
    // more keeps the default (0 is no bound), and says so.
    const auto bound = [&](const QString& key, int fallback) {
        const QString full = name(kLogsSection, key);
        if (!values.contains(full) || values.value(full).isEmpty())
            return fallback;
        bool ok = false;
        const int value = values.value(full).toInt(&ok);
        if (ok && value >= 0)
            return value;
        Log(1, QStringLiteral("Installation settings %1: [%2] %3 is not a whole number of 0 or more; %4 is used")
                   .arg(path, kLogsSection, key)
                   .arg(fallback));
        return fallback;
    };
    m_logsMaxMegabytes = bound(QStringLiteral("max_megabytes"), kDefaultLogsMaxMegabytes);
    m_logsMaxDays = bound(QStringLiteral("max_days"), kDefaultLogsMaxDays);
    Log(0, QStringLiteral("Installation settings loaded from %1").arg(path));
    return true;
}
