#ifndef KYLCORE_H
#define KYLCORE_H

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "common/logfilewriter.h"
#include "ikylcore.h"
#include "kylreplyparsers.h"

class HalvaronHandler;
class KylDatabase;
class ProtocolHandler;

// The wallet plug-in object: keeps the wallet's start-up settings, owns the
// services database, the wallet transport (the shared ProtocolHandler in its
// wallet flavour) and the scanner handler, writes the wallet log and reports
// every outcome through its last result.
//
// Source layout (wallet/kylcore/):
//   kylcore.cpp               construction, Init, keys, last result, log writer
//   kylcore_transport.cpp     envelope and transport operations (5-9)
//   kylcore_send.cpp          the shared road of a request document (SendWalletRequest)
//   kylcore_database.cpp      services database operations (10-27, 79, 85, 86)
//   resultcodes.cpp           result texts (28)
//   kylcore_scanner.cpp       scanner operations (29-42) and the handler's creation
//   kylcore_requests.cpp      wallet requests (43-54, 56-59)
//   kylcore_parsers.cpp       reply parsers (55, 60-73)
//   kylcore_dictionaries.cpp  dictionary parsers and update (74-77)
class KylCore : public IKylCore
{
    Q_OBJECT
    Q_INTERFACES(IKylCore)

public:
    KylCore();
    ~KylCore() override;

    // ---- start-up and keys (kylcore.cpp) ----
    bool Init(int logLevel, QString logPath, QString dbPath, QStringList hosts, QString pointId,
              QString keyPassphrase, QString databaseKey) override;
    void CloseDatabase() override;
    bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) override;
    bool GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits) override;

    // ---- envelope and transport (kylcore_transport.cpp) ----
    bool LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password,
                         QObject* receiver, const char* member) override;
    SignedRequest PrepareRequest(QString pointId, QString xml) override;
    bool SendRequest(RequestJob job) override;
    QString ReadResponse(QNetworkReply* reply) override;
    QByteArray ReadRawResponse(QNetworkReply* reply) override;
    int Abandon(QObject* receiver) override;
    void SetClock(std::function<QDateTime()> now) override;
    void SetServerPorts(ServerEndpoints::Ports ports) override;
    void SetLogLevel(int level) override;

    // ---- services database (kylcore_database.cpp) ----
    bool ExecuteSqlScript(QString script) override;
    QList<DictionaryVersion> GetDictionariesVersions() override;
    DictionaryVersion GetDictionaryVersion(QString name) override;
    bool AddDictionaryVersion(DictionaryVersion version) override;
    bool UpdateDictionaryVersion(DictionaryVersion version) override;
    bool DeleteDictionaryVersion(QString name) override;
    QList<ServiceSummary> GetServicesSummary() override;
    QString GetServiceName(int serviceID) override;
    Service GetServiceByID(int serviceID) override;
    bool AddService(Service service) override;
    bool UpdateService(Service service) override;
    bool DisableService(int serviceID) override;
    QList<TaxForService> GetAllServicesTaxes() override;
    QList<TaxForService> GetServiceTaxes(int serviceID) override;
    bool AddTaxForService(TaxForService tax) override;
    bool UpdateTaxForService(TaxForService tax) override;
    bool DeleteTaxForService(int serviceID) override;
    bool ClearServicesTaxes() override;
    bool StoreDictionaryUpdate(KylDictionaryUpdate update) override;
    void SetServerHosts(QStringList hostList) override;
    bool KeepGivenIds(QString kind, QList<qint64> ids) override;
    int IdGiven(QString kind, qint64 id) override;

    // ---- result texts (resultcodes.cpp) ----
    QString GetErrorDescription(int resultCode) override;

    // ---- scanner (kylcore_scanner.cpp) ----
    bool InitScanner() override;
    bool StartIdentifySession() override;
    bool StartEnrollSession() override;
    void StopScan() override;
    void SetMaxModels(int count) override;
    uchar* GetImageBuffer() override;
    bool ConnectScanError(QObject* receiver, const char* member) override;
    bool ConnectLog(QObject* receiver, const char* member) override;
    bool ConnectIdentifyTemplate(QObject* receiver, const char* member) override;
    bool ConnectEnrollTemplate(QObject* receiver, const char* member) override;
    bool ConnectFirstFingerTouchRequested(QObject* receiver, const char* member) override;
    bool ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member) override;
    bool ConnectRemoveFingerRequested(QObject* receiver, const char* member) override;
    bool ConnectFingerprintBitmapReceived(QObject* receiver, const char* member) override;

    // ---- wallet requests (kylcore_requests.cpp) ----
    bool AuthByTemplate(QByteArray templateBase64, QObject* receiver, const char* member) override;
    bool AuthByLogin(QString login, QString pin, QString tpin, QObject* receiver, const char* member,
                     bool usePin, bool useTpin) override;
    bool CreateAccount(QString login, QString sid, QObject* receiver, const char* member) override;
    bool AcceptAgreement(QString login, QString sid, QObject* receiver, const char* member) override;
    bool Payment(QString login, QString sid, QString pin, QString tpin, QByteArray financeTemplate,
                 int service, int accepted, QString paydata, QObject* receiver, const char* member) override;
    bool GetReport(QString login, QString sid, int page, QObject* receiver, const char* member) override;
    bool GetAccounts(QString login, QString sid, QObject* receiver, const char* member) override;
    bool CreateMemoRecord(QString login, QString sid, Memo memo, QObject* receiver, const char* member) override;
    bool ChangeSettings(QString login, QString sid, QString pin, bool useAuthTpin, bool useFinTpin,
                        QObject* receiver, const char* member) override;
    bool ChangePin(QString login, QString sid, QString oldPin, QString pin, QObject* receiver,
                   const char* member) override;
    bool DeleteMemoRecord(QString login, QString sid, int memoId, QObject* receiver, const char* member) override;
    bool ResetPassword(QString login, QObject* receiver, const char* member) override;
    bool ChangeFingerTemplate(QString login, QString sid, QString pin, QByteArray templateBase64,
                              QObject* receiver, const char* member) override;
    bool ChangeFingerFinanceTemplate(QString login, QString sid, QString pin, QString tpin,
                                     QByteArray templateBase64, QObject* receiver, const char* member) override;
    bool TransferWaitToBalance(QString login, QString sid, int accountId, QObject* receiver,
                               const char* member) override;
    bool Help(QObject* receiver, const char* member) override;

    // ---- reply parsers (kylcore_parsers.cpp) ----
    AuthResponse ParseAuthByTemplateResponse(QString xml) override;
    AuthResponse ParseAuthByLoginResponse(QString xml) override;
    int ParseCreateAccountResponse(QString xml) override;
    AgreeResponse ParseAcceptAgreementResponse(QString xml) override;
    PaymentResponse ParsePaymentResponse(QString xml) override;
    ReportsResponse ParseGetReportResponse(QString xml) override;
    AccountsResponse ParseGetAccountsResponse(QString xml) override;
    int ParseCreateMemoResponse(QString xml) override;
    PinStateResponse ParseChangeSettingsResponse(QString xml) override;
    int ParseChangePinResponse(QString xml) override;
    int ParseDeleteMemoResponse(QString xml) override;
    int ParseResetPasswordResponse(QString xml) override;
    PinStateResponse ParseChangeTemplateResponse(QString xml) override;
    PinStateResponse ParseChangeFinanceTemplateResponse(QString xml) override;
    TransferResponse ParseTransferWaitToBalanceResponse(QString xml) override;

    // ---- dictionaries (kylcore_dictionaries.cpp) ----
    QList<DictionaryVersion> ParseDictionariesVersions(QString xml) override;
    QList<Service> ParseServicesDictionary(QString xml) override;
    QList<TaxForService> ParseTaxesDictionary(QString xml) override;
    void UpdateDictionaries(QString serverVersionsXml, QObject* receiver, const char* member) override;

    // ---- state, for the plug-in's own parts and for tests ----
    LogEntry LastResult() const;
    int LogLevel() const { return logLevel; }
    QString LogFilePath() const { return log.Path(); }
    // The file the next line goes to (that of the clock's day for a day log).
    QString LogFileNow() const { return log.FileNow(); }
    QStringList Hosts() const { return hosts; }
    QString PointId() const { return pointId; }
    ProtocolHandler* Transport() const { return transport; }
    KylDatabase* Database() const { return database; }
    HalvaronHandler* ScannerHandler() const { return scannerHandler; }

public Q_SLOTS:
    // Appends one line to the wallet log (kylcore.cpp).
    void WriteLogEntry(LogEntry entry) override;

protected:
    // Keeps {level, text} as the last result, then writes it through the
    // interface's WriteLogEntry. Safe from any thread: the record is guarded
    // and the line is written whole.
    void Report(int level, const QString& text);

    // Sends a built request document (kylcore_send.cpp): at log levels 0 and
    // 1 the line "<logName> request: \n<document>\n" with its secrets masked;
    // up to kEnvelopeAttempts calls of PrepareRequest until the envelope is
    // complete (else "<logName> request failed, unable to create Corvane
    // request"); then a post to the wallet address of the first host with
    // the wallet's headers through SendRequest, whose result it returns.
    // PrepareRequest and SendRequest are called through the interface.
    //
    // The road a request takes (common/requestroads.h): one that changes
    // something (every request, unless it says otherwise) goes on a
    // connection of its own and to the next host only when it cannot have
    // left the workstation, since the server may have acted on it; one that
    // only reads (the balance, the history, the dictionaries) may ride a kept
    // connection and goes to the next host whatever ended it, since a repeat
    // changes nothing.
    //
    // Every wallet request's failure is told by its asker in one line (the
    // wallet windows' reply readers, walletui::ReadReply and ReadOutcome):
    // the transport's own lines about it are written at levels 0 and 1 only.
    enum class Road { Changes, OnlyReads };
    static constexpr int kEnvelopeAttempts = 6;
    bool SendWalletRequest(const QString& logName, const QString& document, QObject* receiver,
                           const char* member, Road road = Road::Changes);

private:
    // Step 5 of Init (kylcore_scanner.cpp).
    void CreateScannerHandler();
    // True when Init has made the scanner handler; else a level-2 line.
    bool ScannerReady(const char* operation);

    // A failed argument test of a wallet request (kylcore_requests.cpp):
    // the text at level 2; false.
    bool Refuse(const char* text);

    int logLevel = 0;
    QString pointId;
    LogFileWriter::DayLog log;
    mutable QMutex lastResultMutex;
    LogEntry lastResult;
    QStringList hosts;
    KylReplyParsers parsers;              // no state; reports through Report
    KylDatabase* database = nullptr;      // child
    ProtocolHandler* transport = nullptr; // child
    HalvaronHandler* scannerHandler = nullptr; // child, created by Init
    // The ids given in this run, by kind: they count as given even when the
    // store could not keep them (the GUI thread's only).
    QHash<QString, QSet<qint64>> givenInThisRun;
};

#endif // KYLCORE_H
