#pragma once

#include "AppSettings.h"
#include "AtomicFile.h"

#include <QString>
#include <QStringList>

#include <functional>

// Reader and writer of the workstation's "config.xml" in the data folder, and
// the creation of "config.xml" and "devices.config.xml" from the program's
// resources on a first run. The main window keeps the settings record and
// forwards its LoadConfig and SaveConfig here in one line each.
class ConfigFile
{
public:
    // Receives log entries (level 0 information, 1 warning, 2 error); the main
    // window passes them on to the core plug-in's log. No secret is ever in them.
    using LogSink = std::function<void(int level, const QString& text)>;
    // Receives what the operator must be told (same levels); the main window
    // routes it to its message service.
    using Notifier = std::function<void(int level, const QString& text)>;

    // What the operator is told when the configuration cannot be loaded.
    static const QString kLoadFailedMessage;
    // Element name of the settings section.
    static const QString kSectionName;
    // Resources the defaults are copied from.
    static const QString kConfigResource;
    static const QString kDevicesResource;
    // The Windows form of the device defaults (serial ports COM1 to COM10),
    // carried for reference; nothing copies it on this platform.
    static const QString kDevicesWindowsResource;

    // `serverGroupHosts`: for each server group, its hosts joined by ",".
    ConfigFile(const QString& dataPath, const QStringList& serverGroupHosts, LogSink log = LogSink(),
               Notifier notify = Notifier());

    QString Path() const;            // dataPath + "/config.xml"
    QString DevicesPath() const;     // dataPath + "/devices.config.xml"
    QString SealingKeyPath() const;  // dataPath + "/keys/config.key"

    // Start-up reader. Regular start with an existing file: reads it and returns
    // whether the result is valid. First run, or no file: writes the defaults
    // from the resources (on a first run also replacing "devices.config.xml"),
    // gives `settings` the first-run values and returns true on a first run,
    // otherwise whether those values are valid (they are not: no point number).
    // On false the operator is told kLoadFailedMessage.
    bool LoadConfig(bool firstRun, AppSettings* settings);

    // Writes every field but HostList into the existing file, keeping elements
    // and comments it does not know. The file is replaced atomically; on any
    // failure it is left untouched, the reason is logged and false returned.
    bool SaveConfig(const AppSettings& settings);

    // Reads the existing file into `settings`. False, with the reason in
    // `error`, when the file cannot be read, is no XML document or lacks the
    // settings section; `settings` is then left as it was. True does not mean
    // the values are valid (see AppSettings::IsValid).
    bool Read(AppSettings* settings, QString* error = nullptr) const;

    // Writes "config.xml" from the resources, and "devices.config.xml" when it
    // is missing or `replaceDevices` is set. Only a failure with "config.xml"
    // counts; the device file is best effort.
    static bool CreateDefaults(const QString& dataPath, bool replaceDevices = true, QString* error = nullptr);

    // The values a first run starts with; the server group, its hosts and the
    // proxy address, login, password and kind keep what they hold.
    static void ApplyFirstRunValues(AppSettings* settings);

    // The hosts of group `index`, in failover order; empty for an unknown group.
    static QStringList HostListFor(int index, const QStringList& serverGroupHosts);

    // Runs between writing the new file and replacing the old one (tests).
    void SetCommitHook(AtomicFile::CommitHook hook) { m_commitHook = std::move(hook); }

private:
    void Log(int level, const QString& text) const;
    void Notify(int level, const QString& text) const;

    QString m_dataPath;
    QStringList m_serverGroupHosts;
    LogSink m_log;
    Notifier m_notify;
    AtomicFile::CommitHook m_commitHook;
};
