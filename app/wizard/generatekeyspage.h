#ifndef GENERATEKEYSPAGE_H
#define GENERATEKEYSPAGE_H

#include <QWizardPage>

#include "common/answermeaning.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// Second page of the first-run wizard: generates the agent's key pair and
// registers its public key with the processing server. The pair is made in
// pending files beside the key files and moved into place only once the
// server has accepted it, so the key files always hold the key the server
// knows. The server's answer reaches MainWindow::OnKeySentToServer, which
// judges it (KeyUploadReply) and reports back through
// MainWindow::KeyUploadAnswered.
//
// A private key whose public half the server may hold is never deleted.
// Before a pair leaves, a mark beside it (SentMarkPath) says so, on disk;
// while the mark stands the page makes no new pair: every try sends the same
// pair again, across restarts too. Only a refusal of a pair no upload ever
// left unknown discards it (mark first, then the files): the next try makes
// a new one. An answer that says the server took it moves it into place.
class GenerateKeysPage : public QWizardPage
{
    Q_OBJECT

public:
    static const int kKeyBits = 512;
    // After a refused registration: the keys were made, the server did not take them.
    static const QString kRegistrationFailed;
    // This try's outcome is unknown: the server may hold the key, which is kept.
    static const QString kMayBeRegistered;
    // This try refused (or not sent), an earlier one's outcome unknown: the
    // server may hold the key from then, which is kept.
    static const QString kEarlierMayBeRegistered;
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
    // The mark of a pending pair whose upload may have been registered, in
    // the data folder `dataPath`.
    static QString SentMarkPath(const QString& dataPath);

public slots:
    // The end of the step: what the upload's answer means for the pair sent
    // (an AnswerMeaning::Meaning, as KeyUploadReply judged it).
    void OnKeyUploadAnswered(int meaning);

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
    // Records on disk that the pending pair goes to the server.
    bool WriteSentMark(QString* error) const;
    // What the button sends: the pending pair again when an earlier upload
    // of it may have been registered, else a new pair. The public key file
    // to send; empty (the operator told why) when there is none.
    QString KeyToSend();
    // The step ends: what its answer means for the pair sent.
    void Conclude(AnswerMeaning::Meaning meaning);
    QString PrivateKeyPath() const;
    QString PublicKeyPath() const;

    bool completed = false;
    bool waiting = false;
    // The pair on its way had been sent before, with no answer that says
    // what became of it: a refusal now does not show it unregistered.
    bool sentBefore = false;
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
