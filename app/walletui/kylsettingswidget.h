#ifndef KYLSETTINGSWIDGET_H
#define KYLSETTINGSWIDGET_H

#include <QByteArray>
#include <QString>
#include <QWidget>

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
// A change sent whose answer does not come or cannot be read is told as one
// the server may have made (with what the customer can do about it), never
// as a failure, and never sent again by the page. While the SMS settings
// change is on its way its boxes are locked: they show what it sent.
// Nothing secret is logged.
class KylSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kEnrollScans = 9;
    // What the customer is told of a change sent and not answered readably.
    static const QString kSettingsMayBeChanged;
    static const QString kPinMayBeChanged;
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
    // The answers the page's PIN-state replies share: a wrong password tells
    // the attempts left, a takeover ends the cabinet, an unreadable reply
    // tells `mayBeMade`. Any other code is told by its description, and
    // false is returned for it.
    bool TellPinStateCode(const PinStateResponse& reply, const QString& mayBeMade);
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
