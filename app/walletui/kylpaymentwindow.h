#ifndef KYLPAYMENTWINDOW_H
#define KYLPAYMENTWINDOW_H

#include <QByteArray>
#include <QList>
#include <QString>

#include "kyldialog.h"
#include "kylrecords.h"
#include "walletshell.h"
#include "common/workinhand.h"

class KylTpinDialog;
class PaymentField;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

// The dialog in which a signed-in wallet customer pays one service from the
// wallet: the service's payment fields, the amount with its commission
// estimate, the confirmation by password, SMS code or fingerprint, and the
// templates made from or removed through it. The wallet cabinet owns the
// only instance and prepares it with SetService (and SetMemo for a template)
// before showing it.
//
// However the window ends (Escape, "Отмена", the close button, a reply that
// closes it, the cabinet's end) the fingerprint confirmation stops, the SMS
// code dialog closes and the payment in flight is forgotten: a finger or a
// code given afterwards pays nothing. Choosing another service or template in
// the cabinet does not end it: while a payment is in flight the window is not
// prepared afresh, and the payment's outcome is left to its answer.
//
// A payment in flight (sent, or its fingerprint awaited, or its SMS code
// asked) is fixed: the fields, the amounts and the password cannot be edited
// until it ends, and its code or finger confirms exactly what "Провести"
// sent. Leaving the window while it is on its way stops it when it has not
// left the workstation, and otherwise tells the customer it may still be made.
// A payment's answer is read by KylChange::Judge: it is paid only when the
// answer proves it (one answer, code 100, a payment id the server gave in no
// earlier answer of any session, the service and amount where named those
// sent), refused only for a code
// that says nothing was paid; any other answer, or none, is told the same way
// as a payment left on its way (never as a failure or a success, never sent
// again), and the balance is asked afresh. A scanner failure ends its
// fingerprint confirmation unsent, keeping what was typed.
//
// It opens over the cabinet with the keyboard in its first field (in the
// amount when a template filled the fields); Enter is "Провести", which sends
// nothing without every check and the password. Escape closes an empty
// window at once; one holding typed details, a payment being confirmed, or a
// payment or template on its way asks first ("Нет" by default).
//
// "-" removes the window's template only after the customer says so
// ("Удаление шаблона", naming it, "Нет" by default), and "Очистить" over
// typed details, amounts or a template's name asks first as well (an empty
// form clears silently); the window's own emptying (the session's end) asks
// nothing.
//
// "-" is refused while a payment is on its way. A template removal that has
// left outlives the window's closing (its answer still updates the
// templates); only the session's end gives it up, telling the customer it may
// have been done.
class KylPaymentWindow : public KylDialog
{
    Q_OBJECT

public:
    static const QString kMemoRemovalTitle;     // "Удаление шаблона"
    static const QString kMemoRemovalQuestion;  // "Удалить шаблон «%1»?"

    explicit KylPaymentWindow(QWidget* parent = nullptr);
    ~KylPaymentWindow() override;

    // Prepares the window for a service: its fields, texts and a fresh
    // payment (amounts and template id reset). A payment on its way is never
    // given up for another choice: while one is (PaymentOnItsWay), the
    // window stays as it is, the customer is told why, and false is returned.
    bool SetService(Service service);
    // Fills the fields from a template's payment data (after SetService for
    // its service). Data that does not fit the fields changes nothing, nor
    // does a template chosen while a payment is on its way.
    void SetMemo(QString paymentData, int memoId);
    // Why the window cannot be prepared for another choice now: a payment
    // sent and not yet answered, or one whose finger or SMS code is awaited;
    // empty when nothing is on its way.
    QString PaymentOnItsWay() const;
    // The cabinet ends: the window closes (with its SMS code dialog and any
    // fingerprint confirmation) and forgets the payment, the fields and the
    // password.
    void EndSession();

    // The operator's cost of an amount for the current service (kopecks).
    qint64 OperatorCost(qint64 amount) const;

    struct Ui
    {
        QVBoxLayout* verticalLayout_4 = nullptr;
        QGroupBox* providerFieldsGroupBox = nullptr;
        QGroupBox* amountsGroupBox = nullptr;
        QGridLayout* gridLayout = nullptr;
        QLabel* enteredAmountLabel = nullptr;
        QLabel* accountedAmountLabel = nullptr;
        QLineEdit* enteredAmountBox = nullptr;
        QLineEdit* accountedAmountBox = nullptr;
        QLabel* taxLabel = nullptr;
        QGroupBox* taxesTableGroupBox = nullptr;
        QVBoxLayout* verticalLayout_2 = nullptr;
        QLabel* taxesValuesLabel = nullptr;
        QLabel* paymentRangesLabel = nullptr;
        QVBoxLayout* verticalLayout_3 = nullptr;
        QLabel* passwordLabel = nullptr;
        QLineEdit* passwordBox = nullptr;
        QVBoxLayout* verticalLayout = nullptr;
        QLabel* memoNameLabel = nullptr;
        QLineEdit* memoCommentBox = nullptr;
        QHBoxLayout* horizontalLayout = nullptr;
        QPushButton* toTemplatesButton = nullptr;
        QPushButton* fromTemplatesButton = nullptr;
        QPushButton* clearFieldsButton = nullptr;
        QPushButton* applyPaymentButton = nullptr;
        QPushButton* cancelPaymentButton = nullptr;
    };

    // For the cabinet and tests: what the window holds.
    const Ui& Form() const { return *ui; }
    const QList<PaymentField*>& Fields() const { return fields; }
    const Service& CurrentService() const { return service; }
    KylTpinDialog* TpinDialog() const { return tpinDialog; }
    int MemoId() const { return memoId; }
    int OperatorPart() const { return operatorPart; }
    int EnteredAmount() const { return enteredAmount; }
    int AccountedAmount() const { return accountedAmount; }
    int PaymentService() const { return paymentService; }
    // The amount of the payment in flight, as sent ("Провести" took it).
    int PaymentAcceptedAmount() const { return paymentAccepted; }
    QString PaymentData() const { return paymentData; }
    bool Scanning() const { return scanning; }
    // A payment was sent or its fingerprint confirmation started, and it has
    // been neither answered finally nor given up.
    bool PaymentInFlight() const { return paymentPending; }
    // The payment data of the fields as they stand.
    QString BuildPaymentData() const;

signals:
    void NewMemoCreated();
    void MemoDeleted();
    void SessionClosed();
    void PaymentAccepted();
    // A payment was sent and no readable answer came: it may have been made.
    void PaymentOutcomeUnknown();

public slots:
    void OnIdentifyTemplateReceived(QByteArray financeTemplate);
    // The scanner failed during the payment's fingerprint confirmation: the
    // payment ends unsent (told with its reason); fields and amounts stay.
    void OnScanFailed();

private slots:
    void OnAddToTemplatesButtonClicked();
    void OnRemoveFromTemplatesButtonClicked();
    void OnClearFieldsButtonClicked();
    void OnApplyPaymentButtonClicked();
    void OnCancelButtonClicked();
    void OnTpinEntered(QString code);
    void OnTpinRejected();
    void OnEnteredAmountChanged(QString text);
    void OnAccountedAmountChanged(QString text);

protected:
    void Ended() override;
    QString EscapeQuestion() const override;
    void showEvent(QShowEvent* event) override;

private:
    // The replies, each reached only while this window waits for it.
    // `sentService` and `sentAccepted`: what the payment request carried.
    void OnPaymentResponseReceived(QNetworkReply* reply, int sentService, int sentAccepted);
    // Each with its own copy of what it saved or removed.
    void OnMemoCreated(QNetworkReply* reply, Memo created);
    void OnMemoDeleted(QNetworkReply* reply, int id);
    // Sends the payment in flight, confirmed by `pin`, `code` and `templ`.
    bool SendPayment(const QString& pin, const QString& code, const QByteArray& templ);
    void BuildForm();
    // Whether details, amounts or a template's name are typed.
    bool DetailsTyped() const;
    // Empties the fields, the amounts and the template's name, giving up
    // the payment in flight; the password stays.
    void ClearForm();
    // Why the window's template cannot be removed now; empty when it can.
    QString MemoRemovalRefusal() const;
    // A session template's name as its tile shows it.
    static QString MemoName(int id);
    // The payment in flight ends: its service, amount, data and the
    // credentials kept for a re-send are forgotten.
    void ForgetPayment();
    // A payment is (or is no longer) in flight: while it is, the fields, the
    // amounts and the password cannot be edited.
    void SetPaymentPending(bool pending);
    // The payment in flight is given up: its scan stopped, its SMS code
    // dialog closed, the payment forgotten.
    void AbandonPayment();
    void ShowTpinDialog(int attempts);
    // The payment's outcome is unknown: told so, the balance asked afresh.
    void PaymentMayBeMade();
    void StopScanning();

    Ui* ui = nullptr;
    Service service;
    QList<PaymentField*> fields;
    int operatorPart = 0;
    int enteredAmount = 0;
    int accountedAmount = 0;
    int paymentService = 0;
    int paymentAccepted = 0;
    QString paymentData;
    KylTpinDialog* tpinDialog = nullptr;
    int memoId = -1;
    bool scanning = false;
    bool paymentPending = false;
    // What confirmed the payment in flight, for an SMS code re-send: the
    // password typed for it (login session) or the finance template
    // (fingerprint session).
    QString paymentPin;
    QByteArray paymentTemplate;
    // The amounts of a payment whose finger is awaited, back in place when
    // the scanner fails.
    struct Amounts
    {
        int operatorPart = 0;
        int accounted = 0;
        int entered = 0;
    } scanAmounts;
    // The session the window was prepared in (SetService).
    quint64 preparedSession = 0;
    walletui::WalletAsker requests{this, QStringLiteral("KylPaymentWindow")};
    // The customer's payment holds the self-update while the window is shown.
    WorkInHand workInHand{this};
    // Template removals: they outlive the window's closing, not its session.
    walletui::WalletAsker memoRequests{this, QStringLiteral("KylPaymentWindow")};
};

#endif // KYLPAYMENTWINDOW_H
