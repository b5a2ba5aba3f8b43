/*
 * Resolves the program folder and the data folder once, at construction, and derives every other
 * path by appending a fixed relative name to one of them. The creation methods make folders with
 * owner-only mode and stop at the first failure, leaving the reason in the optional error text.
 * IsFirstRun decides from the data folder and its contents alone, so its answer changes as the
 * creation methods and RemoveFirstRunMarker act on that folder.
 */
#include "AppPaths.h"

#include "AtomicFile.h"
#include "common/ownremoval.h"
#include "DataFolderLock.h"
#include "common/processenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

const char* const AppPaths::kDataDirVariable = ProcessEnvironment::kDataFolder;
const char* const AppPaths::kSettingsFileVariable = ProcessEnvironment::kSettingsFile;

namespace {

// Mode 0700: read, write and enter for the owner, nothing for group or others.
constexpr QFileDevice::Permissions kOwnerFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

QString Clean(const QString& path)
{
    // cleanPath drops a trailing separator and resolves "." and "..", so "/opt/k/" becomes
    // "/opt/k" and appending "/name" never doubles a separator.
    return QDir::cleanPath(path);
}

// Creates one folder with mode 0700 unless it is there already.
bool MakeFolder(const QString& path, QString* error)
{
    // A folder already there passes with its mode untouched; a file of that name fails. mkdir is
    // not recursive, so the parent must already exist.
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists() || !QDir().mkdir(path, kOwnerFolder)) {
        if (error)
            *error = QStringLiteral("Unable to create folder %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

AppPaths AppPaths::FromApplication()
{
    // An unset or empty environment value falls back to ".tavo5" in the program folder.
    return AppPaths(QCoreApplication::applicationDirPath(), ProcessEnvironment::Value(ProcessEnvironment::Variable::DataFolder));
}

AppPaths::AppPaths(const QString& programDir, const QString& dataDir)
    : m_programDir(Clean(programDir))
    , m_dataDir(dataDir.isEmpty() ? Clean(programDir + QStringLiteral("/.tavo5")) : Clean(dataDir))
{
}

QString AppPaths::InData(const char* relative) const
{
    // `relative` may hold separators, as in "images/news".
    return m_dataDir + QLatin1Char('/') + QLatin1String(relative);
}

QString AppPaths::DriversDir() const
{
    return m_programDir + QStringLiteral("/drivers");
}

QString AppPaths::InstallSettingsPath() const
{
    const QString overridden = ProcessEnvironment::Value(ProcessEnvironment::Variable::SettingsFile);
    // An override is used exactly as given, without cleaning.
    return overridden.isEmpty() ? m_programDir + QStringLiteral("/kestrum.ini") : overridden;
}

QString AppPaths::LogsDir() const { return InData("logs"); }
QString AppPaths::DbDir() const { return InData("db"); }
QString AppPaths::KeysDir() const { return InData("keys"); }
QString AppPaths::ImagesDir() const { return InData("images"); }
QString AppPaths::NewsImagesDir() const { return InData("images/news"); }
QString AppPaths::ProviderImagesDir() const { return InData("images/providers"); }

QString AppPaths::LogFileName(const QDate& date)
{
    // The day comes first, so the names of log files sort by day of month rather than
    // chronologically.
    return date.toString(QStringLiteral("dd-MM-yyyy")) + QStringLiteral(".log");
}

QString AppPaths::LogFilePath(const QDate& date) const
{
    return LogsDir() + QLatin1Char('/') + LogFileName(date);
}

QString AppPaths::WalletLogFilePath(const QDate& date) const
{
    return LogsDir() + QStringLiteral("/kyl_") + LogFileName(date);
}

QString AppPaths::DatabasePath() const { return InData("db/tavo5"); }
QString AppPaths::WalletDatabasePath() const { return InData("db/kyl"); }
QString AppPaths::PrivateKeyPath() const { return InData("keys/private.pem"); }
QString AppPaths::PublicKeyPath() const { return InData("keys/public.pem"); }
QString AppPaths::ServerPublicKeyPath() const { return InData("keys/server_public.pem"); }
QString AppPaths::WalletPrivateKeyPath() const { return InData("keys/kyl_priv.key"); }
QString AppPaths::WalletPublicKeyPath() const { return InData("keys/kyl_pub.pem"); }
QString AppPaths::ConfigPath() const { return InData("config.xml"); }
QString AppPaths::DevicesConfigPath() const { return InData("devices.config.xml"); }
QString AppPaths::FirstRunMarkerPath() const { return InData("firstrun"); }
QString AppPaths::ConsoleMarkerPath() const { return InData("console"); }
QString AppPaths::SettingsJournalPath() const { return InData("kestrum.ini.writing"); }

bool AppPaths::IsFirstRun() const
{
    // A missing data folder or a marker present means a first run, without listing anything.
    if (!QFileInfo(m_dataDir).isDir() || QFileInfo::exists(FirstRunMarkerPath()))
        return true;
    // A folder the owner made for the data beforehand holds nothing yet but
    // the lock this start took in it (and, after a crash, what the first run
    // wrote before anything else: the settings journal): nothing of a
    // workstation is there. Anything else, or a folder that cannot be
    // listed, is a later start.
    QDir folder(m_dataDir);
    if (!folder.isReadable())
        return false;
    const QString journal = QFileInfo(SettingsJournalPath()).fileName();
    // Hidden and system entries are listed too, so a dotfile left in the folder makes it a later
    // start.
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        // Names that extend the lock's or the journal's name with a '.' suffix are accepted along
        // with the exact names.
        if (entry != DataFolderLock::kFileName && !entry.startsWith(DataFolderLock::kFileName + QLatin1Char('.'))
            && entry != journal && !entry.startsWith(journal + QLatin1Char('.')))
            return false;
    }
    return true;
}

bool AppPaths::HasConsoleMarker() const
{
    return QFileInfo::exists(ConsoleMarkerPath());
}

bool AppPaths::CreateDataFolder(QString* error) const
{
    // Parents above the data folder are ordinary folders of the system.
    const QString parent = QFileInfo(m_dataDir).absolutePath();
    // Missing parents are made with default permissions; only the data folder itself gets mode
    // 0700.
    if (!QFileInfo(parent).isDir() && !QDir().mkpath(parent)) {
        if (error)
            *error = QStringLiteral("Unable to create folder %1").arg(parent);
        return false;
    }
    return MakeFolder(m_dataDir, error);
}

bool AppPaths::CreateFirstRunFolders(QString* error) const
{
    // Each step runs only if the previous one succeeded, so `error` holds the message of the step
    // that failed.
    return CreateDataFolder(error) && CreateFirstRunMarker(error) && CreateDataFolders(error);
}

bool AppPaths::CreateDataFolders(QString* error) const
{
    // Each parent comes before its children ("images" before "images/news"), because MakeFolder
    // creates one level only.
    const char* const folders[] = {"db", "keys", "logs", "images", "images/news", "images/providers"};
    if (!CreateDataFolder(error))
        return false;
    for (const char* folder : folders) {
        if (!MakeFolder(InData(folder), error))
            return false;
    }
    return true;
}

bool AppPaths::CreateFirstRunMarker(QString* error) const
{
    // An existing marker is left as it is and counts as success.
    if (QFileInfo::exists(FirstRunMarkerPath()))
        return true;
    QString reason;
    // The marker's content is empty; its presence alone is what IsFirstRun reads.
    if (!AtomicFile::Write(FirstRunMarkerPath(), QByteArray(), AtomicFile::kOwnerOnly, &reason)) {
        if (error)
            *error = QStringLiteral("Unable to create %1: %2").arg(FirstRunMarkerPath(), reason);
        return false;
    }
    return true;
}

bool AppPaths::RemoveFirstRunMarker() const
{
    return OwnRemoval::File(FirstRunMarkerPath());
}
