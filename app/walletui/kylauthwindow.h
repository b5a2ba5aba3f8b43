#ifndef KYLAUTHWINDOW_H
#define KYLAUTHWINDOW_H

#include "kyldialog.h"
#include "kylrecords.h"
#include "walletshell.h"

class KylAgreementWidget;
class KylTpinDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPixmap;
class QPushButton;
class QRadioButton;

// The wallet sign-in dialog. The customer puts a finger on the scanner or
// types the login (the mobile number, ten digits beginning with 9) and the
// password; the same dialog registers a new customer, asks for the SMS code
// when the server wants one and orders a new password by SMS. On success the
// session goes to the main window, the dictionaries are brought up to date,
// the public offer is accepted when it has not been, the main account is
// created when there is none, and the wallet cabinet opens.
//
// The password typed here is kept only while a sign-in needs it (its SMS
// code is sent with it); the session does not keep it. It is never logged
// or shown. A sign-in's reply opens the cabinet of the login that request
// sent, whatever the login box holds by then.
//
// However the dialog ends (Escape, "Отмена", the close button, the success
// path) the identification stops, the SMS code dialog closes and the typed
// password is forgotten: a finger, a code or a reply that comes afterwards
// signs nobody in.
class KylAuthWindow : public KylDialog
{
    Q_OBJECT

public:
    // Customer texts.
    static const QString kFollowScannerHints;
    static const QString kNoLogin;
    static const QString kBadLogin;
    static const QString kNoPassword;
    static const QString kScannerFailed;
    static const QString kCancelled;
    static const QString kRegisterByLogin;
    static const QString kNoResetLogin;
    static const QString kResetFailed;
    static const QString kRegistrationCodeSent;
    static const QString kOfferUnreadable;
    static const QString kRefusalTitle;
    static const QString kRefusalQuestion;
    static const QString kPasswordSent;
    // A change the server may have made (sent, no readable answer), and one
    // that never left.
    static const QString kAccountMayBeCreated;
    static const QString kAccountNoConnection;
    static const QString kAgreementMayBeAccepted;
    static const QString kAgreementNoConnection;
    static const QString kPasswordMayBeSent;
    static const QString kRegistrationMayBeDone;
    static const QString kRegistrationCodeMayBeSent;
    // A request refused while one is on its way.
    static const QString kSignInOnItsWay;
    static const QString kResetOnItsWay;

    explicit KylAuthWindow(QWidget* parent = nullptr);
    ~KylAuthWindow() override;

    // Prepares the dialog for a new customer (fingerprint mode when the
    // scanner is ready and identification starts) and shows it.
    // Nothing is started while a customer is at the wallet
    // (CustomerAtWallet): the open window is brought forward instead.
    void StartAuthorization();
    // A sign-in is open or under way (its offer, its main account), or a
    // customer's cabinet is open.
    bool CustomerAtWallet() const;
    // A scanner prompt, shown in bold.
    void SetHint(const QString& text);
    // A scanner frame, shown at 80 x 120.
    void SetFingerprintImage(const QPixmap& frame);

    bool IsScanning() const { return scanning; }
    bool RegistrationStarted() const { return registrationStarted; }
    KylAgreementWidget* AgreementWidget() const { return agreementWidget; }
    KylTpinDialog* TpinDialog() const { return tpinDialog; }

    struct Ui
    {
        QLabel* logoLabel = nullptr;
        QGroupBox* identifyGroupBox = nullptr;
        QLabel* fingerImageLabel = nullptr;
        QLabel* loginLabel = nullptr;
        QLineEdit* loginBox = nullptr;
        QLabel* pinLabel = nullptr;
        QLineEdit* pinBox = nullptr;
        QRadioButton* authByLoginBox = nullptr;
        QRadioButton* authByTemplateBox = nullptr;
        QLabel* hintLabel = nullptr;
        QLabel* resetPassLabel = nullptr;
        QPushButton* registerButton = nullptr;
        QPushButton* identifyButton = nullptr;
        QPushButton* cancelButton = nullptr;
    };

public slots:
    void OnIdentifyTemplateReceived(QByteArray fingerTemplate);

private slots:
    void OnIdentifyButtonClicked();
    void OnCancellButtonClicked();
    void OnRegisterButtonClicked();
    void OnTpinEntered(QString code);
    void OnTpinRejected();
    void OnResetPinRequested(QString link);
    void OnAuthByLoginSelected(bool selected);
    void OnAythByTemplateSelected(bool selected);

protected:
    void Ended() override;

private:
    // The replies, each reached only while this window waits for it.
    void OnAuthByTemplateResponseReceived(QNetworkReply* reply);
    // What a sign-in by login sent: its reply is read for it, and its SMS
    // code is sent with it.
    struct SignIn
    {
        // A sign-in, or a registration's first step (the login alone: the
        // permanent password is sent by SMS) or last (the login and that
        // password: the wallet is made).
        enum class Step { SignIn, RegistrationStart, Registration };
        QString login;
        QString pin;
        Step step = Step::SignIn;
    };
    void OnAuthByLoginResponseReceived(QNetworkReply* reply, const SignIn& sent);
    void OnCreateAccountResponseReceived(QNetworkReply* reply);
    void OnAcceptAgreementResponseReceived(QNetworkReply* reply);
    void OnPasswordResetted(QNetworkReply* reply);
    // A sign-in by login: the login, the password and the code.
    void SendAuthByLogin(const QString& login, const QString& pin, const QString& code, bool usePin, bool useCode);
    // True, with the customer told why, while a registration step is on its
    // way (or, with `orSignIn`, a sign-in).
    bool RegistrationOnItsWay(bool orSignIn);
    void OnAuthorized(AuthResponse session);
    void BuildForm();
    void StopScan();
    // Sets the cabinet's routing to this dialog and starts identification;
    // warns when it does not start.
    void StartIdentification();
    // Asks for the SMS code with the attempts left.
    void AskForCode(int attempts);
    void SendAcceptance();
    // Clears the fields, closes the dialog and opens the cabinet.
    void Finish();

    Ui* ui = nullptr;
    bool scanning = false;
    bool registrationStarted = false;
    // The SMS code dialog was shown for this sign-in and its code not yet
    // given or refused.
    bool codeAsked = false;
    // The sign-in the SMS code was asked for.
    SignIn codeFor;
    // The session of this sign-in is in the main window but the cabinet has
    // not opened yet (the offer or the main account are still to come).
    bool sessionPending = false;
    KylAgreementWidget* agreementWidget = nullptr;
    KylTpinDialog* tpinDialog = nullptr;
    // The sign-in's requests: given up when the window ends.
    walletui::WalletAsker requests{this, QStringLiteral("KylAuthWindow")};
    // The offer's acceptance belongs to the session, which outlives this
    // window once the cabinet opens.
    walletui::WalletAsker sessionRequests{this, QStringLiteral("KylAuthWindow (session)")};
};

#endif // KYLAUTHWINDOW_H
