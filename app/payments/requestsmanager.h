#ifndef REQUESTSMANAGER_H
#define REQUESTSMANAGER_H

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QObject>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

#include "common/records.h"
#include "serverrequest.h"

class ApartWriter;
class ClockTimer;
class ITavCore;
class PaymentBatch;
class PeriodCounter;
class QDomDocument;
class QThread;
struct DictionaryUpdate;
class QNetworkReply;

// The main program's one outgoing queue to the processing server. Windows add
// requests with AddRequest and have them leave with OnRequestsProcessingNeeded;
// each request is prepared (signed and encrypted) by the core plug-in, posted,
// and its reply delivered to the receiver named in the request. The queue
// also owns the background exchange's three timers and the two payment queues.
class RequestsManager : public QObject
{
    Q_OBJECT

public:
    // Preparation attempts per request and pass; a request that cannot be
    // prepared stays queued for the next pass.
    static constexpr int kPrepareAttempts = 6;
    // Passes after which a request that could not be prepared is dropped.
    static constexpr int kMaxPreparePasses = 10;
    static constexpr int kStatisticsPeriodMs = 300000;
    // A request that has not finished within this time fails like any other
    // network error.
    static constexpr int kTransferTimeoutMs = 60000;
    // How long a reference request is waited for before the versions of
    // later replies are asked for again.
    static constexpr int kReferenceWaitMs = 600000;
    // Answered temporary refusals after which a payment is given up, and
    // status queries after which its status is stored as 500.
    static constexpr int kMaxSends = 100;
    static constexpr int kMaxStatusQueries = 100;
    // The longest wait between two sends (or queries) of one payment.
    static constexpr int kMaxDelaySeconds = 3600;
    // The most payments (or status queries) one document carries, whatever
    // "PaymentsInRequest" says: the server answers a whole document in one
    // reply, and that reply must stay well inside the bound it is read within
    // (ReplyLimits::Batch; the build checks it). A tick with more due
    // payments sends them all, in several documents.
    static constexpr int kMaxEntriesPerDocument = 500;

    // `loadApart`: the payments of the queues are read apart from the window
    // (ApartWriter), and the queues filled once they are (Loading until
    // then); otherwise before the constructor returns.
    RequestsManager(int requestsPeriodMs, int paymentsPeriodMs, int paymentsInRequest, QObject* parent = nullptr,
                    bool loadApart = false);
    ~RequestsManager() override;

    // Appends a copy at the tail of the pending list; nothing is sent before
    // the next pass (OnRequestsProcessingNeeded).
    void AddRequest(ServerRequest request);

    // Stops the requests and payments timers; the statistics timer goes on.
    void StopTimers();

    // Stores a new payment through the core, with its amounts added to the
    // open encashment period in the same transaction, queues it and sends
    // every due payment at once; only then does anything else (the fiscal
    // sale on PaymentRegistered) happen to it. Returns the new local id, or -1
    // when the payment could not be stored (then nothing is stored or queued
    // and no signal is emitted).
    //
    // Stored on the window's connection, which never waits for the file; a
    // payment that finds it held by another program is stored apart
    // (ApartWriter), waiting for it at most PaymentWaitMs while the window's
    // thread runs its events (PaymentWaitsForFile tells the wait): -1 when
    // it is still held then (LastRegistrationHeld).
    int RegisterPayment(Payment payment);
    // The same for the payment of record `line` of import run `runId`: the
    // record is noted registered in the payment's own transaction.
    int RegisterImportedPayment(Payment payment, int runId, int line);
    // Queues the statistics message for the given encashment period, its
    // payments counted by CountPeriod. One count of it runs at a time: asked
    // for while one runs, one more is counted after it (however often it was
    // asked meanwhile, for the latest period given), so the message that
    // leaves holds the counts as they stand after the last ask. At most one
    // message waits to leave: a newer one takes the place of the one waiting.
    void SendStatistics(Encashment period);
    // Counts the payments stored in `period` (ITavCore::CountPeriodPayments)
    // in stretches between turns of the event loop, after the counts asked
    // for before, and calls `done` with the counts; within this call when
    // nothing else counts and the period is short. With no period open, the
    // payments stored in this second. Never called once `receiver` is gone,
    // nor when there is no core.
    void CountPeriod(const Encashment& period, QObject* receiver, std::function<void(const PaymentCounts&)> done);
    // A count asked for is not done yet.
    bool Counting() const;
    // The statistics counts asked for and not done: 0, 1 (running) or 2 (one
    // more asked for after it).
    int StatisticsCountsAsked() const { return (statisticsCounting ? 1 : 0) + (statisticsAgain ? 1 : 0); }
    // The statistics counts begun so far.
    int StatisticsCountsBegun() const { return statisticsCountsBegun; }
    // The counter of the periods (tests set its stretches).
    PeriodCounter* Counter();

    // Whether the last registration was refused for the file another
    // program held; how long a registration waits for it.
    bool LastRegistrationHeld() const { return lastRegistrationHeld; }
    int PaymentWaitMs() const { return paymentWaitMs; }
    void SetPaymentWaitMs(int milliseconds) { paymentWaitMs = qMax(0, milliseconds); }
    static constexpr int kPaymentWaitMs = 30000;
    // The writes made apart from the window: the server's answers, kept
    // until the store has them, and payments that find the file held.
    ApartWriter* Apart() const { return apart; }
    // The payments answered whose answers the store does not have yet (they
    // stay where they are, neither sent nor asked again, until it does).
    int AnswersNotStored() const { return int(storing.size()); }
    // A mark that grows with every payment put into, moved between or taken
    // out of the two queues; ChangedSince gives the local ids changed after
    // a mark (each once), false when more changed than are remembered (the
    // caller then looks at the queues whole).
    quint64 ChangeMark() const { return changeMark; }
    // The queues' payments are still being read (see the constructor).
    bool Loading() const { return loading; }
    bool ChangedSince(quint64 mark, QList<int>* ids) const;
    // Where a payment whose stored state is this belongs: the send queue, the
    // status queue, or neither (as the store's readers read the queues).
    enum class Place { Send, Status, Settled };
    static Place QueueOf(int stateCode, int status);

    // Compares the dictionary versions of a reply with the stored ones and
    // queues a reference request for the out-of-date ones.
    void RequestDictionaryUpdates(QString replyText);
    // True when the reply explicitly carries the named dictionary.
    bool CheckDictionaryDocument(QString name, QString replyText);

    // The payments waiting to be sent and those whose status is still asked,
    // by local id.
    const QMap<int, Payment>& PaymentsToSend() const { return sendQueue; }
    const QMap<int, Payment>& PaymentsToCheck() const { return statusQueue; }
    // The requests still pending, in order.
    QList<ServerRequest> PendingRequests() const;
    // Local ids of the payments whose batch (or status query) has been
    // handed to the network and not answered yet.
    QSet<int> PaymentsInFlight() const { return sendInFlight; }
    // The sends (or status queries) of a payment left without an answer
    // since its last answer.
    int UnansweredSends(int localId) const { return unanswered.value(localId); }
    QSet<int> StatusQueriesInFlight() const { return statusInFlight; }

    // What the operator is told of a payment the server answered 510 (it
    // holds a payment with its local id, ProcessingAnswer::kHeldCode): on its
    // first send, refused (%1 the payment as PaymentNamed gives it, %2 its
    // local id); after a send that may have reached the server unanswered,
    // neither done nor refused (%1 the payment).
    static const QString kHeldRefused;
    static const QString kHeldForAnother;
    // A payment for the operator: its provider, details and sum; and the
    // same after its local id.
    static QString PaymentDescribed(const Payment& payment);
    static QString PaymentNamed(const Payment& payment);

    // Why this program takes and sends no payments now, for the operator
    // (the cause, where the payments taken are, what to do); empty while it
    // does. Its data folder is no longer the one it opened: the folder's lock
    // is no longer this program's (DataFolderLock::Lost: the folder moved,
    // restored or its lock replaced), or the database file at the store's
    // path is not the one the store holds (ITavCore::StoreFileAt: replaced,
    // or moved away with its folder), where nothing more can be written.
    // Found once, it stays for the rest of the run; that first time a store
    // whose file has no name left is copied out (ITavCore::CopyHeldStore), so
    // that no payment it holds is lost when the program ends. Registration
    // refuses with it (its caller tells it); the timer's passes send and ask
    // nothing and tell it the operator once, unless a caller has.
    QString PaymentsStopped();
    // Its parts: %1 the cause, %2 where the payments taken are, %3 what to do.
    static const QString kPaymentsStopped;

    // The file that keeps the waits of payments left without an answer:
    // "<data folder>/queuewaits.json"; empty without a data folder.
    static QString WaitsPath(const QString& dataPath);

    // The payment element and the status element of the batch documents.
    static QString PaymentElement(const Payment& payment);
    static QString StatusElement(const QString& pointId, int localId);
    // The seconds to wait after the n-th send of a payment.
    static int DelaySeconds(int paymentsPeriodMs, int n);
    // Payments per document for the setting "PaymentsInRequest": the
    // setting when it is between 1 and kMaxEntriesPerDocument, else
    // (missing, 0, negative or larger) the most. Status queries go
    // kMaxEntriesPerDocument a document whatever the setting.
    static int EntriesPerDocument(int paymentsInRequest);

    // Where the last dictionary update was parsed and where it was stored
    // (the worker and the GUI thread); null before the first one.
    QThread* LastParseThread() const { return lastParseThread; }
    QThread* LastApplyThread() const { return lastApplyThread; }
    // Updates parsed or being stored, not yet announced.
    int UpdatesInProgress() const { return updatesInProgress; }
    // The dictionaries the last applied update stored and those it left as
    // they were.
    QStringList LastStoredDictionaries() const { return lastStored; }
    QStringList LastKeptDictionaries() const { return lastKept; }
    const QMessageBox& UpdateWaitBox() const { return updateWaitBox; }

    // The envelope post of a prepared request: content type, explicit gzip
    // headers, the three envelope headers and the length, no redirects.
    static QNetworkRequest BuildEnvelopeRequest(const QUrl& url, const SignedRequest& signedRequest,
                                                int transferTimeoutMs = kTransferTimeoutMs);
    // The transfer time-out of the requests posted from now on (tests).
    void SetTransferTimeout(int milliseconds) { transferTimeoutMs = milliseconds > 0 ? milliseconds : kTransferTimeoutMs; }
    // A preparation result that can be sent.
    static bool IsUsable(const SignedRequest& signedRequest);

    // The passes of the payments timer (and of "Обновить данные") that sent
    // at least one document, counted from 1.
    int PassesBegun() const { return passesBegun; }
    // The payments waiting to be sent (not on their way now), and when the
    // first of them is next sent: the first tick of the payments timer at or
    // after its wait ends; invalid when none waits.
    int PaymentsWaiting() const;
    QDateTime NextSendTry() const { return NextTry(false); }
    // The same for the payments sent (status true) or waiting to be sent.
    QDateTime NextTry(bool status) const;
    // The line an outage writes for a pass whose documents got no answer:
    // what was not sent or asked, why, and when the next try is.
    static QString UnansweredPassLine(bool status, int payments, int requests, int mostTries, const QString& reason,
                                      const QDateTime& nextTry);

signals:
    void OnDictionariesUpdated();
    void OnPaymentsSent();
    void OnPaymentsStatusChanged();
    void PaymentRegistered(int localId);
    // Every document of pass `pass` has ended; `unansweredPayments` of its
    // payments (or status queries) got no answer.
    void PassEnded(int pass, bool status, int unansweredPayments);
    // A payment's registration waits for the file another program holds
    // (true), or no longer (false).
    void PaymentWaitsForFile(bool waiting);

public slots:
    void OnPaymentsProcessingNeeded();
    void OnRequestsProcessingNeeded();
    void OnEncashmentResponseReceived();
    void OnStatisticsSendingNeeded();
    void ParseAndSaveDictionaries(QString replyText);
    void OnUnsentPaymentDeleted(int localId);

private slots:
    void OnPaymentsAccepted();
    void OnPaymentsStatusReceived();
    void OnDictionariesUpdatesReceived();
    void OnStatisticsResponseReceived();
    void OnDictionariesUpdateFinished();

private:
    // RegisterPayment, of import run `runId`'s record `line` (runId < 0: none).
    int Register(Payment payment, int runId, int line);
    // Hands the payments answered to the store apart (ApartWriter); each
    // stays where it is until the store has its answer, then takes its
    // place (TakePlace), and the answers are told (AnswersStored).
    void KeepAnswers(const QList<Payment>& payments, bool status);
    void TakePlace(const Payment& payment);
    void AnswersStored(bool status);
    // The answers the last stop left in the kept file, stored first.
    void StoreKeptAnswers();

    enum class PendingKind { Other, Statistics, Reference };
    PendingKind KindOf(const ServerRequest& request) const;

    struct Pending
    {
        PendingKind kind = PendingKind::Other;
        int failedPasses = 0;
        ServerRequest request;
        // Watches the receiver, so a request whose receiver is gone is never
        // posted to it.
        QPointer<QObject> receiverGuard;
        bool hadReceiver = false;
    };

    friend class PaymentBatch;

    // One batch of payments or status queries handed to the network.
    struct Batch
    {
        bool status = false;
        QList<int> localIds;
        int pass = 0;
        // The payments of the batch that no earlier send of theirs (nor an
        // earlier try of this batch on another host) may have brought to the
        // server: only for these does 510 say the server holds another one.
        QSet<int> firstSends;
    };

    // A pass under way: its documents not ended yet, and those that got no
    // answer. An outage is told in one line a pass (at the default log
    // level); the transport's lines of each document and host, and the
    // queue's own of each document, only at the verbose levels.
    struct Pass
    {
        bool status = false;
        int out = 0;
        int requests = 0;
        int unansweredRequests = 0;
        int unansweredPayments = 0;
        int mostTries = 0;
        QString reason;
        // Begun by a payment's registration (which sends at once), not by
        // the payments timer.
        bool byRegistration = false;
    };
    QHash<int, Pass> passes;
    int passesBegun = 0;
    int currentPass = 0;
    // A payment's registration is sending its pass.
    bool registering = false;
    // The last pass of sends (0) and of status queries (1) got no answer
    // and said so: the server is not answering. A pass a registration
    // begins meanwhile adds no line of its own at the default level (the
    // next pass of the timer tells it with the rest).
    bool outageTold[2] = {false, false};
    // One document of its pass has ended (`reason` empty when answered).
    void EndOfPassDocument(const Batch& batch, bool answered, const QString& reason);
    // Levels 0 and 1 of "LoggingLevel".
    bool Verbose() const;
    // When the payments timer started: its ticks follow every interval.
    QDateTime ticksFrom;

    // Sends every due payment of the send queue (status false) or every due
    // status query (status true) that is not on its way already, in documents
    // of at most EntriesPerDocument(paymentsInRequest) entries; true when at
    // least one document left.
    bool SendDue(bool status);
    // Builds, queues and posts one batch of the given elements.
    void SendBatch(bool status, const QList<int>& localIds, const QString& elements);
    // The reply (or its absence) for a batch; the reply is always released.
    void OnBatchReply(int batchId, QNetworkReply* reply);
    void ApplyPaymentsReply(const Batch& batch, const QString& text);
    void ApplyStatusReply(const Batch& batch, const QString& text);
    // A batch that got no answer: its payments are free for the next tick,
    // and the sends do not count toward the limits.
    void ReleaseUnanswered(const Batch& batch);
    // ReleaseUnanswered for the batch's payments that are not in `answered`.
    void ReleaseUnmentioned(const Batch& batch, const QSet<int>& answered);
    // Reads a batch reply's XML into `document`; on a broken or empty document
    // logs "Error while parsing <what>...", releases the whole batch and gives
    // false.
    bool ReadBatchDocument(const Batch& batch, const QString& text, const QString& what, QDomDocument* document);
    // Reads a reply's text; empty when the server did not answer (transport
    // failure, HTTP error) or the envelope could not be read.
    QString ReadAnswer(QNetworkReply* reply, bool payments);
    // Reads the reply to a statistics or reference request through the core,
    // which releases it; empty when there is no reply or core (the reply is
    // released) or the answer is empty ("Server returned empty response for
    // <what> request" is logged).
    QString ReadServerReply(QNetworkReply* reply, const QString& what);
    QDateTime NextTime(int n) const;
    // Stores the parsed updates one dictionary per turn of the event loop.
    void ApplyNextStep();
    void Enqueue(const DictionaryUpdate& update);
    void Log(int level, const QString& text) const;

    QMap<int, Payment> sendQueue;
    QMap<int, Payment> statusQueue;
    ApartWriter* apart = nullptr;
    // The payments the queues changed last, with the mark of each change.
    quint64 changeMark = 0;
    QList<QPair<quint64, int>> changes;
    static constexpr int kChangesKept = 4096;
    void NoteChanged(int localId);
    // Every change forgotten: whoever looks at the queues looks at them whole.
    void ForgetChanges();
    // The payments read at the start put into the queues, then the waits
    // and the answers the last stop kept.
    void TakeLoaded(const QList<Payment>& unsent, const QList<Payment>& unknown);
    bool loading = false;
    QSet<int> deletedWhileLoading;
    // Payments whose answers are being stored (true: asked for their status).
    QHash<int, bool> storing;
    bool lastRegistrationHeld = false;
    int paymentWaitMs = kPaymentWaitMs;
    // Payments registered by this process whose sends have all ended
    // without leaving (none handed to a connection). Those loaded at the
    // start may have left before it: none of them is known never to have
    // been sent.
    QSet<int> neverSent;
    // The highest local id kept as sent (LocalIdMark), -1 until known; and
    // why it last could not be kept (told once).
    qint64 keptSentId = -1;
    QString keptSentProblem;
    // Raises the mark of the highest local id sent to `highest` before a
    // batch carrying it leaves.
    void KeepSentId(int highest);
    // Tells the operator of a payment answered 510, after this turn.
    void TellHeld(const Payment& payment, bool refused);
    // PaymentsStopped; told the operator once, when `tell` and no caller of
    // PaymentsStopped has told it.
    QString Stopped(bool tell);
    QString stopped;
    bool stoppedTold = false;
    QHash<int, Batch> batches;
    QSet<int> sendInFlight;
    QSet<int> statusInFlight;
    // Sends (or queries) of a payment that went unanswered since its last
    // answer: they lengthen its wait but do not count toward the limits.
    // Kept with the payment's next time in the data folder (WaitsPath), so
    // that a restart does not begin the waits again from the shortest.
    QHash<int, int> unanswered;
    // An answer came for a payment: its unanswered sends are forgotten (and
    // told in one line when there were any).
    void Answered(int localId);
    void LoadWaits();
    // Writes the waits at the end of this turn of the event loop (once,
    // however many changed meanwhile).
    void SaveWaitsSoon();
    void SaveWaits();
    bool waitsSaveScheduled = false;
    // The waiting time last written to the log for each payment that waits
    // (to be sent, to be queried): its line is written when that time
    // changes, not on every pass of the queue.
    QHash<int, QDateTime> sendWaitLogged;
    QHash<int, QDateTime> statusWaitLogged;
    int nextBatchId = 1;
    QList<DictionaryUpdate*> applyQueue;
    int applyStep = 0;
    bool applyScheduled = false;
    int updatesInProgress = 0;
    // When the last reference request left, until its reply came (invalid
    // then): the versions of the replies meanwhile are not asked for again.
    QDateTime referenceSentAt;
    QThread* lastParseThread = nullptr;
    QThread* lastApplyThread = nullptr;
    QStringList lastStored;
    QStringList lastKept;
    QList<QObject*> parseWatchers;
    int transferTimeoutMs = kTransferTimeoutMs;
    QList<Pending> pending;
    ClockTimer* requestsTimer = nullptr;
    ClockTimer* paymentsTimer = nullptr;
    ClockTimer* statisticsTimer = nullptr;
    // Counts the periods of the statistics messages and "Проверка связи",
    // one after another.
    PeriodCounter* counter = nullptr;
    // The statistics count: one running, and whether one more is asked for
    // after it (with the latest period given).
    bool statisticsCounting = false;
    bool statisticsAgain = false;
    Encashment statisticsAgainPeriod;
    int statisticsCountsBegun = 0;
    // A status reply was applied since the status queries in flight were all
    // answered: the statistics are counted once they are.
    bool statisticsAfterReplies = false;
    void BeginStatisticsCount(const Encashment& period);
    // Counts the statistics when a status reply was applied and no status
    // query is in flight any more.
    void StatusQueriesSettled();
    int requestsPeriodMs = 0;
    int paymentsPeriodMs = 0;
    int paymentsInRequest = 0;
    QMessageBox updateWaitBox;
};

#endif // REQUESTSMANAGER_H
