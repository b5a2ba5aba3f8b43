/*
 * Third wizard step: loads the dictionaries and then the provider pictures from the processing
 * server. A press of the button loads the keys, picks the host of the chosen group, prepares a
 * signed request and sends it, with its answer addressed to the main window. Shell signals
 * connected before the send drive the page from there: RequestFinished ends the step, task signals
 * move the dictionaries bar, and picture signals move the logos bar until every picture has been
 * answered. The waiting and completed flags keep to one load at a time and none after success. On
 * success the page saves the group settings and the wizard progress, then fills the mandatory
 * hidden field.
 */
#include "loaddictionariespage.h"

#include "firstrunwizard.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "itavcore.h"
#include "shellservices.h"
#include "wizardsupport.h"

LoadDictionariesPage::LoadDictionariesPage(QWidget* parent) : QWizardPage(parent)
{
    setObjectName(QStringLiteral("LoadDictionariesPage"));
    resize(483, 423);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setTitle(QStringLiteral("Загрузка справочников"));
    setSubTitle(QStringLiteral("Шаг 3 из 4"));

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Обновление справочников и логотипов"), this);
    group->setObjectName(QStringLiteral("dataUpdateProgressGroupBox"));
    auto* grid = new QGridLayout(group);
    auto* dictionariesLabel = new QLabel(QStringLiteral("Справочники"), group);
    dictionariesLabel->setObjectName(QStringLiteral("updateDictionariesLabel"));
    dictionariesProgressBar = new QProgressBar(group);
    dictionariesProgressBar->setObjectName(QStringLiteral("dictionariesProgressBar"));
    dictionariesProgressBar->setMaximum(100);
    dictionariesProgressBar->setValue(0);
    dictionariesProgressBar->setFormat(QStringLiteral("%p%"));
    auto* logosLabel = new QLabel(QStringLiteral("Логотипы"), group);
    logosLabel->setObjectName(QStringLiteral("updateLogosLabel"));
    logosProgressBar = new QProgressBar(group);
    logosProgressBar->setObjectName(QStringLiteral("logosProgressBar"));
    logosProgressBar->setValue(0);
    grid->addWidget(dictionariesLabel, 0, 0);
    grid->addWidget(dictionariesProgressBar, 1, 0);
    grid->addWidget(logosLabel, 2, 0);
    grid->addWidget(logosProgressBar, 3, 0);
    layout->addWidget(group);

    auto* hintGroup = new QGroupBox(QStringLiteral("Описание"), this);
    hintGroup->setObjectName(QStringLiteral("updateDictionariesHintGroupBox"));
    auto* hintLayout = new QGridLayout(hintGroup);
    auto* hint = new QLabel(QStringLiteral("Актуальные версии информационных справочников и логотипов провайдеров "
                                           "необходимы для работы приложения"),
                            hintGroup);
    hint->setObjectName(QStringLiteral("updateDictionariesHintLabel"));
    hint->setWordWrap(true);
    hintLayout->addWidget(hint, 0, 0);
    layout->addWidget(hintGroup);

    updateDictionariesButton = new QPushButton(QStringLiteral("Обновить"), this);
    updateDictionariesButton->setObjectName(QStringLiteral("updateDictionariesButton"));
    updateDictionariesButton->setFixedSize(90, 30);
    layout->addWidget(updateDictionariesButton);
    layout->addStretch();

    dictionariesPageCompleted = new QLineEdit(this);
    dictionariesPageCompleted->setVisible(false);
    // The trailing '*' makes this a mandatory field, so the wizard keeps this page incomplete
    // until the hidden box holds text; writing "true" to it is what lets the wizard go on.
    registerField(QStringLiteral("dictionariesPageCompleted*"), dictionariesPageCompleted);
    completed = false;

    // Binds on_updateDictionariesButton_clicked through the button's object name, so that name and
    // the slot name must stay in step.
    QMetaObject::connectSlotsByName(this);
}

void LoadDictionariesPage::Notify(int level, const QString& text) const
{
    shell::Notify(level, text);
}

// The steps run in order and each failure returns before any shell signal is connected, so an
// early return needs no cleanup. The key files are loaded, the server host is set, the request is
// signed and the listeners are attached, and only then is the request sent.
void LoadDictionariesPage::on_updateDictionariesButton_clicked()
{
    // One load at a time, and none once the dictionaries are stored.
    ShellServices* shell = Shell();
    if (!shell || !shell->Core() || waiting || completed)
        return;
    ITavCore* core = shell->Core();
    const QString data = shell->GetDataPath();

    if (!core->LoadKeys(data + QStringLiteral("/keys/private.pem"), data + QStringLiteral("/keys/server_public.pem"))) {
        Notify(2, QStringLiteral("Ошибка при загрузке криптографических ключей"));
        return;
    }

    // The group index comes from the "processingUrl" field, which is read as an int; an index with
    // no host gives an empty string, and the operator is then told that no address was chosen.
    const QString host = FirstRun::FirstHost(shell->ServerGroupHosts(), field(QStringLiteral("processingUrl")).toInt());
    if (host.isEmpty()) {
        Notify(1, QStringLiteral("В предыдущем диалоге не был указан адрес процессингового центра"));
        return;
    }
    core->SetServerHost(host);

    const SignedRequest prepared = core->PrepareRequest(shell->Settings().PointID, FirstRun::ReferenceRequestBody());
    // A signed request with any empty part would go out with empty Corv headers or no body, so
    // nothing is sent.
    if (prepared.point.isEmpty() || prepared.sign.isEmpty() || prepared.code.isEmpty() || prepared.body.isEmpty()) {
        Notify(2, QStringLiteral("Ошибка при подготовке запроса к серверу"));
        return;
    }

    FirstRun::ConnectShellSignal(true, SIGNAL(RequestFinished(bool)), this, SLOT(OnRequestCompleted(bool)));
    waiting = true;
    updateDictionariesButton->setEnabled(false);
    dictionariesProgressBar->setMinimum(0);
    // A range of 0..0 shows a busy bar until OnInitTaskProgress sets the real range.
    dictionariesProgressBar->setMaximum(0);
    FirstRun::ConnectShellSignal(true, SIGNAL(OnTaskStarted(int)), this, SLOT(OnInitTaskProgress(int)));
    FirstRun::ConnectShellSignal(true, SIGNAL(OnOperationsPerformed(int)), this, SLOT(OnOperationsInTaskPerformed(int)));
    ListenForPictures(true);

    QNetworkRequest request(QUrl(shell->ProcessingAddress(host)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("corvane/xml"));
    request.setRawHeader("Accept-Encoding", "gzip");
    request.setRawHeader("Content-Encoding", "gzip");
    request.setRawHeader("Corv-Point", prepared.point.toLatin1());
    request.setRawHeader("Corv-Sign", prepared.sign.toLatin1());
    request.setRawHeader("Corv-Kod", prepared.code.toLatin1());
    request.setHeader(QNetworkRequest::ContentLengthHeader, prepared.bodyLength);

    RequestJob job;
    job.receiver = shell->Window();
    // The slot is named in the form the SLOT macro produces, with its leading 1.
    job.member = "1OnDictionariesLoaded()";
    job.method = 1;
    job.request = request;
    job.body = prepared.body;
    // A failed send ends the step through OnRequestCompleted(false), which clears waiting,
    // disconnects RequestFinished and opens the button again.
    if (!core->SendRequest(job)) {
        // Nothing went out, so no answer will come: end the step here.
        core->LoggingNeeded(LogEntryContainer(2, QStringLiteral("Error while sending dictionaries request")));
        OnRequestCompleted(false);
    }
}

// Stores the chosen group index and that group's host list, turns off local dictionaries and turns
// on system printing, then returns whether the configuration was saved. It dereferences Shell()
// without a check, so each caller tests Shell() first.
bool LoadDictionariesPage::SaveGroupSettings()
{
    ShellServices* shell = Shell();
    AppSettings& settings = shell->Settings();
    const int group = field(QStringLiteral("processingUrl")).toInt();
    settings.Hosts = group;
    settings.HostList = FirstRun::GroupHosts(shell->ServerGroupHosts(), group);
    settings.UseLocalDictionaries = false;
    settings.UseSystemPrinting = true;
    return shell->SaveConfig();
}

// Marks the page done without a load. Unlike OnRequestCompleted, a failed save is only reported
// here: the page still becomes complete and the button stays closed.
void LoadDictionariesPage::MarkLoaded()
{
    if (Shell() && !SaveGroupSettings())
        Notify(2, QStringLiteral("Ошибка при сохранении конфигурации приложения"));
    dictionariesProgressBar->setMaximum(100);
    dictionariesProgressBar->setValue(100);
    updateDictionariesButton->setEnabled(false);
    dictionariesPageCompleted->setText(QStringLiteral("true"));
    completed = true;
}

void LoadDictionariesPage::OnRequestCompleted(bool success)
{
    waiting = false;
    // The bar shows what was stored: a failed load stores nothing.
    dictionariesProgressBar->setMaximum(100);
    // The bar is left at 0 on failure because a failed load stores nothing.
    dictionariesProgressBar->setValue(success ? 100 : 0);
    // Disconnected here and connected again on the next press, so an answer belongs to the press
    // that asked for it.
    FirstRun::ConnectShellSignal(false, SIGNAL(RequestFinished(bool)), this, SLOT(OnRequestCompleted(bool)));

    if (success && Shell()) {
        // On a failed save the page stays incomplete and the button opens again; another press
        // repeats the whole load.
        if (!SaveGroupSettings()) {
            // Without the configuration the next start would not know the
            // point or the server; the stored dictionaries stay, and another
            // press saves again without storing them twice.
            Notify(2, QStringLiteral("Ошибка при сохранении конфигурации приложения"));
            updateDictionariesButton->setEnabled(true);
            return;
        }
        if (auto* firstRun = qobject_cast<FirstRunWizard*>(wizard())) {
            firstRun->Progress().dictionariesLoaded = true;
            firstRun->SaveProgress();
        }
        updateDictionariesButton->setEnabled(false);
        dictionariesPageCompleted->setText(QStringLiteral("true"));
        completed = true;
        if (auto* firstRun = qobject_cast<FirstRunWizard*>(wizard()))
            firstRun->HandEnterToWayOn();
        return;
    }
    // Reached when the load failed, and also when the shell is gone even though the load
    // succeeded.
    Notify(2, QStringLiteral("При загрузке справочников произошла ошибка, проверьте корректность введенных данных и "
                             "повторите операцию позже"));
    updateDictionariesButton->setEnabled(true);
}

namespace {
// The dictionaries bar moves at most this often while a load is stored.
constexpr qint64 kProgressShowMs = 50;
}  // namespace

// A task begins with its operation count: the bar range becomes 0..operations, and the pending
// count and the timer start afresh.
void LoadDictionariesPage::OnInitTaskProgress(int operations)
{
    unshownOperations = 0;
    shown.start();
    dictionariesProgressBar->setValue(0);
    dictionariesProgressBar->setMinimum(0);
    dictionariesProgressBar->setMaximum(operations);
}

// Operations build up in unshownOperations, and the bar moves only when the whole percent changes
// and the last move is at least kProgressShowMs old, or when the maximum is reached. For example,
// with a range of 0..1000 and the value at 100, five more give 105, which is still 10%, so the bar
// is held; at 110 (11%) it moves once 50 ms have passed since the last move.
void LoadDictionariesPage::OnOperationsInTaskPerformed(int operations)
{
    unshownOperations += operations;
    const qint64 minimum = dictionariesProgressBar->minimum();
    const qint64 span = qint64(dictionariesProgressBar->maximum()) - minimum;
    const qint64 value = dictionariesProgressBar->value();
    const qint64 next = value + unshownOperations;
    // A span of 0, as in the busy range, gives 0 percent and avoids a division by zero.
    const auto percent = [minimum, span](qint64 at) { return span > 0 ? (at - minimum) * 100 / span : 0; };
    if (next < dictionariesProgressBar->maximum()
        && (percent(next) == percent(value) || (shown.isValid() && !shown.hasExpired(kProgressShowMs))))
        return;
    unshownOperations = 0;
    shown.start();
    dictionariesProgressBar->setValue(int(next));
}

// The three picture signals are attached and detached together, so a half-connected state cannot
// arise.
void LoadDictionariesPage::ListenForPictures(bool listen)
{
    FirstRun::ConnectShellSignal(listen, SIGNAL(InitOperationProgress(int,int)), this,
                                 SLOT(OnInitOperationProgress(int,int)));
    FirstRun::ConnectShellSignal(listen, SIGNAL(UpdateOperationProgress(int)), this,
                                 SLOT(OnUpdateOperationProgress(int)));
    FirstRun::ConnectShellSignal(listen, SIGNAL(PictureFailed(QString)), this, SLOT(OnPictureFailed(QString)));
}

void LoadDictionariesPage::OnInitOperationProgress(int minimum, int maximum)
{
    failedPictures = 0;
    pictureFailures.clear();
    logosProgressBar->setMinimum(minimum);
    // qMax keeps maximum at or above minimum, so a count of zero pictures gives asked == 0 in
    // FinishPicturesWhenAnswered, which finishes at once.
    logosProgressBar->setMaximum(qMax(minimum, maximum));
    logosProgressBar->setValue(minimum);
    FinishPicturesWhenAnswered();
}

void LoadDictionariesPage::OnUpdateOperationProgress(int value)
{
    // Clamping at the maximum keeps extra reports from pushing the answered count past asked.
    logosProgressBar->setValue(qMin(logosProgressBar->value() + value, logosProgressBar->maximum()));
    FinishPicturesWhenAnswered();
}

void LoadDictionariesPage::OnPictureFailed(const QString& reason)
{
    // Every failure is counted, but a repeated reason is listed only once in the notice.
    ++failedPictures;
    if (!reason.isEmpty() && !pictureFailures.contains(reason))
        pictureFailures.append(reason);
    FinishPicturesWhenAnswered();
}

// The pictures are done once stored ones plus failed ones cover all that were asked for. For
// example, with a range of 0..10, a value of 7 and 3 failures, 10 >= 10, so the page stops
// listening and reports "3 из 10".
void LoadDictionariesPage::FinishPicturesWhenAnswered()
{
    const int asked = logosProgressBar->maximum() - logosProgressBar->minimum();
    const int answered = logosProgressBar->value() - logosProgressBar->minimum() + failedPictures;
    if (answered < asked)
        return;
    ListenForPictures(false);
    if (asked == 0) {
        // No picture to store: an empty bar, not a busy one.
        logosProgressBar->setMaximum(logosProgressBar->minimum() + 1);
        logosProgressBar->setValue(logosProgressBar->maximum());
        return;
    }
    // With every picture stored, there is nothing to report.
    if (failedPictures == 0)
        return;
    // The reasons are few in practice (one server); the first three say enough.
    Notify(1, QStringLiteral("Не загружены логотипы провайдеров: %1 из %2 (%3). Работе они не мешают, при следующем "
                             "запуске программы они будут запрошены снова")
                  .arg(failedPictures)
                  .arg(asked)
                  .arg(pictureFailures.mid(0, 3).join(QStringLiteral("; "))));
}

#include "moc_loaddictionariespage.cpp"
