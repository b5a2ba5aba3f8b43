#ifndef IKYLCORE_H
#define IKYLCORE_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtPlugin>

#include <functional>

#include "common/records_dictionary.h"
#include "common/records_exchange.h"
#include "kylrecords.h"

class QNetworkReply;

// What the main program sees of the wallet plug-in KylCore. The main program
// loads the plug-in once, casts its instance to this interface by the
// identifier below and keeps the pointer for the life of the process.
//
// The operations stand in a fixed order (plug-ins built apart rely on it).
// Request operations take a receiver and its reply slot in the form of Qt's
// SLOT macro (e.g. "1OnPaymentResponseReceived()"); the slot reads the reply
// (its sender) with ReadResponse and hands the text to the matching parser.
// Every failure is also written to the wallet log; a request's failure on
// its way (no connection, no answer, an HTTP error, a reply past its bound
// or its deadline) is its asker's to tell, in one line (the wallet windows'
// reply readers do): the transport's own lines about it, each host's
// failure and the failover included, are written at log levels 0 and 1.
class IKylCore : public QObject
{
public:
    ~IKylCore() override {}

    // ---- start-up and keys -------------------------------------------------
    // 1. Keeps the log file and level, opens (or creates) the wallet database
    // at `dbPath` keyed with `databaseKey`, starts the wallet transport,
    // keeps `hosts` (failover order), creates the scanner handler and keeps
    // the point id and the key pass phrase. True only when both the database
    // and the transport came up; every step runs either way. `keyPassphrase`
    // and `databaseKey` are installation settings and are never logged.
    virtual bool Init(int logLevel, QString logPath, QString dbPath, QStringList hosts, QString pointId,
                      QString keyPassphrase, QString databaseKey) = 0;
    // 2. Closes the wallet database connection when it is open.
    virtual void CloseDatabase() = 0;
    // 3. Loads the agent private key (PEM, opened with the pass phrase given
    // to Init) and the wallet server's public key; true only when both load.
    virtual bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) = 0;
    // 4. The wallet never generates keys: false.
    virtual bool GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits) = 0;

    // ---- envelope and transport ----------------------------------------------
    // 5. Posts the agent public key file to the key upload address of the first host.
    virtual bool LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password,
                                 QObject* receiver, const char* member) = 0;
    // 6. Wraps a request document in the signed and encrypted envelope; the
    // empty record on failure.
    virtual SignedRequest PrepareRequest(QString pointId, QString xml) = 0;
    // 7. Posts (method 1) or gets the job, with host failover.
    virtual bool SendRequest(RequestJob job) = 0;
    // 8. Checks and decodes a reply (and schedules it for deletion): the
    // document text, empty on failure, the server's error code digits when
    // the envelope carries one (the reply is then marked with
    // kEnvelopeCodeProperty, common/requestroads.h, so that its reader
    // knows the digits are the envelope's, not a document).
    virtual QString ReadResponse(QNetworkReply* reply) = 0;
    // 9. The reply body as it came.
    virtual QByteArray ReadRawResponse(QNetworkReply* reply) = 0;

    // ---- services database ----------------------------------------------------
    // 10. Runs the statements of a script (split at ";", blank pieces skipped).
    virtual bool ExecuteSqlScript(QString script) = 0;
    // 11-15. Dictionary versions ("service", "commission").
    virtual QList<DictionaryVersion> GetDictionariesVersions() = 0;
    virtual DictionaryVersion GetDictionaryVersion(QString name) = 0;
    virtual bool AddDictionaryVersion(DictionaryVersion version) = 0;
    virtual bool UpdateDictionaryVersion(DictionaryVersion version) = 0;
    virtual bool DeleteDictionaryVersion(QString name) = 0;
    // 16. Enabled services with their group names, by group.
    virtual QList<ServiceSummary> GetServicesSummary() = 0;
    // 17-21. Services by the server's service id.
    virtual QString GetServiceName(int serviceID) = 0;
    virtual Service GetServiceByID(int serviceID) = 0;
    virtual bool AddService(Service service) = 0;
    virtual bool UpdateService(Service service) = 0;
    virtual bool DisableService(int serviceID) = 0;
    // 22-27. Commission thresholds; service 0 is the default scale.
    virtual QList<TaxForService> GetAllServicesTaxes() = 0;
    virtual QList<TaxForService> GetServiceTaxes(int serviceID) = 0;
    virtual bool AddTaxForService(TaxForService tax) = 0;
    virtual bool UpdateTaxForService(TaxForService tax) = 0;
    virtual bool DeleteTaxForService(int serviceID) = 0;
    virtual bool ClearServicesTaxes() = 0;

    // ---- result texts ------------------------------------------------------------
    // 28. The Russian text of a wallet result code.
    virtual QString GetErrorDescription(int resultCode) = 0;

    // ---- fingerprint scanner ---------------------------------------------------------
    // 29. Initialises the scanner once and caches the result.
    virtual bool InitScanner() = 0;
    // 30-32. Identification and enrolment scans, and their end.
    virtual bool StartIdentifySession() = 0;
    virtual bool StartEnrollSession() = 0;
    virtual void StopScan() = 0;
    // 33. Scans per enrolment, for the next initialisation.
    virtual void SetMaxModels(int count) = 0;
    // 34. The latest scanner frame (320 x 480 one-byte pixels), or null.
    virtual uchar* GetImageBuffer() = 0;
    // 35-42. Connect the scanner's signals ScanError(), Log(LogEntry),
    // IdentifyTemplate(QByteArray), EnrollTemplate(QByteArray),
    // FirstFingerTouchRequested(), AnotherFingerTouchRequested(),
    // RemoveFingerRequested() and FingerprintBitmapReceived() to `member` of
    // `receiver`; the result of the connection.
    virtual bool ConnectScanError(QObject* receiver, const char* member) = 0;
    virtual bool ConnectLog(QObject* receiver, const char* member) = 0;
    virtual bool ConnectIdentifyTemplate(QObject* receiver, const char* member) = 0;
    virtual bool ConnectEnrollTemplate(QObject* receiver, const char* member) = 0;
    virtual bool ConnectFirstFingerTouchRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectRemoveFingerRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectFingerprintBitmapReceived(QObject* receiver, const char* member) = 0;

    // ---- wallet requests (and two parsers, in their historical places) ----------------
    // Passwords and PINs are passed as plain text; only their digest leaves
    // the plug-in.
    // 43-54.
    virtual bool AuthByTemplate(QByteArray templateBase64, QObject* receiver, const char* member) = 0;
    virtual bool AuthByLogin(QString login, QString pin, QString tpin, QObject* receiver, const char* member,
                             bool usePin, bool useTpin) = 0;
    virtual bool CreateAccount(QString login, QString sid, QObject* receiver, const char* member) = 0;
    virtual bool AcceptAgreement(QString login, QString sid, QObject* receiver, const char* member) = 0;
    virtual bool Payment(QString login, QString sid, QString pin, QString tpin, QByteArray financeTemplate,
                         int service, int accepted, QString paydata, QObject* receiver, const char* member) = 0;
    virtual bool GetReport(QString login, QString sid, int page, QObject* receiver, const char* member) = 0;
    virtual bool GetAccounts(QString login, QString sid, QObject* receiver, const char* member) = 0;
    // The memo's id is not used.
    virtual bool CreateMemoRecord(QString login, QString sid, Memo memo, QObject* receiver, const char* member) = 0;
    virtual bool ChangeSettings(QString login, QString sid, QString pin, bool useAuthTpin, bool useFinTpin,
                                QObject* receiver, const char* member) = 0;
    virtual bool ChangePin(QString login, QString sid, QString oldPin, QString pin, QObject* receiver,
                           const char* member) = 0;
    virtual bool DeleteMemoRecord(QString login, QString sid, int memoId, QObject* receiver, const char* member) = 0;
    virtual bool ResetPassword(QString login, QObject* receiver, const char* member) = 0;
    // 55.
    virtual AuthResponse ParseAuthByTemplateResponse(QString xml) = 0;
    // 56-59.
    virtual bool ChangeFingerTemplate(QString login, QString sid, QString pin, QByteArray templateBase64,
                                      QObject* receiver, const char* member) = 0;
    virtual bool ChangeFingerFinanceTemplate(QString login, QString sid, QString pin, QString tpin,
                                             QByteArray templateBase64, QObject* receiver, const char* member) = 0;
    virtual bool TransferWaitToBalance(QString login, QString sid, int accountId, QObject* receiver,
                                       const char* member) = 0;
    virtual bool Help(QObject* receiver, const char* member) = 0;

    // ---- reply parsers: result code 100 is success, -1 an unreadable reply ----------
    // 60-73.
    virtual AuthResponse ParseAuthByLoginResponse(QString xml) = 0;
    virtual int ParseCreateAccountResponse(QString xml) = 0;
    virtual AgreeResponse ParseAcceptAgreementResponse(QString xml) = 0;
    virtual PaymentResponse ParsePaymentResponse(QString xml) = 0;
    virtual ReportsResponse ParseGetReportResponse(QString xml) = 0;
    virtual AccountsResponse ParseGetAccountsResponse(QString xml) = 0;
    // The new template's id, or -1.
    virtual int ParseCreateMemoResponse(QString xml) = 0;
    virtual PinStateResponse ParseChangeSettingsResponse(QString xml) = 0;
    virtual int ParseChangePinResponse(QString xml) = 0;
    virtual int ParseDeleteMemoResponse(QString xml) = 0;
    virtual int ParseResetPasswordResponse(QString xml) = 0;
    virtual PinStateResponse ParseChangeTemplateResponse(QString xml) = 0;
    virtual PinStateResponse ParseChangeFinanceTemplateResponse(QString xml) = 0;
    virtual TransferResponse ParseTransferWaitToBalanceResponse(QString xml) = 0;

    // ---- dictionaries ----------------------------------------------------------------
    // 74-76. The server's dictionary versions, services and thresholds.
    virtual QList<DictionaryVersion> ParseDictionariesVersions(QString xml) = 0;
    virtual QList<Service> ParseServicesDictionary(QString xml) = 0;
    virtual QList<TaxForService> ParseTaxesDictionary(QString xml) = 0;
    // 77. Asks for the dictionaries whose versions in `serverVersionsXml` (the
    // sign-in reply) differ from the local ones; sends nothing when none does.
    virtual void UpdateDictionaries(QString serverVersionsXml, QObject* receiver, const char* member) = 0;

    // ---- log ---------------------------------------------------------------------------
    // 78. A slot of the plug-in object: appends one line to the wallet log.
    virtual void WriteLogEntry(LogEntry entry) = 0;

    // ---- operations added after the original 78 (keep their order) -----------------
    // 79. Stores a parsed dictionary update in one transaction: services
    // inserted or updated, thresholds replaced when `hasTaxes`, and the
    // versions of the dictionaries stored, last. On any failure nothing of
    // the update is stored and the result is false.
    virtual bool StoreDictionaryUpdate(KylDictionaryUpdate update) = 0;
    // 80. Replaces the wallet server hosts (failover order) kept since Init,
    // for the server group chosen after start-up (the first-run wizard).
    virtual void SetServerHosts(QStringList hosts) = 0;
    // 81. Gives up the requests made for `receiver`: those that have not
    // left the workstation are stopped and never sent, and `receiver` is
    // never called for them; those already sent go on and are delivered as
    // usual. The number stopped.
    virtual int Abandon(QObject* receiver) = 0;
    // 82. The time the log lines are dated by; a day log (its file named for
    // its day) follows its date, so a run across midnight writes the new
    // day's file. The system clock until one is set. Called before Init.
    virtual void SetClock(std::function<QDateTime()> now) = 0;
    // 83. The server ports of the installation settings (the wallet's and
    // the key upload's); a port not given keeps the well-known one. Called
    // before Init. The process environment never moves one.
    virtual void SetServerPorts(ServerEndpoints::Ports ports) = 0;
    // 84. Replaces the log level given to Init (the first run starts the
    // wallet at level 0 and goes on at the configured level once it is
    // done); the transport follows it at once.
    virtual void SetLogLevel(int level) = 0;
    // 85. Keeps, for good, ids the wallet server gave in an answer, by kind
    // ("payment", "memo"), whatever the answer meant: no later answer proves
    // another request with one of them, in a later session or after a
    // restart (they are kept in the wallet's database, and for the run in
    // memory even when the database cannot keep them). False when the
    // database could not keep them.
    virtual bool KeepGivenIds(QString kind, QList<qint64> ids) = 0;
    // 86. Whether the server gave `id` of `kind` in an earlier answer (as
    // kept by KeepGivenIds): 1 yes, 0 no, -1 the database cannot tell.
    virtual int IdGiven(QString kind, qint64 id) = 0;
};

#define IKylCore_iid "Pellix.IKylCore/1.0"
Q_DECLARE_INTERFACE(IKylCore, IKylCore_iid)

#endif // IKYLCORE_H
