#ifndef GENERATEKEYSPAGE_H
#define GENERATEKEYSPAGE_H

#include <QWizardPage>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// Second page of the first-run wizard: generates the agent's key pair and
// registers its public key with the processing server. The pair is made in
// pending files beside the key files and moved into place only once the
// server has accepted it, so the key files always hold the key the server
// knows. The server's answer reaches MainWindow::OnKeySentToServer, which
// reports back through MainWindow::RequestFinished.
class GenerateKeysPage : public QWizardPage
{
    Q_OBJECT

public:
    static const int kKeyBits = 512;
    // After a failed registration: the keys were made, the server did not take them.
    static const QString kRegistrationFailed;
    // The point goes into a request header: printable ASCII without blanks.
    static const int kMaxPointLength = 32;
    static const int kMaxLoginLength = 64;
    static const QString kBadPoint;
    static const QString kLongLogin;
    // Why a typed point or login cannot be registered; empty when it can.
    static QString PointProblem(const QString& point);
    static QString LoginProblem(const QString& login);

    explicit GenerateKeysPage(QWidget* parent = nullptr);

    bool IsCompleted() const { return completed; }
    // Whether an upload is under way.
    bool IsWaiting() const { return waiting; }

    // Shows the registration that an earlier run of the wizard completed
    // (the server holds the key for this point and login): the page is done.
    void MarkRegistered(const QString& point, const QString& login);

    // Where a new pair waits for the server's answer.
    static QString PendingPath(const QString& keyPath);

public slots:
    void OnRequestCompleted(bool success);

private slots:
    void on_generateKeysButton_clicked();

private:
    void Log(int level, const QString& text) const;
    void Finish();
    // While an upload is on its way (and once it was accepted) the point,
    // login and code stay as sent, and Back is closed.
    void LockInput(bool locked);
    void DropPending() const;
    bool MovePendingIntoPlace() const;
    QString PrivateKeyPath() const;
    QString PublicKeyPath() const;

    bool completed = false;
    bool waiting = false;
    // What the upload on its way was sent with; its reply stores these.
    QString sentPoint;
    QString sentLogin;
    int sentGroup = 0;
    QLineEdit* pageCompleted = nullptr;
    QLineEdit* pointIdField = nullptr;
    QLineEdit* pointIDBox = nullptr;
    QLabel* pointHint = nullptr;  // why a key typed into the point box was refused
    QLineEdit* loginBox = nullptr;
    QLineEdit* passwordBox = nullptr;
    QProgressBar* keysGenerationProgressBar = nullptr;
    QPushButton* generateKeysButton = nullptr;
};

#endif // GENERATEKEYSPAGE_H
