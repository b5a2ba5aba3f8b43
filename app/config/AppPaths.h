#pragma once

#include <QDate>
#include <QString>

// The program's folders and files. The program folder is where the executable
// lies; the data folder is ".tavo5" beside it unless KESTRUM_DATA_DIR names
// another; the installation settings file is "kestrum.ini" beside the program
// unless KESTRUM_SETTINGS names another. Paths carry no trailing separator.
class AppPaths
{
public:
    static const char* const kDataDirVariable;      // "KESTRUM_DATA_DIR"
    static const char* const kSettingsFileVariable; // "KESTRUM_SETTINGS"

    // From QCoreApplication::applicationDirPath() and the environment.
    static AppPaths FromApplication();
    // Explicit folders; an empty data folder means ".tavo5" in the program folder.
    AppPaths(const QString& programDir, const QString& dataDir = QString());

    QString ProgramDir() const { return m_programDir; }
    QString DataDir() const { return m_dataDir; }

    QString DriversDir() const;          // program folder + "/drivers"
    QString InstallSettingsPath() const; // KESTRUM_SETTINGS, or program folder + "/kestrum.ini"

    QString LogsDir() const;             // "logs"
    QString DbDir() const;               // "db"
    QString KeysDir() const;             // "keys"
    QString ImagesDir() const;           // "images"
    QString NewsImagesDir() const;       // "images/news"
    QString ProviderImagesDir() const;   // "images/providers"

    // "<data>/logs/dd-MM-yyyy.log" and the wallet's "<data>/logs/kyl_dd-MM-yyyy.log".
    QString LogFilePath(const QDate& date = QDate::currentDate()) const;
    QString WalletLogFilePath(const QDate& date = QDate::currentDate()) const;
    static QString LogFileName(const QDate& date); // "dd-MM-yyyy.log"

    QString DatabasePath() const;        // "db/tavo5"
    QString WalletDatabasePath() const;  // "db/kyl"
    QString PrivateKeyPath() const;      // "keys/private.pem"
    QString PublicKeyPath() const;       // "keys/public.pem"
    QString ServerPublicKeyPath() const; // "keys/server_public.pem"
    QString WalletPrivateKeyPath() const;// "keys/kyl_priv.key"
    QString WalletPublicKeyPath() const; // "keys/kyl_pub.pem"
    QString ConfigPath() const;          // "config.xml"
    QString DevicesConfigPath() const;   // "devices.config.xml"
    QString FirstRunMarkerPath() const;  // "firstrun"
    QString ConsoleMarkerPath() const;   // "console"
    // Where a first run keeps the installation settings with their generated
    // keys while it writes them over a file whose folder it may not write
    // (AtomicFile::Rewrite): "kestrum.ini.writing".
    QString SettingsJournalPath() const;

    // A first run: no data folder, the "firstrun" marker in it, or a data
    // folder that holds nothing (made beforehand by the owner) but the
    // data folder's lock and the settings journal of a first run.
    bool IsFirstRun() const;
    // Whether the data folder holds an entry named "console".
    bool HasConsoleMarker() const;

    // Creates the data folder (with missing parents) and its "db", "keys",
    // "logs", "images", "images/news" and "images/providers"; each folder this
    // creates gets mode 0700, folders already there are left as they are.
    bool CreateDataFolders(QString* error = nullptr) const;
    // A first run's folders: the data folder, at once the "firstrun" marker in
    // it, then the sub-folders, so a start that fails half-way is a first run
    // again next time.
    bool CreateFirstRunFolders(QString* error = nullptr) const;
    // Creates the empty "firstrun" marker (mode 0600) / removes it.
    bool CreateFirstRunMarker(QString* error = nullptr) const;
    bool RemoveFirstRunMarker() const;

private:
    // The data folder alone (with missing parents).
    bool CreateDataFolder(QString* error) const;
    QString InData(const char* relative) const;

    QString m_programDir;
    QString m_dataDir;
};
