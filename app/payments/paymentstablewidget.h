#ifndef PAYMENTSTABLEWIDGET_H
#define PAYMENTSTABLEWIDGET_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QDockWidget>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <QWidget>

#include <functional>

#include "common/records_payments.h"
#include "journalpieces.h"
#include "paymentsjournalmodel.h"
#include "periodslices.h"

class ClockTimer;
class ITavCore;
class OwedSalesWindow;
class QDateTimeEdit;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QTimer;
class QLineEdit;
class QMainWindow;
class QModelIndex;
class QAbstractItemModel;
class JournalFilterBar;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTreeView;


// The period and search form of the journal, a tool window of the main window.
class PaymentsTableFilterWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PaymentsTableFilterWidget(QWidget* parent = nullptr);

    QDateTimeEdit* startDateBox = nullptr;
    QDateTimeEdit* endDateBox = nullptr;
    QLineEdit* findPaymentBox = nullptr;

protected:
    // Escape closes it, as it closes a dialog.
    void keyPressEvent(QKeyEvent* event) override;
};

// The payments journal dock: the payments waiting to be sent and those in
// processing (from the request queue), and the processed payments of a period
// (from the core database), with search, abandon on the server and the
// receipt.
//
// The rows live in a model. A payment registered, sent or answered changes
// its own row (the queue's signals); only a new period, a new day or new
// dictionaries reload. A reload reads the period in pieces of a few hundredths
// of a second each, between which the window answers, with a bar showing the
// part read; a short period is read before the reload returns. A reload asked
// for while one runs replaces it, and reloads asked for within one turn of
// the event loop are done once. A long period is read in the order of the
// first column's text and its rows show as they arrive, below the rows
// already shown, whatever order the payments' ids and dates run in; a sort
// or a search meanwhile applies to them as they come.
class PaymentsTableWidget : public QDockWidget
{
    Q_OBJECT

public:
    // Texts of the abandon.
    static const QString kSelectPayment;
    static const QString kNoAbandon;
    static const QString kNotRegistered;
    // The abandon was sent and no answer says what became of it (%1 what
    // came instead, a sentence): it may have been cancelled, and how to learn it.
    static const QString kAbandonUnknown;
    // The abandon never left: nothing was cancelled.
    static const QString kAbandonNotSent;
    // The server cancelled the payment and the store does not have it yet:
    // the file is held by another program, or the write failed (it is made
    // again); and, later, the store has it.
    static const QString kAbandonHeld;
    static const QString kAbandonNotSaved;
    static const QString kAbandonSavedLater;
    // Over the rows while the server's answers wait for the file another
    // program holds (%1: how many).
    static const QString kAnswersNotSaved;
    // The question before the abandon is performed: the payment the check
    // named, its provider and its sum (the transaction id alone when no
    // payment here has it).
    static QString AbandonQuestion(const Payment& payment, const QString& provider, int transId);

    explicit PaymentsTableWidget(QMainWindow* parent = nullptr);
    ~PaymentsTableWidget() override;

    PaymentsJournalModel* Model() const { return model; }
    // The model the view shows (it sorts itself).
    QAbstractItemModel* SortedModel() const;
    QTreeView* View() const { return paymentsView; }
    PaymentsTableFilterWidget* Filter() const { return filter; }
    // The line over the rows that says a search or a period of the
    // operator's is on; Escape in the journal (or its button) clears both.
    JournalFilterBar* FilterBar() const { return filterBar; }
    // No search, and the period back to today.
    void ClearSearchAndPeriod();
    // The local id of the selected payment row; -1 when nothing or a group
    // row is selected.
    int SelectedLocalId() const;
    // One "caption: value" line per field value of a payment, each ended by
    // the separator (the receipt's details).
    QString FormatPaymentDetails(const Payment& payment, const QString& separator) const;
    // The off-screen document the HTML receipt is printed from.
    QTextEdit* ReceiptDocument() const { return receiptDocument; }
    // How many reloads were actually done (reload bursts are merged).
    int ReloadCount() const { return reloads; }
    // The period of the processed group, as the boxes show it: whole
    // minutes, the end's minute included to its last millisecond.
    QDateTime PeriodStart() const;
    QDateTime PeriodEnd() const;
    // Whether the operator changed the period; until then it is the current
    // calendar day, and moves on to the next one at midnight.
    bool PeriodSetByOperator() const { return periodSetByOperator; }
    // Whether the period asked for is still being read.
    bool IsLoading() const { return loading; }
    QProgressBar* LoadingBar() const { return loadingBar; }
    // Whether the search asked for last is still walking the rows.
    bool IsSearching() const { return searching; }
    // How long one turn of the event loop may read the period before the
    // window gets it back (the first turn of a reload, then each one after);
    // 0 reads one piece a turn.
    void SetReadBudget(int firstTurn, int laterTurns)
    {
        firstTurnMs = firstTurn;
        turnMs = laterTurns;
    }
    // From how many payments made in the period on it is read in the order
    // of the first column's text and shown as it arrives (fewer are read
    // whole, then sorted), and about how many of their local ids a piece
    // spans.
    void SetPiecesFrom(int payments, int pieceIds = 2000)
    {
        piecesFrom = payments;
        idsAPiece = pieceIds;
    }
    // How many threads read a period's pieces ahead, each through a
    // connection of its own (0: they are read on the window's thread).
    void SetReadingThreads(int threads) { readingThreads = threads; }
    // Whether the period under way is read ahead on threads of their own.
    bool IsReadingAhead() const { return loading && byPieces && pieces.ReadAhead(); }
    // Whether the period under way is read in pieces shown as they arrive
    // (known once its ids are learnt).
    bool IsLoadingPieces() const { return loading && byPieces; }
    // Whether the period's ids are still being learnt.
    bool IsLearningIds() const { return loading && discovering; }
    // Whether the processed group lists every payment of the period the
    // store holds: false while parts of it could not be read (the file held
    // by another program, a failed read). Those parts are read again, at
    // intervals growing to half a second, until they are; meanwhile the line over
    // the rows says that the list is incomplete, and why.
    bool IsComplete() const { return unread.isEmpty() && !fileHeld; }
    QLabel* IncompleteLabel() const { return incompleteLabel; }
    QLabel* UnsavedLabel() const { return unsavedLabel; }
    // How long the window waits before it first reads again what it could
    // not read, and at most (the wait doubles each time, to half a second by
    // default, so that the file freed is noticed, and read, within a second:
    // a read of a file still held fails at once, costing nothing).
    void SetRereadWait(int firstMs, int mostMs)
    {
        rereadFirstMs = firstMs;
        rereadMostMs = mostMs;
    }
    // How many times what could not be read was read again so far, and the
    // longest wait before one: a file freed is noticed at the next of them.
    int RereadsTried() const { return rereadsTried; }
    // Tests: while `held` returns true the window's reads fail as on a file
    // another program holds (the readers of their own are not asked).
    void SetFileHeldHook(std::function<bool()> held) { fileHeldHook = std::move(held); }
    int LongestRereadWaitMs() const { return longestRereadWaitMs; }
    // From how many processed rows let go on the heap is given back once a
    // period of a quarter of them or fewer is shown in their place (the view
    // that listed them is made anew first: View() changes).
    void SetHeapBackFrom(qsizetype rows) { heapBackFromRows = rows; }

    // The payments owing their fiscal sale: the window that lists them and
    // makes their sales, and the journal's button that tells their number.
    OwedSalesWindow* OwedSales() const { return owedSales; }
    QPushButton* OwedSalesButton() const { return owedSalesButton; }
    // Shows the window when any payment owes its sale (at start).
    void ShowOwedSalesIfAny();

signals:
    void OnUnsentPaymentDeleted(int localId);
    // The rows of the period asked for are all in the model (a reload
    // replaced by a newer one does not tell), but for the parts that could
    // not be read (IsComplete).
    void LoadFinished();
    // The list became complete, or incomplete.
    void CompletenessChanged(bool complete);
    // The model shows the rows of the search asked for last (a search
    // replaced by a newer one, or cut off by a reload, does not tell).
    void SearchFinished();

public slots:
    // Asks for a reload; the reload happens once, at the next turn of the
    // event loop, however often it was asked for.
    void ReloadPayments();
    void OnPaymentRegistered(int localId);
    // The queued groups follow the request queue; a payment that left it
    // final joins the processed group when its period is shown.
    void SyncWithQueue();
    // SyncWithQueue at the end of this turn of the event loop, once.
    void SyncWithQueueSoon();
    void OnAbandonCheckResultReceived();
    void OnAbandonResultReceived();

public:
    // Reloads at once.
    void ReloadNow();

private slots:
    void OnSearchTextChanged(const QString& phrase);
    void ShowPaymentsFilter();
    void OnPrintReceiptButtonClicked();
    void OnCancellPaymentButtonClicked();

private:
    void BuildForm();
    // The journal's view, set up to show the model (sorting left to the caller).
    QTreeView* MakeView();
    void RenewView();
    void ShowOwedSales();
    // Puts today into the boxes when the operator has not set the period,
    // and sets the timer for the next midnight.
    void FollowToday();
    void OnPeriodChanged();
    void SendAbandon(int corvaneID, int providerID, bool check);
    void CloseWaitBox();
    // Reads pieces of the period until the time given is spent; then the
    // rest is read at the next turn of the event loop.
    void ContinueLoad(int load, int budgetMs);
    void FinishLoad(int load);
    // Learns where the period's payments lie among the local ids (runs of
    // ids, from the dates' index) until the time given is spent, then reads
    // the period in pieces or by its dates.
    void ContinueDiscovery(int load, int budgetMs);
    // The period read a piece at a time in the order shown (JournalPieces).
    void ContinuePieces(int load, int budgetMs);
    // ContinuePieces at the next turn, once however often it is asked for.
    void SchedulePieces(int load);
    void FinishPieces(int load);
    // Reads slices of the period by their dates into the rows loaded until
    // the time given is spent: true when the period is read, false when the
    // rest waits for the next turn (`held`: for the file another program
    // holds; the slice is read again once it is free).
    bool ReadSlices(int budgetMs, bool* held);
    // Once the period is whole: the load ends, and what waited for it.
    void AfterLoad();
    void ExpandGroups();
    // Walks the rows of the search under way until the time given is spent;
    // the rest is walked at the next turn of the event loop.
    void ContinueSearch(int search, int budgetMs);
    void ApplyLoad(int load, QVector<PaymentsJournalModel::Row> rows, int column, Qt::SortOrder order);
    // Adds the payments that left the queue to the processed group, those
    // final and made in the period, all at once.
    void AddIfProcessed(const QList<int>& localIds);
    // Hands rows read ahead to the model: all of them where they only go
    // in below (a cost of their own rows), else as many as a bounded time
    // takes (sorted and merged among the rows listed, or searched).
    void HandPieces();

    // Reads of the store made on the window's thread: none waits for the
    // file (see ITavCore::ReadWithoutWaiting). `fill` reads into the cache;
    // false when it failed, and why is noted for the line over the rows.
    bool ReadNow(ITavCore* core, PaymentsCache* cache, const std::function<bool(ITavCore*, PaymentsCache*)>& fill);
    // Every read of the window's own: ITavCore::ReadWithoutWaiting, or none
    // while fileHeldHook says the file is held.
    bool ReadWithoutWaiting(ITavCore* core, const std::function<bool()>& reads, bool* busy, QString* error);
    std::function<bool()> fileHeldHook;
    // A part of the period that could not be read: kept, told over the
    // rows, and read again once the load is over.
    using Fill = std::function<bool(ITavCore*, PaymentsCache*)>;
    void NoteUnread(Fill fill);
    // Reads the parts kept again; those read go in among the rows.
    void ReadUnreadAgain();
    void ScheduleReread();
    void ShowCompleteness();
    // The load waits for the file another program holds: `step` runs again
    // after a wait that doubles each time; FileFree once a read went through.
    void WaitForFile(int load, std::function<void()> step);
    void FileFree();
    QWidget* centralWidget = nullptr;
    QGroupBox* paymentsListGroupBox = nullptr;
    QTreeView* paymentsView = nullptr;
    QPushButton* cancelPaymentButton = nullptr;
    QPushButton* printReceiptButton = nullptr;
    QPushButton* showFilterButton = nullptr;
    QPushButton* owedSalesButton = nullptr;
    OwedSalesWindow* owedSales = nullptr;
    PaymentsTableFilterWidget* filter = nullptr;
    JournalFilterBar* filterBar = nullptr;
    void UpdateFilterBar();
    QProgressBar* loadingBar = nullptr;
    // Keeps the bar along the bottom of the view's rows.
    QObject* loadingBarPlace = nullptr;
    QLabel* incompleteLabel = nullptr;
    QLabel* unsavedLabel = nullptr;
    void ShowUnsaved();
    PaymentsJournalModel* model = nullptr;
    // Lays out the HTML of receipts; never shown.
    QTextEdit* receiptDocument = nullptr;
    bool reloadPending = false;
    int reloads = 0;
    bool periodSetByOperator = false;
    ClockTimer* midnightTimer = nullptr;

    // The load under way: its number (a newer one makes older pieces void),
    // the stretches of the period still to read, and the rows read so far.
    int load = 0;
    bool loading = false;
    int firstTurnMs = 40;
    int turnMs = 25;
    PeriodSlices slices;
    QVector<PaymentsJournalModel::Row> loaded;
    bool byPieces = false;
    int piecesFrom = 20000;
    int idsAPiece = 2000;
    // Half the processors, two at least and four at most: a year's pieces
    // are read about as fast as the window puts them in (on two processors,
    // two readers beside the window still read it faster than one).
    int readingThreads = qBound(2, QThread::idealThreadCount() / 2, 4);
    JournalPieces pieces;
    QDateTime piecesStart;
    QDateTime piecesEnd;
    bool piecesTurnPosted = false;
    // Learning the period's ids: the runs found so far, how many payments
    // they hold, and when this turn began.
    bool discovering = false;
    QVector<IdTextWalk::Range> periodRuns;
    qint64 periodPayments = 0;
    QElapsedTimer turnStarted;
    // The bar's part for learning the ids; the rest is for reading.
    static constexpr double kDiscoveryShare = 0.1;
    // The ids sampled to judge how the period's payments fill the ids, and
    // from which part of them made in the period on it is read over all the
    // ids stored, with nothing learnt first (reading the others' rows costs
    // less than learning where its own lie).
    static constexpr int kIdSamples = 256;
    static constexpr double kWholeIdsShare = 2.0 / 3.0;
    QElapsedTimer sinceHand;
    // Payments that left the queue while the period was being read.
    QSet<int> leftDuringLoad;
    // The most processed rows let go since the heap was last given back,
    // and from how many on it is given back once far fewer are shown.
    qsizetype rowsLetGo = 0;
    qsizetype heapBackFromRows = 50000;
    // The queue's change mark the queued groups were last brought to.
    quint64 queueMark = 0;
    bool queueSynced = false;
    bool queueSyncScheduled = false;
    // What a bounded hand-over of rows takes a row (measured), in ns.
    double handNsPerRow = 0;
    static constexpr int kHandBudgetMs = 40;
    static constexpr int kHandLeast = 2000;

    // The parts of the period not read, why the last read failed (the file
    // held elsewhere, or the store's entry), and their next reading.
    QVector<Fill> unread;
    bool lastReadBusy = false;
    QString lastReadError;
    bool unreadBusy = false;
    QString unreadError;
    QTimer* rereadTimer = nullptr;
    // A read again costs next to nothing while the file is held (it fails
    // at once): a file freed is noticed within a second.
    int rereadFirstMs = 250;
    int rereadMostMs = 500;
    int rereadsTried = 0;
    int longestRereadWaitMs = 0;
    int rereadWaitMs = 0;
    bool waitingForFile = false;
    bool fileHeld = false;
    int fileWaitMs = 0;

    // The search under way: its number (a newer one makes an older one
    // stop), whether the box was emptied since the last finished search
    // (group rows show again), and every phrase typed since the box was
    // last emptied (the model's filter).
    int search = 0;
    bool searching = false;
    bool searchShowsFirst = false;
    QStringList searchPhrases;
};

#endif // PAYMENTSTABLEWIDGET_H
