#ifndef ITAVCORE_H
#define ITAVCORE_H

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QVector>
#include <QObject>
#include <QStringList>
#include <QtPlugin>

#include <functional>
#include <memory>

#include "common/records.h"
#include "core/interface/ijournalreader.h"
#include "core/interface/istorewriter.h"

class QNetworkReply;

// A password check made by ITavCore::PasswordCheck: true when the password
// is the user's.
using PasswordCheckFn = std::function<bool()>;
// The making of a new password's stored form by ITavCore::PasswordHash: its
// salted hash, or an empty text when it could not be made.
using PasswordHashFn = std::function<QString()>;

// The only way into the agent database and the processing-server exchange.
// The main program loads TavCore as a plug-in and calls nothing but these
// operations; the plug-in object forwards almost all of them unchanged to its
// transport (ProtocolHandler) or its database (DBManager).
class ITavCore : public QObject
{
public:
    ~ITavCore() override {}

    virtual bool Init(CoreSettings settings) = 0;
    virtual bool CloseDatabase() = 0;
    virtual void SetServerHost(QString host) = 0;
    // Replaces the failover list of processing hosts given to Init (first =
    // preferred), e.g. once the first-run wizard has chosen a server group.
    virtual void SetServerHosts(QStringList hosts) = 0;
    // Replaces the log level given to Init (the first run starts the core at
    // level 0 and goes on at the configured level once it is done).
    virtual void SetLogLevel(int level) = 0;
    virtual SignedRequest PrepareRequest(QString point, QString xml) = 0;
    virtual bool SendRequest(RequestJob job) = 0;
    virtual QString ReadResponse(QNetworkReply* reply) = 0;
    virtual QByteArray ReadRawResponse(QNetworkReply* reply) = 0;
    virtual bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) = 0;
    virtual bool GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits) = 0;
    virtual bool LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password,
                                 QObject* receiver, const char* member) = 0;
    virtual QList<DictionaryVersion> ParseDictionariesVersions(QString xml) = 0;
    virtual QList<Provider> ParseProvidersDictionary(QString xml) = 0;
    virtual QList<ProviderOrder> ParseProvidersOrderDictionary(QString xml) = 0;
    virtual QList<ProviderOrder> ParseFavoriteProvidersDictionary(QString xml) = 0;
    virtual QList<Tax> ParseTaxesDictionary(QString xml) = 0;
    virtual QList<PaymentMargin> ParsePaymentMarginsDictionary(QString xml) = 0;
    virtual QList<FavoriteAccount> ParseFavoriteAccountsDictionary(QString xml) = 0;
    virtual QList<NewsArticle> ParseNewsDictionary(QString xml) = 0;
    virtual double ParseBalance(QString xml, bool* ok = nullptr) = 0;
    virtual AgentInfo ParseAgentInfo(QString xml) = 0;
    virtual int ParseStatisticsResponse(QString xml) = 0;
    virtual bool RequestImage(bool news, QObject* receiver, const char* member, int id) = 0;
    virtual bool FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive) = 0;
    // A script's statements are read and judged by SQLite itself: one that
    // would control the transaction, set a savepoint, attach or detach a
    // file, run a PRAGMA or VACUUM, or make a temporary object refuses the
    // whole script before it runs; a script runs whole or not at all.
    virtual bool ExecuteUpdateScript(QString script) = 0;
    // Runs an update's database script ("<version> <digest>") in one
    // transaction that also records the update it belongs to: 1 ran now, 0
    // the database records that version or a later one (nothing run; a
    // version's script runs once), -1 failed (nothing kept).
    virtual int ExecuteUpdateScriptOnce(QString update, QString script) = 0;
    virtual bool SetLastPaymentID(int id) = 0;
    virtual bool SetLastEncashmentID(int id) = 0;
    virtual int GetNextPaymentID() = 0;
    virtual QList<DictionaryVersion> GetDictionariesVersions() = 0;
    virtual DictionaryVersion GetDictionaryVersion(QString name) = 0;
    virtual bool AddDictionaryVersion(DictionaryVersion version) = 0;
    virtual bool UpdateDictionaryVersion(DictionaryVersion version) = 0;
    virtual bool DeleteDictionaryVersion(QString name) = 0;
    virtual QList<Provider> GetProviders() = 0;
    virtual Provider GetProviderByID(int providerID) = 0;
    virtual bool AddProvider(Provider provider) = 0;
    virtual bool UpdateProvider(Provider provider) = 0;
    virtual bool DeleteProvider(int providerID) = 0;
    virtual QList<ProviderOrder> GetProvidersOrder(bool local) = 0;
    virtual QList<ProviderOrder> GetFavoriteProviders(bool local) = 0;
    virtual bool AddProviderOrder(ProviderOrder order, bool local) = 0;
    virtual bool AddFavoriteProvider(ProviderOrder favorite, bool local) = 0;
    virtual bool UpdateProviderOrder(ProviderOrder order, bool local) = 0;
    virtual bool UpdateFavoriteProvider(ProviderOrder favorite, bool local) = 0;
    virtual bool DeleteProviderOrder(int providerID, bool local) = 0;
    virtual bool ClearProvidersOrders() = 0;
    virtual bool DeleteFavoriteProvider(int providerID, bool local) = 0;
    virtual bool ClearFavoriteProviders() = 0;
    virtual QList<PaymentMargin> GetPaymentsMargins() = 0;
    virtual PaymentMargin GetPaymentMarginForProvider(int providerID) = 0;
    virtual bool AddPaymentMargin(PaymentMargin margin) = 0;
    virtual bool UpdatePaymentMargin(PaymentMargin margin) = 0;
    virtual bool DeletePaymentMargin(int providerID) = 0;
    virtual bool ClearPaymentMargins() = 0;
    virtual QList<Tax> GetTaxesForProvider(int providerID, bool local) = 0;
    virtual QList<Tax> GetAllTaxes() = 0;
    virtual bool AddTax(Tax tax, bool local) = 0;
    virtual bool UpdateTax(Tax tax, bool local) = 0;
    virtual bool DeleteTax(int providerID, bool local) = 0;
    virtual bool ClearTaxes() = 0;
    virtual QList<Payment> GetUnprocessedPayments() = 0;
    virtual QList<Payment> GetPaymentsWithUnknownStatus() = 0;
    virtual QList<Payment> GetPayments(QDateTime from, QDateTime to, int status) = 0;
    virtual QList<Payment> GetCancelledPayments(QDateTime from, QDateTime to) = 0;
    // The statistics message's counts (all, err, new) of the payments that
    // GetPayments(from, to, -1) returns, computed by the database.
    virtual PaymentCounts CountPayments(QDateTime from, QDateTime to) = 0;
    // The same counts of the payments stored in encashment period
    // `encashmentID` whose local ids lie in fromId..toId (both included),
    // whatever their dates; `firstId`, when given, gets the smallest local id
    // counted (0 for none).
    virtual PaymentCounts CountPeriodPayments(int encashmentID, qint64 fromId, qint64 toId, qint64* firstId) = 0;
    // The smallest and largest local id stored (0 and 0 when none); false
    // when the store cannot be read.
    virtual bool GetPaymentIdBounds(qint64* first, qint64* last) = 0;
    // The not abandoned payments created in the range whose details are
    // exactly `paymentData` (the duplicate check's candidates).
    virtual QList<Payment> GetPaymentsWithData(QDateTime from, QDateTime to, QString paymentData) = 0;
    virtual Payment GetPaymentByLocalID(int id) = 0;
    virtual Payment GetPaymentByTransID(int corvaneID) = 0;
    virtual int AddPayment(Payment payment) = 0;
    // Registration: the payment stored and its amounts added to the open
    // encashment period (opened when none is), in one transaction; the
    // payment keeps that period. Its local id, or -1 with nothing stored.
    virtual int AddPaymentToEncashmentPeriod(Payment payment) = 0;
    virtual bool UpdatePaymentStatus(int id, int stateCode, int status, int corvaneID,
                                     QDateTime nextProcessingTime, int timesProcessed) = 0;
    // The payment's fiscal sale moves from `from` to `to` (dated now) only
    // when it is in `from`; true when it moved.
    virtual bool ChangeFiscalSale(int id, SaleState from, SaleState to) = 0;
    // The same, dated as given: a repeated sale back to made keeps the date
    // of the payment's first sale.
    virtual bool ChangeFiscalSaleDated(int id, SaleState from, SaleState to, QDateTime date) = 0;
    // The payments not abandoned whose fiscal sale is owed or was left
    // unfinished, by local id.
    virtual QList<Payment> GetPaymentsOwingFiscalSale() = 0;
    // How many they are (-1 when the store cannot be read), without reading them.
    virtual int CountPaymentsOwingFiscalSale() = 0;
    virtual bool CancellPayment(int id) = 0;
    virtual bool AbandonPayment(int corvaneID) = 0;
    virtual bool FillPaymentsCache(PaymentsCache* cache, QDateTime from, QDateTime to) = 0;
    virtual QList<PaymentStatisticsRow> GetPaymentsStatistics(QDateTime from, QDateTime to, bool grouped) = 0;
    virtual QStringList GetUserNames() = 0;
    virtual QList<User> GetUsersList() = 0;
    virtual User GetUserByName(QString name) = 0;
    // Takes the password itself: the store keeps only a salted hash of it.
    virtual bool PasswordValid(QString name, QString password) = 0;
    virtual bool AddUser(User user) = 0;
    virtual int UpdateUser(User user) = 0;
    virtual bool RemoveRole(int roleID) = 0;
    virtual bool DeleteUser(QString name) = 0;
    virtual QList<Role> GetRoles() = 0;
    virtual QStringList GetRoleNames() = 0;
    virtual Role GetUserRole(int userID) = 0;
    virtual int AddRole(Role role) = 0;
    virtual int UpdateRole(Role role) = 0;
    virtual bool DeleteRole(int roleID) = 0;
    virtual QList<Permission> GetPermissions(int roleID) = 0;
    virtual bool AddPermissions(QList<Permission> permissions) = 0;
    virtual bool UpdatePermissions(QList<Permission> permissions) = 0;
    virtual bool DeletePermissions(int roleID) = 0;
    virtual QList<NewsArticle> GetNews(int count) = 0;
    virtual bool AddNewsArticle(NewsArticle article) = 0;
    virtual bool UpdateNewsArticle(NewsArticle article) = 0;
    virtual bool DeleteNewsArticle(int id) = 0;
    virtual bool ClearNewsArticles() = 0;
    virtual QList<FavoriteAccount> GetFavoriteAccounts() = 0;
    virtual bool IsAccountInFavorites(int providerID, QString account) = 0;
    virtual bool AddFavoriteAccount(FavoriteAccount account) = 0;
    virtual bool UpdateFavoriteAccount(FavoriteAccount account) = 0;
    virtual bool DeleteFavoriteAccount(int id) = 0;
    virtual bool ClearFavoriteAccounts() = 0;
    virtual AgentInfo GetAgentInfo() = 0;
    virtual bool AddAgentInfo(AgentInfo info) = 0;
    virtual bool UpdateAgentInfo(AgentInfo info) = 0;
    virtual bool InitEncashmentPeriod(double amount, double profit) = 0;
    virtual bool AddRecordToEncashmentPeriod(double amount, double profit) = 0;
    virtual bool RemoveRecordFromEncashmentPeriod(double amount, double profit) = 0;
    virtual Encashment CloseEncashmentPeriod() = 0;
    virtual Encashment GetCurrentEncashmentPeriod() = 0;
    virtual QList<Encashment> GetEncashments() = 0;
    // The encashment figures of the payments the period holds (those
    // registered while it was open); zeros when the store cannot be read.
    virtual EncashmentFigures GetEncashmentFigures(int encashmentID) = 0;
    virtual bool AddCryptokeys(QString agentPrivateKey, QString agentPublicKey, QString serverPublicKey) = 0;
    virtual QStringList GetCryptokeys() = 0;

    // Store batches that must be whole (a dictionary replacement) run inside
    // one transaction of the core database: the body runs on the database's
    // thread and is committed when it returns true, rolled back otherwise.
    virtual bool RunInTransaction(std::function<bool()> body) = 0;
    virtual bool BeginTransaction() = 0;
    virtual bool CommitTransaction() = 0;
    virtual bool RollbackTransaction() = 0;

    // Shows a server error (a reply whose "Corv-Error" is not 100) to the
    // operator; the main program routes it through its dialog service. Until
    // one is set such errors are only logged.
    virtual void SetErrorNotifier(std::function<void(const QString& title, const QString& text)> notifier) = 0;

    // A slot in the plug-in object: writes one line to the day's log file.
    // The plug-in object also declares the signal
    // OnUserNotifyNeeded(LogEntryContainer) for operator notifications.
    virtual void LoggingNeeded(LogEntryContainer entry) = 0;

    // Init takes the upgrade steps of a database file of an older version
    // on a thread of its own and keeps the calling thread's events running
    // meanwhile; `notifier` is told there, before each step and as a long
    // step goes, its place among the steps the file needs (from 1), their
    // number and the part of it done (in thousandths), and once more with
    // `finished` set when they are over. Never told when no step is needed.
    virtual void SetUpgradeNotifier(std::function<void(int step, int steps, int permille, bool finished)> notifier) = 0;

    // Operations added later stay after the ones above, so that their
    // places in the interface do not move.
    // PasswordValid in two: the stored password is read now; the check
    // returned does the hashing (a good part of a second) and touches
    // neither the core nor its store, so it may run on a worker thread and
    // outlive both. An empty check (a core that cannot tell) refuses.
    virtual PasswordCheckFn PasswordCheck(QString name, QString password) = 0;
    // Only the cancelled payments of the period: their number and the
    // returns; the other counts stay 0. Read from those payments alone, so
    // it is quick however many the period holds.
    virtual EncashmentFigures GetEncashmentReturns(int encashmentID) = 0;
    // The figures of GetEncashmentFigures read a stretch of at most `rows`
    // payments a call (see EncashmentFiguresRead); false when the store
    // cannot be read.
    virtual bool ReadEncashmentFigures(int encashmentID, EncashmentFiguresRead* read, int rows) = 0;
    // AddUser and UpdateUser with a new password, in two: PasswordHash
    // returns the making of the password's salted hash (a good part of a
    // second), which touches neither the core nor its store, so it may run
    // on a worker thread and outlive both; AddUserHashed and UpdateUserHashed
    // then store the user with the hash it made in place of a password (the
    // user's Password is not read) and answer as AddUser and UpdateUser do.
    // A hash of no other making stores nothing, nor does an empty one (that
    // of an empty password: a user without one is stored by AddUser).
    virtual PasswordHashFn PasswordHash(QString password) = 0;
    virtual bool AddUserHashed(User user, QString passwordHash) = 0;
    virtual int UpdateUserHashed(User user, QString passwordHash) = 0;
    // The rows of FillPaymentsCache among the local ids of the ranges given
    // (both ends included), read through the key range by range.
    virtual bool FillPaymentsCacheByIds(PaymentsCache* cache, QDateTime from, QDateTime to,
                                        const QVector<QPair<int, int>>& idRanges) = 0;
    // The local ids of the payments made in a range (by their dates, final
    // or not) as runs of neighbouring ids appended to `runs`, rising: one
    // run when they were made one after another (a few ids of other dates
    // may lie among them), several where they were not (the clock set back,
    // ids in another order). `payments`: how many were made in the range.
    // Read from the dates' index alone, so a period is learnt a stretch of
    // dates at a time, and then read through FillPaymentsCacheByIds.
    virtual bool PeriodIdRuns(QDateTime from, QDateTime to, QVector<QPair<int, int>>* runs, int* payments) = 0;
    // A reader of the journal's rows of its own (see IJournalReader); null
    // when the store is not open.
    virtual std::unique_ptr<IJournalReader> OpenJournalReader() = 0;
    // The lowest and the highest local id stored (lowest > highest when
    // there is none), and the part of `samples` ids spread evenly between
    // them (each read through the key) whose payment was made in a range:
    // at once, whether the range's payments fill those ids (then they are
    // read over all of them, with no stretch of dates learnt first) or lie
    // among many others.
    virtual bool PeriodIdShare(QDateTime from, QDateTime to, int samples, int* lowest, int* highest,
                               double* share) = 0;
    // The time the log lines are dated by; a day log (a log file named for
    // its day) follows its date, so a run across midnight writes the new
    // day's file. The system clock until one is set.
    virtual void SetClock(std::function<QDateTime()> now) = 0;
    // What ExecuteUpdateScriptOnce would do with an update's script, found by
    // running it and rolling it back (nothing is kept): 1 it runs whole, 0
    // the database records that version (or a later one) already, -1 the
    // script itself is refused (a statement SQLite's authorizer denies) or
    // fails on this database, -2 it cannot be run here now (the database
    // closed, locked, full or read-only). `reason` gets why it would not run.
    virtual int CheckUpdateScript(QString update, QString script, QString* reason) = 0;
    // The payments import's runs (see ImportRun and ImportRecord). A run is
    // stored with all its records (Waiting) in one transaction: its id, -1
    // with nothing stored.
    virtual int AddImportRun(ImportRun run, QList<ImportRecord> records) = 0;
    // AddPaymentToEncashmentPeriod for record `line` of run `runId`, with the
    // record noted Registered in the same transaction: -1 with nothing stored
    // (also when the record is not there or registered already).
    virtual int AddImportedPaymentToEncashmentPeriod(Payment payment, int runId, int line) = 0;
    // Notes a record not registered (Waiting, Refused or LeftOut) with its
    // reason; a registered record stays as it is (false).
    virtual bool NoteImportRecord(int runId, int line, ImportRecordState state, QString reason) = 0;
    virtual bool EndImportRun(int runId, QDateTime ended) = 0;
    // A run not ended passes from owner `from` to owner `to`; false when its
    // owner is not `from` any more (another process took it) or it ended.
    virtual bool TakeImportRun(int runId, QString from, QString to) = 0;
    // The runs not ended, the latest first.
    virtual QList<ImportRun> GetUnendedImportRuns() = 0;
    // The run with this id (ID -1 when there is none).
    virtual ImportRun GetImportRun(int runId) = 0;
    // A run's records in their order, registered ones with their payment's date.
    virtual QList<ImportRecord> GetImportRecords(int runId) = 0;
    // The records of a run not taken yet (waiting or refused) that payments
    // registered from other runs' records answer for, of every period: the
    // same identity (ImportIdentity), each registered record answering for
    // one record, the first in the run's order; each answer with the
    // registered record, its payment's date, period and stored codes. A
    // payment `paidNothing` says was refused for good (the processing road's
    // judge) answers for none: a record only such payments have is answered
    // apart (PaidNothing). The run's records are compared as their payments
    // would be made now. `ok` false when the store cannot be read.
    virtual QList<ImportAnswer> GetImportAnswers(int runId, bool* ok, ImportPaidNothing paidNothing) = 0;
    // What a run stands at, counted by the store without reading its records
    // (Read false when it cannot be read), with `paidNothing` as above.
    virtual ImportRunSummary GetImportRunSummary(int runId, ImportPaidNothing paidNothing) = 0;
    // An update script runs on a thread and a connection of its own, and
    // the calling thread runs its events meanwhile (ExecuteUpdateScript,
    // ExecuteUpdateScriptOnce, CheckUpdateScript). Past this time it is
    // stopped and refused as a script that never ends (10 minutes unless
    // set).
    virtual void SetScriptTimeLimit(qint64 milliseconds) = 0;
    // Told on the calling thread while a script runs: whether it is kept (a
    // run) or rolled back (a trial), its time so far and its limit, and once
    // more with `finished` set when it is over.
    virtual void SetScriptNotifier(std::function<void(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished)> notifier) = 0;
    // Why the last update script did not run (English), empty when it did.
    virtual QString LastUpdateScriptError() = 0;
    // Whether the last Init refused the database as one made or changed by
    // a newer program than this one (CoreSettings::programVersion): its
    // update records name a later program version (given in `version`), or
    // its schema is later than this program knows (`version` empty).
    virtual bool DatabaseOfNewerProgram(QString* version) = 0;
    // Runs `reads` (operations of this interface, reads or writes, on the
    // database's thread) so that none of their statements waits for the
    // database file: one that finds it held by another connection or
    // program fails at once, and `busy` says so. True when `reads` returned
    // true and no operation failed; `error`: the store's entry of the last
    // failure. (On the window's thread no operation ever waits for the
    // file: this tells whether one met it held.)
    virtual bool ReadWithoutWaiting(std::function<bool()> reads, bool* busy, QString* error) = 0;
    // A writer of the store of its own, for the writes that may have to
    // wait for the file another program holds (see IStoreWriter): asked for
    // on the database's thread, used on another. Null when the database is
    // not open or its file cannot be known.
    virtual std::unique_ptr<IStoreWriter> OpenStoreWriter() = 0;
    // Whether the last Init could not open the database because another
    // program held its file (Init may pass once it is free).
    virtual bool DatabaseHeld() = 0;
    // Whether the file the store's connection holds is still the one at the
    // path it opened, read through the connection's own descriptor (a file
    // copied or renamed over the path, or a data folder moved away under the
    // program, leaves the connection holding the old file, where SQLite
    // writes nothing more). `path` gets the path the store opened, `heldAt`
    // the path the held file has now (empty when it has none left: removed,
    // or replaced by a file renamed over it).
    virtual StoreFilePlace StoreFileAt(QString* path, QString* heldAt) = 0;
    // Copies the file the store's connection holds, as it stands, into the
    // new file `target` (made for it, synced; the store's key opens it), so
    // that what a file removed or replaced under the store holds is not lost
    // when the connection lets it go. False, with why, when it was not
    // copied whole (nothing is left at `target` then).
    virtual bool CopyHeldStore(QString target, QString* error) = 0;
};

#define ITavCore_iid "Pellix.Core.ITavCore/1.0"
Q_DECLARE_INTERFACE(ITavCore, ITavCore_iid)

#endif // ITAVCORE_H
