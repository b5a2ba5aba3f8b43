#pragma once

#include "AtomicFile.h"
#include "common/secretmemory.h"
#include "common/serverendpoints.h"

#include <QString>
#include <QStringList>

#include <functional>

// The values an installation supplies outside "config.xml": the core database
// key (also the pass phrase of the agent's private key), the wallet's point id,
// key pass phrase and database key, the host lists of the six server groups,
// the servers' ports when not the well-known ones, and the administrator's
// password reset code and password. They live in one INI
// file beside the program ("kestrum.ini"; KESTRUM_SETTINGS may name another),
// documented by kestrum.ini.example.
//
// The file is read line by line exactly as written: "[section]" headers,
// "name = value" lines, and comment lines starting with "#" or ";". A value is
// the rest of the line without surrounding blanks; double quotes around it are
// removed, which keeps blanks at its ends. Nothing else in a value is special,
// so pass phrases may hold any character.
//
// No value of this file is ever logged or put into an error text. The secrets
// (the keys, pass phrases, the reset code and password) are kept in the secure
// heap (common/secretmemory.h); each accessor below gives a copy to hand over,
// which the caller wipes once handed over. What was read of the file is wiped
// once read.
class InstallSettings
{
public:
    static constexpr int kServerGroupCount = 6;

    using LogSink = std::function<void(int level, const QString& text)>;

    explicit InstallSettings(LogSink log = LogSink());

    // Reads the file. On a first run a missing or empty database key (core and
    // wallet) is generated from the system's random source (32 bytes as 64
    // lower-case hex digits) and written back to the file, which then gets mode
    // 0600; the file is replaced atomically and keeps its comments. False, with
    // a clear reason in `error` (the file and the missing name, never a value),
    // when the file is missing or unreadable, a line is malformed, a server
    // group is missing, a database key is missing on a regular run, or a
    // generated key cannot be stored. On false the object keeps what it held.
    // A file the program may write but whose folder it may not (an
    // operator's account owning only this file in a program folder of
    // root's) gets the generated keys written over it in place, kept first
    // in the journal named by SetRewriteJournal (see AtomicFile::Rewrite);
    // without a journal such a file is refused. A rewrite a crash cut short
    // is completed from the journal before the file is read.
    bool Load(const QString& path, bool firstRun, QString* error = nullptr);
    // What Load found wrong, for the operator (in Russian): what is missing
    // or wrong and in which file; empty after a load that succeeded.
    QString Problem() const { return m_problem; }
    // Where a rewrite in place keeps the new text until it is on disk (a
    // file in the data folder); empty: the file is only replaced whole.
    void SetRewriteJournal(const QString& journal) { m_rewriteJournal = journal; }

    QString Path() const { return m_path; }

    // The core database key; also the agent key pass phrase.
    QString DatabaseKey() const { return m_databaseKey.Text(); }
    QString AgentKeyPassPhrase() const { return m_databaseKey.Text(); }

    QString WalletPointId() const { return m_walletPointId; }
    QString WalletKeyPassPhrase() const { return m_walletKeyPassPhrase.Text(); }
    QString WalletDatabaseKey() const { return m_walletDatabaseKey.Text(); }
    // True when both the wallet point id and its key pass phrase are set.
    bool WalletConfigured() const;

    // The keys of the server groups, "0" to "5".
    QStringList ServerGroupNames() const;
    // For each group, in order, its hosts joined by "," (blanks around hosts
    // removed, empty entries dropped).
    QStringList ServerGroupHosts() const { return m_serverGroupHosts; }

    // The server ports ([ports] processing, keys, images, updates, wallet);
    // a port not named is not given (the well-known one is used).
    ServerEndpoints::Ports ServerPorts() const { return m_ports; }

    QString AdminResetCode() const { return m_adminResetCode.Text(); }
    QString AdminResetPassword() const { return m_adminResetPassword.Text(); }
    // True when both the reset code and the reset password are set; without
    // them the password reset is not offered.
    bool AdminResetConfigured() const;

    // The system's web addresses and support phone printed at the head of
    // every receipt ([receipt] web_addresses, support_phone); the defaults
    // below when the file does not set them.
    static const QString kDefaultReceiptWebAddresses;
    static const QString kDefaultReceiptSupportPhone;
    QString ReceiptWebAddresses() const { return m_receiptWebAddresses; }
    QString ReceiptSupportPhone() const { return m_receiptSupportPhone; }
    void SetReceiptHeader(const QString& webAddresses, const QString& supportPhone)
    {
        m_receiptWebAddresses = webAddresses;
        m_receiptSupportPhone = supportPhone;
    }

    // The bound of the day logs in the logs folder ([logs] max_megabytes,
    // max_days): past it the oldest days are removed at start and every hour
    // after. 0 is no bound; the defaults below when the file does not set them.
    static constexpr int kDefaultLogsMaxMegabytes = 512;
    static constexpr int kDefaultLogsMaxDays = 90;
    int LogsMaxMegabytes() const { return m_logsMaxMegabytes; }
    int LogsMaxDays() const { return m_logsMaxDays; }

    // Runs between writing a file with a generated key and replacing the old
    // one (tests).
    void SetCommitHook(AtomicFile::CommitHook hook) { m_commitHook = std::move(hook); }

private:
    void Log(int level, const QString& text) const;

    LogSink m_log;
    AtomicFile::CommitHook m_commitHook;
    QString m_rewriteJournal;
    QString m_problem;
    QString m_path;
    SecretText m_databaseKey;
    QString m_walletPointId;
    SecretText m_walletKeyPassPhrase;
    SecretText m_walletDatabaseKey;
    QStringList m_serverGroupHosts;
    ServerEndpoints::Ports m_ports;
    SecretText m_adminResetCode;
    SecretText m_adminResetPassword;
    QString m_receiptWebAddresses = kDefaultReceiptWebAddresses;
    QString m_receiptSupportPhone = kDefaultReceiptSupportPhone;
    int m_logsMaxMegabytes = kDefaultLogsMaxMegabytes;
    int m_logsMaxDays = kDefaultLogsMaxDays;
};
