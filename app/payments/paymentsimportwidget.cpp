/*
 * Loads a CSV file of payment records, shows them in a sortable table and registers them one
 * record per timer tick through a hidden PaymentWindow. Each import is kept in the core store as a
 * run whose records carry a state (Waiting, Registered, Refused, LeftOut). A run cut short by
 * cancelling, a lost data-folder lock or a failed fiscal sale is found again at the next window
 * start and can go on with the records not yet registered. Before a run starts, records that match
 * payments already registered from imports are reported, and the operator registers only the new
 * ones, all of them, or nothing. The order is: the constructor builds the form and looks for a cut
 * run, "Импорт" reads a file, "Выполнить" stores or takes the run and starts the timer, and
 * LoadPaymentsAsync steps until it emits ImportFinished.
 */
#include "paymentsimportwidget.h"

#include <QCloseEvent>
#include <QDir>
#include <QKeyEvent>
#include <QFileInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSpacerItem>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "buttonstyle.h"
#include "fiscalsale.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "common/paymentdata.h"
#include "paymentfield.h"
#include "paymentwindow.h"
#include "requestsmanager.h"
#include "permissions.h"
#include "processinganswer.h"
#include "shellservices.h"
#include "windowfit.h"

using shell::Notify;
using shell::Log;

// Messages shown to the operator. Those with %n placeholders are filled with arg() where they are
// used: kLockLost takes the lost-lock cause, then the count of records not registered, and
// kStoppedBySale takes the payment ID, the record number, the cause and the count left.
const QString PaymentsImportWidget::kNoFile = QStringLiteral("Не выбран файл импорта");
const QString PaymentsImportWidget::kBadLines =
    QStringLiteral("Файл импорта содержит некорректные записи, они будут проигнорированы");
const QString PaymentsImportWidget::kNothingLoaded = QStringLiteral("Платежи для импорта не загружены");
const QString PaymentsImportWidget::kDone = QStringLiteral("Импорт успешно выполнен. Загружено платежей: %1");
const QString PaymentsImportWidget::kSomeFailed =
    QStringLiteral("Некоторые платежи не были импортированы из-за ошибок. Детали приведены в таблице");
const QString PaymentsImportWidget::kNoProvider = QStringLiteral("Провайдер не найден");
const QString PaymentsImportWidget::kProviderBlocked =
    QStringLiteral("Данный провайдер заблокирован, проведение платежа в его пользу невозможно");
const QString PaymentsImportWidget::kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");
const QString PaymentsImportWidget::kRepeatTitle = QStringLiteral("Повторный импорт платежей");
const QString PaymentsImportWidget::kOnlyNew = QStringLiteral("Только новые (%1)");
const QString PaymentsImportWidget::kAllAgain = QStringLiteral("Все, повторно");
const QString PaymentsImportWidget::kRegisteredUnread = QStringLiteral(
    "Не удалось прочитать из базы данных платежи, уже зарегистрированные из импорта: импорт не выполнен, чтобы ни "
    "одна запись не была оплачена дважды. Повторите попытку позже.");
const QString PaymentsImportWidget::kRunNotStored = QStringLiteral(
    "Не удалось записать импорт в базу данных: импорт не начат, ни один платеж не зарегистрирован.");
const QString PaymentsImportWidget::kRunTaken = QStringLiteral(
    "Прерванный импорт продолжает другая программа (рабочее место %1): здесь он не продолжен.");
const QString PaymentsImportWidget::kCutTitle = QStringLiteral("Прерванный импорт платежей");
const QString PaymentsImportWidget::kLockLost = QStringLiteral(
    "Импорт платежей не выполняется: %1. Эта программа больше не может быть уверена, что она одна работает с папкой "
    "данных, и не регистрирует платежи импорта, чтобы ни одна запись не была оплачена дважды. Закройте программу и "
    "запустите ее снова: импорт можно будет продолжить (не зарегистрировано записей: %2).");
const QString PaymentsImportWidget::kStoppedBySale = QStringLiteral(
    "Импорт остановлен: фискальная продажа платежа %1 (строка № %2) не проведена: %3. Платеж зарегистрирован, его "
    "продажа ждет в списке «Продажи». Остальные записи (%4) не зарегистрированы: устраните причину на регистраторе и "
    "нажмите «Выполнить», чтобы продолжить импорт.");

namespace {

// Rich text shown under the import options (setTextFormat(Qt::RichText) in BuildForm), so the <b>
// and <br> tags render rather than show.
const QString kHint = QStringLiteral(
    "<b>*Символ | (вертикальная черта) используется для разделения реквизитов платежа<br>*Если в реквизитах "
    "используется префикс - он должен быть указан</b> ");
// Split on ';' into the four header labels by ShowRecordsTable. The rows given to ShowRows follow
// the same order: number, provider id, details, amount. kDetailsColumn is the index of the details
// header.
const QString kColumns = QStringLiteral("№ Платежа;Провайдер (ID);Реквизиты;Внесенная сумма, руб.");
const QString kDefaultDelimiter = QStringLiteral(";");
constexpr int kDetailsColumn = 2;

// A row of the loaded records: its number, provider id and amount sort as
// numbers (as text "10" would come before "9"), numbers before anything
// that is not one; the details sort as text.
class RecordRow : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    // Example: "10" and "9" both parse, so 9 < 10 puts "9" first. "1,5" is read as 1.5 because the
    // comma is replaced first. Numeric text sorts before text that does not parse.
    bool operator<(const QTreeWidgetItem& other) const override
    {
        // An item not yet in a tree compares by its first column.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == kDetailsColumn)
            return QTreeWidgetItem::operator<(other);
        bool mine = false;
        bool theirs = false;
        const double own = QString(text(column)).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&mine);
        const double others = QString(other.text(column)).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&theirs);
        // Exactly one side parsed: the one that parsed is the smaller, so numbers lead in
        // ascending order.
        if (mine != theirs)
            return mine;
        if (mine && own != others)
            return own < others;
        // Both failed to parse, or both parsed to the same number (such as "1.0" and "1"): the
        // order falls back to plain text comparison.
        return QTreeWidgetItem::operator<(other);
    }
};
// The two macros from buttonstyle.h are spliced between the string pieces, so they must expand to
// string literals for the concatenation to compile.
const QString kImportStyle = QStringLiteral(
    "QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    KESTRUM_DISABLED_BUTTON_STYLE
    "QPushButton:pressed { background: #696969; } QPushButton:disabled { color: #a0a0a0; } "
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; background: white; } "
    KESTRUM_FOCUS_BUTTON_STYLE);
// The error list names at most this many skipped lines in its message.
constexpr int kListedBadLines = 20;
// The providers the choosers never offer besides the deleted ones.
constexpr int kHiddenGroup = 13;
constexpr int kHiddenProvider = 43;

// The runs loaded by an import window of this process: no other window
// takes them.
QSet<int> g_runsInHand;

// How many lines a message names at most.
constexpr int kListedLines = 20;

// Minute precision. Span relies on it: two registrations within the same minute print as one time.
QString When(const QDateTime& at)
{
    return at.toString(QStringLiteral("dd.MM.yyyy hh:mm"));
}

// The parent owns the button. The minimum width of 85 keeps short captions from shrinking the
// button; the height differs between the top (25) and bottom (31) rows.
QPushButton* Button(const QString& name, const QString& text, int height, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setMinimumSize(85, height);
    return button;
}

} // namespace

// BuildForm must run before LoadCutRun, because LoadCutRun writes to importFilePathBox and
// progressLabel.
PaymentsImportWidget::PaymentsImportWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PaymentsImportWidget"));
    BuildForm();
    // A single-shot timer drives the run. Each step restarts it with pace, so a step never
    // overlaps the next, and stopping it halts the run.
    stepTimer = new QTimer(this);
    stepTimer->setSingleShot(true);
    connect(stepTimer, &QTimer::timeout, this, &PaymentsImportWidget::LoadPaymentsAsync);
    // Queued, so the progress label and the final report are updated from the event loop after the
    // step that emitted the signal has returned.
    connect(this, &PaymentsImportWidget::PaymentProcessed, this, &PaymentsImportWidget::OnPaymentProcessed,
            Qt::QueuedConnection);
    connect(this, &PaymentsImportWidget::ImportFinished, this, &PaymentsImportWidget::OnImportFinished,
            Qt::QueuedConnection);
    progressLabel->clear();
    // The records' table uses whatever room the screen has.
    WindowFit::Fit(this, QSize(582, 512), WindowFit::kRoomyShare);
    // May load a run cut short and queue a notice about it.
    LoadCutRun();
}

// Removing the run's ID lets another window of this process continue the run later. A run not
// ended stays unended in the store.
PaymentsImportWidget::~PaymentsImportWidget()
{
    // doneBefore counts the records settled before this part of the run; next counts the records
    // taken in this part.
    if (running)
        Log(1, QStringLiteral("Payments import window closed during run %1: %2 of %3 records processed")
                   .arg(loadedRun.ID)
                   .arg(doneBefore + next)
                   .arg(entries.size()));
    g_runsInHand.remove(loadedRun.ID);
}

// Null until the first "Выполнить" of this window creates the hidden payment window.
PaymentWindow* PaymentsImportWidget::ImportPaymentWindow() const
{
    return paymentWindow.data();
}

namespace {

// Whether a run not ended may be continued here: its owner ended (or is
// this process), and no window of this process holds it.
bool Continuable(const ImportRun& run)
{
    // A run whose owner is still alive in another process is not continuable here, nor is a run
    // already held by a window of this process.
    const WorkOwner::State owner = WorkOwner::Of(run.Owner);
    return !g_runsInHand.contains(run.ID)
           && (owner == WorkOwner::State::Ended || owner == WorkOwner::State::ThisProcess);
}

// What a run cut short stands at; a run of which nothing is left unpaid (its
// records registered, left out, or answered by payments registered from
// other runs) is closed here. False when nothing is left of it.
bool TakeStock(ITavCore* core, const ImportRun& run, ImportRunSummary* summary)
{
    *summary = core->GetImportRunSummary(run.ID, ProcessingAnswer::Refused);
    // A run that cannot be read is not known to be done.
    if (!summary->Read || summary->Unpaid() > 0)
        return true;
    // The run is closed only when its summary was read and nothing is unpaid. If EndImportRun
    // fails, the run stays unended in the store and is looked at again next time, yet false is
    // still returned because nothing is left of it to pay.
    if (core->EndImportRun(run.ID, QDateTime::currentDateTime()))
        Log(0, QStringLiteral("Payments import run %1 closed: of its %2 records %3 registered, %4 left out and %5 "
                              "answered by payments registered from other runs, none left to pay")
                   .arg(run.ID)
                   .arg(summary->Records)
                   .arg(summary->Registered)
                   .arg(summary->LeftOut)
                   .arg(summary->Answered));
    return false;
}

} // namespace

// True at the first continuable run that still has unpaid records. As a side effect, TakeStock
// closes any continuable run with nothing left.
bool PaymentsImportWidget::CutRunWaiting()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return false;
    for (const ImportRun& run : core->GetUnendedImportRuns()) {
        ImportRunSummary summary;
        if (Continuable(run) && TakeStock(core, run, &summary))
            return true;
    }
    return false;
}

// Takes only the first continuable run with something left. It reads the summary only; the records
// are read by LoadRunRecords once the operator presses "Выполнить".
void PaymentsImportWidget::LoadCutRun()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return;
    for (const ImportRun& run : core->GetUnendedImportRuns()) {
        ImportRunSummary summary;
        if (!Continuable(run) || !TakeStock(core, run, &summary))
            continue;
        // Its summary only: its records are read when it goes on.
        loadedRun = run;
        runSummary = summary;
        // With recordsLoaded false, RecordsLeft answers from runSummary.Unpaid(), since entries
        // and states are still empty.
        recordsLoaded = false;
        // Holds the run, so other import windows of this process skip it in Continuable.
        g_runsInHand.insert(run.ID);
        importFilePathBox->setText(run.File);
        // Example: 100 records with 30 unpaid shows "Обработано платежей 70 из 100".
        progressLabel->setText(QStringLiteral("Обработано платежей %1 из %2")
                                   .arg(summary.Records - RecordsLeft())
                                   .arg(summary.Records));
        const QString text = CutRunText();
        Log(1, QStringLiteral("Payments import run %1 (%2, begun %3 by %4 on %5) was cut short: %6 of %7 records "
                              "registered, %8 refused, %9 not taken")
                   .arg(run.ID)
                   .arg(run.File, run.Began.toString(Qt::ISODate), run.Operator, run.Owner)
                   .arg(summary.Registered)
                   .arg(summary.Records)
                   .arg(summary.Refused)
                   .arg(summary.Waiting));
        // Named once the window is up.
        QTimer::singleShot(0, this, [text]() {
            // Queued with a zero delay, so the notice is raised from the event loop once the
            // constructor has returned. Because this widget is the context object, the call is
            // dropped if the window is destroyed first.
            if (Shell() && Shell()->Dialogs())
                Shell()->Dialogs()->NotifyTitled(1, kCutTitle, text);
        });
        // Only one cut run is offered per window. Others are named when a later window opens.
        return;
    }
}

// Builds the text that describes a run cut short, from runSummary and loadedRun. Only the counts
// that are above zero add a sentence.
QString PaymentsImportWidget::CutRunText() const
{
    const ImportRunSummary& summary = runSummary;
    QStringList refused;
    for (const QPair<int, QString>& line : summary.RefusedLines) {
        // At most kListedLines refused lines are named, then "...". Example: 25 refused lines give
        // 20 entries followed by "...".
        if (refused.size() == kListedLines) {
            refused.append(QStringLiteral("..."));
            break;
        }
        refused.append(QStringLiteral("№ %1 (%2)").arg(QString::number(line.first), line.second));
    }
    QString text = QStringLiteral("Импорт платежей из файла %1, начатый %2 (оператор %3), не завершен. Записей: %4, "
                                  "зарегистрировано платежей: %5, не зарегистрировано записей: %6.")
                       .arg(loadedRun.File, When(loadedRun.Began), loadedRun.Operator)
                       .arg(summary.Records)
                       .arg(summary.Registered)
                       .arg(summary.Unpaid());
    if (summary.LeftOut > 0)
        text += QStringLiteral("\nНе регистрируются записи, которые оператор оставил, так как с ними совпадают платежи, "
                               "уже зарегистрированные из импорта: %1.")
                    .arg(summary.LeftOut);
    if (summary.PaidNothing > 0)
        text += QStringLiteral("\nИз незарегистрированных записей %1 импортировались раньше, но их платежи сервер "
                               "отклонил окончательно: по ним ничего не оплачено.")
                    .arg(summary.PaidNothing);
    if (summary.Answered > 0)
        text += QStringLiteral("\nЕще записей: %1 — этот импорт их не зарегистрировал, но с ними совпадают платежи, "
                               "уже зарегистрированные из других импортов; при продолжении о них будет задан вопрос.")
                    .arg(summary.Answered);
    if (!refused.isEmpty())
        text += QStringLiteral("\nОтказано в регистрации строк: %1.").arg(refused.join(QStringLiteral("; ")));
    // A negative FirstLeft means no record is left to continue from, so no invitation to press
    // "Выполнить" is added.
    if (summary.FirstLeft >= 0)
        text += QStringLiteral("\nНажмите «Выполнить», чтобы продолжить импорт с записи № %1: будут зарегистрированы "
                               "только записи, которые еще не зарегистрированы. «Отмена» закрывает окно.")
                    .arg(summary.FirstLeft);
    return text;
}

// Replaces entries and states with the run's stored records. Their stored states are kept, so
// records already registered or left out are not taken again.
bool PaymentsImportWidget::LoadRunRecords()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    const QList<ImportRecord> records = core ? core->GetImportRecords(loadedRun.ID) : QList<ImportRecord>();
    // An empty list, or a count that differs from the run's stored record count, is treated as
    // unreadable. A partial read never becomes the run's records.
    if (records.isEmpty() || records.size() != loadedRun.Records)
        return false;
    entries.clear();
    states.clear();
    entries.reserve(records.size());
    states.reserve(records.size());
    QList<QStringList> rows;
    rows.reserve(records.size());
    for (const ImportRecord& record : records) {
        PaymentsImportEntry entry;
        entry.Number = record.Number;
        entry.ProviderID = record.ProviderID;
        entry.PaymentData = record.PaymentData;
        entry.Amount = record.Amount;
        entries.append(entry);
        states.append(record.State);
        // The table cells follow the kColumns order. The amount is kept as text, just as it is
        // stored.
        rows.append({QString::number(record.Number), QString::number(record.ProviderID), record.PaymentData,
                     record.Amount});
    }
    ShowRecordsTable();
    ShowRows(rows);
    // From now on RecordsLeft counts the states instead of using the summary.
    recordsLoaded = true;
    return true;
}

// Creates the widgets the other methods read: importFilePathBox, delimiterBox, encodingBox,
// importButton, paymentsView, progressLabel and applyImportButton. The browse and cancel buttons
// are reached only through their connections.
void PaymentsImportWidget::BuildForm()
{
    setWindowTitle(QStringLiteral("Form"));
    resize(582, 512);
    setStyleSheet(kImportStyle);

    auto* settingsGroup = new QGroupBox(QStringLiteral("Параметры импорта"), this);
    settingsGroup->setObjectName(QStringLiteral("importSettingsGroupBox"));
    settingsGroup->setMaximumHeight(150);
    auto* settingsLayout = new QVBoxLayout(settingsGroup);

    auto* fileRow = new QHBoxLayout;
    auto* pathColumn = new QVBoxLayout;
    // The expanding spacer pushes the label and path box to the bottom, lining the box up with the
    // browse button beside it.
    pathColumn->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* pathLabel = new QLabel(QStringLiteral("Путь к файлу импорта"), settingsGroup);
    pathLabel->setObjectName(QStringLiteral("importFilePathLabel"));
    importFilePathBox = new QLineEdit(settingsGroup);
    importFilePathBox->setObjectName(QStringLiteral("importFilePathBox"));
    pathColumn->addWidget(pathLabel);
    pathColumn->addWidget(importFilePathBox);
    auto* browseColumn = new QVBoxLayout;
    browseColumn->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* browseButton = Button(QStringLiteral("browseButton"), QStringLiteral("Обзор"), 25, settingsGroup);
    browseColumn->addWidget(browseButton);
    fileRow->addLayout(pathColumn);
    fileRow->addLayout(browseColumn);
    settingsLayout->addLayout(fileRow);

    auto* optionsRow = new QHBoxLayout;
    auto* delimiterLabel = new QLabel(QStringLiteral("Разделитель (; и т.д.)"), settingsGroup);
    delimiterLabel->setObjectName(QStringLiteral("delimiterLabel"));
    delimiterBox = new QLineEdit(settingsGroup);
    delimiterBox->setObjectName(QStringLiteral("delimiterBox"));
    delimiterBox->setMaximumWidth(100);
    // The placeholder shows the default delimiter greyed out. An empty box is read as that
    // delimiter in OnImportButtonClicked.
    delimiterBox->setPlaceholderText(kDefaultDelimiter);
    auto* encodingLabel = new QLabel(QStringLiteral("Кодировка: "), settingsGroup);
    encodingLabel->setObjectName(QStringLiteral("encodingLabel"));
    encodingBox = new QComboBox(settingsGroup);
    encodingBox->setObjectName(QStringLiteral("encodingBox"));
    encodingBox->setFixedSize(100, 25);
    // The combo box index is later mapped back through PaymentsImportReader::EncodingForIndex, so
    // the items must keep the reader's order.
    encodingBox->addItems(PaymentsImportReader::Encodings());
    importButton = Button(QStringLiteral("importButton"), QStringLiteral("Импорт"), 25, settingsGroup);
    // What Enter presses from the file's fields.
    importButton->setDefault(true);
    optionsRow->addWidget(delimiterLabel);
    optionsRow->addWidget(delimiterBox);
    optionsRow->addWidget(encodingLabel);
    optionsRow->addWidget(encodingBox);
    optionsRow->addStretch();
    optionsRow->addWidget(importButton);
    settingsLayout->addLayout(optionsRow);
    auto* hintLabel = new QLabel(kHint, settingsGroup);
    hintLabel->setObjectName(QStringLiteral("hintLabel"));
    hintLabel->setTextFormat(Qt::RichText);
    settingsLayout->addWidget(hintLabel);

    auto* resultsGroup = new QGroupBox(QStringLiteral("Результаты импорта"), this);
    resultsGroup->setObjectName(QStringLiteral("importResultsGroupBox"));
    auto* resultsLayout = new QVBoxLayout(resultsGroup);
    paymentsView = new QTreeWidget(resultsGroup);
    paymentsView->setObjectName(QStringLiteral("PaymentsView"));
    paymentsView->setRootIsDecorated(false);
    paymentsView->setWordWrap(true);
    paymentsView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    paymentsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    paymentsView->setSelectionMode(QAbstractItemView::SingleSelection);
    paymentsView->header()->setDefaultSectionSize(150);
    paymentsView->header()->setMinimumSectionSize(50);
    // Sets the four headers and the sort order before the first file is loaded.
    ShowRecordsTable();
    resultsLayout->addWidget(paymentsView);

    auto* bottomRow = new QHBoxLayout;
    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    applyImportButton = Button(QStringLiteral("applyImportButton"), QStringLiteral("Выполнить"), 31, this);
    auto* cancelButton = Button(QStringLiteral("cancelImportButton"), QStringLiteral("Отмена"), 31, this);
    bottomRow->addWidget(progressLabel);
    bottomRow->addStretch();
    bottomRow->addWidget(applyImportButton);
    bottomRow->addWidget(cancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(settingsGroup);
    // Stretch factor 1 gives the results group all the extra height; the settings group is capped
    // at 150.
    layout->addWidget(resultsGroup, 1);
    layout->addLayout(bottomRow);

    connect(cancelButton, &QPushButton::clicked, this, &PaymentsImportWidget::OnCancelImportButtonClicked);
    connect(browseButton, &QPushButton::clicked, this, &PaymentsImportWidget::OnBrowseButtonClicked);
    connect(importButton, &QPushButton::clicked, this, &PaymentsImportWidget::OnImportButtonClicked);
    connect(applyImportButton, &QPushButton::clicked, this, &PaymentsImportWidget::OnPerformImportButtonClicked);
}

// The table of the loaded lines: four columns, sorted by the operator's click.
void PaymentsImportWidget::ShowRecordsTable()
{
    // Also resets the one-column error table that OnImportFinished may have left, back to the four
    // record columns.
    paymentsView->clear();
    paymentsView->setColumnCount(4);
    paymentsView->setHeaderLabels(kColumns.split(QLatin1Char(';')));
    // Sorted by the payment number, ascending, until the operator clicks a header.
    paymentsView->header()->setSortIndicator(0, Qt::AscendingOrder);
    paymentsView->setSortingEnabled(true);
}

// The path is cleared first, so without a shell the box ends up empty instead of showing a stale
// path.
void PaymentsImportWidget::OnBrowseButtonClicked()
{
    filePath.clear();
    if (Shell())
        filePath = Shell()->Dialogs()->GetOpenFileName(this, QStringLiteral("Выберите файл импорта"), QString(),
                                                       QStringLiteral("CSV-файлы (*.csv)"));
    importFilePathBox->setText(filePath);
}

void PaymentsImportWidget::OnImportButtonClicked()
{
    if (running)
        return;
    // The path the box shows is the file loaded: one chosen with "Обзор" or
    // one typed (a name without a folder is looked for where "Обзор" opens).
    const QString shown = importFilePathBox->text().trimmed();
    if (shown.isEmpty())
        filePath.clear();
    else if (shown != filePath)
        filePath = QDir::isAbsolutePath(shown) || !Shell()
                       ? shown
                       : QDir(Shell()->Dialogs()->StartFolder(QString())).absoluteFilePath(shown);
    if (filePath.isEmpty()) {
        Notify(1, kNoFile);
        return;
    }
    // An empty delimiter is the default one, ";" (the box shows it greyed).
    const QString delimiter = delimiterBox->text().isEmpty() ? kDefaultDelimiter : delimiterBox->text();
    // Records of a run shown before are let go; a run not ended stays in the
    // store and is named at the next start.
    g_runsInHand.remove(loadedRun.ID);
    loadedRun = ImportRun();
    runSummary = ImportRunSummary();
    // The file's records go straight into entries, so RecordsLeft counts states for them.
    recordsLoaded = true;
    entries.clear();
    states.clear();
    ShowRecordsTable();
    progressLabel->clear();

    const QString encoding = PaymentsImportReader::EncodingForIndex(encodingBox->currentIndex());
    // On failure the table and run state stay cleared from the steps above, so "Выполнить" finds
    // nothing loaded.
    const PaymentsImportReader::Result read = PaymentsImportReader::ReadFile(filePath, encoding, delimiter);
    if (!read.failure.isEmpty()) {
        Log(2, QStringLiteral("Payments import file %1 not loaded: %2").arg(filePath, read.failure));
        Notify(2, read.failure);
        return;
    }
    entries = read.entries;
    // Every record of a new file is Waiting: nothing of it has been taken yet.
    states = QList<ImportRecordState>(entries.size(), ImportRecordState::Waiting);
    ShowRows(read.rows);
    Log(0, QStringLiteral("Payments import file %1 loaded (%2): %3 records, %4 lines skipped")
               .arg(filePath, encoding)
               .arg(entries.size())
               .arg(read.badLines.size()));
    if (!read.badLines.isEmpty()) {
        // One message for the whole file, naming the lines skipped.
        QStringList numbers;
        // Example: 23 skipped lines give "Пропущено строк: 23 (…20 numbers…, ...)".
        for (int i = 0; i < read.badLines.size() && i < kListedBadLines; ++i)
            numbers.append(QString::number(read.badLines.at(i)));
        if (read.badLines.size() > kListedBadLines)
            numbers.append(QStringLiteral("..."));
        Notify(1, kBadLines + QStringLiteral("\nПропущено строк: %1 (%2)")
                                  .arg(read.badLines.size())
                                  .arg(numbers.join(QStringLiteral(", "))));
    }
}

// The tree takes ownership of the items. Turning sorting back on sorts once, by the column and
// order the header currently shows.
void PaymentsImportWidget::ShowRows(const QList<QStringList>& rows)
{
    // Rows are added with sorting off, then sorted once.
    paymentsView->setSortingEnabled(false);
    QList<QTreeWidgetItem*> items;
    items.reserve(rows.size());
    for (const QStringList& row : rows)
        items.append(new RecordRow(row));
    paymentsView->addTopLevelItems(items);
    paymentsView->setSortingEnabled(true);
}

int PaymentsImportWidget::CountState(ImportRecordState state) const
{
    return int(std::count(states.begin(), states.end(), state));
}

// Waiting and Refused are the same states taken as candidates when a run starts. Registered and
// LeftOut records are not left.
int PaymentsImportWidget::RecordsLeft() const
{
    if (!recordsLoaded)
        return runSummary.Unpaid();
    return CountState(ImportRecordState::Waiting) + CountState(ImportRecordState::Refused);
}

void PaymentsImportWidget::OnPerformImportButtonClicked()
{
    if (running)
        return;
    ShellServices* shell = Shell();
    if (!shell || !shell->May(Permissions::Act::ImportPayments)) {
        Notify(1, kNoRights);
        return;
    }
    // A cut run loaded by LoadCutRun has no entries yet, so it passes the emptiness check and its
    // records are read further on.
    const bool cutRun = loadedRun.ID > 0 && !loadedRun.Ended.isValid();
    if (entries.isEmpty() && !(cutRun && !recordsLoaded)) {
        Notify(2, kNothingLoaded);
        return;
    }
    ITavCore* core = shell->Core();
    if (!core) {
        Notify(2, kRunNotStored);
        return;
    }
    // Shared work: none while this program is no longer sure it is the data
    // folder's one program.
    const QString lost = FiscalSale::SalesStopped();
    if (!lost.isEmpty()) {
        Log(2, QStringLiteral("Payments import not run: this program's data folder lock is lost (%1)").arg(lost));
        // With no run loaded, RecordsLeft is 0 only when no record is Waiting or Refused; for a
        // freshly read file, that means the file's record count is shown instead.
        Notify(2, kLockLost.arg(lost).arg(RecordsLeft() > 0 ? RecordsLeft() : int(entries.size())));
        return;
    }
    // Nor while the data folder is not the one the program opened: told with
    // its cause and what to do.
    const QString stopped = shell->RequestQueue() ? shell->RequestQueue()->PaymentsStopped() : QString();
    if (!stopped.isEmpty()) {
        Log(2, QStringLiteral("Payments import not run: the program takes no payments now"));
        Notify(2, stopped);
        return;
    }
    // The records of a run not ended go on in that run: only those not
    // taken are taken (not those the operator left out). Any other records
    // make a new run. A run cut short becomes this process's before it goes
    // on, unless another process took it meanwhile.
    bool continuing = cutRun;
    const QString owner = WorkOwner::ThisProcess().Stored();
    if (continuing && loadedRun.Owner != owner) {
        // When the take fails, the run is read again. If it is still not ended, another program
        // holds it and nothing is done. If it has ended, the records are treated as a new run
        // below.
        if (!core->TakeImportRun(loadedRun.ID, loadedRun.Owner, owner)) {
            const ImportRun now = core->GetImportRun(loadedRun.ID);
            Log(1, QStringLiteral("Payments import run %1 could not be taken from %2 (now %3, %4)")
                       .arg(loadedRun.ID)
                       .arg(loadedRun.Owner, now.Owner,
                            now.Ended.isValid() ? QStringLiteral("ended") : QStringLiteral("not ended")));
            if (!now.Ended.isValid()) {
                Notify(2, kRunTaken.arg(WorkOwner::FromStored(now.Owner).WorkstationText()));
                return;
            }
            // Ended meanwhile: these records make a new run, and what
            // registered them before is asked about below.
            loadedRun.Ended = now.Ended;
            continuing = false;
        } else {
            loadedRun.Owner = owner;
        }
    }
    // Records of a cut run are read only after it is this process's, so they reflect the store as
    // it was when taken.
    if (continuing && !recordsLoaded && !LoadRunRecords()) {
        Log(2, QStringLiteral("Payments import run %1 not continued: its records could not be read").arg(loadedRun.ID));
        Notify(2, kRegisteredUnread);
        return;
    }
    if (entries.isEmpty()) {
        Notify(2, kNothingLoaded);
        return;
    }

    // A new run is kept with its records (and their identities) before it is
    // compared with what was registered before.
    if (!continuing) {
        ImportRun run;
        // Only the file name is stored. When continuing a cut run that ended meanwhile, filePath
        // was never set (LoadCutRun fills only the box), so the old run's name is used.
        run.File = QFileInfo(filePath).fileName();
        if (run.File.isEmpty())
            run.File = loadedRun.File;
        run.Began = QDateTime::currentDateTime();
        run.Owner = owner;
        run.Operator = shell->CurrentUser().Name;
        run.Records = int(entries.size());
        // Stores the run with all its records. A negative ID means nothing was stored, and the
        // import does not start.
        run.ID = core->AddImportRun(run, PaymentsImportReader::Records(entries));
        if (run.ID < 0) {
            Log(2, QStringLiteral("Payments import of %1 not run: its run could not be stored").arg(filePath));
            Notify(2, kRunNotStored);
            return;
        }
        // The old run is released and the new one held, so no two windows of this process take the
        // new run.
        g_runsInHand.remove(loadedRun.ID);
        loadedRun = run;
        runSummary = ImportRunSummary();
        g_runsInHand.insert(run.ID);
        // For a cut run that ended meanwhile, this also drops the states read from the store. Its
        // registered records then come back as matches from GetImportAnswers and are asked about.
        states = QList<ImportRecordState>(entries.size(), ImportRecordState::Waiting);
    }
    // A run that never started leaves no run cut short behind.
    const auto notStarted = [&]() {
        if (!continuing && core->EndImportRun(loadedRun.ID, QDateTime::currentDateTime()))
            loadedRun.Ended = QDateTime::currentDateTime();
    };

    // Indexes into entries and states of the records still to pay; Refused ones are tried again.
    QList<int> candidates;
    for (int line = 0; line < entries.size(); ++line) {
        const ImportRecordState state = states.value(line);
        if (state == ImportRecordState::Waiting || state == ImportRecordState::Refused)
            candidates.append(line);
    }
    // Records that payments registered from other runs' records already
    // answer for, whatever their period, are registered again only on the
    // operator's explicit word.
    bool read = false;
    // A payment refused for good paid nothing: such a record is new.
    const QList<ImportAnswer> answers = core->GetImportAnswers(loadedRun.ID, &read, ProcessingAnswer::Refused);
    if (!read) {
        Log(2, QStringLiteral("Payments import not run: the payments registered from imports could not be read"));
        Notify(2, kRegisteredUnread);
        notStarted();
        return;
    }
    // Answers whose payments were refused for good paid nothing, so only the others count as
    // matches that need the operator's word.
    const int paid = PaidAnswers(answers);
    Repeat choice = Repeat::None;
    if (paid > 0) {
        choice = AskRepeat(answers, int(candidates.size()));
        if (choice == Repeat::Cancel) {
            Log(0, QStringLiteral("Payments import run %1 not run: %2 of %3 records match payments registered before")
                       .arg(loadedRun.ID)
                       .arg(paid)
                       .arg(candidates.size()));
            notStarted();
            return;
        }
    }

    // Example: 5 answers of which 3 paid logs 2 records registered as new.
    if (answers.size() > paid)
        Log(1, QStringLiteral("Payments import run %1: %2 records match only payments refused for good before (nothing "
                              "paid): registered as new")
                   .arg(loadedRun.ID)
                   .arg(answers.size() - paid));
    QSet<int> leftOut;
    // Each paid match becomes LeftOut in memory and in the store. If noting it in the store fails,
    // the record is still left out for this run; only a log line records the failure.
    if (choice == Repeat::OnlyNew) {
        for (const ImportAnswer& answer : answers) {
            if (answer.PaidNothing)
                continue;
            const int line = answer.Line;
            // Answer lines outside the record list are skipped instead of indexing states out of
            // range.
            if (line < 0 || line >= states.size())
                continue;
            leftOut.insert(line);
            states[line] = ImportRecordState::LeftOut;
            if (!core->NoteImportRecord(loadedRun.ID, line, ImportRecordState::LeftOut,
                                        QStringLiteral("уже зарегистрирована из импорта")))
                Log(2, QStringLiteral("Payments import run %1: line %2 left out, not noted in the run's record")
                           .arg(loadedRun.ID)
                           .arg(line + 1));
        }
    } else if (choice == Repeat::All) {
        Log(1, QStringLiteral("Payments import run %1: operator %2 registers again %3 records that match payments "
                              "registered before")
                   .arg(loadedRun.ID)
                   .arg(shell->CurrentUser().Name)
                   .arg(paid));
    }
    todo.clear();
    for (const int line : std::as_const(candidates)) {
        if (!leftOut.contains(line))
            todo.append(line);
    }
    // Example: 100 entries with 30 to take gives doneBefore 70, the progress the label starts
    // from. registeredBefore is subtracted from the count in the final report.
    doneBefore = int(entries.size() - todo.size());
    registeredBefore = CountState(ImportRecordState::Registered);
    errors.clear();
    refusalsLeft.clear();
    processed = 0;
    next = 0;
    running = true;
    // Lives only for the run and is released by StopRun.
    sectionNotice = std::make_unique<FiscalSale::OneSectionNotice>();
    applyImportButton->setEnabled(false);
    importButton->setEnabled(false);
    // The import's own payment window, never shown: the operator's payment
    // window keeps whatever is being typed in it.
    if (!paymentWindow) {
        paymentWindow = new PaymentWindow(this);
        paymentWindow->setObjectName(QStringLiteral("ImportPaymentWindow"));
    }
    // The label keeps the size of its longest text for the run: a count
    // that moves on does not lay the window out again at every line.
    const QString longest = QStringLiteral("Обработано платежей %1 из %1").arg(entries.size());
    // Sized for the text with both numbers at the record count, plus margins and 4 pixels. StopRun
    // lifts the fixed size again.
    progressLabel->setFixedSize(progressLabel->fontMetrics().horizontalAdvance(longest) + 2 * progressLabel->margin() + 4,
                                progressLabel->sizeHint().height());
    progressLabel->setText(QStringLiteral("Обработано платежей %1 из %2").arg(doneBefore).arg(entries.size()));
    Log(0, QStringLiteral("Payments import run %1 %2 by operator %3: %4 records to take of %5, %6 left out")
               .arg(loadedRun.ID)
               .arg(continuing ? QStringLiteral("continued") : QStringLiteral("started"))
               .arg(shell->CurrentUser().Name)
               .arg(todo.size())
               .arg(entries.size())
               .arg(leftOut.size()));
    // A zero delay lets the first step run from the event loop after this handler returns.
    stepTimer->start(0);
}

namespace {

// When the payments that answer were registered, first to last.
QString Span(const QDateTime& first, const QDateTime& last)
{
    // Without a valid first registration time nothing is said, and the caller adds no parentheses.
    if (!first.isValid())
        return QString();
    return When(first) == When(last) ? QStringLiteral("зарегистрированы %1").arg(When(first))
                                     : QStringLiteral("зарегистрированы с %1 по %2").arg(When(first), When(last));
}

} // namespace

int PaymentsImportWidget::PaidAnswers(const QList<ImportAnswer>& answers)
{
    // Counts the answers whose matching payment was not refused for good.
    return int(std::count_if(answers.begin(), answers.end(), [](const ImportAnswer& answer) { return !answer.PaidNothing; }));
}

// Groups the paid matches by the period of the payment they match, in first-seen order. It tracks
// the earliest and latest registration both per period and overall, and names at most kListedLines
// record numbers per list, then "...".
QString PaymentsImportWidget::RepeatText(const QList<ImportAnswer>& answers, int candidates) const
{
    const int paid = PaidAnswers(answers);
    const int fresh = candidates - paid;
    // By encashment period, in the order they were registered.
    struct Period
    {
        int id = -1;
        QDateTime began;
        QDateTime ended;
        int count = 0;
        QDateTime first;
        QDateTime last;
    };
    QList<Period> periods;
    QDateTime first;
    QDateTime last;
    QStringList spelling;
    QStringList refused;
    int earlier = 0;
    for (const ImportAnswer& answer : answers) {
        const ImportRecord& by = answer.By;
        // Registered before and refused for good: nothing paid, a new record.
        if (answer.PaidNothing) {
            // The size check lets exactly one "..." in: at 20 names it appends "...", making 21,
            // after which the condition fails. Example: 30 refused matches list 20 numbers and
            // "...".
            if (refused.size() <= kListedLines)
                refused.append(refused.size() == kListedLines ? QStringLiteral("...")
                                                              : QStringLiteral("№ %1").arg(answer.Number));
            continue;
        }
        earlier += by.Earlier ? 1 : 0;
        // Linear search: the periods list stays small, one entry per distinct period.
        auto it = std::find_if(periods.begin(), periods.end(), [&by](const Period& p) { return p.id == by.Period; });
        if (it == periods.end()) {
            periods.append(Period{by.Period, by.PeriodBegan, by.PeriodEnded, 0, QDateTime(), QDateTime()});
            it = periods.end() - 1;
        }
        ++it->count;
        // The same comparison updates the period's bounds and the overall bounds; registrations
        // without a valid time are ignored.
        for (QDateTime* at : {&it->first, &first}) {
            if (by.Registered.isValid() && (!at->isValid() || by.Registered < *at))
                *at = by.Registered;
        }
        for (QDateTime* at : {&it->last, &last}) {
            if (by.Registered.isValid() && (!at->isValid() || by.Registered > *at))
                *at = by.Registered;
        }
        // The same identity, spelt otherwise.
        if (answer.PaymentData != by.PaymentData && spelling.size() <= kListedLines)
            spelling.append(spelling.size() == kListedLines ? QStringLiteral("...")
                                                            : QStringLiteral("№ %1").arg(answer.Number));
    }
    QString text = QStringLiteral("Записей, совпадающих с платежами, уже зарегистрированными из импорта (тот же "
                                  "провайдер, реквизиты и сумма): %1 из %2")
                       .arg(paid)
                       .arg(candidates);
    if (first.isValid())
        text += QStringLiteral(" (%1)").arg(Span(first, last));
    text += QStringLiteral(". Новых записей: %1.").arg(fresh);
    if (!refused.isEmpty())
        text += QStringLiteral("\nИз новых записей %1 уже импортировались, но их платежи сервер отклонил окончательно: по "
                               "ним ничего не оплачено, и они будут зарегистрированы как новые (%2).")
                    .arg(answers.size() - paid)
                    .arg(refused.join(QStringLiteral(", ")));
    QStringList where;
    for (const Period& period : std::as_const(periods)) {
        QString name;
        // A negative period ID is shown as outside the collection periods; an invalid end means
        // the current period.
        if (period.id < 0)
            name = QStringLiteral("вне инкассационных периодов");
        else if (!period.ended.isValid())
            name = QStringLiteral("в текущем инкассационном периоде (с %1)").arg(When(period.began));
        else
            name = QStringLiteral("в инкассационном периоде № %1 (%2 — %3, инкассация проведена)")
                       .arg(period.id)
                       .arg(When(period.began), When(period.ended));
        where.append(QStringLiteral("— %1: %2, %3").arg(name).arg(period.count).arg(Span(period.first, period.last)));
    }
    text += QStringLiteral("\nСовпадающие платежи:\n") + where.join(QLatin1Char('\n'));
    if (earlier > 0)
        text += QStringLiteral("\nИз них %1 приняты до того, как программа стала вести учет записей импорта: их могли "
                               "импортировать прежней версией программы или ввести вручную.")
                    .arg(earlier);
    if (!spelling.isEmpty())
        text += QStringLiteral("\nОт зарегистрированных платежей только написанием реквизитов (пробелы, регистр букв, "
                               "похожие латинские и русские буквы, префикс поля) отличаются строки: %1.")
                    .arg(spelling.join(QStringLiteral(", ")));
    // The button captions repeat kOnlyNew and kAllAgain, so the text names the buttons exactly as
    // shown.
    text += QStringLiteral("\n\n«%1» зарегистрирует только новые записи.\n«%2» зарегистрирует и совпадающие записи: по "
                           "ним будет заплачено еще раз.\nЗакрыть вопрос (Esc) — ничего не регистрировать.")
                .arg(kOnlyNew.arg(fresh), kAllAgain);
    return text;
}

PaymentsImportWidget::Repeat PaymentsImportWidget::AskRepeat(const QList<ImportAnswer>& answers, int candidates)
{
    // Example: 50 candidates with 12 paid matches give the caption "Только новые (38)".
    const int fresh = candidates - PaidAnswers(answers);
    // One Enter never pays a second time; only a button answers.
    OperatorDialogs::Question question(kRepeatTitle, RepeatText(answers, candidates), OperatorDialogs::Default::No);
    question.noText = kOnlyNew.arg(fresh);
    question.yesText = kAllAgain;
    question.explicitOnly = true;
    const OperatorDialogs::Answer answer = Shell() && Shell()->Dialogs() ? Shell()->Dialogs()->AskQuestion(question)
                                                                       : OperatorDialogs::Answer::Dismissed;
    // "No" is the "only new" button and "Yes" registers everything again. A dismissed dialog, or
    // no dialogs at all, cancels the whole import.
    switch (answer) {
    case OperatorDialogs::Answer::No:
        return Repeat::OnlyNew;
    case OperatorDialogs::Answer::Yes:
        return Repeat::All;
    case OperatorDialogs::Answer::Dismissed:
        break;
    }
    return Repeat::Cancel;
}

// Returns "OK" when the hidden payment window registered the payment (LoadPaymentsAsync compares
// against that exact text); any other text is the refusal reason shown in the error list.
QString PaymentsImportWidget::ProcessEntry(const PaymentsImportEntry& entry, int line, int* localId)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return kNoProvider;
    const Provider provider = core->GetProviderByID(entry.ProviderID);
    // An empty provider name is taken as "no such provider".
    if (provider.Name.isEmpty())
        return kNoProvider;
    // Refused as the choosers refuse it: they never offer such a provider.
    if (provider.Deleted || provider.Group == kHiddenGroup || provider.ProviderID == kHiddenProvider)
        return kProviderBlocked;
    paymentWindow->SetProvider(provider);
    // Details of another number of values than the provider has fields fill
    // nothing (a single value would otherwise land in the first field and the
    // others stay empty): the payment window then refuses the empty fields.
    // The record's identity is made of what this fills (PaymentData::SentFromImport).
    const QString details = PaymentData::FromImportDetails(entry.PaymentData, int(paymentWindow->Fields().size()));
    if (!details.isEmpty())
        paymentWindow->SetPaymentData(details, entry.Amount);
    // The run ID and line tie the registered payment to its run record. localId receives the
    // payment's local ID for the fiscal sale check.
    return paymentWindow->ValidateAndRegister(loadedRun.ID, line, localId);
}

// Notes the refusal in the run's record. If that fails, the refusal is queued in refusalsLeft and
// retried at each step and at the run's end.
void PaymentsImportWidget::KeepRefusal(int line, const QString& reason)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (core && core->NoteImportRecord(loadedRun.ID, line, ImportRecordState::Refused, reason))
        return;
    refusalsLeft.append({line, reason});
    Log(2, QStringLiteral("Payments import run %1: the refusal of line %2 is not kept in the run's record yet")
               .arg(loadedRun.ID)
               .arg(line + 1));
}

// Retries queued refusals in order and stops at the first failure, keeping it and the rest for a
// later try.
void PaymentsImportWidget::KeepRefusalsLeft()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    while (core && !refusalsLeft.isEmpty()) {
        const QPair<int, QString> refusal = refusalsLeft.first();
        if (!core->NoteImportRecord(loadedRun.ID, refusal.first, ImportRecordState::Refused, refusal.second))
            return;
        refusalsLeft.removeFirst();
        Log(0, QStringLiteral("Payments import run %1: the refusal of line %2 is kept in the run's record now")
                   .arg(loadedRun.ID)
                   .arg(refusal.first + 1));
    }
}

// Empty while the fiscal device setting is off or there is no shell. Otherwise the payment just
// registered is read back by localId, and any non-empty text from ImportSaleStop stops the run.
QString PaymentsImportWidget::SaleStop(int localId) const
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Settings().UseIskraDevice)
        return QString();
    ITavCore* core = shell->Core();
    const Payment payment = core ? core->GetPaymentByLocalID(localId) : Payment();
    return ImportSaleStop(true, payment, FiscalSale::ReceiptLeftOpen());
}

// One step of the run: one record, then the pause before the next.
void PaymentsImportWidget::LoadPaymentsAsync()
{
    // A tick that arrives after StopRun does nothing.
    if (!running)
        return;
    KeepRefusalsLeft();
    // Shared work stops once this program is no longer sure it is the data
    // folder's one program.
    const QString lost = FiscalSale::SalesStopped();
    // Stops only while records are left. With all records already taken, the run ends normally
    // below.
    if (!lost.isEmpty() && next < todo.size()) {
        StopRun();
        const int left = RecordsLeft();
        Log(2, QStringLiteral("Payments import run %1 stopped: this program's data folder lock is lost (%2); %3 records "
                              "not taken")
                   .arg(loadedRun.ID)
                   .arg(lost)
                   .arg(left));
        Notify(2, kLockLost.arg(lost).arg(left));
        return;
    }
    if (next < todo.size()) {
        // next advances before the record is processed, so a cancel or a stop counts the record as
        // taken.
        const int line = todo.at(next++);
        const PaymentsImportEntry entry = entries.at(line);
        int localId = -1;
        const QString answer = ProcessEntry(entry, line, &localId);
        // The hidden window's success answer; anything else is a refusal reason.
        if (answer == QStringLiteral("OK")) {
            states[line] = ImportRecordState::Registered;
            // The register refuses the payment's sale, or its end is not
            // known: no further sale goes to it, the rest waits.
            const QString stop = SaleStop(localId);
            if (!stop.isEmpty()) {
                // Emitted before StopRun, so the record just registered still counts in the
                // progress label.
                emit PaymentProcessed();
                StopRun();
                const int left = RecordsLeft();
                Log(2, QStringLiteral("Payments import run %1 stopped after line %2 (number %3): the fiscal sale of "
                                      "payment ID=[%4] was not made (%5); %6 records not taken")
                           .arg(loadedRun.ID)
                           .arg(line + 1)
                           .arg(entry.Number)
                           .arg(localId)
                           .arg(stop)
                           .arg(left));
                Notify(2, kStoppedBySale.arg(localId).arg(entry.Number).arg(stop).arg(left));
                return;
            }
        } else {
            // Refused records stay candidates, so a later continuation of the run tries them
            // again.
            states[line] = ImportRecordState::Refused;
            errors.append(QStringLiteral("%1 - %2").arg(QString::number(entry.Number), answer));
            Log(1, QStringLiteral("Payments import run %1, line %2 (number %3) refused: %4")
                       .arg(loadedRun.ID)
                       .arg(line + 1)
                       .arg(entry.Number)
                       .arg(answer));
            KeepRefusal(line, answer);
        }
        emit PaymentProcessed();
    }
    if (next < todo.size()) {
        // pace is the pause between records. Each step schedules only the next one, so a slow step
        // delays the rest.
        stepTimer->start(pace);
        return;
    }
    // A last retry of queued refusals before the run is closed.
    KeepRefusalsLeft();
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    const QDateTime now = QDateTime::currentDateTime();
    // If ending fails, Ended stays invalid and the run is found at the next start. TakeStock then
    // closes it if nothing is left unpaid.
    if (core && core->EndImportRun(loadedRun.ID, now))
        loadedRun.Ended = now;
    else
        Log(2, QStringLiteral("Payments import run %1 ended, but its end is not recorded").arg(loadedRun.ID));
    StopRun();
    emit ImportFinished();
}

// Undoes what "Выполнить" set up for the run. It changes neither the record states nor the store,
// so what is left can be continued later.
void PaymentsImportWidget::StopRun()
{
    stepTimer->stop();
    running = false;
    sectionNotice.reset();
    progressLabel->setMinimumSize(0, 0);
    progressLabel->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    applyImportButton->setEnabled(true);
    importButton->setEnabled(true);
}

void PaymentsImportWidget::OnPaymentProcessed()
{
    // Example: doneBefore 70 and 5 queued signals handled show "Обработано платежей 75 из 100".
    ++processed;
    progressLabel->setText(
        QStringLiteral("Обработано платежей %1 из %2").arg(doneBefore + processed).arg(entries.size()));
}

void PaymentsImportWidget::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A button the keyboard is on is pressed; from the file's fields
        // Enter loads the file ("Импорт", the default). Enter never starts a
        // run by itself: "Выполнить" is pressed only where the keyboard is on it.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) {
            // Only an enabled button is clicked, so Enter on a disabled "Выполнить" during a run
            // does nothing.
            button->click();
        } else if (focusWidget() == importFilePathBox || focusWidget() == delimiterBox
                   || focusWidget() == encodingBox) {
            if (importButton->isEnabled())
                importButton->click();
        }
        return;
    case Qt::Key_Escape:
        // The window keeps nothing of its own: Escape closes it (a run goes
        // on out of sight, a run cut short stays for the next start).
        close();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void PaymentsImportWidget::closeEvent(QCloseEvent* event)
{
    // Hiding instead of closing keeps the widget, its timer and its hidden payment window alive
    // until the run ends. OnImportFinished deletes it then.
    if (running && testAttribute(Qt::WA_DeleteOnClose)) {
        event->ignore();
        hide();
        return;
    }
    QWidget::closeEvent(event);
}

void PaymentsImportWidget::OnImportFinished()
{
    // A window closed during the run goes now that the run is over.
    if (!isVisible() && testAttribute(Qt::WA_DeleteOnClose))
        deleteLater();
    if (Shell() && Shell()->WaitBox().isVisible())
        Shell()->WaitBox().close();
    const int registered = CountState(ImportRecordState::Registered);
    const int leftOut = CountState(ImportRecordState::LeftOut);
    Log(0, QStringLiteral("Payments import run %1 finished: %2 records, %3 registered, %4 refused, %5 left out")
               .arg(loadedRun.ID)
               .arg(entries.size())
               .arg(registered)
               .arg(errors.size())
               .arg(leftOut));
    if (errors.isEmpty()) {
        // The payments this part of the run registered, counted from what
        // was noted; those of its parts before are named apart.
        QString done = kDone.arg(registered - registeredBefore);
        if (registeredBefore > 0)
            done += QStringLiteral("\nЗаписей, зарегистрированных этим импортом раньше: %1").arg(registeredBefore);
        if (leftOut > 0)
            done += QStringLiteral("\nНе зарегистрировано записей, уже зарегистрированных из импорта: %1").arg(leftOut);
        Notify(0, done);
        return;
    }
    Notify(2, kSomeFailed);
    // The error list replaces the records table. Sorting is off, so errors keep the order they
    // were met in.
    paymentsView->setSortingEnabled(false);
    paymentsView->clear();
    paymentsView->setColumnCount(1);
    paymentsView->setHeaderLabels({QStringLiteral("Детали ошибок")});
    QList<QTreeWidgetItem*> items;
    for (const QString& error : errors)
        items.append(new QTreeWidgetItem(QStringList{error}));
    paymentsView->addTopLevelItems(items);
}

void PaymentsImportWidget::OnCancelImportButtonClicked()
{
    // A running import is stopped without touching the store. Otherwise a cut run with records
    // left is ended only if the operator agrees, and only if EndImportRun succeeds.
    if (running) {
        // The run stays as it is in the store: what is left of it is named
        // at the next start and can be continued.
        Log(1, QStringLiteral("Payments import run %1 cancelled by the operator after %2 of %3 records")
                   .arg(loadedRun.ID)
                   .arg(doneBefore + next)
                   .arg(entries.size()));
        StopRun();
    } else if (loadedRun.ID > 0 && !loadedRun.Ended.isValid() && RecordsLeft() > 0) {
        // A run cut short is closed for good only on the operator's word.
        const QString question =
            QStringLiteral("Импорт платежей из файла %1, начатый %2, не завершен: не зарегистрировано записей: %3. "
                           "Закрыть его, не регистрируя их? Он больше не будет предложен; записи можно будет "
                           "загрузить из файла снова (уже зарегистрированные будут узнаны).")
                .arg(loadedRun.File, When(loadedRun.Began))
                .arg(RecordsLeft());
        ShellServices* shell = Shell();
        ITavCore* core = shell ? shell->Core() : nullptr;
        if (shell && shell->Dialogs() && shell->Dialogs()->AskDefaultNo(kCutTitle, question) && core
            && core->EndImportRun(loadedRun.ID, QDateTime::currentDateTime()))
            Log(1, QStringLiteral("Payments import run %1 closed by operator %2 with %3 records not registered")
                       .arg(loadedRun.ID)
                       .arg(shell->CurrentUser().Name)
                       .arg(RecordsLeft()));
    }
    // In every case the window lets go of its run and records, so a run not ended can be offered
    // to the next window.
    g_runsInHand.remove(loadedRun.ID);
    loadedRun = ImportRun();
    runSummary = ImportRunSummary();
    recordsLoaded = true;
    filePath.clear();
    entries.clear();
    states.clear();
    ShowRecordsTable();
    close();
}

#include "moc_paymentsimportwidget.cpp"
