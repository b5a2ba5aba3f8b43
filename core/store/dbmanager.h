#pragma once

#include "common/paymentfielddefinition.h"
#include "common/records.h"
#include "common/secretmemory.h"
#include "core/interface/ijournalreader.h"
#include "core/interface/istorewriter.h"
#include "core/store/heldfile.h"
#include "core/store/keptoffsets.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <QPair>
#include <QTime>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class QTimer;
struct sqlite3;
struct sqlite3_stmt;

namespace KestrumStoreDetail {
struct CarriedCallGuard;
}

// Carries the current operation to the connection's thread when it is called
// from any other thread, and returns its result there. Put it first in every
// operation:  KESTRUM_STORE_CARRY(false, AddTax(tax, local));
// `failure` is the operation's failure result, returned when the connection's
// thread can no longer run calls (its event loop has ended).
#define KESTRUM_STORE_CARRY(failure, call)                                        \
    do {                                                                          \
        if (!IsOwnerThread())                                                     \
            return RunOnOwnerThread(__func__, failure, [&]() { return call; });   \
    } while (false)

// The core plug-in's database layer: one encrypted SQLite file (SQLCipher),
// one connection, owned by the thread that opened it.
//
// Every operation follows one course: a closed connection gives the level-2
// entry "Unable to perform query, database closed" and the failure result; a
// failed statement gives "Error while performing query at {OpName}. Details: %1"
// and the failure result. Every entry is kept as the last entry and emitted on
// OnLoggingNeeded. Booleans are stored as the texts "true"/"false" and
// date-times as text yyyy-MM-ddTHH:mm:ss (local time), bound by the store itself
// (BoolValue, DateTimeValue, TimeValue) rather than by the driver's defaults.
//
// Threads: the connection may only be used by the thread that opened it. An
// operation called from any other thread is run on that thread and the caller
// waits for its result (no two operations ever run at the same time). When the
// connection's thread has stopped running its event loop (the application is
// quitting, or its QThread finished), a waiting caller is released with the
// failure result instead of waiting forever.
class DBManager : public QObject
{
    Q_OBJECT

public:
    DBManager();
    ~DBManager() override;

    // ---- database, schema, update scripts, dictionary versions -------------
    // Opens (or creates, all or nothing) the file at `path` and keys it with
    // `key` (an installation setting; never logged). Connects OnLoggingNeeded
    // to logReceiver's slot LoggingNeeded(LogEntryContainer) when given.
    // `derivedKey`: the key SQLCipher works out from `key` for this file,
    // worked out already (SqlCipherKey::DeriveForFile), tried first on an
    // existing file: the connection then need not work it out again (a good
    // part of a tenth of a second); a derived key that does not open the
    // file is left for `key`.
    bool OpenDatabase(QObject* logReceiver, int* logLevel, const QString& path, const QString& key,
                      const QString& derivedKey = QString());
    // Closes the connection; always true. Later operations take the closed branch.
    bool CloseDatabase();
    // Told on the connection's thread before each upgrade step an open takes:
    // the step's place among those the file still needs (from 1), their
    // number and the step's version. False stops the upgrade there: the file
    // keeps the version of the last step taken and stays closed.
    using StepObserver = std::function<bool(int step, int steps, int version)>;
    void SetStepObserver(StepObserver observer) { stepObserver = std::move(observer); }
    // Told on the connection's thread as a long step goes: `done` of its
    // `total` pieces (rows of the payments by their id, or indexes built).
    using StepProgress = std::function<void(qint64 done, qint64 total)>;
    void SetStepProgress(StepProgress progress) { stepProgress = std::move(progress); }
    // The payments a step rewrites in one statement, between two reports.
    static constexpr int kStepRows = 50000;
    // Where an open takes the upgrade steps of an older file. Unset: on this
    // connection, the open waiting for them. Set: the open closes its
    // connection and hands the file to `runner` (path, key), which takes the
    // steps on a connection of its own (see StoreUpgrade) and says whether the
    // file may be opened; false (a required step failed, the upgrade stopped)
    // leaves it closed. The open then opens it without taking any step.
    // A file left with an interrupted change (InterruptedChangeLeft) is handed
    // to `runner` too, before anything reads it: the first read undoes the
    // change, and after a step over a long history that takes seconds.
    using UpgradeRunner = std::function<bool(const QString& path, const QString& key)>;
    void SetUpgradeRunner(UpgradeRunner runner) { upgradeRunner = std::move(runner); }
    // The file at `path` holds the journal of a change that never ended (a
    // kill in the middle of a transaction): the next read of it undoes it.
    static bool InterruptedChangeLeft(const QString& path);
    // A write-ahead log larger than this was left by a change cut short (the
    // checkpoints keep it to about a thousand pages, a megabyte).
    static constexpr qint64 kLogLeftMostBytes = 1024 * 1024;
    bool IsOpen() const;
    // Update scripts. Their statements are read and judged by SQLite itself
    // (ScriptStatements: no transaction control, savepoint, ATTACH, DETACH,
    // PRAGMA, VACUUM, temporary object or function not listed), each before
    // it runs, inside one transaction: a script refused or failing keeps
    // nothing. A script runs on a thread and a connection of its own
    // (ScriptRun) within its time limit (SetScriptTimeLimit): the calling
    // thread runs its events meanwhile, and is told how it goes
    // (SetScriptNotifier). Its store operations wait for the script's
    // transaction as for any other writer's.
    // Runs the script whole or not at all.
    bool ExecuteUpdateScript(const QString& script);
    // Runs the script of the given update ("<version> <digest of the
    // script>") in one transaction that also records the update in
    // [UpdateScripts]. A version's script runs once: it is not run when the
    // database records that version, whatever the script, or a later one
    // (see SetProgramVersion). 1 ran now, 0 recorded before, -1 failed
    // (nothing kept).
    int ExecuteUpdateScriptOnce(const QString& update, const QString& script);
    // What ExecuteUpdateScriptOnce would do, found by running the script and
    // rolling it back: 1 it runs whole, 0 recorded before, -1 the script
    // itself is refused or fails on this database, -2 it cannot be run here
    // now (the database closed, locked, full or read-only). `reason`, when
    // given, gets why it would not run (English).
    int CheckUpdateScript(const QString& update, const QString& script, QString* reason);
    // The version of the program that opens the database (e.g. "5.24"): a
    // database it makes records it, so that no update script of that version
    // or an earlier one is run on it. Empty: nothing recorded.
    void SetProgramVersion(const QString& version) { programVersion = version; }
    // Past it a script is stopped and refused as one that never ends.
    void SetScriptTimeLimit(qint64 milliseconds) { scriptTimeLimitMs = milliseconds; }
    qint64 ScriptTimeLimit() const { return scriptTimeLimitMs; }
    static constexpr qint64 kDefaultScriptTimeLimitMs = 10 * 60 * 1000;
    // Told on the calling thread while a script runs apart: whether it is
    // kept (a run) or rolled back (a trial), the time it has taken and its
    // limit; `finished` once it is over.
    using ScriptNotifier = std::function<void(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished)>;
    void SetScriptNotifier(ScriptNotifier notifier) { scriptNotifier = std::move(notifier); }
    // Why the last update script did not run (English), empty when it did.
    QString LastUpdateScriptError() const { return lastScriptError; }
    // Whether the last open refused the file as one a newer program made or
    // changed: its update records name a program version later than this
    // one's (SetProgramVersion), or its schema version is later than this
    // program knows. `version` gets the newer program's version where the
    // records name it (empty for a schema version only).
    bool DatabaseOfNewerProgram(QString* version) const;
    QList<DictionaryVersion> GetDictionariesVersions();
    DictionaryVersion GetDictionaryVersion(const QString& name);
    bool AddDictionaryVersion(const DictionaryVersion& version);
    bool UpdateDictionaryVersion(const DictionaryVersion& version);
    bool DeleteDictionaryVersion(const QString& name);

    // ---- transactions --------------------------------------------------------
    // RunInTransaction runs `body` on the connection's thread inside one
    // transaction: committed when it returns true, rolled back when it returns
    // false or a statement of the commit fails. Store operations called inside
    // run directly (same thread), and nothing else can interleave. This is the
    // form to use from worker threads (dictionary replacement).
    bool RunInTransaction(const std::function<bool()>& body);
    // Bracket form; may be used from any thread (each call is carried). While
    // a bracket begun by one thread is open, calls from other threads are held
    // back until it ends, so a rollback never takes their writes with it. A
    // bracket whose thread makes no call for the idle limit (30 s by default)
    // is rolled back and the held calls go on. Nested Begin fails.
    bool BeginTransaction();
    bool CommitTransaction();
    bool RollbackTransaction();
    bool InTransaction() const;
    void SetTransactionIdleLimit(int milliseconds);

    // ---- payments ----------------------------------------------------------
    int GetNextPaymentID();
    bool SetLastPaymentID(int id);
    bool SetLastEncashmentID(int id);
    int AddPayment(const Payment& payment);
    // Registration: stores the payment and adds its accepted amount, and its
    // accepted less accounted amount, to the open encashment period (opening
    // one when none is open) in one transaction, and records that period on
    // the payment. The payment's local id, or -1 with nothing stored.
    int AddPaymentToEncashmentPeriod(const Payment& payment);
    bool UpdatePaymentStatus(int id, int stateCode, int status, int corvaneID,
                             const QDateTime& nextProcessingTime, int timesProcessed);
    bool CancellPayment(int id);
    bool AbandonPayment(int corvaneID);
    Payment GetPaymentByLocalID(int id);
    Payment GetPaymentByTransID(int corvaneID);
    QList<Payment> GetUnprocessedPayments();
    QList<Payment> GetPaymentsWithUnknownStatus();
    QList<Payment> GetPayments(const QDateTime& from, const QDateTime& to, int status);
    QList<Payment> GetCancelledPayments(const QDateTime& from, const QDateTime& to);
    // The statistics message's counts of the payments GetPayments(from, to,
    // -1) would read, computed by the database; zeros when it cannot be read.
    PaymentCounts CountPayments(const QDateTime& from, const QDateTime& to);
    // The same counts for the payments stored in encashment period
    // `encashmentID` (by the period recorded on them, whatever their dates)
    // whose local ids lie in fromId..toId, both included: the range of the
    // table's own order is read, so a stretch of ids costs what its rows
    // cost. `firstId`, when given, gets the smallest local id counted (0 for
    // none). Zeros when it cannot be read.
    PaymentCounts CountPeriodPayments(int encashmentID, qint64 fromId, qint64 toId, qint64* firstId);
    // The smallest and the largest local id of the payments (both 0 when
    // there is none); false when the store cannot be read.
    bool GetPaymentIdBounds(qint64* first, qint64* last);
    QList<Payment> GetPaymentsWithData(const QDateTime& from, const QDateTime& to, const QString& paymentData);
    // The fiscal sale recorded on a payment moves from `from` to `to` (its
    // date set to now) only when the payment is in `from`: of two callers
    // only one can begin a payment's sale. True when the payment moved.
    bool ChangeFiscalSale(int id, SaleState from, SaleState to);
    // The same with the date given (a repeated sale keeps its first date).
    bool ChangeFiscalSaleDated(int id, SaleState from, SaleState to, const QDateTime& date);
    // The payments not abandoned whose sale is owed or was left unfinished
    // (SaleState Owed or Started), by local id.
    QList<Payment> GetPaymentsOwingFiscalSale();
    // How many they are, from the same index; -1 on a failure.
    int CountPaymentsOwingFiscalSale();
    bool FillPaymentsCache(PaymentsCache* cache, const QDateTime& from, const QDateTime& to);
    // The same rows of the range, among the local ids of the ranges given
    // (both ends included), read range by range through the key.
    bool FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime& from, const QDateTime& to,
                                const QVector<QPair<int, int>>& idRanges);
    // The lowest and the highest local id stored (lowest > highest when
    // there is none), and the part of `samples` ids spread evenly between
    // them (each read through the key) whose payment was made in a range: at
    // once, whether the range's payments fill those ids or lie among many
    // others. False when the store cannot be read.
    bool PeriodIdShare(const QDateTime& from, const QDateTime& to, int samples, int* lowest, int* highest,
                       double* share);
    // The local ids of the payments made in a range (by their dates, final or
    // not) as runs of neighbouring ids appended to `runs`, rising: one run
    // when they were made one after another (a few ids of other dates may
    // lie among them), several where they were not (the clock set back, ids
    // in another order). `payments`: how many were made in the range. Read
    // from the DateCreated index alone.
    bool PeriodIdRuns(const QDateTime& from, const QDateTime& to, QVector<QPair<int, int>>* runs, int* payments);
    // A reader of the journal's rows on a connection of its own to this
    // store's file (see IJournalReader); null when the store is not open or
    // the file its connection holds cannot be known.
    std::unique_ptr<IJournalReader> OpenJournalReader();
    // Runs `acts` (operations of this store, reads or writes, on the
    // connection's thread) and says whether any of their statements found
    // the file held by another connection or program (`busy`): on the
    // window's thread none of them waits for it (see WaitsForFile). True
    // when `acts` returned true and no operation failed; `error`: the entry
    // of the last failure.
    bool ReadWithoutWaiting(const std::function<bool()>& acts, bool* busy, QString* error);
    // A writer of its own for the writes that may wait for the file (see
    // IStoreWriter): on its own connection to the very file this store's
    // connection holds, opened on the thread that first writes through it.
    // Null when the store is not open or its file cannot be known.
    std::unique_ptr<IStoreWriter> OpenStoreWriter();
    // Opens this store as such a writer's: the file at `path` keyed with
    // `key`, refused unless it is `file` (the same device and inode, another
    // descriptor), with no schema work. Its statements wait for the file
    // another program holds (see SetWaitLimit, StopWaiting).
    bool OpenForWriter(QObject* logReceiver, int* logLevel, const QString& path, const SecretText& key,
                       std::shared_ptr<journalrows::StoreFile> file, QString* error);
    // Whether this connection waits for a file another program holds: the
    // window's (the application's main thread's) never does; a statement
    // there that finds the file held fails at once, waiting only for this
    // program's own writer's transaction, which is short, and for no more
    // than kOwnWriterWaitMs. Any other thread's connection waits as long as
    // the busy time-out, or, as a writer's, as SetWaitLimit says.
    bool WaitsForFile() const { return waitsForFile; }
    static constexpr int kOwnWriterWaitMs = 100;
    // A writer's wait for the file: at most `milliseconds` for each
    // statement from now on (-1: until it is free or StopWaiting).
    void SetWaitLimit(qint64 milliseconds);
    // Any thread: every wait of this connection ends now, and later ones at once.
    void StopWaiting() { waitStopped.store(true); }
    // How often its statements have found the file held so far.
    qint64 HoldsMet() const { return holdsMet.load(); }
    // Whether the last open could not read or write the file because
    // another program held it (it is closed then; an open again may pass).
    bool OpenMetHold() const { return openMetHold; }
    // The write-ahead log taken into the file, without waiting for anyone.
    bool Checkpoint();
    // Whether the file the connection holds is the one at the path it opened
    // (ITavCore::StoreFileAt), and a copy of it as it stands
    // (ITavCore::CopyHeldStore).
    StoreFilePlace StoreFileAt(QString* path, QString* heldAt);
    bool CopyHeldStore(const QString& target, QString* error);
    QList<PaymentStatisticsRow> GetPaymentsStatistics(const QDateTime& from, const QDateTime& to,
                                                      bool grouped);

    // ---- payments import runs --------------------------------------------------
    // A run and all its records (Waiting, each with its identity,
    // ImportIdentity::Of), in one transaction; the run's id, -1 with nothing
    // stored.
    int AddImportRun(const ImportRun& run, const QList<ImportRecord>& records);
    // AddPaymentToEncashmentPeriod for the record `line` of run `runId`: the
    // payment, its period and the record noted Registered with the payment's
    // id are one transaction, so no kill leaves a payment without its note or
    // a note without its payment. -1 with nothing stored (also when the
    // record is not there or not waiting to be registered).
    int AddImportedPaymentToEncashmentPeriod(const Payment& payment, int runId, int line);
    // Notes what became of a record that was not registered (Waiting,
    // Refused or LeftOut, with the reason); a registered one stays as it is.
    bool NoteImportRecord(int runId, int line, ImportRecordState state, const QString& reason);
    bool EndImportRun(int runId, const QDateTime& ended);
    // A run not ended passes from owner `from` to owner `to` (of two takers
    // one only); false when its owner is another or it ended.
    bool TakeImportRun(int runId, const QString& from, const QString& to);
    // The runs not ended, the latest first.
    QList<ImportRun> GetUnendedImportRuns();
    ImportRun GetImportRun(int runId);
    // A run's records in their order; empty when it cannot be read.
    QList<ImportRecord> GetImportRecords(int runId);
    // The records of a run not taken yet (waiting or refused; not those left
    // out) that payments registered from other runs' records answer for, of
    // every period: the same identity, each registered record answering for
    // one record, the first in the run's order (ImportIdentity::Answer; a
    // payment `paidNothing` says was refused for good answers for none, and
    // records only such payments have are answered apart, PaidNothing). Each
    // answer names the registered record with its payment's date, period
    // and stored codes. The run's records are compared as their payments
    // would be made now (their identities made again where their providers'
    // fields changed). `ok` false when the store cannot be read.
    QList<ImportAnswer> GetImportAnswers(int runId, bool* ok, const ImportPaidNothing& paidNothing = {});
    // What a run stands at (its records' states, and how many of those not
    // taken are answered as GetImportAnswers answers them), without reading
    // its records.
    ImportRunSummary GetImportRunSummary(int runId, const ImportPaidNothing& paidNothing = {});

    // ---- providers, provider order and favourites ----------------------------
    bool FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive);
    QList<Provider> GetProviders();
    Provider GetProviderByID(int providerID);
    bool AddProvider(const Provider& provider);
    bool UpdateProvider(const Provider& provider);
    bool DeleteProvider(int providerID);
    QList<ProviderOrder> GetProvidersOrder(bool local);
    QList<ProviderOrder> GetFavoriteProviders(bool local);
    bool AddProviderOrder(const ProviderOrder& order, bool local);
    bool AddFavoriteProvider(const ProviderOrder& order, bool local);
    bool UpdateProviderOrder(const ProviderOrder& order, bool local);
    bool UpdateFavoriteProvider(const ProviderOrder& order, bool local);
    bool DeleteProviderOrder(int providerID, bool local);
    bool ClearProvidersOrders();
    bool DeleteFavoriteProvider(int providerID, bool local);
    bool ClearFavoriteProviders();

    // ---- commission thresholds and payment margins ---------------------------
    QList<PaymentMargin> GetPaymentsMargins();
    PaymentMargin GetPaymentMarginForProvider(int providerID);
    bool AddPaymentMargin(const PaymentMargin& margin);
    bool UpdatePaymentMargin(const PaymentMargin& margin);
    bool DeletePaymentMargin(int providerID);
    bool ClearPaymentMargins();
    QList<Tax> GetTaxesForProvider(int providerID, bool local);
    QList<Tax> GetAllTaxes();
    bool AddTax(const Tax& tax, bool local);
    bool UpdateTax(const Tax& tax, bool local);
    bool DeleteTax(int providerID, bool local);
    bool ClearTaxes();

    // ---- users, roles and permissions ----------------------------------------
    QStringList GetUserNames();
    QList<User> GetUsersList();
    User GetUserByName(const QString& name);
    // Takes the password itself: stored passwords are salted PBKDF2-HMAC-SHA256
    // hashes compared in constant time.
    bool PasswordValid(const QString& name, const QString& password);
    // PasswordValid in two: the stored password is read now (on the
    // connection's thread); the check returned hashes and compares, touching
    // neither the store nor the core, so it may run on any thread (the
    // hashing takes a good part of a second) and outlive both.
    std::function<bool()> PasswordCheck(const QString& name, const QString& password);
    bool AddUser(const User& user);
    int UpdateUser(const User& user);
    // AddUser and UpdateUser with a new password, in two: the making of its
    // salted hash, taken now and run on any thread (it touches neither the
    // store nor the core), then the user stored with the hash it made in
    // place of Password; a hash not of the store's form stores nothing.
    std::function<QString()> PasswordHash(const QString& password);
    bool AddUserHashed(const User& user, const QString& passwordHash);
    int UpdateUserHashed(const User& user, const QString& passwordHash);
    bool RemoveRole(int roleID);
    bool DeleteUser(const QString& name);
    QList<Role> GetRoles();
    QStringList GetRoleNames();
    Role GetUserRole(int userID);
    int AddRole(const Role& role);
    int UpdateRole(const Role& role);
    bool DeleteRole(int roleID);
    QList<Permission> GetPermissions(int roleID);
    bool AddPermissions(const QList<Permission>& permissions);
    bool UpdatePermissions(const QList<Permission>& permissions);
    bool DeletePermissions(int roleID);
    // PBKDF2 iteration count for new hashes (600000 by default; tests lower it).
    void SetPasswordHashIterations(int iterations);
    int PasswordHashIterations() const;
    // The stored form of a password: algorithm, iterations, salt and hash in
    // one text; an empty password stays empty (the first-run state).
    static QString MakePasswordHash(const QString& password, int iterations);
    static bool VerifyPasswordHash(const QString& password, const QString& stored);

    // ---- news, favourite accounts, agent details, stored keys ----------------
    QList<NewsArticle> GetNews(int count);
    bool AddNewsArticle(const NewsArticle& article);
    bool UpdateNewsArticle(const NewsArticle& article);
    bool DeleteNewsArticle(int id);
    bool ClearNewsArticles();
    QList<FavoriteAccount> GetFavoriteAccounts();
    bool IsAccountInFavorites(int providerID, const QString& account);
    bool AddFavoriteAccount(const FavoriteAccount& account);
    bool UpdateFavoriteAccount(const FavoriteAccount& account);
    bool DeleteFavoriteAccount(int id);
    bool ClearFavoriteAccounts();
    AgentInfo GetAgentInfo();
    bool AddAgentInfo(const AgentInfo& info);
    bool UpdateAgentInfo(const AgentInfo& info);

    // ---- encashment periods (amounts in kopecks) ------------------------------
    bool InitEncashmentPeriod(double amount, double profit);
    bool AddRecordToEncashmentPeriod(double amount, double profit);
    bool RemoveRecordFromEncashmentPeriod(double amount, double profit);
    Encashment CloseEncashmentPeriod();
    Encashment GetCurrentEncashmentPeriod();
    QList<Encashment> GetEncashments();
    // Counts and sums of the payments the period holds (those registered
    // while it was open), in one pass over its own index entries.
    EncashmentFigures GetEncashmentFigures(int encashmentID);
    // Only the period's cancelled payments: their number and the returns
    // (cancelled, returns, returnedCommission; the counts stay 0). What a
    // closed period's notice and journal row need, read from the few index
    // entries of those payments, so closing a period of any size is quick.
    EncashmentFigures GetEncashmentReturns(int encashmentID);
    // Reads the next stretch of at most `rows` payments of the period into
    // `read` (see EncashmentFiguresRead); the cancelled ones come last, in
    // one piece. False when the store cannot be read (then `read` is done).
    bool ReadEncashmentFigures(int encashmentID, EncashmentFiguresRead* read, int rows);

    // The schema version whose upgrade step records each payment's encashment
    // period (see AddPaymentPeriods).
    static constexpr int kPaymentPeriodsVersion = 2;
    // The schema version whose upgrade step records each payment's fiscal
    // sale (see AddFiscalSales).
    static constexpr int kFiscalSalesVersion = 4;
    // The schema version whose upgrade step records who recorded each sale
    // (see AddFiscalSaleOwner).
    static constexpr int kFiscalSaleOwnerVersion = 5;
    // The schema version whose upgrade step gives every import record its
    // identity (see AddImportIdentities).
    static constexpr int kImportIdentityVersion = 6;
    // The schema version whose upgrade step makes every import record's
    // identity the value its payment sends, and keeps the payments stored
    // before the first import record as records (see AddSentIdentities).
    static constexpr int kSentIdentityVersion = 7;

    bool AddCryptokeys(const QString& agentPrivateKey, const QString& agentPublicKey,
                       const QString& serverPublicKey);
    QStringList GetCryptokeys();

    // The scripts a new file is built from, run in order (by default the two
    // resources ":/strings/tavo5.sql" and ":/strings/tavo5-win.sql"). Tools and
    // tests may point it elsewhere.
    void SetStructureScripts(const QStringList& paths) { structureScripts = paths; }

    // ---- state -----------------------------------------------------------------
    LogEntryContainer LastEntry() const;
    int SchemaVersion() const { return schemaVersion; }
    // The connection's Qt name (unique per store object).
    QString ConnectionName() const { return connectionName; }
    // The driver of the open connection (null when there is none), read
    // without looking the connection up by its name.
    QSqlDriver* ConnectionDriver() const { return db.isValid() ? db.driver() : nullptr; }

    // ---- storage conventions (public so tests and tools use the same forms) ----
    static QVariant BoolValue(bool value);                 // "true" / "false"
    static QVariant DateTimeValue(const QDateTime& value); // yyyy-MM-ddTHH:mm:ss, NULL when null
    static QVariant TimeValue(const QTime& value);         // hh:mm:ss
    static bool ReadBool(const QVariant& value);           // false for "false", "0", "", 0, NULL
    static QDateTime ReadDateTime(const QVariant& value);  // null for NULL or unparsable text
    static QTime ReadTime(const QVariant& value);          // "hh:mm:ss"; null when unparsable
    // Splits an SQL script at every ';' and drops the pieces that are blank;
    // the others are kept unchanged (untrimmed).
    static QStringList SplitScript(const QString& script);

Q_SIGNALS:
    void OnLoggingNeeded(LogEntryContainer entry);

protected:
    // ---- the operation pattern ---------------------------------------------------
    bool IsOwnerThread() const { return QThread::currentThread() == thread(); }

    // Runs fn on the connection's thread and waits for it (see KESTRUM_STORE_CARRY).
    template <typename R, typename F>
    R RunOnOwnerThread(const char* opName, R failure, F&& fn)
    {
        R result = failure;
        const std::function<void()> body = [&]() { result = fn(); };
        if (!CarryToOwnerThread(opName, body))
            return failure;
        return result;
    }

    // Closed connection: level-2 "Unable to perform query, database closed"; false.
    bool CheckOpen();
    // A query on the store's connection.
    QSqlQuery NewQuery() const;
    // Executes a prepared query; on failure reports
    // "Error while performing query at {opName}. Details: %1" and returns false.
    bool Exec(QSqlQuery& query, const char* opName);
    // The connection's own SQLite handle (for statements read row by row).
    sqlite3* Connection() const;
    // Steps a statement of the journal's rows, its parameters bound, and
    // appends them to the cache (the statement is reset after); with
    // `names`, the query's providers are ids, named from these (a payment
    // whose provider is not among them is left out).
    bool ReadJournalRows(sqlite3_stmt* statement, PaymentsCache* cache, const char* operation,
                         const QHash<int, QString>* names = nullptr);
    // Every provider's name by its id, read again only when anything was
    // changed since; null when the store cannot be read.
    const QHash<int, QString>* ProviderNames();
    // Whether the names read before still hold (nothing changed since).
    bool ProviderNamesCurrent();
    bool ReadNameMarks(qint64 (&marks)[3]);
    // Up to this many ids a read of the journal's rows by ids joins the
    // providers' names rather than read them all again.
    static constexpr qint64 kJoinedIdsMost = 1000;
    // Executes a statement without placeholders directly; failure as Exec.
    bool ExecDirect(QSqlQuery& query, const QString& statement, const char* opName);
    // The payment rows (with their provider's name) that meet `condition`,
    // the text after WHERE, with the values bound by name; empty when the
    // statement fails.
    QList<Payment> SelectPayments(const QString& condition, const QList<std::pair<QString, QVariant>>& binds,
                                  const char* opName);
    // The same for the payments created from `from` to `to` (both included).
    QList<Payment> SelectPaymentsCreated(const QDateTime& from, const QDateTime& to, const QString& condition,
                                         QList<std::pair<QString, QVariant>> binds, const char* opName);
    // Runs `body` inside the savepoint `name`: kept when it returns true
    // (committed when the caller has no transaction open), undone whole when
    // it returns false or the release fails. False then; a failed statement of
    // the savepoint itself is reported under `opName`.
    bool RunInSavepoint(const QString& name, const char* opName, const std::function<bool()>& body);
    // Sets the AUTOINCREMENT counter of `table` to `id`.
    bool SetLastID(const QString& table, int id, const char* opName);
    // The pattern's error entry for a query that failed.
    void ReportQueryError(const char* opName, const QSqlError& error);
    // Runs `statement` once per permission, each bound by `bind`; a failed
    // item does not stop the others. True when every item ran; otherwise the
    // last failure is reported under `opName`.
    bool WriteEachPermission(const QList<Permission>& permissions, const QString& statement,
                             const std::function<void(QSqlQuery&, const Permission&)>& bind, const char* opName);
    // Keeps the entry as the last entry, then emits a copy.
    void Report(int level, const QString& text);
    // Level 2 "Error while performing query at {opName}. Details: unable to
    // hash the password".
    void ReportUnhashed(const char* opName);
    // The writes of AddUser and UpdateUser with the password's stored form
    // (UpdateUser's empty `stored` keeps the stored password).
    bool InsertUser(const User& user, const QString& stored);
    int WriteUser(const User& user, const QString& stored);
    // The database's message and the driver's message joined by a space.
    static QString ErrorText(const QSqlError& error);
    // Current log level (2 when none was handed over). The store reports at
    // every level; the receiver decides what to write.
    int LogLevel() const { return logLevel ? *logLevel : 2; }

private:
    // The returns of a period (see GetEncashmentReturns); cancelled is -1
    // when the store could not be read.
    EncashmentFigures ReadEncashmentReturns(int encashmentID, const char* opName);
    friend struct KestrumStoreDetail::CarriedCallGuard;

    bool CarryToOwnerThread(const char* opName, const std::function<void()>& body);
    void RunCarried(const std::shared_ptr<KestrumStoreDetail::CarriedCallGuard>& guard,
                    const std::function<void()>* body, QThread* caller);
    bool OwnerThreadStopped(QThread* owner) const;
    void WatchOwnerThread();
    // Before an open: the log goes to `logReceiver` at `level`, the owner's
    // thread is watched, and the connection open until now is let go (its
    // transaction ended).
    void LeaveConnection(QObject* logReceiver, int* level);
    QThread* CallerThread() const;
    bool WaitForForeignTransaction();
    void CheckTransactionIdle();
    void EndTransaction();
    void ApplyKey(const QString& key);
    void ApplyKey(const SecretText& key);
    // Keys the connection with the derived key given, if any, when it reads
    // the file; otherwise keys it with `key` (on a connection opened again).
    // The key the connection was keyed with.
    SecretText ApplyDerivedOrKey(const QString& key);
    // `stepsTaken`: the steps were taken apart already (see SetUpgradeRunner).
    bool OpenExisting(const QString& path, const QString& key, bool stepsTaken = false);
    bool CreateNew(const QString& path, const QString& key);
    bool CreateStructure();
    bool RunScript(const QString& script, QString* errorText);
    // ExecuteUpdateScriptOnce (`keep`) and CheckUpdateScript (not `keep`):
    // 1, 0, -1 (the script's fault), -2 (this workstation's state).
    int RunUpdateScript(const QString& update, const QString& script, bool keep, QString* reason);
    // The newest program version the file's update records name (empty: none).
    QString NewestProgramRecorded();
    // The index list; the indexes of the columns later steps add too unless
    // told otherwise (the upgrade steps before those columns).
    bool CreateIndexes(QString* errorText, bool withLaterColumns = true);
    // One upgrade step: taken by a file whose stored version is below
    // `version`; `run` makes the change (inside the step's transaction).
    // A required step is one the program cannot work without: while it is
    // not taken the file is not opened.
    struct SchemaStep
    {
        int version;
        bool (DBManager::*run)(QString* errorText);
        bool required;
    };
    static const QList<SchemaStep>& SchemaSteps();
    // Takes the step; its version is written unless told otherwise.
    bool RunSchemaStep(const SchemaStep& step, bool writeVersion = true);
    // A piece of the step running is done (see SetStepProgress).
    void StepPieceDone(qint64 done, qint64 total);
    bool UpgradeAddMaxTax(QString* errorText);
    bool UpgradePaymentIndexes(QString* errorText);
    // Upgrade step kPaymentPeriodsVersion: the column Payments.EncashmentID,
    // filled for the payments stored before it (its index is in the list
    // every open creates).
    bool AddPaymentPeriods(QString* errorText);
    // Upgrade step kFiscalSalesVersion: the columns Payments.FiscalSale and
    // FiscalSaleDate. What became of the sales of the payments stored before
    // is not known: they owe none (SaleState None).
    bool AddFiscalSales(QString* errorText);
    // Upgrade step kFiscalSaleOwnerVersion: the column Payments.FiscalSaleOwner
    // (the program that recorded the sale as it stands; "host/pid"). The sales
    // recorded before have none.
    bool AddFiscalSaleOwner(QString* errorText);
    // Upgrade step kImportIdentityVersion: the column ImportRecords.Identity
    // (the index on it is in the list every open creates); the identities
    // are computed by the next step. An identity computed otherwise later
    // needs a step of its own that computes them all again.
    bool AddImportIdentities(QString* errorText);
    // Upgrade step kSentIdentityVersion: every import record's identity
    // computed again as the value its payment sent (a registered record's:
    // its payment's) or would send (ImportIdentity); and the payments stored
    // before the first one registered from an import record (the import of
    // an earlier version kept no records; any of them may be one) kept as
    // the registered records of an ended run owned by
    // ImportRun::kEarlierPayments, so that every comparison knows them.
    bool AddSentIdentities(QString* errorText);
    // Whether the file holds the import records' table yet.
    bool ImportTableExists(bool* exists, QString* errorText);
    // The import's tables, as every open makes them.
    bool CreateImportTables(QString* errorText);
    // The fields of a provider as the payment window builds them from its
    // stored description (none for a provider not stored), read once into
    // `known`.
    QList<PaymentFieldDefinition> ImportFieldsOf(int providerId, QHash<int, QList<PaymentFieldDefinition>>* known);
    // Makes the identities of a run's records not taken again, as their
    // payments would be made now (the providers' fields may have changed);
    // false when the store failed.
    bool RefreshImportIdentities(int runId);
    // Adds `column` (its definition) to Payments unless the table has it (a
    // creation stopped before its version was written).
    bool AddPaymentsColumn(const QString& name, const QString& definition, QString* errorText);
    bool AddColumn(const QString& table, const QString& name, const QString& definition, QString* errorText);
    void DropConnection();
    // Opens the connection (db.open) with this store's way of meeting a
    // file held elsewhere.
    bool OpenConnection();
    // The busy handler of the connection (see WaitsForFile).
    static int OnBusy(void* store, int count);
    // Notes a statement that failed for a file held elsewhere (SQLITE_BUSY,
    // SQLITE_LOCKED) without the handler being asked.
    void NoteHeldError(const QSqlError& error);
    // After an open: the file in the write-ahead log's journal mode (a
    // reader never holds back a writer), and nothing met held meanwhile.
    bool FinishOpen(const QString& path, qint64 holdsBefore);
    // The file the connection holds (learnt once); null, told once, when it
    // cannot be known.
    std::shared_ptr<journalrows::StoreFile> KnownStoreFile();
    static int OnLogWritten(void* store, sqlite3* connection, const char* database, int pages);
    // The file the connection holds is no longer the store's: its readers
    // of their own read nothing more.
    void ReleaseStoreFile();
    bool BeginTransactionOn(QThread* caller);

    int schemaVersion = SchemaSteps().last().version;
    StepObserver stepObserver;
    StepProgress stepProgress;
    UpgradeRunner upgradeRunner;
    bool inSchemaStep = false;  // pieces are reported only while a step runs
    QSqlDatabase db;
    QString programVersion;
    qint64 scriptTimeLimitMs = kDefaultScriptTimeLimitMs;
    ScriptNotifier scriptNotifier;
    bool scriptRunning = false;
    QString lastScriptError;
    // Set by the last open that refused a file of a newer program.
    bool newerProgramRefused = false;
    QString newerProgramVersion;
    int* logLevel = nullptr;
    LogEntryContainer lastEntry;
    mutable QMutex lastEntryMutex;  // the last entry is also written by waiting callers

    QString connectionName;
    QStringList structureScripts{QStringLiteral(":/strings/tavo5.sql"),
                                 QStringLiteral(":/strings/tavo5-win.sql")};
    QMetaObject::Connection logConnection;
    QMetaObject::Connection ownerWatch;
    std::atomic<bool> ownerStopped{false};
    bool transactionOpen = false;
    QThread* transactionThread = nullptr;   // the thread whose calls the bracket takes
    qint64 transactionActivity = 0;          // ms since epoch of its last call
    int transactionIdleLimit = 30000;
    QTimer* transactionTimer = nullptr;
    QThread* carriedCaller = nullptr;        // original caller of the call running now
    QList<std::function<void()>> heldCalls;  // carried calls waiting for a bracket to end
    std::atomic<int> passwordHashIterations{600000};
    // The key the file was opened with (the derived key when it opened the
    // file, else the pass phrase), for the connections of the journal's
    // readers, the writer and update scripts, in the secure heap for as long
    // as the store is open (never logged); empty while the store is closed.
    SecretText openedKey;
    // The derived key OpenDatabase was given, while the open lasts.
    SecretText givenDerivedKey;
    // The file the connection holds, as its journal readers must find it
    // (learnt at the first reader); whether it could not be known was told.
    std::shared_ptr<journalrows::StoreFile> storeFile;
    bool storeFileUnknownTold = false;
    // ProviderNames: the names, and the connection's change counters when
    // they were read.
    QHash<int, QString> providerNames;
    // The offsets from UTC of the hours the journal's dates were read in.
    journalrows::KeptOffsets journalOffsets;
    qint64 providerNamesMarks[3] = {-1, -1, -1};
    bool providerNamesRead = false;
    // Waiting for the file (see WaitsForFile and SetWaitLimit).
    bool waitsForFile = true;
    std::atomic<qint64> waitLimitMs{-1};
    std::atomic<qint64> waitFromMs{0};
    std::atomic<bool> waitStopped{false};
    std::atomic<qint64> holdsMet{0};
    std::atomic<qint64> failuresReported{0};
    bool openMetHold = false;
    // Opened for a writer (OpenForWriter): no schema work, the file given;
    // counted among the file's own writers while its transaction is open.
    bool writerConnection = false;
    bool countedWriter = false;
    QObject* receiverOfLog = nullptr;
};
