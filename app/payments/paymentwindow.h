#ifndef PAYMENTWINDOW_H
#define PAYMENTWINDOW_H

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "commission.h"
#include "common/paymentfielddefinition.h"
#include "common/records_providers.h"
#include "paymentchecks.h"
#include "common/workinhand.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPushButton;
class QVBoxLayout;
class PaymentField;
class PaymentWindow;

// What an online check of payment details was asked for: the reply is
// matched against it, so a late or stray reply registers nothing.
struct PaymentCheckTicket
{
    int serial = 0;
    int providerID = 0;
    QString paymentData;
    PaymentAmounts amounts;
    int expectedLocalId = 0;
};

// The receiver of one online check's reply: it hands the reply to its window
// together with what the check was asked for.
class PaymentCheckReceiver : public QObject
{
    Q_OBJECT

public:
    PaymentCheckReceiver(PaymentWindow* window, const PaymentCheckTicket& ticket);

public slots:
    void OnPaymentDataChecked();

private:
    QPointer<PaymentWindow> window;
    PaymentCheckTicket ticket;
};

// The payment dialog for one provider: its payment fields, the amounts with
// the commission worked out as the amount is typed, the checks of a payment
// in their order, the optional online check of the details, and the
// registration through the request queue. "Очистить" over typed details
// or amounts asks first ("Нет" by default).
class PaymentWindow : public QDialog
{
    Q_OBJECT

public:
    static const QString kStoreFailed;
    // Not stored: the file stayed held by another program (%1: the seconds
    // waited); shown while it waits; the window not offered, its rates not
    // read (held, or failed); the duplicates not read.
    static const QString kStoreHeld;
    static const QString kStoreWait;
    static const QString kRatesHeld;
    static const QString kRatesFailed;
    static const QString kDuplicatesUnread;
    static const QString kCriticalError;
    // Why a payment was not stored, for the operator: kStoreFailed, or the
    // queue's reason when it takes no payments (RequestsManager::PaymentsStopped).
    static QString NotStored();
    // The question Escape asks over typed details or amounts ("Нет" the
    // default), as the wallet's payment window asks it.
    static const QString kEscapeTitle;
    static const QString kTypedWorkLost;

    PaymentWindow(const Provider& provider, QWidget* parent = nullptr);
    explicit PaymentWindow(QWidget* parent = nullptr);
    ~PaymentWindow() override;

    // Refills the window for another provider.
    void SetProvider(Provider provider);
    // Whether the provider's commission scale and margin were read when it
    // was set; a window whose rates were not read takes no payment (its
    // opener says why: RatesRefusal).
    bool RatesRead() const { return ratesRead; }
    QString RatesRefusal() const { return ratesHeld ? kRatesHeld : kRatesFailed; }
    // A payment of the window waits for the file another program holds.
    bool StoreWaiting() const { return storeWaiting; }
    QLabel* StoreWaitLabel() const { return storeWaitLabel; }
    Provider CurrentProvider() const { return provider; }
    // Puts a stored payment's values back into the fields and the amount into
    // its box, then works out the commission. False (nothing changed) when
    // either text is empty, when the values do not match the fields, or when
    // the provider has no fields.
    bool SetPaymentData(QString paymentData, QString amount);
    // The checks of the apply flow without questions, messages or online
    // check, then the registration: "OK", or the first refusal's text.
    QString ValidateAndRegister();
    // The same for record `importLine` of import run `importRun`: the record
    // is noted registered in the payment's own transaction; `localId` gets
    // the payment's local id when it was registered.
    QString ValidateAndRegister(int importRun, int importLine, int* localId);

    // The commission of the current provider.
    int OperatorCost(int amount) const { return calculator.OperatorCost(amount); }
    int TaxByThreshold(int amount) const { return calculator.TaxByThreshold(amount); }
    int TaxByDefault(int amount) const { return calculator.TaxByDefault(amount); }

    // What the window holds (for the windows that drive it and for tests).
    const QList<PaymentField*>& Fields() const { return fields; }
    PaymentAmounts Amounts() const { return PaymentAmounts{enteredAmount, accountedAmount, operatorCost}; }
    QString FavouriteAccount() const { return favouriteAccount; }
    // The payment-data string of the fields as they are.
    QString BuildPaymentData() const;
    // The definitions of the fields, in order.
    QList<PaymentFieldDefinition> Definitions() const;
    QMessageBox& WaitBox() { return waitBox; }
    bool CheckPending() const { return pendingCheck != 0; }

signals:
    void OnPaymentAdded();
    void OnPaymentCancelled();

public slots:
    void OnEnteredAmountChanged(const QString& text);
    // A check reply sent to the window itself, not through its check: it is
    // released and registers nothing.
    void OnPaymentDataChecked();

private slots:
    void on_applyPaymentButton_clicked();
    void on_clearFieldsButton_clicked();
    void on_cancelPaymentButton_clicked();

protected:
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    // Escape over typed details or amounts asks first, "Нет" the default:
    // one Escape pressed by mistake and one Enter keep what was typed.
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class PaymentCheckReceiver;

    void BuildForm();
    void ResetAmounts();
    // A payment about to be registered noted for the next start
    // (UnconfirmedPayments), and let go once its outcome was told.
    qint64 NoteUnconfirmed(const QString& paymentData) const;
    void SeenUnconfirmed(qint64 token) const;
    QString FieldsRefusal() const;
    PaymentCheckSettings CheckSettings() const;
    // `unread`: the payments looked back at could not be read.
    bool FindsDuplicate(const QString& paymentData, bool* unread) const;
    // Why the last registration stored nothing.
    QString StoreRefusal() const;
    void ShowStoreWait(bool waiting);
    void SendCheck(const QString& paymentData);
    void HandleCheckReply(QNetworkReply* reply, PaymentCheckTicket ticket);
    void RegisterCheckedPayment(const PaymentCheckTicket& ticket, const QString& printText);
    // Hands the payment to the request queue, which stores it with its
    // encashment period; the local id, -1 when it could not be stored.
    int Register(const QString& paymentData, int importRun = -1, int importLine = -1);
    // Registration from the window: signal, message, closing.
    bool RegisterAndClose(const QString& paymentData);
    void Notify(int level, const QString& text) const;
    // A question under the payment's title. Its "Да" pays: it defaults to
    // "Нет", so one Enter never pays.
    bool Ask(const QString& text) const;

    Provider provider;
    CommissionCalculator calculator;
    QList<PaymentField*> fields;
    int enteredAmount = 0;
    int accountedAmount = 0;
    int operatorCost = 0;
    QString favouriteAccount;
    // The check the window waits for (its serial), 0 for none.
    int pendingCheck = 0;
    int checkSerial = 0;
    QMessageBox waitBox;

    QLabel* providerMessageLabel = nullptr;
    QGroupBox* providerFieldsGroupBox = nullptr;
    QVBoxLayout* fieldsLayout = nullptr;
    QLineEdit* enteredAmountBox = nullptr;
    QLineEdit* accountedAmountBox = nullptr;
    QLabel* taxLabel = nullptr;
    QLabel* taxesValuesLabel = nullptr;
    QLabel* paymentRangesLabel = nullptr;
    QPushButton* clearFieldsButton = nullptr;
    QPushButton* applyPaymentButton = nullptr;
    QPushButton* cancelPaymentButton = nullptr;
    QLabel* storeWaitLabel = nullptr;
    bool ratesRead = true;
    bool ratesHeld = false;
    bool storeWaiting = false;
    bool storeHeld = false;
    int storeWaitMs = 0;
    // The payment being typed holds the self-update while the window is shown.
    WorkInHand workInHand{this};
};

#endif // PAYMENTWINDOW_H
