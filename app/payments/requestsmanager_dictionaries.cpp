// The statistics message and the dictionary updates of the request queue.
#include "requestsmanager.h"

#include "common/requestroads.h"

#include <QFutureWatcher>
#include <QNetworkReply>
#include <QThread>
#include <QtConcurrent>

#include "clock.h"
#include "common/replylimits.h"
#include "dictionaryupdate.h"
#include "itavcore.h"
#include "periodcounter.h"
#include "requestbodies.h"
#include "shellservices.h"

namespace {

const char* const kStatisticsMember = "1OnStatisticsResponseReceived()";
const char* const kReferenceMember = "1OnDictionariesUpdatesReceived()";

bool SameMember(const char* a, const char* b)
{
    return a && b && qstrcmp(a, b) == 0;
}

} // namespace

RequestsManager::PendingKind RequestsManager::KindOf(const ServerRequest& request) const
{
    if (request.receiver != this || !request.url.isEmpty())
        return PendingKind::Other;
    if (SameMember(request.member, kStatisticsMember))
        return PendingKind::Statistics;
    if (SameMember(request.member, kReferenceMember))
        return PendingKind::Reference;
    return PendingKind::Other;
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

void RequestsManager::OnStatisticsSendingNeeded()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return;
    SendStatistics(core->GetCurrentEncashmentPeriod());
}

void RequestsManager::SendStatistics(Encashment period)
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    // A count given up (the core was gone) runs no more.
    if (statisticsCounting && !Counting())
        statisticsCounting = false;
    // A count asked for while one runs would give the same message: one more
    // is counted after it, whatever the number of asks meanwhile.
    if (statisticsCounting) {
        statisticsAgain = true;
        statisticsAgainPeriod = period;
        return;
    }
    BeginStatisticsCount(period);
}

void RequestsManager::BeginStatisticsCount(const Encashment& period)
{
    statisticsCounting = true;
    ++statisticsCountsBegun;
    CountPeriod(period, this, [this, period](const PaymentCounts& counts) {
        statisticsCounting = false;
        if (ShellServices* shell = Shell()) {
            const QString document = RequestBodies::Statistics(shell->Version(), period, counts);
            // Leaves with the next pass of the pending list, in the place of
            // a message still waiting there.
            AddRequest(ServerRequest(document.toUtf8(), this, kStatisticsMember));
        }
        if (statisticsAgain) {
            statisticsAgain = false;
            BeginStatisticsCount(statisticsAgainPeriod);
        }
    });
    // Given up (no core): nothing runs, so a later ask counts again.
    if (statisticsCounting && !Counting()) {
        statisticsCounting = false;
        statisticsAgain = false;
    }
}

PeriodCounter* RequestsManager::Counter()
{
    if (!counter) {
        counter = new PeriodCounter(
            [](int period, qint64 fromId, qint64 toId, PaymentCounts* counts, qint64* firstId) {
                ShellServices* shell = Shell();
                ITavCore* core = shell ? shell->Core() : nullptr;
                if (!core)
                    return false;
                *counts = core->CountPeriodPayments(period, fromId, toId, firstId);
                return true;
            },
            [](qint64* first, qint64* last) {
                ShellServices* shell = Shell();
                ITavCore* core = shell ? shell->Core() : nullptr;
                return core && core->GetPaymentIdBounds(first, last);
            },
            this);
    }
    return counter;
}

void RequestsManager::CountPeriod(const Encashment& period, QObject* receiver,
                                  std::function<void(const PaymentCounts&)> done)
{
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (!core)
        return;
    if (period.ID < 0) {
        // No period open: the payments of this very second, as the message
        // has always counted them then (none, as a rule: storing a payment
        // opens a period).
        const QDateTime now = Clock::Current().Now();
        const PaymentCounts counts = core->CountPayments(now, now);
        if (receiver && done)
            done(counts);
        return;
    }
    Counter()->Count(period.ID, receiver, std::move(done));
}

bool RequestsManager::Counting() const
{
    return counter && counter->Busy();
}

QString RequestsManager::ReadServerReply(QNetworkReply* reply, const QString& what)
{
    ShellServices* shell = Shell();
    if (!reply || !shell || !shell->Core()) {
        if (reply)
            reply->deleteLater();
        return QString();
    }
    const bool failed = RequestRoads::Failed(reply);
    const QString text = shell->Core()->ReadResponse(reply);
    // A request that failed was told by the transport.
    if (text.isEmpty() && !failed)
        Log(2, QStringLiteral("Server returned empty response for %1 request").arg(what));
    return text;
}

void RequestsManager::OnStatisticsResponseReceived()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    ShellServices* shell = Shell();
    const QString text = ReadServerReply(reply, QStringLiteral("statistics"));
    if (text.isEmpty())
        return;
    RequestDictionaryUpdates(text);
    const int hasMoney = shell->Core()->ParseStatisticsResponse(text);
    if (hasMoney == 0)
        shell->SetPaymentsAllowed(false);
    else if (hasMoney == 1)
        shell->SetPaymentsAllowed(true);
}

// ---------------------------------------------------------------------------
// Dictionary versions and the reference request
// ---------------------------------------------------------------------------

void RequestsManager::RequestDictionaryUpdates(QString replyText)
{
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (replyText.isEmpty() || !core)
        return;
    // Every reply announces the server's versions: while the reference
    // request is on its way or its update is being stored, the stored
    // versions are still the old ones, and asking again would fetch the same
    // update twice. A reply that never comes stops the wait after a while.
    if (updatesInProgress > 0)
        return;
    if (referenceSentAt.isValid() && referenceSentAt.msecsTo(Clock::Current().Now()) < kReferenceWaitMs)
        return;
    const QList<DictionaryVersion> server = core->ParseDictionariesVersions(replyText);
    if (server.isEmpty())
        return;
    const QList<DictionaryVersion> local = core->GetDictionariesVersions();
    const bool useInfoBlock = shell->Settings().UseInfoBlock;
    QString elements;
    for (const DictionaryVersion& version : server) {
        if (!useInfoBlock && version.Name == QLatin1String("news"))
            continue;
        if (!RequestBodies::IsPlainElementName(version.Name))
            continue;
        for (const DictionaryVersion& stored : local) {
            if (stored.Name != version.Name)
                continue;
            if (stored.Version != version.Version)
                elements += QStringLiteral("<%1 full=\"1\">%2</%1>").arg(stored.Name).arg(stored.Version);
            break;
        }
    }
    if (elements.isEmpty())
        return;
    const QString document = QStringLiteral("<corvane><reference>%1</reference></corvane>").arg(elements);
    AddRequest(ServerRequest(document.toUtf8(), this, kReferenceMember));
}

bool RequestsManager::CheckDictionaryDocument(QString name, QString replyText)
{
    if (replyText.isEmpty())
        return false;
    // A reference reply may be large: its outline is read as it streams,
    // without a document.
    const BoundedXml::Outline outline = BoundedXml::ReadOutline(replyText, ReplyLimits::Reference());
    if (!outline.xmlError.isEmpty()) {
        Log(2, outline.xmlError);
        return false;
    }
    if (!outline.hasDocument)
        return false;
    if (!outline.hasResult) {
        Log(2, QStringLiteral("Error while checking dictionary, document is empty"));
        return false;
    }
    if (outline.resultError.trimmed() != QLatin1String("100")) {
        Log(2, QStringLiteral("Error while checking dictionary, server returned document error: %1")
                   .arg(outline.resultError));
        return false;
    }
    return outline.items.contains(name);
}

// ---------------------------------------------------------------------------
// The update: parsed on a worker, stored on the GUI thread
// ---------------------------------------------------------------------------

void RequestsManager::OnDictionariesUpdatesReceived()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    referenceSentAt = QDateTime();
    ShellServices* shell = Shell();
    if (shell && shell->WaitBox().isVisible())
        shell->WaitBox().close();
    const QString text = ReadServerReply(reply, QStringLiteral("dictionaries update"));
    if (text.isEmpty())
        return;
    updateWaitBox.setWindowFlags(Qt::WindowFlags(9));
    updateWaitBox.setStandardButtons(QMessageBox::NoButton);
    updateWaitBox.setIcon(QMessageBox::Information);
    updateWaitBox.setWindowTitle(QStringLiteral("Ожидание"));
    updateWaitBox.setText(QStringLiteral("Производится автоматическое обновление справочников..."));
    updateWaitBox.show();
    ParseAndSaveDictionaries(text);
}

void RequestsManager::ParseAndSaveDictionaries(QString replyText)
{
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (!core || replyText.isEmpty())
        return;
    const bool useInfoBlock = shell->Settings().UseInfoBlock;
    ++updatesInProgress;
    // The worker only parses: the reply text and the core's parse operations,
    // nothing of the database, the network or the windows.
    auto* watcher = new QFutureWatcher<DictionaryUpdate>(this);
    parseWatchers.append(watcher);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher]() {
        parseWatchers.removeAll(watcher);
        Enqueue(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(
        [core, replyText, useInfoBlock]() { return DictionaryUpdate::Parse(core, replyText, useInfoBlock); }));
}

void RequestsManager::Enqueue(const DictionaryUpdate& update)
{
    applyQueue.append(new DictionaryUpdate(update));
    if (!applyScheduled) {
        applyScheduled = true;
        QMetaObject::invokeMethod(this, &RequestsManager::ApplyNextStep, Qt::QueuedConnection);
    }
}

void RequestsManager::ApplyNextStep()
{
    applyScheduled = false;
    if (applyQueue.isEmpty())
        return;
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    DictionaryUpdate* update = applyQueue.first();
    lastApplyThread = QThread::currentThread();
    lastParseThread = update->parsedOn;

    // One dictionary per turn of the event loop, so the windows stay alive
    // through a large update; two updates never interleave.
    if (core && applyStep < DictionaryUpdate::StepCount)
        update->ApplyStep(applyStep, core, shell->GetDataPath(), shell->Window());
    ++applyStep;
    if (core && applyStep < DictionaryUpdate::StepCount) {
        applyScheduled = true;
        QMetaObject::invokeMethod(this, &RequestsManager::ApplyNextStep, Qt::QueuedConnection);
        return;
    }

    applyQueue.removeFirst();
    applyStep = 0;
    lastStored = update->stored;
    lastKept = update->kept;
    Log(0, QStringLiteral("Dictionaries update applied: stored [%1], left as they were [%2], pictures asked: %3")
               .arg(update->stored.join(QLatin1Char(',')), update->kept.join(QLatin1Char(',')))
               .arg(update->imagesRequested));
    delete update;
    --updatesInProgress;
    if (shell)
        shell->RefreshAgentInfo();
    emit OnDictionariesUpdated();
    if (!applyQueue.isEmpty()) {
        applyScheduled = true;
        QMetaObject::invokeMethod(this, &RequestsManager::ApplyNextStep, Qt::QueuedConnection);
    }
}

void RequestsManager::OnDictionariesUpdateFinished()
{
    updateWaitBox.hide();
}
