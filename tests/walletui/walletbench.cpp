/*
 * Sets up a wallet test bench. A local test peer serves the wallet listener over TLS with a
 * freshly made PKI. A recording subclass of the real plug-in core sits behind a fake shell and a
 * main window. StartPeer runs once and must come before Open, because Open and StartWallet use
 * `hlv` and `pki`. Open and Restart then build the wallet, shell and cabinet. Close and EndWallet
 * tear them down in a fixed order. The Answer helpers queue scripted peer replies, and WaitFor
 * pumps the event loop until a condition holds.
 */
#include "walletbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QThread>

#include "halvaron.h"
#include "kylmainwindow.h"

namespace wallettest {

// With failRequests set, the request returns empty and nothing is recorded, so `documents` holds
// only the requests that were actually wrapped.
SignedRequest RecordingWallet::PrepareRequest(QString pointId, QString xml)
{
    if (failRequests)
        return SignedRequest();
    documents.append(xml);
    return KylCore::PrepareRequest(pointId, xml);
}

// The call is recorded first and then forwarded, so the base class still performs the update.
void RecordingWallet::UpdateDictionaries(QString text, QObject* receiver, const char* member)
{
    dictionaryCalls.append({text, receiver, QByteArray(member)});
    KylCore::UpdateDictionaries(text, receiver, member);
}

QString RecordingWallet::ReadResponse(QNetworkReply* reply)
{
    // The counter rises only after the base read has returned, so WaitForReplies never sees a
    // reply that is still being read.
    const QString text = KylCore::ReadResponse(reply);
    ++repliesRead;
    return text;
}

QStringList RecordingWallet::Operations() const
{
    QStringList operations;
    for (const QString& document : documents)
        operations << peer::OperationOf(document);
    return operations;
}

QString RecordingWallet::LastDocument(const QString& operation) const
{
    // Walks backwards so the newest document of that operation wins; with no match, including an
    // empty list, the result is an empty QString.
    for (int i = int(documents.size()) - 1; i >= 0; --i) {
        if (peer::OperationOf(documents.at(i)) == operation)
            return documents.at(i);
    }
    return QString();
}

Bench::Bench() = default;

Bench::~Bench()
{
    // Close runs in the body, so the wallet, shell, cabinet and data folder end before the peer,
    // route and pkiDir members are destroyed.
    Close();
}

bool Bench::StartPeer(QString* error)
{
    if (!pkiDir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!peer::MakePki(pkiDir.path(), &pki, error))
        return false;
    // Adds the generated CA to the process-wide default TLS configuration, so every later
    // connection in the process, including the wallet's, accepts the peer's certificate.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(pki.caCertificate));
    QSslConfiguration::setDefaultConfiguration(tls);

    peer::Config config = peer::Config::Wallet();
    // The same address is handed to wallet->Init in StartWallet.
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    config.tlsCertificatePath = pki.tlsCertificate;
    config.tlsPrivateKeyPath = pki.tlsPrivateKey;
    config.walletAgentPublicKeyPath = pki.agentPublicKey;
    config.walletServerPrivateKeyPath = pki.serverPrivateKey;
    if (!peer.Start(config, error))
        return false;
    route.To(peer);

    hlv = std::make_unique<HlvControl>();
    if (!hlv->IsLoaded()) {
        *error = hlv->ErrorString();
        return false;
    }
    return true;
}

bool Bench::Open(QString* error)
{
    // Calling Close first lets Open run twice without a Close in between. Clearing the peer's
    // scripts, held replies and received requests, and resetting hlv, keeps one test's state out
    // of the next.
    Close();
    peer.ClearScripts();
    peer.DropHeld();
    peer.ClearReceived();
    hlv->Reset();
    // No scanner unless a test points the wallet at our library.
    dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // The path lies in a subfolder of the new data folder that the bench never creates.
    Halvaron::SetDriverPath(dir->filePath(QStringLiteral("no-scanner/libHLVAPI.so")));
    return StartWallet(error);
}

bool Bench::Restart(QString* error)
{
    // `dir` is kept, so the new wallet finds the same log and data folder as the one just ended.
    EndWallet();
    return StartWallet(error);
}

bool Bench::StartWallet(QString* error)
{
    wallet = std::make_unique<RecordingWallet>();
    wallet->Init(2, dir->filePath(QStringLiteral("kyl.log")), dir->filePath(QStringLiteral("kyl")),
                 {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QString::fromUtf8(pki.agentPassphrase),
                 QStringLiteral("abcdefg"));
    // On failure the wallet stays allocated until the next EndWallet, and the message carries the
    // plug-in's LastResult text.
    if (!wallet->LoadKeys(pki.agentPrivateKey, pki.serverPublicKey)) {
        *error = QStringLiteral("wallet keys: ") + wallet->LastResult().text;
        return false;
    }
    shell = std::make_unique<guitest::FakeShell>();
    // The shell holds raw pointers to objects owned by the bench. EndWallet therefore resets the
    // cabinet and shell before the wallet.
    shell->wallet = wallet.get();
    shell->dataPath = dir->path();
    cabinet = std::make_unique<KylMainWindow>();
    shell->kylMainWindow = cabinet.get();
    return true;
}

void Bench::EndWallet()
{
    // Scanning stops while the wallet is still alive, before anything is torn down.
    if (wallet)
        wallet->StopScan();
    cabinet.reset();
    shell.reset();
    // Replies still on their way end with the plug-in object.
    QCoreApplication::processEvents();
    wallet.reset();
}

void Bench::Close()
{
    EndWallet();
    // The driver path is cleared before the data folder holding it is removed.
    Halvaron::SetDriverPath(QString());
    dir.reset();
}

namespace {

peer::Reply OperationReply(const QString& operation, int code, const QString& inner)
{
    // QString::arg fills every %1 with the same operation name. For example, ("pay", 3, "<x/>")
    // gives <corvane><pay error="3"><x/></pay></corvane>.
    return peer::Reply::Envelope(
        QStringLiteral("<corvane><%1 error=\"%2\">%3</%1></corvane>").arg(operation, QString::number(code), inner));
}

} // namespace

void Bench::Answer(const QString& operation, int code, const QString& inner, int delayMs)
{
    peer::Reply reply = OperationReply(operation, code, inner);
    reply.delayMs = delayMs;
    peer.EnqueueOperation(operation, reply);
}

void Bench::AnswerHeld(const QString& operation, int code, const QString& inner)
{
    peer::Reply reply = OperationReply(operation, code, inner);
    reply.hold = true;
    peer.EnqueueOperation(operation, reply);
}

void Bench::AnswerText(const QString& operation, const QString& document)
{
    peer.EnqueueOperation(operation, peer::Reply::Envelope(document));
}

void Bench::AnswerWithFault(const QString& operation, peer::Faults faults)
{
    // For example, CloseSocket combined with any other fault queues four identical replies;
    // without CloseSocket only one is queued. Each reply carries error="100" for the operation.
    const int tries = faults.testFlag(peer::Fault::CloseSocket) ? 4 : 1;
    for (int i = 0; i < tries; ++i)
        peer.EnqueueOperation(operation,
                              peer::Reply::WithFault(faults, QStringLiteral("<corvane><%1 error=\"100\"/></corvane>")
                                                                 .arg(operation)));
}

QString Bench::WalletLog() const
{
    // Requires `dir` to exist; if the log cannot be opened, the result is an empty string.
    QFile file(dir->filePath(QStringLiteral("kyl.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool Bench::WaitForRequests(int count, int timeoutMs)
{
    // ReceivedCount is cumulative since ClearReceived in Open, so `count` counts all requests in
    // the test, not those since this call.
    return WaitFor([&] { return peer.ReceivedCount() >= count; }, timeoutMs);
}

bool Bench::WaitForReplies(int count, int timeoutMs)
{
    if (!WaitFor([&] { return wallet->repliesRead >= count; }, timeoutMs))
        return false;
    // One more pass of events after the read lets the slot that called ReadResponse finish before
    // the caller checks results.
    QCoreApplication::processEvents();
    return true;
}

bool Bench::WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before any timeout check. Each miss processes events for up to 20 ms
    // and sleeps 2 ms. The result is false only once more than timeoutMs has passed with the
    // condition still false.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QString AuthInner(const QString& agree, const QString& pincount, int accounts, const QString& extraAuth)
{
    QString auth = QStringLiteral("<auth><sid>SID-77</sid><agree>%1</agree>").arg(agree);
    // A null pincount leaves the element out entirely, while an empty non-null string still writes
    // an empty <pincount>.
    if (!pincount.isNull())
        auth += QStringLiteral("<pincount>%1</pincount>").arg(pincount);
    auth += QStringLiteral("<lockdate>2030-01-01 10:00:00</lockdate>") + extraAuth + QStringLiteral("</auth>");
    QString list;
    // For example, accounts = 2 gives ids 500 and 501, numbers "40810" and "40811", available
    // 10000, wait 250 and every other amount 0.
    for (int i = 0; i < accounts; ++i)
        list += AccountXml(500 + i, QStringLiteral("Банк"), QStringLiteral("4081%1").arg(i), 10000, 250, 0, 0, 0);
    return auth + QStringLiteral("<accounts>%1</accounts>").arg(list);
}

QString AccountXml(int id, const QString& bank, const QString& number, int available, int wait, int processing,
                   int day, int month)
{
    // The placeholders follow document order, so processing fills %5 and wait fills %6, even
    // though the parameter list puts wait first.
    return QStringLiteral("<account><id>%1</id><bank>%2</bank><number>%3</number><general>1</general>"
                          "<disabled>0</disabled><limit><available>%4</available><processing>%5</processing>"
                          "<wait>%6</wait></limit><turnover><day>%7</day><month>%8</month></turnover></account>")
        .arg(QString::number(id), bank, number, QString::number(available), QString::number(processing),
             QString::number(wait), QString::number(day), QString::number(month));
}

} // namespace wallettest
