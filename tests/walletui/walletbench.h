#pragma once

// What the wallet window suites share: the wallet plug-in (the real KylCore)
// talking to the wallet listener of the local test peer, a fake shell
// holding the session, a wallet cabinet for the scanner routing flags, and
// our scanner library driven through its test control API.

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "fakeshell.h"
#include "hlvcontrol.h"
#include "kylcore.h"
#include "peerpki.h"
#include "peerroute.h"
#include "testpeer.h"

class KylMainWindow;

namespace wallettest {

// The real plug-in, recording the documents it wraps and the dictionary
// updates asked for; its requests can be made to fail before sending.
class RecordingWallet : public KylCore
{
public:
    struct DictionaryCall
    {
        QString text;
        QObject* receiver = nullptr;
        QByteArray member;
    };

    QStringList documents;          // every request document, in order
    QList<DictionaryCall> dictionaryCalls;
    bool failRequests = false;      // every envelope comes out empty
    int repliesRead = 0;            // ReadResponse calls (a reply slot reads once)

    SignedRequest PrepareRequest(QString pointId, QString xml) override;
    void UpdateDictionaries(QString text, QObject* receiver, const char* member) override;
    QString ReadResponse(QNetworkReply* reply) override;

    // The operation elements of the documents, in order.
    QStringList Operations() const;
    // The last document of an operation; empty when none was made.
    QString LastDocument(const QString& operation) const;
};

class Bench
{
public:
    Bench();
    ~Bench();

    // Once per suite: keys, the test CA and the peer's wallet listener.
    bool StartPeer(QString* error);
    // Per test: a new data folder, wallet, shell and cabinet.
    bool Open(QString* error);
    void Close();
    // The program ends and starts again over the same data folder: a new
    // wallet over the same wallet database, a new shell and cabinet.
    bool Restart(QString* error);

    // The wallet server's next answer to an operation: the document
    // <corvane><OP error="CODE">INNER</OP></corvane>.
    void Answer(const QString& operation, int code, const QString& inner = QString(), int delayMs = 0);
    // The same, held by the peer until the test releases it
    // (peer.ReleaseHeld).
    void AnswerHeld(const QString& operation, int code, const QString& inner = QString());
    // The next answer to an operation is this document.
    void AnswerText(const QString& operation, const QString& document);
    // The next answer to an operation carries faults instead. A connection
    // closed without an answer is retried by the network stack, so that
    // fault is scripted for every try.
    void AnswerWithFault(const QString& operation, peer::Faults faults);
    // Waits until a reply slot has read `count` replies in all (the slot
    // has finished by the time this returns).
    bool WaitForReplies(int count, int timeoutMs = 10000);
    // The wallet log's text.
    QString WalletLog() const;
    QString DataPath() const { return dir ? dir->path() : QString(); }
    guitest::RecordingDialogs& Dialogs() { return shell->dialogs; }
    // Waits until the peer has answered `count` requests in all.
    bool WaitForRequests(int count, int timeoutMs = 10000);
    // Processes events until a condition holds.
    static bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

    peer::TestPeer peer;
    // The wallet's address points at the peer while the bench lives.
    peer::Route route;
    peer::Pki pki;
    std::unique_ptr<HlvControl> hlv;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<RecordingWallet> wallet;
    std::unique_ptr<guitest::FakeShell> shell;
    std::unique_ptr<KylMainWindow> cabinet;

private:
    // The wallet, shell and cabinet over the data folder.
    bool StartWallet(QString* error);
    // They end, the data folder stays.
    void EndWallet();

    QTemporaryDir pkiDir;
};

// A sign-in reply's inside: auth with the session id, offer date and
// attempts, then the accounts.
QString AuthInner(const QString& agree, const QString& pincount = QString(), int accounts = 1,
                  const QString& extraAuth = QString());
// An account item.
QString AccountXml(int id, const QString& bank, const QString& number, int available, int wait, int processing,
                   int day, int month);

} // namespace wallettest
