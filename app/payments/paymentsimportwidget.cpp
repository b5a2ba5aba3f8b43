#include "paymentsimportwidget.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "buttonstyle.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "paymentfield.h"
#include "paymentwindow.h"
#include "permissions.h"
#include "shellservices.h"
#include "windowfit.h"

using shell::Notify;
using shell::Log;

const QString PaymentsImportWidget::kNoFile = QStringLiteral("Не выбран файл импорта");
const QString PaymentsImportWidget::kNoDelimiter =
    QStringLiteral("Не указан разделитель полей в файле, будет использовано значение по умолчанию (;)");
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

namespace {

const QString kHint = QStringLiteral(
    "<b>*Символ | (вертикальная черта) используется для разделения реквизитов платежа<br>*Если в реквизитах "
    "используется префикс - он должен быть указан</b> ");
const QString kColumns = QStringLiteral("№ Платежа;Провайдер (ID);Реквизиты;Внесенная сумма, руб.");
const QString kImportStyle = QStringLiteral(
    "QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    KESTRUM_DISABLED_BUTTON_STYLE
    "QPushButton:pressed { background: #696969; } QPushButton:disabled { color: #a0a0a0; } "
    "QLineEdit { border: 2px solid #585757; border-radius: 5px; background: white; }");
// The error list names at most this many skipped lines in its message.
constexpr int kListedBadLines = 20;
// The providers the choosers never offer besides the deleted ones.
constexpr int kHiddenGroup = 13;
constexpr int kHiddenProvider = 43;

QPushButton* Button(const QString& name, const QString& text, int height, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setMinimumSize(85, height);
    return button;
}

} // namespace

PaymentsImportWidget::PaymentsImportWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PaymentsImportWidget"));
    BuildForm();
    stepTimer = new QTimer(this);
    stepTimer->setSingleShot(true);
    connect(stepTimer, &QTimer::timeout, this, &PaymentsImportWidget::LoadPaymentsAsync);
    connect(this, &PaymentsImportWidget::PaymentProcessed, this, &PaymentsImportWidget::OnPaymentProcessed,
            Qt::QueuedConnection);
    connect(this, &PaymentsImportWidget::ImportFinished, this, &PaymentsImportWidget::OnImportFinished,
            Qt::QueuedConnection);
    progressLabel->clear();
    // The records' table uses whatever room the screen has.
    WindowFit::Fit(this, QSize(582, 512), WindowFit::kRoomyShare);
}

PaymentsImportWidget::~PaymentsImportWidget()
{
    if (running)
        Log(1, QStringLiteral("Payments import window closed during a run: %1 of %2 records processed")
                   .arg(next)
                   .arg(runEntries.size()));
}

PaymentWindow* PaymentsImportWidget::ImportPaymentWindow() const
{
    return paymentWindow.data();
}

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
    auto* encodingLabel = new QLabel(QStringLiteral("Кодировка: "), settingsGroup);
    encodingLabel->setObjectName(QStringLiteral("encodingLabel"));
    encodingBox = new QComboBox(settingsGroup);
    encodingBox->setObjectName(QStringLiteral("encodingBox"));
    encodingBox->setFixedSize(100, 25);
    encodingBox->addItems(PaymentsImportReader::Encodings());
    importButton = Button(QStringLiteral("importButton"), QStringLiteral("Импорт"), 25, settingsGroup);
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
    paymentsView->clear();
    paymentsView->setColumnCount(4);
    paymentsView->setHeaderLabels(kColumns.split(QLatin1Char(';')));
    // Sorted by the payment number, ascending, until the operator clicks a header.
    paymentsView->header()->setSortIndicator(0, Qt::AscendingOrder);
    paymentsView->setSortingEnabled(true);
}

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
    if (filePath.isEmpty()) {
        Notify(1, kNoFile);
        return;
    }
    QString delimiter = delimiterBox->text();
    if (delimiter.isEmpty()) {
        Notify(1, kNoDelimiter);
        delimiter = QStringLiteral(";");
    }
    entries.clear();
    registeredFromLoaded = 0;
    ShowRecordsTable();
    progressLabel->clear();

    const QString encoding = PaymentsImportReader::EncodingForIndex(encodingBox->currentIndex());
    const PaymentsImportReader::Result read = PaymentsImportReader::ReadFile(filePath, encoding, delimiter);
    if (!read.failure.isEmpty()) {
        Log(2, QStringLiteral("Payments import file %1 not loaded: %2").arg(filePath, read.failure));
        Notify(2, read.failure);
        return;
    }
    entries = read.entries;
    // Rows are added with sorting off, then sorted once.
    paymentsView->setSortingEnabled(false);
    QList<QTreeWidgetItem*> items;
    items.reserve(read.rows.size());
    for (const QStringList& row : read.rows)
        items.append(new QTreeWidgetItem(row));
    paymentsView->addTopLevelItems(items);
    paymentsView->setSortingEnabled(true);
    Log(0, QStringLiteral("Payments import file %1 loaded (%2): %3 records, %4 lines skipped")
               .arg(filePath, encoding)
               .arg(entries.size())
               .arg(read.badLines.size()));
    if (!read.badLines.isEmpty()) {
        // One message for the whole file, naming the lines skipped.
        QStringList numbers;
        for (int i = 0; i < read.badLines.size() && i < kListedBadLines; ++i)
            numbers.append(QString::number(read.badLines.at(i)));
        if (read.badLines.size() > kListedBadLines)
            numbers.append(QStringLiteral("..."));
        Notify(1, kBadLines + QStringLiteral("\nПропущено строк: %1 (%2)")
                                  .arg(read.badLines.size())
                                  .arg(numbers.join(QStringLiteral(", "))));
    }
}

void PaymentsImportWidget::OnPerformImportButtonClicked()
{
    if (running)
        return;
    ShellServices* shell = Shell();
    if (!shell || shell->HasPermission(Permissions::kPayments) == 0) {
        Notify(1, kNoRights);
        return;
    }
    if (entries.isEmpty()) {
        Notify(2, kNothingLoaded);
        return;
    }
    // Records already registered, from this load or from the same records
    // loaded before (in any window, before a restart): running them again
    // registers every payment a second time, which takes the operator's word
    // ("Нет" the default).
    const QString question = RepeatQuestion();
    if (!question.isEmpty()
        && !(shell->Dialogs() && shell->Dialogs()->AskDefaultNo(QStringLiteral("Повторный импорт платежей"), question))) {
        Log(0, QStringLiteral("Payments import of the same %1 records not run again").arg(entries.size()));
        return;
    }
    errors.clear();
    processed = 0;
    runEntries = entries;
    runDigest = ImportedRecords::Digest(entries);
    runFile = filePath;
    next = 0;
    running = true;
    applyImportButton->setEnabled(false);
    importButton->setEnabled(false);
    // The import's own payment window, never shown: the operator's payment
    // window keeps whatever is being typed in it.
    if (!paymentWindow) {
        paymentWindow = new PaymentWindow(this);
        paymentWindow->setObjectName(QStringLiteral("ImportPaymentWindow"));
    }
    progressLabel->setText(QStringLiteral("Обработано платежей %1 из %2").arg(0).arg(runEntries.size()));
    Log(0, QStringLiteral("Payments import of %1 records started by operator %2")
               .arg(runEntries.size())
               .arg(shell->CurrentUser().Name));
    stepTimer->start(0);
}

QString PaymentsImportWidget::RepeatQuestion() const
{
    const QString folder = Shell() ? Shell()->GetDataPath() : QString();
    ImportedRecords::Entry seen;
    if (!folder.isEmpty() && ImportedRecords::Find(folder, ImportedRecords::Digest(entries), &seen)) {
        return QStringLiteral("Эти записи уже импортированы %1 (файл %2): зарегистрировано платежей: %3 (записей в "
                              "файле: %4). Выполнить импорт еще раз? Каждый платеж будет зарегистрирован повторно.")
            .arg(seen.firstRegistered.toString(QStringLiteral("dd.MM.yyyy hh:mm")), seen.file)
            .arg(seen.registered)
            .arg(entries.size());
    }
    if (registeredFromLoaded > 0)
        return QStringLiteral("Из загруженных записей уже зарегистрировано платежей: %1 из %2. Выполнить импорт еще "
                              "раз? Каждый платеж будет зарегистрирован повторно.")
            .arg(registeredFromLoaded)
            .arg(entries.size());
    return QString();
}

QString PaymentsImportWidget::ProcessEntry(const PaymentsImportEntry& entry)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core)
        return kNoProvider;
    const Provider provider = core->GetProviderByID(entry.ProviderID);
    if (provider.Name.isEmpty())
        return kNoProvider;
    // Refused as the choosers refuse it: they never offer such a provider.
    if (provider.Deleted || provider.Group == kHiddenGroup || provider.ProviderID == kHiddenProvider)
        return kProviderBlocked;
    paymentWindow->SetProvider(provider);
    // Details of another number of values than the provider has fields fill
    // nothing (a single value would otherwise land in the first field and the
    // others stay empty): the payment window then refuses the empty fields.
    const QStringList values = entry.PaymentData.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (values.size() == paymentWindow->Fields().size()) {
        QString details = entry.PaymentData;
        details.replace(QStringLiteral("|"), QStringLiteral("&#x9;"), Qt::CaseSensitive);
        paymentWindow->SetPaymentData(details, entry.Amount);
    }
    return paymentWindow->ValidateAndRegister();
}

// One step of the run: one record, then the pause before the next.
void PaymentsImportWidget::LoadPaymentsAsync()
{
    if (!running)
        return;
    if (next >= runEntries.size()) {
        StopRun();
        emit ImportFinished();
        return;
    }
    const PaymentsImportEntry entry = runEntries.at(next++);
    const QString answer = ProcessEntry(entry);
    if (answer == QStringLiteral("OK")) {
        ++registeredFromLoaded;
        const QString folder = Shell() ? Shell()->GetDataPath() : QString();
        if (folder.isEmpty()
            || !ImportedRecords::NoteRegistered(folder, runDigest, runFile, QDateTime::currentDateTime()))
            Log(2, QStringLiteral("Payments import: the registered payment of line %1 is not noted in the list of "
                                  "imported records").arg(entry.Number));
    }
    else
        errors.append(QStringLiteral("%1 - %2").arg(QString::number(entry.Number), answer));
    emit PaymentProcessed();
    if (next >= runEntries.size()) {
        StopRun();
        emit ImportFinished();
        return;
    }
    stepTimer->start(pace);
}

void PaymentsImportWidget::StopRun()
{
    stepTimer->stop();
    running = false;
    applyImportButton->setEnabled(true);
    importButton->setEnabled(true);
}

void PaymentsImportWidget::OnPaymentProcessed()
{
    ++processed;
    progressLabel->setText(
        QStringLiteral("Обработано платежей %1 из %2").arg(processed).arg(running ? runEntries.size() : entries.size()));
}

void PaymentsImportWidget::closeEvent(QCloseEvent* event)
{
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
    Log(0, QStringLiteral("Payments import finished: %1 records, %2 refused").arg(runEntries.size()).arg(errors.size()));
    if (errors.isEmpty()) {
        Notify(0, kDone.arg(entries.size()));
        return;
    }
    Notify(2, kSomeFailed);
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
    if (running) {
        Log(1, QStringLiteral("Payments import cancelled by the operator after %1 of %2 records")
                   .arg(next)
                   .arg(runEntries.size()));
        StopRun();
    }
    filePath.clear();
    entries.clear();
    registeredFromLoaded = 0;
    ShowRecordsTable();
    close();
}

#include "moc_paymentsimportwidget.cpp"
