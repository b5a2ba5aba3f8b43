#ifndef KYLSETTINGSWIDGET_H
#define KYLSETTINGSWIDGET_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>

#include "walletshell.h"

class KylTpinDialog;
struct PinStateResponse;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QNetworkReply;
class QPixmap;
class QPushButton;
class QRadioButton;

// The settings page of the wallet cabinet: whether the server asks for an
// SMS code at sign-in and for operations, the password change, and the
// enrolment of a new sign-in or financial fingerprint.
//
// A change sent whose answer does not come, or does not settle it (only a
// proven success or a code that says nothing was done does:
// KylChange::Judge), is told as one the server may have made (with what the
// customer can do about it), never as a failure, and never sent again by the
// page: while a change is on its way its button is refused with a word. While
// the SMS settings change is on its way its boxes are locked: they show what
// it sent. Nothing secret is logged.
class KylSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kEnrollScans = 9;
    // What the customer is told of a change sent and not answered readably.
    static const QString kSettingsMayBeChanged;
    static const QString kPinMayBeChanged;       // told in the session: the next payment's password
    static const QString kPinMayBeChangedSignIn;  // told when the session ends: the next sign-in's
    // A change refused while one of its kind is on its way.
    static const QString kSettingsOnItsWay;
    static const QString kPinOnItsWay;
    static const QString kTemplateOnItsWay;
    static const QString kTemplateMayBeChanged;
    static const QString kFinanceTemplateMayBeChanged;

    explicit KylSettingsWidget(QWidget* parent = nullptr);
    ~KylSettingsWidget() override;

    // Prepares the page for the session each time it is shown; an enrolment
    // still running stops.
    void ResetPage();
    // The cabinet ends: the enrolment stops, the SMS code dialog closes and
    // the template and passwords kept for a change are forgotten.
    void EndSession();
    // An enrolment prompt, in bold.
    void SetHint(const QString& text);
    // A scanner frame, at 80 x 120.
    void SetFingerprintImage(const QPixmap& frame);
    // One scan less; appends the scans left to the hint.
    void DecrementScansLeft();

    bool EnrollActive() const { return enrollActive; }
    // A fingerprint change has been sent and its answer not yet read.
    bool FingerprintChangeOnItsWay() const;
    int ScansLeft() const { return scansLeft; }
    KylTpinDialog* TpinDialog() const { return tpinDialog; }

    struct Ui
    {
        QGroupBox* smsSettingsBox = nullptr;
        QCheckBox* confirmLoginBox = nullptr;
        QCheckBox* confirmPaymentBox = nullptr;
        QLabel* pinLabel = nullptr;
        QLineEdit* pinBox = nullptr;
        QPushButton* changeConfirmationButton = nullptr;
        QGroupBox* changePassGroupBox = nullptr;
        QLabel* oldPassLabel = nullptr;
        QLineEdit* oldPassBox = nullptr;
        QLabel* newPassLabel = nullptr;
        QLineEdit* newPassBox = nullptr;
        QLabel* confirmNewPassLabel = nullptr;
        QLineEdit* confirmPasswordBox = nullptr;
        QPushButton* changePassButton = nullptr;
        QGroupBox* changeTemplateGroupBox = nullptr;
        QRadioButton* authTemplateBox = nullptr;
        QRadioButton* financeTemplateBox = nullptr;
        QLabel* changeTplPinLabel = nullptr;
        QLineEdit* changeTplPinBox = nullptr;
        QLabel* fingerscanHintLabel = nullptr;
        QLabel* fingerprintImageLabel = nullptr;
        QPushButton* changeTemplateButton = nullptr;
    };

signals:
    void SessionClosed();

public slots:
    void OnEnrollTemplateReceived(QByteArray fingerTemplate);

private slots:
    void OnChangeConfirmationButtonClicked();
    void OnChangePasswordButtonClicked();
    void OnChangeTemplateButtonClicked();
    void OnTpinEntered(QString code);
    void OnTpinRejected();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    // The replies, each reached only while the page waits for it in its
    // session.
    // `authCode` and `paymentCode`: the settings the request sent.
    void OnChangeSettingsResponseReceived(QNetworkReply* reply, bool authCode, bool paymentCode);
    void OnChangePasswordResponseReceived(QNetworkReply* reply);
    void OnChangeTemplateResponseReceived(QNetworkReply* reply);
    void OnChangeFinanceTemplateResponseReceived(QNetworkReply* reply);
    // The financial fingerprint with the code when one is given.
    bool SendFinanceTemplate(const QString& code);
    void BuildForm();
    void AskForCode(int attempts);
    void StopScan();
    // Stops an enrolment that is running; true when one was.
    bool EndEnrolment();
    // How a reply's refusal is told (the code and what the reply says of
    // the attempts and the lock).
    using RefusalWords = std::function<void(const PinStateResponse& reply)>;
    // The start of every reply: true with the text for a done change; a
    // change never sent, a refusal (told by `words`) and an answer that does
    // not settle the change (told `mayBeMade`) give false.
    bool ReadAnswer(QObject* finished, KylChange::Request request, const QString& noConnection,
                    const QString& mayBeMade, const RefusalWords& words, QString* text);
    // The refusals the page's replies share: a wrong password tells the
    // attempts left, a takeover ends the cabinet, any other is told by its
    // description.
    void TellRefusal(const PinStateResponse& reply);
    // True, with the customer told `word`, while a change of `kind` is on its way.
    bool ChangeOnItsWay(const QString& kind, const QString& word);
    // Locks (or unlocks) the SMS settings boxes while their change is on its way.
    void SetSettingsPending(bool pending);

    Ui* ui = nullptr;
    KylTpinDialog* tpinDialog = nullptr;
    QByteArray financeTemplate;
    int scansLeft = kEnrollScans;
    bool enrollActive = false;
    walletui::WalletAsker requests{this, QStringLiteral("KylSettingsWidget")};
};

#endif // KYLSETTINGSWIDGET_H
