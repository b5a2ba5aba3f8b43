#ifndef FAKECORE_H
#define FAKECORE_H

#include <QStringList>
#include <QVariant>

#include "fakecorebase.h"

// A scriptable stand-in for the core plug-in, loaded by the main window like
// the real one. Tests load the same file first, set dynamic properties on the
// instance (it is the one the main window gets) and read back what it saw.
//
// Script properties:
//   "fail"          QStringList: operations that fail (Init, LoadKeys,
//                   FillProvidersCache, CloseDatabase, SendRequest, ...)
//   "users"         QStringList: the user names, in order
//   "password"      QString: the password PasswordValid accepts
//   "permissions"   QStringList: "Object=flags" entries of the user's role
//   "versions"      QStringList: "name=version" local dictionary versions
//   "agent"         QStringList: name, tax code, phone, phone time
//   "unprepared"    QStringList: a request whose text holds one of these
//                   cannot be prepared
//   "providers"     int: how many "other" providers FillProvidersCache gives
//   "held"          bool: another program holds the store's file: every
//                   ReadWithoutWaiting fails, told as held
// Records:
//   "calls"         QStringList: one line per operation of interest
//   "log"           QStringList: "level|text" per LoggingNeeded
//   "sent"          QVariantList of QVariantMap: url, headers (QVariantMap),
//                   body, member, method per SendRequest
class FakeCore : public FakeCoreBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ITavCore_iid)
    Q_INTERFACES(ITavCore)

public:
    FakeCore();

    bool Init(CoreSettings settings) override;
    bool CloseDatabase() override;
    void SetServerHost(QString host) override;
    void SetServerHosts(QStringList hosts) override;
    bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) override;
    SignedRequest PrepareRequest(QString point, QString xml) override;
    bool SendRequest(RequestJob job) override;
    // The reply's body as it came (picture replies).
    QByteArray ReadRawResponse(QNetworkReply* reply) override;
    bool FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive) override;
    AgentInfo GetAgentInfo() override;
    QStringList GetUserNames() override;
    bool PasswordValid(QString name, QString password) override;
    // PasswordValid's answer, worked out now and handed back as the check.
    PasswordCheckFn PasswordCheck(QString name, QString password) override;
    // Its store is never held by another program: the reads run, and say so.
    bool ReadWithoutWaiting(std::function<bool()> reads, bool* busy, QString* error) override;
    User GetUserByName(QString name) override;
    Role GetUserRole(int userID) override;
    QList<Permission> GetPermissions(int roleID) override;
    QList<DictionaryVersion> GetDictionariesVersions() override;
    Encashment GetCurrentEncashmentPeriod() override;
    QList<Payment> GetPayments(QDateTime from, QDateTime to, int status) override;
    PaymentCounts CountPayments(QDateTime from, QDateTime to) override;
    Provider GetProviderByID(int providerID) override;
    QList<Payment> GetUnprocessedPayments() override;
    QList<Payment> GetPaymentsWithUnknownStatus() override;

signals:
    void OnUserNotifyNeeded(LogEntryContainer entry);

public slots:
    void LoggingNeeded(LogEntryContainer entry) override;

private:
    bool Fails(const char* operation) const;
    void Record(const QString& line);
};

#endif // FAKECORE_H
