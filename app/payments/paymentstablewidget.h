#ifndef PAYMENTSTABLEWIDGET_H
#define PAYMENTSTABLEWIDGET_H

#include <QDateTime>
#include <QDockWidget>
#include <QString>
#include <QWidget>

#include "common/records_payments.h"

class ClockTimer;
class QDateTimeEdit;
class QGroupBox;
class QLineEdit;
class QMainWindow;
class QModelIndex;
class QPushButton;
class QSortFilterProxyModel;
class QTextEdit;
class QTreeView;
class PaymentsJournalModel;

// The period and search form of the journal, a tool window of the main window.
class PaymentsTableFilterWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PaymentsTableFilterWidget(QWidget* parent = nullptr);

    QDateTimeEdit* startDateBox = nullptr;
    QDateTimeEdit* endDateBox = nullptr;
    QLineEdit* findPaymentBox = nullptr;
};

// The payments journal dock: the payments waiting to be sent and those in
// processing (from the request queue), and the processed payments of a period
// (from the core database), with search, abandon on the server and the
// receipt. The rows live in a model; a reload replaces them at once, and
// reloads asked for within one turn of the event loop are done once.
class PaymentsTableWidget : public QDockWidget
{
    Q_OBJECT

public:
    // Texts of the abandon.
    static const QString kSelectPayment;
    static const QString kNoAbandon;
    static const QString kNotRegistered;

    explicit PaymentsTableWidget(QMainWindow* parent = nullptr);
    ~PaymentsTableWidget() override;

    const PaymentsCache& Cache() const { return *paymentsCache; }
    PaymentsJournalModel* Model() const { return model; }
    QSortFilterProxyModel* SortedModel() const { return sorted; }
    QTreeView* View() const { return paymentsView; }
    PaymentsTableFilterWidget* Filter() const { return filter; }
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

    // Whether the rows of the period asked for are still being read (the
    // read is synchronous: never).
    bool IsLoading() const { return false; }

signals:
    void OnUnsentPaymentDeleted(int localId);
    // The rows of the period asked for are all in the model.
    void LoadFinished();

public slots:
    // Asks for a reload; the reload happens once, at the next turn of the
    // event loop, however often it was asked for.
    void ReloadPayments();
    void OnPaymentRegistered(int localId);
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
    // Puts today into the boxes when the operator has not set the period,
    // and sets the timer for the next midnight.
    void FollowToday();
    void OnPeriodChanged();
    void SendAbandon(int corvaneID, int providerID, bool check);
    void CloseWaitBox();

    QWidget* centralWidget = nullptr;
    QGroupBox* paymentsListGroupBox = nullptr;
    QTreeView* paymentsView = nullptr;
    QPushButton* cancelPaymentButton = nullptr;
    QPushButton* printReceiptButton = nullptr;
    QPushButton* showFilterButton = nullptr;
    PaymentsTableFilterWidget* filter = nullptr;
    PaymentsCache* paymentsCache = nullptr;
    PaymentsJournalModel* model = nullptr;
    QSortFilterProxyModel* sorted = nullptr;
    // Lays out the HTML of receipts; never shown.
    QTextEdit* receiptDocument = nullptr;
    bool reloadPending = false;
    int reloads = 0;
    bool periodSetByOperator = false;
    ClockTimer* midnightTimer = nullptr;
};

#endif // PAYMENTSTABLEWIDGET_H
