#ifndef GENERATEKEYSPAGE_H
#define GENERATEKEYSPAGE_H

#include <QWizardPage>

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

    explicit GenerateKeysPage(QWidget* parent = nullptr);

    bool IsCompleted() const { return completed; }
    // Whether an upload is under way.
    bool IsWaiting() const { return waiting; }

    // Where a new pair waits for the server's answer.
    static QString PendingPath(const QString& keyPath);

public slots:
    void OnRequestCompleted(bool success);

private slots:
    void on_generateKeysButton_clicked();

private:
    void Log(int level, const QString& text) const;
    void Finish();
    void DropPending() const;
    bool MovePendingIntoPlace() const;
    QString PrivateKeyPath() const;
    QString PublicKeyPath() const;

    bool completed = false;
    bool waiting = false;
    QLineEdit* pageCompleted = nullptr;
    QLineEdit* pointIdField = nullptr;
    QLineEdit* pointIDBox = nullptr;
    QLineEdit* loginBox = nullptr;
    QLineEdit* passwordBox = nullptr;
    QProgressBar* keysGenerationProgressBar = nullptr;
    QPushButton* generateKeysButton = nullptr;
};

#endif // GENERATEKEYSPAGE_H
