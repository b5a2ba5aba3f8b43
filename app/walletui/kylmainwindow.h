#ifndef KYLMAINWINDOW_H
#define KYLMAINWINDOW_H

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>

#include "kylrecords.h"
#include "walletshell.h"
#include "common/workinhand.h"

class FastPaymentWidget;
class KylAccountsWidget;
class KylMemosTableWidget;
class KylOperationsWidget;
class KylPaymentWindow;
class KylSettingsWidget;
class QCloseEvent;
class QGridLayout;
class QImage;
class QKeyEvent;
class QLabel;
class QNetworkReply;
class QToolBar;

// The wallet cabinet of a signed-in customer: the tool bar with the page
// buttons, the balance and the customer, the dock with the services tree,
// one page at a time (templates, accounts, operations, settings) and the
// payment window. It keeps the balance current, ends the cabinet when the
// session ends, routes the fingerprint scanner's events to the window that
// started the scan, and stores the dictionaries the server sends after a
// sign-in (parsed on a pool thread, stored in one transaction).
//
// The session itself is the main window's (the shell's WalletSession).
//
// It opens over the main window with the keyboard in the services' search
// box; Tab goes through the tool bar's buttons (a wide amber frame on the
// one the keyboard is on; Space presses it), the services and the page.
// Escape is "Завершение работы" (asked, "Нет" by default).
class KylMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static const QString kSessionTakenOver;  // "Была произведена авторизация на другом устройстве, ..."

    explicit KylMainWindow(QWidget* parent = nullptr);
    ~KylMainWindow() override;

    // Shows the window for the session held by the main window: templates,
    // customer, balance, services; the templates page is current.
    void ShowSession();
    // Puts a page into the central area in place of the current one.
    void SwitchPage(QWidget* page);
    // Closes the scanner prompt when it is shown (also when the window that
    // started the scan has ended it).
    void ClosePrompt();

    // Whether a successful reply with a dictionary of this name is in the
    // text: the first element inside the document element must carry
    // error="100" and have a child of that name. A failure to parse or a
    // refused reply is written to the wallet log.
    bool CheckDictionaryDocument(QString name, QString xml);

    // The balance text of a list of accounts: enabled accounts' available and
    // waiting amounts summed in 64 bits.
    static QString BalanceText(const QList<Account>& accounts);
    // The customer text of a session (rich text; the server's texts escaped).
    static QString CustomerText(const AuthResponse& session);
    // The scanner's frame (320 x 480, one byte a pixel) as a grey image,
    // copied; null without a frame.
    static QImage FrameImage(const uchar* frame);

    // Which window started the current scanner session; a window that starts
    // a scan sets all three first.
    bool identifyForAuth = false;
    bool enrollForSettings = false;
    bool identifyForPayment = false;

    struct Ui
    {
        QWidget* centralWidget = nullptr;
        QGridLayout* mainLayout = nullptr;
        QGridLayout* mainGrid = nullptr;
        QToolBar* mainToolbar = nullptr;
    };

    // For the program and tests: what the window holds.
    const Ui& Form() const { return *ui; }
    QWidget* CurrentPage() const { return currentPage; }
    KylMemosTableWidget* MemosPage() const { return memosWidget; }
    KylAccountsWidget* AccountsPage() const { return accountsWidget; }
    KylOperationsWidget* OperationsPage() const { return operationsWidget; }
    KylSettingsWidget* SettingsPage() const { return settingsWidget; }
    KylPaymentWindow* PaymentWindow() const { return paymentWindow; }
    FastPaymentWidget* ServicesDock() const { return servicesDock; }
    QLabel* BalanceLabel() const { return balanceLabel; }
    QLabel* UserLabel() const { return userLabel; }
    const QList<ServiceSummary>& Services() const { return services; }
    QMessageBox& WaitBox() { return waitBox; }
    QMessageBox& PromptBox() { return promptBox; }
    // Shows the wait box and starts the worker of a dictionary update for a
    // reply's text (what OnDictionariesUpdateReceived does with a reply).
    void StartDictionariesUpdate(const QString& xml);
    // Dictionary updates whose worker has not yet reported.
    int UpdatesInFlight() const { return updatesInFlight; }

signals:
    void DictionariesUpdateFinished();

public slots:
    void OnDictionariesUpdateReceived();
    // The worker of a dictionary update (runs on a pool thread): parses the
    // reply and stores it whole; touches no widget.
    void ParseAndSaveDictionaries(QString xml);
    void ScanErrorOccured();
    void ScannerLoggingNeeded(LogEntry entry);
    void OnIdentifyTemplateReceived(QByteArray fingerTemplate);
    void OnEnrollTemplateReceived(QByteArray fingerTemplate);
    void OnFirstFingerTouchRequested();
    void OnAnotherFingerTouchRequested();
    void OnRemoveFingerRequested();
    void OnFingerprintBitmapReceived();

private slots:
    void OnMyAccountsToolButtonClicked();
    void OnReportsToolButtonClicked();
    void OnSettingsToolButtonClicked();
    void OnTemplatesToolButtonClicked();
    void OnExitToolButtonClicked();
    void OnDictionariesUpdateFinished();
    void OnServiceSelected(int serviceId);
    void OnMemoSelected(int memoId);
    void OnNewMemoCreated();
    void OnMemoDeleted();
    void OnSessionClosed();
    void OnPaymentAccepted();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The replies, each reached only while the cabinet waits for it in its
    // session.
    // `askedFrom` is the page current when the page was asked for (null
    // for a balance alone): the reply shows its page only while that one
    // is still current.
    void OnAccountsResponseReceived(QNetworkReply* reply, QWidget* askedFrom);
    void OnGetReportResponseReceived(QNetworkReply* reply, QWidget* askedFrom);
    // Asks for the accounts (the page and the balance share one request:
    // the newer replaces the older); false when nothing went out.
    bool AskAccounts(QWidget* askedFrom);
    // A scan is running for one of the windows the scanner's events go to.
    bool ScanWanted() const;
    void BuildForm();
    void BuildToolBar();
    void ShowBalance();
    // Takes the keyboard again once the wait box has gone, unless a window
    // of the cabinet's own has it.
    void TakeKeyboardBack();
    void Prompt(const QString& text);
    // Prepares the payment window for a choice; false (the customer told
    // why) while a payment of its is on its way.
    bool OpenPaymentWindow(const Service& service);
    // Shows the payment window in front.
    void ShowPaymentWindow();

    Ui* ui = nullptr;
    QWidget* currentPage = nullptr;
    KylMemosTableWidget* memosWidget = nullptr;
    FastPaymentWidget* servicesDock = nullptr;
    QList<ServiceSummary> services;
    QLabel* balanceLabel = nullptr;
    QLabel* userLabel = nullptr;
    KylAccountsWidget* accountsWidget = nullptr;
    KylOperationsWidget* operationsWidget = nullptr;
    QMessageBox waitBox;
    KylPaymentWindow* paymentWindow = nullptr;
    KylSettingsWidget* settingsWidget = nullptr;
    QMessageBox promptBox;
    int updatesInFlight = 0;
    // The page "Мои счета" was pressed on, while its accounts are awaited.
    QWidget* accountsPageAskedFrom = nullptr;
    // The workers still running, waited for when the window goes.
    QList<QFuture<void>> workers;
    walletui::WalletAsker requests{this, QStringLiteral("KylMainWindow")};
    // A customer signed in holds the self-update while the cabinet is shown
    // (it is shown only for a session): the update never closes it under
    // them.
    WorkInHand workInHand{this};
};

#endif // KYLMAINWINDOW_H
