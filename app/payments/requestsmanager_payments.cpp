// Payment sending and status polling: registration, the batches of payments
// and status queries, and their replies.
#include "requestsmanager.h"

#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <algorithm>
#include <utility>

#include "AtomicFile.h"
#include "apartwriter.h"
#include "DataFolderLock.h"
#include "InstallSettings.h"
#include "clock.h"
#include "common/ownremoval.h"
#include "common/replylimits.h"
#include "common/requestroads.h"
#include "itavcore.h"
#include "localidmark.h"
#include "paymentbatch.h"
#include "processinganswer.h"
#include "shellservices.h"
#include "common/paymentdata.h"

namespace {

// Whether a status answer settles the payment. 300 and 400 say it is still
// in processing; 0 is no status at all (what every accepted payment holds
// until its first answer), so it settles nothing either: the payment stays
// in the status queue and is asked again, as the store has it (a row
// accepted with status 0, 300 or 400 is still awaiting its status, and the
// next start queues it again). Taken as final, such a payment would be in
// no group of the journal until the next start asked it again.
bool StatusFinal(int status)
{
    return status != 0 && status != 300 && status != 400;
}

// One value of the payment data as XML text; TAB characters become the
// separator's character reference.
QString EscapeValue(const QString& value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == QLatin1Char('&'))
            escaped += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QStringLiteral("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QStringLiteral("&gt;");
        else if (c == QLatin1Char('\t'))
            escaped += PaymentData::kSeparator;
        else
            escaped += c;
    }
    return escaped;
}

int IntText(const QDomElement& parent, const QString& name, bool* ok = nullptr)
{
    const QDomElement child = parent.firstChildElement(name);
    bool parsed = false;
    const int value = child.isNull() ? 0 : child.text().trimmed().toInt(&parsed);
    if (ok)
        *ok = !child.isNull() && parsed;
    return parsed ? value : 0;
}

QString TimeText(const QDateTime& time)
{
    return time.toString(QStringLiteral("hh:mm:ss"));
}

// The most payments a line of the queue's log names by id.
constexpr int kIdsNamedPerLine = 10;

// The server answers every entry of a document in one reply. The widest answer
// it gives about one payment and about one status query, every number at its
// widest:
constexpr char kWidestPaymentAnswer[] = "<payment error=\"-2147483648\"><localid>-2147483648</localid>"
                                        "<paymentid>-2147483648</paymentid></payment>";
constexpr char kWidestStatusAnswer[] = "<state error=\"-2147483648\"><localid>-2147483648</localid>"
                                       "<state>-2147483648</state></state>";
constexpr qsizetype kWidestAnswer = qMax(sizeof(kWidestPaymentAnswer), sizeof(kWidestStatusAnswer)) - 1;
constexpr qsizetype kElementsPerAnswer = 3;
// The reply to a full document fits its bound four times over, so that what a
// server adds (line breaks, indentation, the dictionary versions on the
// document element) never brings it near the bound: a reply refused for its
// size would leave its payments to be resent, and refused, for ever.
constexpr qsizetype kReplyMargin = 4;
static_assert(RequestsManager::kMaxEntriesPerDocument * kWidestAnswer * kReplyMargin <= ReplyLimits::kBatchMaxChars,
              "the reply to a full batch document must fit the batch reply bound with room to spare");
static_assert((RequestsManager::kMaxEntriesPerDocument * kElementsPerAnswer + 1) * kReplyMargin
                  <= ReplyLimits::kBatchMaxElements,
              "the reply to a full batch document must fit the batch reply bound with room to spare");

} // namespace

const QString RequestsManager::kHeldRefused = QStringLiteral(
    "Платеж %1 отклонен сервером: под номером %2 на сервере уже есть другой платеж (номера платежей этого "
    "рабочего места повторились, например после восстановления папки данных из резервной копии). Деньги "
    "получателю не зачислены. Сообщите об этом в процессинговый центр.");
const QString RequestsManager::kHeldForAnother = QStringLiteral(
    "Платеж %1 не проведен как новый: под его номером на сервере уже есть платеж, и по ответам сервера нельзя "
    "установить, этот ли. Платеж не отправляется повторно и не считается проведенным. Не возвращайте деньги и не "
    "проводите платеж снова, пока процессинговый центр не скажет, зачислен ли он.");

QString RequestsManager::PaymentDescribed(const Payment& payment)
{
    QStringList details = PaymentData::Split(QString(payment.PaymentData).replace(QLatin1Char('\t'),
                                                                                   PaymentData::kSeparator));
    details.removeAll(QString());
    return QStringLiteral("%1, %2, %3 руб.")
        .arg(payment.ProviderName.isEmpty() ? QStringLiteral("провайдер %1").arg(payment.ProviderID)
                                            : payment.ProviderName)
        .arg(details.join(QStringLiteral(", ")))
        .arg(QString::asprintf("%.2f", qint64(payment.AcceptedAmount) / 100.0));
}

QString RequestsManager::PaymentNamed(const Payment& payment)
{
    return QStringLiteral("№%1 (%2)").arg(payment.ID).arg(PaymentDescribed(payment));
}

// ---------------------------------------------------------------------------
// PaymentBatch
// ---------------------------------------------------------------------------

PaymentBatch::PaymentBatch(RequestsManager* manager, int batchId)
    : QObject(manager), manager(manager), batchId(batchId)
{
}

void PaymentBatch::OnReply()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (done) {
        // Only the first outcome counts; anything later is released unread.
        if (reply)
            reply->deleteLater();
        return;
    }
    done = true;
    if (manager)
        manager->OnBatchReply(batchId, reply);
    else if (reply)
        reply->deleteLater();
    deleteLater();
}

void PaymentBatch::Abandon()
{
    if (done)
        return;
    done = true;
    if (manager)
        manager->OnBatchReply(batchId, nullptr);
    deleteLater();
}

// ---------------------------------------------------------------------------
// Documents and schedule
// ---------------------------------------------------------------------------

QString RequestsManager::PaymentElement(const Payment& payment)
{
    // The stored payment data keeps "&#x9;" between its values; each value is
    // written as XML text and the separators stay as they are.
    const QStringList values = payment.PaymentData.split(PaymentData::kSeparator);
    QStringList escaped;
    escaped.reserve(values.size());
    for (const QString& value : values)
        escaped.append(EscapeValue(value));
    return QStringLiteral("<payment><localid>%1</localid><providerid>%2</providerid><accepted>%3</accepted>"
                          "<accounted>%4</accounted><paydata>%5</paydata></payment>")
        .arg(payment.ID)
        .arg(payment.ProviderID)
        .arg(static_cast<qint64>(payment.AcceptedAmount))
        .arg(static_cast<qint64>(payment.AccountedAmount))
        .arg(escaped.join(PaymentData::kSeparator));
}

QString RequestsManager::StatusElement(const QString& pointId, int localId)
{
    return QStringLiteral("<state><pointid>%1</pointid><localid>%2</localid></state>")
        .arg(pointId.toHtmlEscaped())
        .arg(localId);
}

int RequestsManager::EntriesPerDocument(int paymentsInRequest)
{
    return paymentsInRequest > 0 ? qMin(paymentsInRequest, kMaxEntriesPerDocument) : kMaxEntriesPerDocument;
}

int RequestsManager::DelaySeconds(int paymentsPeriodMs, int n)
{
    const qint64 seconds = qint64(paymentsPeriodMs) * n / 1000;
    return int(qBound(qint64(0), seconds, qint64(kMaxDelaySeconds)));
}

QDateTime RequestsManager::NextTime(int n) const
{
    return Clock::Current().Now().addSecs(DelaySeconds(paymentsPeriodMs, n));
}

void RequestsManager::Log(int level, const QString& text) const
{
    // A line of information (each payment sent, answered, waiting) is
    // written at the verbose levels only: at the others it would be
    // thousands of lines a pass with thousands awaiting their status.
    if (level == 0 && !Verbose())
        return;
    shell::Log(level, text);
}

// ---------------------------------------------------------------------------
// Registration and the timer tick
// ---------------------------------------------------------------------------

int RequestsManager::RegisterPayment(Payment payment)
{
    return Register(std::move(payment), -1, -1);
}

int RequestsManager::RegisterImportedPayment(Payment payment, int runId, int line)
{
    return Register(std::move(payment), runId, line);
}

int RequestsManager::Register(Payment payment, int runId, int line)
{
    // Not in a data folder that is no longer this program's: the caller
    // tells why (PaymentsStopped).
    if (!Stopped(false).isEmpty()) {
        Log(2, QStringLiteral("Payment not registered: the data folder is no longer the one the program opened"));
        return -1;
    }
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    payment.NextProcessingTime = Clock::Current().Now();
    payment.TimesProcessed = 0;
    // With the fiscal register in use the payment owes its sale from the
    // moment it is stored (the sale follows on PaymentRegistered): a stop
    // before the sale leaves that debt on record.
    payment.FiscalSale = Shell() && Shell()->Settings().UseIskraDevice ? SaleState::Owed : SaleState::None;
    payment.FiscalSaleDate = QDateTime();
    lastRegistrationHeld = false;
    int id = -1;
    bool held = false;
    QString failure;
    // On the window's connection, which never waits for the file: at once,
    // or it is held by another program.
    if (core) {
        core->ReadWithoutWaiting(
            [&]() {
                id = runId < 0 ? core->AddPaymentToEncashmentPeriod(payment)
                               : core->AddImportedPaymentToEncashmentPeriod(payment, runId, line);
                return id >= 0;
            },
            &held, &failure);
    }
    if (id < 0 && held && apart) {
        // Stored apart, where waiting for the file leaves the window free; the
        // operator is told meanwhile, and the payment is refused with its
        // cause when the file stays held.
        Log(1, QStringLiteral("The database file is held by another program: the new payment waits for it, at most "
                              "%1 s")
                   .arg(paymentWaitMs / 1000));
        emit PaymentWaitsForFile(true);
        id = apart->RegisterPayment(payment, runId, line, paymentWaitMs, &held, &failure);
        emit PaymentWaitsForFile(false);
    }
    if (id < 0) {
        lastRegistrationHeld = held;
        Log(2, held ? QStringLiteral("Error while adding payment to queue, payment not saved in DB: the database file "
                                     "is held by another program")
                    : QStringLiteral("Error while adding payment to queue, payment not saved in DB"));
        return -1;
    }
    // One line an operator's payment, at every level (Log keeps the lines
    // of the queue's passes for the verbose ones).
    shell::Log(0, QStringLiteral("New payment ID=[%1] registered. Processing time=[%2]")
               .arg(id)
               .arg(TimeText(payment.NextProcessingTime)));
    payment.ID = id;
    payment.PaymentData.replace(QLatin1Char('\t'), PaymentData::kSeparator);
    sendQueue.insert(id, payment);
    NoteChanged(id);
    neverSent.insert(id);
    registering = true;
    OnPaymentsProcessingNeeded();
    registering = false;
    emit OnPaymentsSent();
    emit PaymentRegistered(id);
    return id;
}

void RequestsManager::OnPaymentsProcessingNeeded()
{
    // No status query on a tick that sent payments.
    if (!SendDue(false))
        SendDue(true);
}

bool RequestsManager::SendDue(bool status)
{
    // Nothing goes whose answer could not be stored.
    if (!Stopped(true).isEmpty())
        return false;
    const QDateTime now = Clock::Current().Now();
    // "PaymentsInRequest" cuts the payments' documents; status queries
    // change nothing and go as many a document as its bound takes: with
    // thousands awaiting their status, a document of five each would be a
    // reply a handful of payments for the window to read, hundreds a pass.
    const int perDocument = status ? kMaxEntriesPerDocument : EntriesPerDocument(paymentsInRequest);
    const QString point = status && Shell() ? Shell()->Settings().PointID : QString();
    QMap<int, Payment>& queue = status ? statusQueue : sendQueue;
    const QSet<int>& inFlight = status ? statusInFlight : sendInFlight;
    QHash<int, QDateTime>& waitLogged = status ? statusWaitLogged : sendWaitLogged;
    // Payments that left the queue leave no mark behind.
    if (waitLogged.size() > queue.size()) {
        for (auto it = waitLogged.begin(); it != waitLogged.end();)
            it = queue.contains(it.key()) ? std::next(it) : waitLogged.erase(it);
    }

    bool sent = false;
    QList<int> ids;
    QString elements;
    // The payments sent again after sends left without an answer are told in
    // one line for the pass, not a line (and a waiting line) each per try.
    QList<int> again;
    int mostTries = 0;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        Payment& payment = it.value();
        if (inFlight.contains(it.key()))
            continue;
        const int tries = unanswered.value(it.key());
        if (now < payment.NextProcessingTime) {
            // A wait after a send left without an answer is told when the
            // payment goes again.
            if (tries > 0)
                continue;
            auto logged = waitLogged.find(it.key());
            if (logged != waitLogged.end() && logged.value() == payment.NextProcessingTime)
                continue;
            waitLogged.insert(it.key(), payment.NextProcessingTime);
            const QString skip = status
                ? QStringLiteral("Status quering time will be reached at [%1], times processed=[%2] skip ID=[%3]")
                : QStringLiteral("Payment processing time will be at [%1], times processed=[%2] skip ID=[%3]");
            Log(0, skip.arg(TimeText(payment.NextProcessingTime)).arg(payment.TimesProcessed).arg(it.key()));
            continue;
        }
        if (tries > 0) {
            again.append(it.key());
            mostTries = qMax(mostTries, tries);
        } else if (status) {
            Log(0, QStringLiteral("Preparing to query status of payment ID=[%1], processing time: [%2]")
                       .arg(it.key())
                       .arg(TimeText(payment.NextProcessingTime)));
        } else {
            Log(0, QStringLiteral("Preparing to process payment ID=[%1]").arg(it.key()));
        }
        elements += status ? StatusElement(point, it.key()) : PaymentElement(payment);
        ids.append(it.key());
        payment.TimesProcessed += 1;
        payment.NextProcessingTime = NextTime(payment.TimesProcessed + tries);
        if (ids.size() >= perDocument) {
            SendBatch(status, ids, elements);
            sent = true;
            ids.clear();
            elements.clear();
        }
    }
    // Told once the pass's documents have ended: at the verbose levels here,
    // at every level in the pass's line when they got no answer.
    if (!again.isEmpty() && Verbose()) {
        QStringList named;
        for (int i = 0; i < again.size() && i < kIdsNamedPerLine; ++i)
            named.append(QString::number(again.at(i)));
        if (again.size() > kIdsNamedPerLine)
            named.append(QStringLiteral("..."));
        Log(0, QStringLiteral("%1 again for %2 payments left without an answer, ID=[%3], up to %4 tries without one")
                   .arg(status ? QStringLiteral("Querying status") : QStringLiteral("Sending"))
                   .arg(again.size())
                   .arg(named.join(QLatin1Char(',')))
                   .arg(mostTries));
    }
    if (!ids.isEmpty()) {
        SendBatch(status, ids, elements);
        sent = true;
    }
    if (currentPass != 0) {
        const int pass = std::exchange(currentPass, 0);
        passes[pass].mostTries = mostTries;
        // The pass has sent all it sends: it may end now.
        Batch none;
        none.pass = pass;
        EndOfPassDocument(none, true, QString());
    }
    return sent;
}

bool RequestsManager::Verbose() const
{
    ShellServices* shell = Shell();
    return shell && (shell->Settings().LoggingLevel == 0 || shell->Settings().LoggingLevel == 1);
}

void RequestsManager::EndOfPassDocument(const Batch& batch, bool answered, const QString& reason)
{
    const auto found = passes.find(batch.pass);
    if (found == passes.end())
        return;
    Pass& pass = found.value();
    if (!answered) {
        pass.unansweredRequests += 1;
        pass.unansweredPayments += int(batch.localIds.size());
        pass.reason = reason;
    }
    if (--pass.out > 0)
        return;
    const Pass ended = pass;
    passes.erase(found);
    bool& outage = outageTold[ended.status ? 1 : 0];
    if (ended.unansweredPayments > 0) {
        // An outage is told a line a pass of the timer: the pass a payment
        // registered meanwhile begins at once says nothing new.
        if (!(ended.byRegistration && outage) || Verbose())
            Log(2, UnansweredPassLine(ended.status, ended.unansweredPayments, ended.unansweredRequests,
                                      ended.mostTries, ended.reason, NextTry(ended.status)));
        outage = true;
    } else {
        outage = false;
    }
    emit PassEnded(batch.pass, ended.status, ended.unansweredPayments);
}

QString RequestsManager::UnansweredPassLine(bool status, int payments, int requests, int mostTries,
                                            const QString& reason, const QDateTime& nextTry)
{
    return QStringLiteral("%1: %2 %3 in %4 requests got no answer (%5), up to %6 tries without one; next try at [%7]")
        .arg(status ? QStringLiteral("Payment statuses not asked") : QStringLiteral("Payments not sent"))
        .arg(payments)
        .arg(status ? QStringLiteral("status queries") : QStringLiteral("payments"))
        .arg(requests)
        .arg(reason.isEmpty() ? QStringLiteral("no reply") : reason)
        .arg(mostTries + 1)
        .arg(nextTry.isValid() ? TimeText(nextTry) : QStringLiteral("-"));
}

int RequestsManager::PaymentsWaiting() const
{
    int waiting = 0;
    for (auto it = sendQueue.cbegin(); it != sendQueue.cend(); ++it)
        waiting += sendInFlight.contains(it.key()) ? 0 : 1;
    return waiting;
}

QDateTime RequestsManager::NextTry(bool status) const
{
    const QMap<int, Payment>& queue = status ? statusQueue : sendQueue;
    const QSet<int>& inFlight = status ? statusInFlight : sendInFlight;
    QDateTime earliest;
    for (auto it = queue.cbegin(); it != queue.cend(); ++it) {
        if (!inFlight.contains(it.key()) && (!earliest.isValid() || it->NextProcessingTime < earliest))
            earliest = it->NextProcessingTime;
    }
    if (!earliest.isValid())
        return earliest;
    // Sent at the first tick of the payments timer at or after its wait.
    const QDateTime from = qMax(earliest, Clock::Current().Now());
    if (!paymentsTimer->isActive() || paymentsPeriodMs <= 0 || !ticksFrom.isValid())
        return from;
    const qint64 since = qMax(qint64(0), ticksFrom.msecsTo(from));
    const qint64 ticks = (since + paymentsPeriodMs - 1) / paymentsPeriodMs;
    return ticksFrom.addMSecs(qMax(qint64(1), ticks) * paymentsPeriodMs);
}

void RequestsManager::SendBatch(bool status, const QList<int>& localIds, const QString& elements)
{
    const QString document = QStringLiteral("<corvane>%1</corvane>").arg(elements);
    const int id = nextBatchId++;
    if (currentPass == 0) {
        currentPass = ++passesBegun;
        Pass pass;
        pass.status = status;
        pass.byRegistration = registering;
        pass.out = 1;  // held while the pass sends
        passes.insert(currentPass, pass);
    }
    Pass& pass = passes[currentPass];
    pass.out += 1;
    pass.requests += 1;
    Batch batch;
    batch.status = status;
    batch.localIds = localIds;
    batch.pass = currentPass;
    if (!status) {
        // Kept as sent before it leaves: a restored data folder does not give
        // these local ids again.
        KeepSentId(*std::max_element(localIds.cbegin(), localIds.cend()));
        for (int localId : localIds) {
            if (neverSent.remove(localId))
                batch.firstSends.insert(localId);
        }
    }
    batches.insert(id, batch);
    for (int localId : localIds)
        (status ? statusInFlight : sendInFlight).insert(localId);

    auto* receiver = new PaymentBatch(this, id);
    AddRequest(ServerRequest(document.toUtf8(), receiver, "1OnReply()"));
    ShellServices* shell = Shell();
    if (shell && (shell->Settings().LoggingLevel == 0 || shell->Settings().LoggingLevel == 1))
        Log(0, document);
    OnRequestsProcessingNeeded();
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

QString RequestsManager::ReadAnswer(QNetworkReply* reply, bool payments)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core) {
        reply->deleteLater();
        return QString();
    }
    // A payments reply without an answer from any server is told apart; a
    // status reply is not: its empty text is logged the same whatever the
    // HTTP status. These lines are a document's: at the verbose levels only
    // (the pass's line tells the rest).
    const bool noAnswer = payments && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0;
    if (noAnswer && Verbose())
        Log(2, QStringLiteral("Error while sending payments, possible no connection to network"));
    // The reader checks the transport and the HTTP status itself, logs what it
    // finds and releases the reply in every case.
    const QString text = core->ReadResponse(reply);
    if (text.isEmpty() && !noAnswer && Verbose()) {
        Log(2, payments ? QStringLiteral("Server returned empty response for payment request")
                        : QStringLiteral("Server returned empty response for payment status request"));
    }
    return text;
}

void RequestsManager::OnBatchReply(int batchId, QNetworkReply* reply)
{
    const auto found = batches.find(batchId);
    if (found == batches.end()) {
        if (reply)
            reply->deleteLater();
        return;
    }
    Batch batch = found.value();
    batches.erase(found);
    // A try on an earlier host may have brought the batch to the server.
    if (reply && RequestRoads::MayHaveArrivedBefore(reply))
        batch.firstSends.clear();
    for (int localId : batch.localIds)
        (batch.status ? statusInFlight : sendInFlight).remove(localId);

    // Why it got no answer, in the transport's words, for the pass's line.
    QString reason = QStringLiteral("not sent");
    if (reply) {
        const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reason = reply->error() != QNetworkReply::NoError && http == 0
                     ? QStringLiteral("%1: %2").arg(reply->url().host(), reply->errorString())
                 : http != 0 && http != 200 ? QStringLiteral("%1: HTTP %2").arg(reply->url().host()).arg(http)
                                            : QStringLiteral("%1: the reply could not be read").arg(reply->url().host());
    }
    // Whether the batch never left: given up before it was sent, or no try
    // of it handed to a connection.
    const bool neverLeft =
        !reply || (!RequestRoads::MayHaveArrived(reply) && !RequestRoads::MayHaveArrivedBefore(reply));
    const QString text = reply ? ReadAnswer(reply, !batch.status) : QString();
    EndOfPassDocument(batch, !text.isEmpty(), reason);
    if (text.isEmpty()) {
        // A payment whose first send never left is still never sent.
        if (neverLeft)
            neverSent.unite(batch.firstSends);
        ReleaseUnanswered(batch);
    } else {
        RequestDictionaryUpdates(text);
        if (batch.status)
            ApplyStatusReply(batch, text);
        else
            ApplyPaymentsReply(batch, text);
    }
    if (batch.status)
        StatusQueriesSettled();
}

void RequestsManager::StatusQueriesSettled()
{
    // Once per pass of status replies: when the last query in flight has its
    // answer (or none), the period is counted as the replies left it.
    if (!statisticsAfterReplies || !statusInFlight.isEmpty())
        return;
    statisticsAfterReplies = false;
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return;
    const Encashment period = core->GetCurrentEncashmentPeriod();
    if (period.ID >= 0)
        SendStatistics(period);
}

void RequestsManager::ReleaseUnanswered(const Batch& batch)
{
    QMap<int, Payment>& queue = batch.status ? statusQueue : sendQueue;
    for (int localId : batch.localIds) {
        auto it = queue.find(localId);
        if (it == queue.end())
            continue;
        // The send did not count: the wait it set stays, so a dead line is not
        // hammered, but the payment keeps its number of answered sends.
        it->TimesProcessed = qMax(0, it->TimesProcessed - 1);
        unanswered[localId] += 1;
    }
    if (!batch.localIds.isEmpty())
        SaveWaitsSoon();
}

void RequestsManager::Answered(int localId)
{
    const int tries = unanswered.take(localId);
    if (tries > 0) {
        Log(0, QStringLiteral("Payment ID=[%1] answered after %2 tries without an answer").arg(localId).arg(tries));
        SaveWaitsSoon();
    }
}

void RequestsManager::ReleaseUnmentioned(const Batch& batch, const QSet<int>& answered)
{
    Batch unmentioned = batch;
    unmentioned.localIds.clear();
    for (int localId : batch.localIds) {
        if (!answered.contains(localId))
            unmentioned.localIds.append(localId);
    }
    ReleaseUnanswered(unmentioned);
}

bool RequestsManager::ReadBatchDocument(const Batch& batch, const QString& text, const QString& what,
                                        QDomDocument* document)
{
    QString error;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Batch(), document, &error)) {
        Log(2, QStringLiteral("Error while parsing %1: %2").arg(what, error));
        ReleaseUnanswered(batch);
        return false;
    }
    if (document->documentElement().isNull()) {
        Log(2, QStringLiteral("Error while parsing %1, xml-document is empty").arg(what));
        ReleaseUnanswered(batch);
        return false;
    }
    return true;
}

void RequestsManager::ApplyPaymentsReply(const Batch& batch, const QString& text)
{
    QDomDocument document;
    if (!ReadBatchDocument(batch, text, QStringLiteral("processed payments"), &document))
        return;
    const QDateTime now = Clock::Current().Now();
    using ProcessingAnswer::Meaning;
    // What the reply says of each payment it names, judged in one place
    // (processinganswer.h): only a documented refusal refuses, only a proven
    // acceptance accepts.
    const QMap<int, ProcessingAnswer::Answer> answers = ProcessingAnswer::JudgePayments(document.documentElement());
    QSet<int> answered;
    // Each payment answered as its answer leaves it; the queue takes that in
    // once the store has it (KeepAnswers).
    QList<Payment> outcomes;
    for (int localId : batch.localIds) {
        const auto found = answers.constFind(localId);
        // Only the payments this batch carried and still waiting.
        if (found == answers.cend() || !sendQueue.contains(localId))
            continue;
        const ProcessingAnswer::Answer& answer = found.value();
        if (answer.meaning == Meaning::Unknown && !answer.held) {
            // An answer that says nothing sure counts as none: the payment
            // stays as it was and goes again after its wait (the server takes
            // a payment once by its local id, so the repeat is safe and its
            // answer decides). It is no refusal, so no send toward the limit.
            Log(2, QStringLiteral("Payment ID=[%1] answer cannot be taken (%2), the payment is sent again")
                       .arg(localId)
                       .arg(answer.why));
            continue;
        }
        answered.insert(localId);
        Answered(localId);
        Payment payment = sendQueue.value(localId);
        if (answer.held) {
            // The server holds a payment with this local id already
            // (ProcessingAnswer::kHeldCode): another one when this was the
            // payment's first send, which refuses it; otherwise one that
            // nothing shows to be this payment, which is neither done nor
            // refused. Either way it is not sent again, and no status query
            // (about the local id, whichever payment holds it) settles it.
            const bool first = batch.firstSends.contains(localId);
            payment.StateCode = ProcessingAnswer::kHeldCode;
            payment.Status = first ? 0 : ProcessingAnswer::kHeldForAnother;
            payment.NextProcessingTime = now;
            Log(2, first ? QStringLiteral("Payment ID=[%1] was rejected by server: it answered %2 to the payment's "
                                          "first send, so the payment it holds with this local id is another one")
                                .arg(localId)
                                .arg(answer.code)
                         : QStringLiteral("Payment ID=[%1] answered %2: the server holds a payment with this local id "
                                          "and nothing shows it is this one (an earlier send may have reached it "
                                          "unanswered); neither done nor refused, it is not sent again")
                                .arg(localId)
                                .arg(answer.code));
            TellHeld(payment, first);
        } else if (answer.meaning == Meaning::Done) {
            payment.StateCode = answer.code;
            payment.Status = 0;
            payment.CorvaneID = answer.serverId;
            payment.NextProcessingTime = now;
            payment.TimesProcessed = 0;
            Log(0, QStringLiteral("Payment ID=[%1] successfuly accepted").arg(localId));
        } else if (answer.passes && payment.TimesProcessed < kMaxSends) {
            payment.StateCode = answer.code;
            payment.Status = 0;
            payment.CorvaneID = answer.serverId;
            Log(0, QStringLiteral("Payment ID=[%1] not accepted, next payment processing queued").arg(localId));
        } else if (answer.passes) {
            payment.StateCode = ProcessingAnswer::kGivenUpCode;
            payment.Status = ProcessingAnswer::kGivenUpStatus;
            payment.CorvaneID = answer.serverId;
            payment.NextProcessingTime = now;
            Log(0, QStringLiteral("Payment ID=[%1] was cancelled due to maximum processing times").arg(localId));
        } else {
            // A documented refusal: nothing was paid.
            payment.StateCode = answer.code;
            payment.Status = 0;
            payment.CorvaneID = answer.serverId;
            payment.NextProcessingTime = now;
            Log(0, QStringLiteral("Payment ID=[%1] was rejected by server").arg(localId));
        }
        payment.ID = localId;
        outcomes.append(payment);
    }
    // Payments of the batch the reply did not answer for sure got no answer.
    ReleaseUnmentioned(batch, answered);

    ShellServices* shell = Shell();
    if (shell && shell->Settings().UseInfoBlock && shell->InfoBlock()) {
        AddRequest(ServerRequest(QByteArrayLiteral("<corvane><balance/></corvane>"),
                                 shell->InfoBlock(), "1OnBalanceReceived()"));
    }
    // Told once the store has the answers (at once when there are none).
    KeepAnswers(outcomes, false);
}

void RequestsManager::ApplyStatusReply(const Batch& batch, const QString& text)
{
    QDomDocument document;
    if (!ReadBatchDocument(batch, text, QStringLiteral("payments statuses"), &document))
        return;
    QSet<int> answered;
    // The statuses of a reply are stored together, in one transaction, apart
    // from the window (KeepAnswers).
    QList<Payment> stored;
    for (QDomElement element = document.documentElement().firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        const QString errorText = element.attribute(QStringLiteral("error"));
        if (errorText.trimmed().toInt() != 100) {
            Log(2, QStringLiteral("Error while getting payment status, server returned error: %1").arg(errorText));
            continue;
        }
        const int localId = IntText(element, QStringLiteral("localid"));
        if (!batch.localIds.contains(localId) || answered.contains(localId) || !statusQueue.contains(localId))
            continue;
        bool readable = false;
        const int status = IntText(element, QStringLiteral("state"), &readable);
        // The workstation's own mark of a payment held for another is no
        // status a server tells.
        if (!readable || status == ProcessingAnswer::kHeldForAnother) {
            // An answer without a readable state settles nothing.
            Log(2, QStringLiteral("Payment ID=[%1] status answer without a readable state").arg(localId));
            continue;
        }
        answered.insert(localId);
        Answered(localId);
        Payment payment = statusQueue.value(localId);
        payment.Status = status;
        if (StatusFinal(status)) {
            // It leaves the queue once the store has it.
        } else if (payment.TimesProcessed >= kMaxStatusQueries) {
            Log(0, QStringLiteral("Payment ID=[%1] status not resolved after maximus tries.").arg(localId));
            payment.Status = 500;
        } else {
            Log(0, QStringLiteral("Payment ID=[%1] status not resolved, next payment processing queued").arg(localId));
        }
        payment.ID = localId;
        stored.append(payment);
    }
    ReleaseUnmentioned(batch, answered);

    // The statistics message of the open period follows the pass of replies
    // this one belongs to, counted once the last of them is in (and stored):
    // one count a pass instead of one a reply, each of the whole period.
    statisticsAfterReplies = true;
    KeepAnswers(stored, true);
}

// ---------------------------------------------------------------------------
// The answers kept until the store has them
// ---------------------------------------------------------------------------

RequestsManager::Place RequestsManager::QueueOf(int stateCode, int status)
{
    // As the store's readers of the queues read them at a start
    // (GetUnprocessedPayments, GetPaymentsWithUnknownStatus): a payment the
    // server has not accepted is sent, unless the server holds a payment
    // under its local id (kHeldCode, or an earlier version's form of it),
    // which is neither sent nor asked; an accepted one whose status is still
    // open is asked; every other is settled.
    if (ProcessingAnswer::HeldForAnother(stateCode, status))
        return Place::Settled;
    const bool unsent = stateCode == -1 || stateCode == 300 || stateCode == 301 || stateCode == 303;
    if (unsent)
        return Place::Send;
    if ((stateCode == 100 || stateCode == 200) && !StatusFinal(status))
        return Place::Status;
    return Place::Settled;
}

void RequestsManager::KeepAnswers(const QList<Payment>& payments, bool status)
{
    if (payments.isEmpty() || !apart) {
        for (const Payment& payment : payments)
            TakePlace(payment);
        AnswersStored(status);
        return;
    }
    // Where it is, neither sent nor asked again, until the store has its
    // answer: then it takes the place the answer gives it.
    QList<StoreOutcome> outcomes;
    outcomes.reserve(payments.size());
    for (const Payment& payment : payments) {
        outcomes.append(StoreOutcome::Of(PaymentState::Of(payment)));
        (status ? statusInFlight : sendInFlight).insert(payment.ID);
        storing.insert(payment.ID, status);
    }
    apart->Keep(outcomes, this, [this, payments, status]() {
        for (const Payment& payment : payments) {
            (status ? statusInFlight : sendInFlight).remove(payment.ID);
            storing.remove(payment.ID);
            TakePlace(payment);
        }
        AnswersStored(status);
    });
}

void RequestsManager::TakePlace(const Payment& payment)
{
    // A payment taken out of the queue meanwhile (deleted unsent) stays out.
    const bool queued = sendQueue.remove(payment.ID) + statusQueue.remove(payment.ID) > 0;
    if (!queued)
        return;
    NoteChanged(payment.ID);
    switch (QueueOf(payment.StateCode, payment.Status)) {
    case Place::Send:
        sendQueue.insert(payment.ID, payment);
        break;
    case Place::Status:
        statusQueue.insert(payment.ID, payment);
        break;
    case Place::Settled:
        break;
    }
}

void RequestsManager::AnswersStored(bool status)
{
    if (status) {
        emit OnPaymentsStatusChanged();
        StatusQueriesSettled();
    } else {
        emit OnPaymentsSent();
    }
}

void RequestsManager::StoreKeptAnswers()
{
    // The answers a stop left unstored: their payments wait where they are
    // until the store has them, then take the places the answers give them.
    const QList<StoreOutcome> kept = apart->ReadKept();
    QList<Payment> toSend;
    QList<Payment> toCheck;
    QList<StoreOutcome> others;
    for (const StoreOutcome& outcome : kept) {
        if (outcome.kind == StoreOutcome::Kind::Abandon) {
            others.append(outcome);
            continue;
        }
        const PaymentState& state = outcome.state;
        const bool status = statusQueue.contains(state.ID);
        Payment payment = status ? statusQueue.value(state.ID) : sendQueue.value(state.ID, Payment());
        state.ApplyTo(&payment);
        if (!status && !sendQueue.contains(state.ID)) {
            // In no queue (its answer was stored before the stop, or it was
            // deleted): written all the same, as it was kept.
            others.append(outcome);
            continue;
        }
        (status ? toCheck : toSend).append(payment);
    }
    if (!toSend.isEmpty())
        KeepAnswers(toSend, false);
    if (!toCheck.isEmpty())
        KeepAnswers(toCheck, true);
    if (!others.isEmpty())
        apart->Keep(others, this, {});
}

void RequestsManager::TellHeld(const Payment& held, bool refused)
{
    Payment payment = held;
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (payment.ProviderName.isEmpty() && core)
        payment.ProviderName = core->GetProviderByID(payment.ProviderID).Name;
    const QString text = refused ? kHeldRefused.arg(PaymentNamed(payment)).arg(payment.ID)
                                 : kHeldForAnother.arg(PaymentNamed(payment));
    // After the reply is handled: a notice waits for the operator.
    QMetaObject::invokeMethod(this, [text]() { shell::Notify(2, text); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// A data folder no longer the program's own
// ---------------------------------------------------------------------------

const QString RequestsManager::kPaymentsStopped = QStringLiteral(
    "Прием платежей остановлен: %1. Программа больше не может записывать в нее платежи и ответы сервера, поэтому "
    "не принимает и не отправляет платежи. Принятые платежи не потеряны: %2 Что сделать: %3 Восстанавливайте папку "
    "данных из резервной копии только при закрытой программе.");

QString RequestsManager::PaymentsStopped()
{
    // The caller tells it: the timer's passes do not tell it again.
    const QString why = Stopped(false);
    stoppedTold = stoppedTold || !why.isEmpty();
    return why;
}

QString RequestsManager::Stopped(bool tell)
{
    if (!stopped.isEmpty()) {
        if (tell && !stoppedTold) {
            stoppedTold = true;
            const QString text = stopped;
            QMetaObject::invokeMethod(this, [text]() { shell::Notify(2, text); }, Qt::QueuedConnection);
        }
        return stopped;
    }
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    const QString lockLost = DataFolderLock::Lost();
    QString path;
    QString heldAt;
    const StoreFilePlace place = core ? core->StoreFileAt(&path, &heldAt) : StoreFilePlace::Same;
    if (lockLost.isEmpty() && place == StoreFilePlace::Same)
        return QString();

    const QString folder = QDir::toNativeSeparators(shell ? shell->GetDataPath() : QString());
    const QString file = QDir::toNativeSeparators(path);
    const QString cause = place == StoreFilePlace::Replaced
        ? QStringLiteral("файл базы данных %1 заменен другим, пока программа работала").arg(file)
        : place == StoreFilePlace::Gone
        ? QStringLiteral("файла базы данных %1 больше нет на месте (папка данных %2 перемещена или удалена, пока "
                         "программа работала)")
              .arg(file, folder)
        : QStringLiteral("папка данных %1 больше не та, с которой программа начала работу (%2)").arg(folder, lockLost);
    QString where;
    QString todo;
    if (place == StoreFilePlace::Same) {
        where = QStringLiteral("они в базе данных %1.").arg(file);
        todo = QStringLiteral("закройте программу (Выход, Ctrl+Q) и запустите ее снова: при запуске она проверит, не "
                              "работает ли с папкой данных другая программа.");
    } else if (!heldAt.isEmpty()) {
        where = QStringLiteral("они в базе данных, с которой работала программа; теперь она лежит в %1.")
                    .arg(QDir::toNativeSeparators(heldAt));
        todo = QStringLiteral("закройте программу (Выход, Ctrl+Q), верните папку данных, в которой лежит эта база, на "
                              "место (%1) и запустите программу снова.")
                   .arg(folder);
    } else {
        // The file the store holds has no name left: it goes when the
        // program ends, unless copied now.
        const QDir beside = QFileInfo(path).absoluteDir().exists() ? QFileInfo(path).absoluteDir()
                                                                   : QFileInfo(folder).absoluteDir();
        const QString stamp = Clock::Current().Now().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        QString copy;
        QString error;
        for (int n = 0; n < 10 && copy.isEmpty(); ++n) {
            const QString target =
                beside.filePath(QFileInfo(path).fileName() + QStringLiteral(".kept-") + stamp
                                + (n == 0 ? QString() : QStringLiteral("-%1").arg(n)));
            if (!QFileInfo::exists(target) && core->CopyHeldStore(target, &error))
                copy = QDir::toNativeSeparators(target);
        }
        if (!copy.isEmpty()) {
            where = QStringLiteral("программа сохранила базу данных, с которой работала, со всеми принятыми платежами в "
                                   "файл %1.")
                        .arg(copy);
            todo = QStringLiteral("закройте программу (Выход, Ctrl+Q), поставьте файл %1 на место файла %2 и запустите "
                                  "программу снова.")
                       .arg(copy, file);
        } else {
            where = QStringLiteral("они в базе данных, которую программа держит открытой, но сохранить ее копию не "
                                   "удалось (%1).")
                        .arg(error);
            todo = QStringLiteral("не закрывайте программу: платежи, принятые с начала ее работы, есть только в ней. "
                                  "Обратитесь в службу технической поддержки.");
        }
    }
    stopped = kPaymentsStopped.arg(cause, where, todo);
    Log(2, QStringLiteral("Payments stopped: the data folder %1 is no longer the one the program opened (%2; the "
                          "store's file at %3: %4%5)")
               .arg(folder, lockLost.isEmpty() ? QStringLiteral("its lock is held") : QStringLiteral("its lock lost"),
                    file,
                    place == StoreFilePlace::Same       ? QStringLiteral("the one it holds")
                    : place == StoreFilePlace::Replaced ? QStringLiteral("another file")
                                                        : QStringLiteral("none"),
                    heldAt.isEmpty() ? QString() : QStringLiteral(", the file it holds now at %1").arg(heldAt)));
    return Stopped(tell);
}

// ---------------------------------------------------------------------------
// The highest local id sent, kept out of the data folder
// ---------------------------------------------------------------------------

void RequestsManager::KeepSentId(int highest)
{
    ShellServices* shell = Shell();
    const QString path = shell ? LocalIdMark::PathBeside(shell->Installation().Path()) : QString();
    const QString point = shell ? shell->Settings().PointID : QString();
    if (path.isEmpty() || point.isEmpty() || highest <= keptSentId)
        return;
    QString error;
    if (LocalIdMark(path).Raise(point, highest, &error)) {
        keptSentId = highest;
        keptSentProblem.clear();
        return;
    }
    // Sent all the same: the server refuses a local id it holds, and the key
    // upload tells the last one it holds.
    if (error != keptSentProblem)
        Log(2, QStringLiteral("The highest local payment id sent (%1) cannot be kept in %2: %3. A data folder "
                              "restored from a backup may give local ids again")
                   .arg(highest)
                   .arg(path, error));
    keptSentProblem = error;
}

// ---------------------------------------------------------------------------
// The waits of payments left without an answer, kept across a restart
// ---------------------------------------------------------------------------

QString RequestsManager::WaitsPath(const QString& dataPath)
{
    return dataPath.isEmpty() ? QString() : dataPath + QStringLiteral("/queuewaits.json");
}

void RequestsManager::LoadWaits()
{
    const QString path = WaitsPath(Shell() ? Shell()->GetDataPath() : QString());
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    // A few numbers a waiting payment: anything larger is not this file.
    constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
    if (file.size() > kMaxBytes)
        return;
    const QJsonObject waits = QJsonDocument::fromJson(file.read(kMaxBytes)).object();
    const QDateTime now = Clock::Current().Now();
    for (auto it = waits.begin(); it != waits.end(); ++it) {
        bool numeric = false;
        const int localId = it.key().toInt(&numeric);
        const QJsonObject wait = it.value().toObject();
        const int tries = wait.value(QStringLiteral("tries")).toInt();
        QDateTime next = QDateTime::fromString(wait.value(QStringLiteral("next")).toString(), Qt::ISODate);
        if (!numeric || tries <= 0 || tries > kMaxStatusQueries + kMaxSends)
            continue;
        QMap<int, Payment>& queue = sendQueue.contains(localId) ? sendQueue : statusQueue;
        auto payment = queue.find(localId);
        if (payment == queue.end())
            continue;
        unanswered.insert(localId, tries);
        // Never further off than the longest wait: a file from a clock set
        // forward does not hold a payment back for longer.
        if (next.isValid()) {
            next = qMin(next, now.addSecs(kMaxDelaySeconds));
            if (!payment->NextProcessingTime.isValid() || payment->NextProcessingTime < next)
                payment->NextProcessingTime = next;
        }
    }
}

void RequestsManager::SaveWaitsSoon()
{
    if (waitsSaveScheduled)
        return;
    waitsSaveScheduled = true;
    QMetaObject::invokeMethod(this, &RequestsManager::SaveWaits, Qt::QueuedConnection);
}

void RequestsManager::SaveWaits()
{
    waitsSaveScheduled = false;
    const QString path = WaitsPath(Shell() ? Shell()->GetDataPath() : QString());
    if (path.isEmpty())
        return;
    QJsonObject waits;
    for (auto it = unanswered.cbegin(); it != unanswered.cend(); ++it) {
        const auto queued = sendQueue.constFind(it.key());
        const Payment* payment = queued != sendQueue.cend() ? &queued.value() : nullptr;
        if (!payment) {
            const auto asked = statusQueue.constFind(it.key());
            payment = asked != statusQueue.cend() ? &asked.value() : nullptr;
        }
        if (!payment || it.value() <= 0)
            continue;
        QJsonObject wait;
        wait.insert(QStringLiteral("tries"), it.value());
        wait.insert(QStringLiteral("next"), payment->NextProcessingTime.toString(Qt::ISODate));
        waits.insert(QString::number(it.key()), wait);
    }
    if (waits.isEmpty()) {
        OwnRemoval::File(path);
        return;
    }
    QString reason;
    if (!AtomicFile::Write(path, QJsonDocument(waits).toJson(QJsonDocument::Compact), AtomicFile::kOwnerOnly,
                           &reason))
        Log(1, QStringLiteral("Unable to keep the waits of the payments left without an answer at %1: %2")
                   .arg(path, reason));
}
