/*
 * TavCore creates its transport, reply parsers and database in its constructor and deletes them in
 * its destructor. One logLevel field is shared by address with these parts, so SetLogLevel takes
 * effect everywhere at once. Entries logged by any part arrive at LoggingNeeded, which masks
 * secrets and appends them to the day log. Init sets the log path, level and ports, and opens the
 * transport and the store; it runs both and succeeds only when both succeed. Store upgrades report
 * progress through upgradeNotifier, which the runner reads each time it reports.
 */
#ifndef TAVCORE_H
#define TAVCORE_H

#include <QObject>
#include <QString>

#include "common/logfilewriter.h"
#include "itavcore.h"

// Only pointers to these classes are held, so the header needs no full definitions.
class DBManager;
class ProtocolHandler;
class ReplyParsers;

// The core plug-in object: owns the transport, the reply parsers and the
// database, keeps the shared log level and writes the day's log file.
class TavCore : public ITavCore
{
    Q_OBJECT
    Q_INTERFACES(ITavCore)

public:
    // Registers the meta types and gives the parsers logLevel's address. It also installs an
    // upgrade runner that maps each step's progress to per mille, clamped to 0..1000: done 3 of
    // total 8 gives 375. Progress is reported only once a step has started and total is positive;
    // step 0 marks the undoing of an interrupted change.
    TavCore();
    // Deletes the three parts in the destructor body, before members such as logLevel, whose
    // address they hold, are destroyed.
    ~TavCore() override;

    // Logs to file only when logToFile is 1; otherwise an earlier path stays. Both the transport
    // and the database are initialized even if the first fails. At log level 3 the success or
    // failure entry is neither written nor kept in lastEntry.
    bool Init(CoreSettings settings) override;
    // After an upgrade run that started a step or undid a change, the notifier gets a final
    // (steps, steps, 1000, true) call.
    void SetUpgradeNotifier(std::function<void(int step, int steps, int permille, bool finished)> notifier) override;
    // Always returns true.
    bool CloseDatabase() override;
    void SetServerHost(QString host) override;
    void SetServerHosts(QStringList hosts) override;
    // Level 3 silences Init's own entries.
    void SetLogLevel(int level) override;
    // Both keys are loaded even when the first fails; the result is true only when both load.
    bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) override;
    void SetErrorNotifier(std::function<void(const QString& title, const QString& text)> notifier) override;

    SignedRequest PrepareRequest(QString point, QString xml) override;
    bool SendRequest(RequestJob job) override;
    QString ReadResponse(QNetworkReply* reply) override;
    QByteArray ReadRawResponse(QNetworkReply* reply) override;
    bool GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits) override;
    bool LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password, QObject* receiver, const char* member) override;
    QList<DictionaryVersion> ParseDictionariesVersions(QString xml) override;
    QList<Provider> ParseProvidersDictionary(QString xml) override;
    QList<ProviderOrder> ParseProvidersOrderDictionary(QString xml) override;
    QList<ProviderOrder> ParseFavoriteProvidersDictionary(QString xml) override;
    QList<Tax> ParseTaxesDictionary(QString xml) override;
    QList<PaymentMargin> ParsePaymentMarginsDictionary(QString xml) override;
    QList<FavoriteAccount> ParseFavoriteAccountsDictionary(QString xml) override;
    QList<NewsArticle> ParseNewsDictionary(QString xml) override;
    double ParseBalance(QString xml, bool* ok = nullptr) override;
    AgentInfo ParseAgentInfo(QString xml) override;
    int ParseStatisticsResponse(QString xml) override;
    bool RequestImage(bool news, QObject* receiver, const char* member, int id) override;
    bool FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive) override;
    bool ExecuteUpdateScript(QString script) override;
    int ExecuteUpdateScriptOnce(QString update, QString script) override;
    bool SetLastPaymentID(int id) override;
    bool SetLastEncashmentID(int id) override;
    int GetNextPaymentID() override;
    QList<DictionaryVersion> GetDictionariesVersions() override;
    DictionaryVersion GetDictionaryVersion(QString name) override;
    bool AddDictionaryVersion(DictionaryVersion version) override;
    bool UpdateDictionaryVersion(DictionaryVersion version) override;
    bool DeleteDictionaryVersion(QString name) override;
    QList<Provider> GetProviders() override;
    Provider GetProviderByID(int providerID) override;
    bool AddProvider(Provider provider) override;
    bool UpdateProvider(Provider provider) override;
    bool DeleteProvider(int providerID) override;
    QList<ProviderOrder> GetProvidersOrder(bool local) override;
    QList<ProviderOrder> GetFavoriteProviders(bool local) override;
    bool AddProviderOrder(ProviderOrder order, bool local) override;
    bool AddFavoriteProvider(ProviderOrder favorite, bool local) override;
    bool UpdateProviderOrder(ProviderOrder order, bool local) override;
    bool UpdateFavoriteProvider(ProviderOrder favorite, bool local) override;
    bool DeleteProviderOrder(int providerID, bool local) override;
    bool ClearProvidersOrders() override;
    bool DeleteFavoriteProvider(int providerID, bool local) override;
    bool ClearFavoriteProviders() override;
    QList<PaymentMargin> GetPaymentsMargins() override;
    PaymentMargin GetPaymentMarginForProvider(int providerID) override;
    bool AddPaymentMargin(PaymentMargin margin) override;
    bool UpdatePaymentMargin(PaymentMargin margin) override;
    bool DeletePaymentMargin(int providerID) override;
    bool ClearPaymentMargins() override;
    QList<Tax> GetTaxesForProvider(int providerID, bool local) override;
    QList<Tax> GetAllTaxes() override;
    bool AddTax(Tax tax, bool local) override;
    bool UpdateTax(Tax tax, bool local) override;
    bool DeleteTax(int providerID, bool local) override;
    bool ClearTaxes() override;
    QList<Payment> GetUnprocessedPayments() override;
    QList<Payment> GetPaymentsWithUnknownStatus() override;
    bool ChangeFiscalSale(int id, SaleState from, SaleState to) override;
    bool ChangeFiscalSaleDated(int id, SaleState from, SaleState to, QDateTime date) override;
    QList<Payment> GetPaymentsOwingFiscalSale() override;
    int CountPaymentsOwingFiscalSale() override;
    QList<Payment> GetPayments(QDateTime from, QDateTime to, int status) override;
    QList<Payment> GetCancelledPayments(QDateTime from, QDateTime to) override;
    PaymentCounts CountPayments(QDateTime from, QDateTime to) override;
    PaymentCounts CountPeriodPayments(int encashmentID, qint64 fromId, qint64 toId, qint64* firstId) override;
    bool GetPaymentIdBounds(qint64* first, qint64* last) override;
    QList<Payment> GetPaymentsWithData(QDateTime from, QDateTime to, QString paymentData) override;
    Payment GetPaymentByLocalID(int id) override;
    Payment GetPaymentByTransID(int corvaneID) override;
    int AddPayment(Payment payment) override;
    int AddPaymentToEncashmentPeriod(Payment payment) override;
    bool UpdatePaymentStatus(int id, int stateCode, int status, int corvaneID, QDateTime nextProcessingTime, int timesProcessed) override;
    bool CancellPayment(int id) override;
    bool AbandonPayment(int corvaneID) override;
    bool FillPaymentsCache(PaymentsCache* cache, QDateTime from, QDateTime to) override;
    bool FillPaymentsCacheByIds(PaymentsCache* cache, QDateTime from, QDateTime to,
                                const QVector<QPair<int, int>>& idRanges) override;
    bool PeriodIdRuns(QDateTime from, QDateTime to, QVector<QPair<int, int>>* runs, int* payments) override;
    std::unique_ptr<IJournalReader> OpenJournalReader() override;
    bool ReadWithoutWaiting(std::function<bool()> reads, bool* busy, QString* error) override;
    std::unique_ptr<IStoreWriter> OpenStoreWriter() override;
    bool DatabaseHeld() override;
    StoreFilePlace StoreFileAt(QString* path, QString* heldAt) override;
    bool CopyHeldStore(QString target, QString* error) override;
    bool PeriodIdShare(QDateTime from, QDateTime to, int samples, int* lowest, int* highest, double* share) override;
    int CheckUpdateScript(QString update, QString script, QString* reason) override;
    void SetScriptTimeLimit(qint64 milliseconds) override;
    void SetScriptNotifier(std::function<void(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished)> notifier) override;
    QString LastUpdateScriptError() override;
    bool DatabaseOfNewerProgram(QString* version) override;
    int AddImportRun(ImportRun run, QList<ImportRecord> records) override;
    int AddImportedPaymentToEncashmentPeriod(Payment payment, int runId, int line) override;
    bool NoteImportRecord(int runId, int line, ImportRecordState state, QString reason) override;
    bool EndImportRun(int runId, QDateTime ended) override;
    bool TakeImportRun(int runId, QString from, QString to) override;
    QList<ImportRun> GetUnendedImportRuns() override;
    ImportRun GetImportRun(int runId) override;
    QList<ImportRecord> GetImportRecords(int runId) override;
    QList<ImportAnswer> GetImportAnswers(int runId, bool* ok, ImportPaidNothing paidNothing) override;
    ImportRunSummary GetImportRunSummary(int runId, ImportPaidNothing paidNothing) override;
    QList<PaymentStatisticsRow> GetPaymentsStatistics(QDateTime from, QDateTime to, bool grouped) override;
    QStringList GetUserNames() override;
    QList<User> GetUsersList() override;
    User GetUserByName(QString name) override;
    bool PasswordValid(QString name, QString password) override;
    PasswordCheckFn PasswordCheck(QString name, QString password) override;
    bool AddUser(User user) override;
    int UpdateUser(User user) override;
    bool RemoveRole(int roleID) override;
    bool DeleteUser(QString name) override;
    QList<Role> GetRoles() override;
    QStringList GetRoleNames() override;
    Role GetUserRole(int userID) override;
    int AddRole(Role role) override;
    int UpdateRole(Role role) override;
    bool DeleteRole(int roleID) override;
    QList<Permission> GetPermissions(int roleID) override;
    bool AddPermissions(QList<Permission> permissions) override;
    bool UpdatePermissions(QList<Permission> permissions) override;
    bool DeletePermissions(int roleID) override;
    QList<NewsArticle> GetNews(int count) override;
    bool AddNewsArticle(NewsArticle article) override;
    bool UpdateNewsArticle(NewsArticle article) override;
    bool DeleteNewsArticle(int id) override;
    bool ClearNewsArticles() override;
    QList<FavoriteAccount> GetFavoriteAccounts() override;
    bool IsAccountInFavorites(int providerID, QString account) override;
    bool AddFavoriteAccount(FavoriteAccount account) override;
    bool UpdateFavoriteAccount(FavoriteAccount account) override;
    bool DeleteFavoriteAccount(int id) override;
    bool ClearFavoriteAccounts() override;
    AgentInfo GetAgentInfo() override;
    bool AddAgentInfo(AgentInfo info) override;
    bool UpdateAgentInfo(AgentInfo info) override;
    bool InitEncashmentPeriod(double amount, double profit) override;
    bool AddRecordToEncashmentPeriod(double amount, double profit) override;
    bool RemoveRecordFromEncashmentPeriod(double amount, double profit) override;
    Encashment CloseEncashmentPeriod() override;
    Encashment GetCurrentEncashmentPeriod() override;
    QList<Encashment> GetEncashments() override;
    EncashmentFigures GetEncashmentFigures(int encashmentID) override;
    EncashmentFigures GetEncashmentReturns(int encashmentID) override;
    bool ReadEncashmentFigures(int encashmentID, EncashmentFiguresRead* read, int rows) override;
    PasswordHashFn PasswordHash(QString password) override;
    bool AddUserHashed(User user, QString passwordHash) override;
    int UpdateUserHashed(User user, QString passwordHash) override;
    bool AddCryptokeys(QString agentPrivateKey, QString agentPublicKey, QString serverPublicKey) override;
    QStringList GetCryptokeys() override;
    bool RunInTransaction(std::function<bool()> body) override;
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    bool RollbackTransaction() override;
    // The clock goes to the day log, which uses it to choose the day's file.
    void SetClock(std::function<QDateTime()> now) override;

    // The log file chosen by the last Init with logToFile 1 (empty before).
    QString LogFilePath() const { return log.Path(); }
    // The file the next line goes to (that of the clock's day for a day log).
    QString LogFileNow() const { return log.FileNow(); }
    // Holds the last entry Init logged; entries passing through LoggingNeeded do not change it.
    LogEntryContainer LastEntry() const { return lastEntry; }

Q_SIGNALS:
    // Declared for operator notifications; the core itself never emits it.
    void OnUserNotifyNeeded(LogEntryContainer entry);

public Q_SLOTS:
    // The entry is taken by value, so masking changes only this copy. When the file cannot be
    // written, the entry is dropped with a debug message.
    void LoggingNeeded(LogEntryContainer entry) override;

private:
    // Defaults to 2 until Init or SetLogLevel changes it.
    int logLevel = 2;
    // Created in the constructor and deleted in the destructor, so never null in between.
    ProtocolHandler* transport = nullptr;
    ReplyParsers* parsers = nullptr;
    DBManager* database = nullptr;
    // Has a path only after an Init with logToFile 1.
    LogFileWriter::DayLog log;
    LogEntryContainer lastEntry;
    // Empty until SetUpgradeNotifier is called; every use checks it first.
    std::function<void(int step, int steps, int permille, bool finished)> upgradeNotifier;
};

#endif // TAVCORE_H
