#ifndef PAYMENTSIMPORTWIDGET_H
#define PAYMENTSIMPORTWIDGET_H

#include <QList>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

#include "fiscalsale.h"
#include "paymentsimport.h"
#include "common/workinhand.h"

class PaymentWindow;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

// The window that registers the payments of a CSV file: the operator picks
// the file (with "Обзор", or types its path), the delimiter and the code
// page, loads the file into the table and starts the run. The run takes one line at a time on the GUI thread,
// each through a payment window of the import's own in its headless mode
// (the checks, the commission and the registration of the payment window
// without questions), with a pause between lines so the program stays
// responsive; it ends with a summary or the list of the lines refused.
//
// Every run is kept in the store with its records before its first payment,
// and each payment registered from a record is stored together with the
// record's note: a run cut short (a kill, a register that refuses a sale, a
// cancel) is continued from its records, here or at the next start, and
// takes only the records not taken (neither registered nor left out by the
// operator). Before a run (and before a run goes on) its records are compared
// by their identity (ImportIdentity) with every payment registered from an
// import, whatever its encashment period; records that match are registered
// again only on the operator's explicit choice, and the question names when
// and in which period the matching ones were paid. What is left of a run cut
// short is what its records' identities say is still unpaid: a run with
// nothing left is closed.
class PaymentsImportWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kNoFile;
    static const QString kBadLines;
    static const QString kNothingLoaded;
    static const QString kDone;
    static const QString kSomeFailed;
    static const QString kNoProvider;
    static const QString kProviderBlocked;
    static const QString kNoRights;
    static const QString kRepeatTitle;       // "Повторный импорт платежей"
    static const QString kOnlyNew;           // "Только новые (%1)"
    static const QString kAllAgain;          // "Все, повторно"
    static const QString kRegisteredUnread;  // the registered payments could not be read
    static const QString kRunNotStored;      // the run's record could not be written
    static const QString kCutTitle;          // "Прерванный импорт платежей"
    static const QString kRunTaken;          // another process continues the run (%1 its workstation)
    static const QString kStoppedBySale;     // %1 payment, %2 line's number, %3 why, %4 records left
    // This program's data folder lock is lost: %1 what became of it, %2 records left.
    static const QString kLockLost;
    static constexpr int kPaceMs = 100;

    explicit PaymentsImportWidget(QWidget* parent = nullptr);
    ~PaymentsImportWidget() override;

    const QList<PaymentsImportEntry>& Entries() const { return entries; }
    const QStringList& Errors() const { return errors; }
    int Processed() const { return processed; }
    bool Running() const { return running; }
    QString FilePath() const { return filePath; }
    // The run the loaded records belong to (ID -1: records of a file not run
    // yet); a run not ended is continued by "Выполнить". A run cut short is
    // shown by its summary: its records are read when it goes on.
    const ImportRun& LoadedRun() const { return loadedRun; }
    const ImportRunSummary& LoadedRunSummary() const { return runSummary; }
    bool RecordsLoaded() const { return recordsLoaded; }
    // The pause between two lines of a run (benchmarks shorten it).
    void SetPace(int milliseconds) { pace = milliseconds; }
    // The payment window the run registers through; null before a run.
    PaymentWindow* ImportPaymentWindow() const;

    // A run cut short waits to be continued here: not ended, its owner no
    // longer runs it, and its records' identities say some are still unpaid
    // (the window opened then shows it and names it). A run with nothing left
    // unpaid is closed on the way.
    static bool CutRunWaiting();

signals:
    void PaymentProcessed();
    void ImportFinished();

protected:
    // A window deleted on close that is closed during a run is only hidden:
    // the run goes on out of sight and the window goes when it ends.
    void closeEvent(QCloseEvent* event) override;
    // Enter presses the button the keyboard is on, and from the file's
    // fields "Импорт"; Escape closes the window.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void OnCancelImportButtonClicked();
    void OnBrowseButtonClicked();
    void OnImportButtonClicked();
    void OnPerformImportButtonClicked();
    void LoadPaymentsAsync();
    void OnPaymentProcessed();
    void OnImportFinished();

private:
    enum class Repeat { None, OnlyNew, All, Cancel };

    void BuildForm();
    void ShowRecordsTable();
    void ShowRows(const QList<QStringList>& rows);
    void StopRun();
    // Takes the latest run cut short that may be continued here, if any:
    // its records are loaded and, once the window is up, named.
    void LoadCutRun();
    // What the window says of the run cut short that it loaded (its summary).
    QString CutRunText() const;
    // Reads the records of the run cut short into the window; false when
    // they cannot be read whole.
    bool LoadRunRecords();
    // The question before a run whose records match payments registered
    // from imports (`answers` of its `candidates` records not taken), and the
    // operator's choice.
    // (An answer marked PaidNothing names a record registered before whose
    // payments were all refused for good: a new record, told apart.)
    QString RepeatText(const QList<ImportAnswer>& answers, int candidates) const;
    // The answers of payments that may have paid.
    static int PaidAnswers(const QList<ImportAnswer>& answers);
    Repeat AskRepeat(const QList<ImportAnswer>& answers, int candidates);
    // The answer of the payment window for one record, "OK" when registered
    // (its payment's local id in `localId`).
    QString ProcessEntry(const PaymentsImportEntry& entry, int line, int* localId);
    // Keeps a refusal in the run's record; what the store did not take is
    // tried again at the next step.
    void KeepRefusal(int line, const QString& reason);
    void KeepRefusalsLeft();
    // Why the run stops after the sale of this payment (empty: it goes on).
    QString SaleStop(int localId) const;
    // The run's records not taken yet (of a run not read yet: those its
    // summary says are unpaid).
    int RecordsLeft() const;
    int CountState(ImportRecordState state) const;

    QString filePath;
    QList<PaymentsImportEntry> entries;
    // What became of each loaded record in its run (Waiting before a run).
    QList<ImportRecordState> states;
    ImportRun loadedRun;
    // The run cut short as the store counts it, while its records are not read.
    ImportRunSummary runSummary;
    bool recordsLoaded = true;
    QStringList errors;
    int processed = 0;

    // The run: the places of the records it takes, in order, and the next.
    QList<int> todo;
    int next = 0;
    // Records of the run taken before this part of it, and those registered.
    int doneBefore = 0;
    int registeredBefore = 0;
    // The default section's notice comes once a run.
    std::unique_ptr<FiscalSale::OneSectionNotice> sectionNotice;
    // Refusals the store did not take yet (line, reason).
    QList<QPair<int, QString>> refusalsLeft;
    bool running = false;
    int pace = kPaceMs;
    QTimer* stepTimer = nullptr;
    QPointer<PaymentWindow> paymentWindow;

    QLineEdit* importFilePathBox = nullptr;
    QLineEdit* delimiterBox = nullptr;
    QComboBox* encodingBox = nullptr;
    QTreeWidget* paymentsView = nullptr;
    QLabel* progressLabel = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* applyImportButton = nullptr;
    // A running import holds the self-update.
    WorkInHand workInHand{[this]() { return Running(); }};
};

#endif // PAYMENTSIMPORTWIDGET_H
