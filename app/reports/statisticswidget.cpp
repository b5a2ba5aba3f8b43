#include "statisticswidget.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTableView>
#include <QTextDocument>
#include <QVBoxLayout>

#include "AtomicFile.h"
#include "clock.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "paymentwindow.h"
#include "permissions.h"
#include "shellservices.h"
#include "statisticsreportmodel.h"

const QString StatisticsWidget::kTitle = QStringLiteral("Отчет по платежам");
const QString StatisticsWidget::kExportFilter = QStringLiteral("Текстовые файлы с разделителем (*.csv)");
const QString StatisticsWidget::kExportFailed = QStringLiteral("Ошибка при сохранении файла отчета");
const QString StatisticsWidget::kExportDone = QStringLiteral("Экспорт успешно завершен");
const QString StatisticsWidget::kBuildReportFirst = QStringLiteral("Пожалуйста, сформируйте отчет для печати");
const QString StatisticsWidget::kPrintTitle = QStringLiteral("Печать отчета по платежам");
const QString StatisticsWidget::kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");
const QString StatisticsWidget::kProviderBlocked =
    QStringLiteral("Данный провайдер заблокирован, проведение платежа в его пользу невозможно");
const QString StatisticsWidget::kNoMoney = QStringLiteral("На балансе агента недостаточно средств для приема платежей");

namespace {

const QString kDateFormat = QStringLiteral("dd.MM.yyyy hh:mm");
const QString kWindowStyle = QStringLiteral(
    "QWidget#StatisticsWidget { background-color: #dbd9d9; } QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    "QPushButton:pressed { background: #696969; } QPushButton:default { border-color: navy; } "
    "QLineEdit, QDateTimeEdit { border: 2px solid #585757; border-radius: 5px; background: white; }");
// Rows of the table are measured on this many rows only, so a long report
// does not lay every row out to size its columns.
constexpr int kMeasuredRows = 200;

void Notify(int level, const QString& text)
{
    if (Shell())
        Shell()->UserNotifyNeeded(LogEntryContainer(level, text));
}

void Log(int level, const QString& text)
{
    if (Shell())
        Shell()->Log(level, text);
}

QPushButton* Button(const QString& name, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFixedSize(85, 31);
    return button;
}

QDateTimeEdit* DateBox(const QString& name, const QDateTime& value, QWidget* parent)
{
    auto* box = new QDateTimeEdit(value, parent);
    box->setObjectName(name);
    box->setDisplayFormat(kDateFormat);
    box->setCalendarPopup(true);
    return box;
}

} // namespace

StatisticsWidget::StatisticsWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StatisticsWidget"));
    BuildForm();
}

void StatisticsWidget::BuildForm()
{
    resize(669, 555);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(kWindowStyle);

    const QDateTime now = Clock::Current().Now();
    auto* periodGroup = new QGroupBox(QStringLiteral("Параметры отчета"), this);
    periodGroup->setObjectName(QStringLiteral("paymentsPeriodGroupBox"));
    auto* periodLayout = new QGridLayout(periodGroup);
    periodLayout->setContentsMargins(9, 15, 9, 9);
    auto* startLabel = new QLabel(QStringLiteral("Начальная дата"), periodGroup);
    startLabel->setObjectName(QStringLiteral("startDateLabel"));
    auto* endLabel = new QLabel(QStringLiteral("Конечная дата"), periodGroup);
    endLabel->setObjectName(QStringLiteral("endDateLabel"));
    startDateBox = DateBox(QStringLiteral("startDateBox"), now.addDays(-1), periodGroup);
    endDateBox = DateBox(QStringLiteral("endDateBox"), now, periodGroup);
    periodLayout->addWidget(startLabel, 0, 0);
    periodLayout->addWidget(startDateBox, 1, 0);
    periodLayout->addWidget(endLabel, 0, 1);
    periodLayout->addWidget(endDateBox, 1, 1);
    auto* groupingRow = new QHBoxLayout;
    useGrouppingCheckBox = new QCheckBox(periodGroup);
    useGrouppingCheckBox->setObjectName(QStringLiteral("useGrouppingCheckBox"));
    useGrouppingCheckBox->setFixedSize(20, 26);
    auto* groupingLabel = new QLabel(QStringLiteral("Группировать по провайдерам"), periodGroup);
    groupingLabel->setObjectName(QStringLiteral("useGrouppingLabel"));
    groupingRow->addWidget(useGrouppingCheckBox);
    groupingRow->addWidget(groupingLabel);
    groupingRow->addStretch();
    periodLayout->addLayout(groupingRow, 2, 0, 1, 2);

    auto* reportGroup = new QGroupBox(QStringLiteral("Отчет"), this);
    reportGroup->setObjectName(QStringLiteral("reportBodyGroupBox"));
    auto* reportLayout = new QGridLayout(reportGroup);
    reportLayout->setContentsMargins(9, 15, 9, 9);
    headingLabel = new QLabel(reportGroup);
    headingLabel->setObjectName(QStringLiteral("reportHeadingLabel"));
    headingLabel->setTextFormat(Qt::RichText);
    headingLabel->setWordWrap(true);
    headingLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    model = new StatisticsReportModel(this);
    reportView = new QTableView(reportGroup);
    reportView->setObjectName(QStringLiteral("reportView"));
    reportView->setModel(model);
    reportView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    reportView->setSelectionMode(QAbstractItemView::SingleSelection);
    reportView->setWordWrap(false);
    reportView->setStyleSheet(QStringLiteral("QTableView { background: white; }"));
    reportView->verticalHeader()->hide();
    reportView->horizontalHeader()->setStretchLastSection(true);
    reportView->horizontalHeader()->setResizeContentsPrecision(kMeasuredRows);
    totalsLabel = new QLabel(reportGroup);
    totalsLabel->setObjectName(QStringLiteral("reportTotalsLabel"));
    totalsLabel->setTextFormat(Qt::RichText);
    totalsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reportLayout->addWidget(headingLabel, 0, 0);
    reportLayout->addWidget(reportView, 1, 0);
    reportLayout->addWidget(totalsLabel, 2, 0);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* exportButton = Button(QStringLiteral("exportReportButton"), QStringLiteral("Экспорт"), this);
    auto* printButton = Button(QStringLiteral("printReportButton"), QStringLiteral("Печать"), this);
    auto* createButton = Button(QStringLiteral("createReportButton"), QStringLiteral("Показать"), this);
    auto* closeButton = Button(QStringLiteral("closeButton"), QStringLiteral("Закрыть"), this);
    buttons->addWidget(exportButton);
    buttons->addWidget(printButton);
    buttons->addWidget(createButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(periodGroup);
    layout->addWidget(reportGroup, 1);
    layout->addLayout(buttons);

    connect(createButton, &QPushButton::clicked, this, &StatisticsWidget::OnCreateReportButtonClicked);
    connect(exportButton, &QPushButton::clicked, this, &StatisticsWidget::OnExportReportButtonClicked);
    connect(reportView, &QTableView::clicked, this, &StatisticsWidget::OnReportCellClicked);
    connect(closeButton, &QPushButton::clicked, this, &StatisticsWidget::OnCloseButtonClicked);
    connect(printButton, &QPushButton::clicked, this, &StatisticsWidget::OnPrintReportButtonClicked);
}

const StatisticsReport& StatisticsWidget::ShownReport() const
{
    return model->Report();
}

StatisticsReport StatisticsWidget::ReadReport() const
{
    const bool grouped = useGrouppingCheckBox->isChecked();
    const QDateTime start = startDateBox->dateTime();
    const QDateTime end = endDateBox->dateTime();
    ShellServices* shell = Shell();
    ITavCore* core = shell ? shell->Core() : nullptr;
    QList<PaymentStatisticsRow> rows;
    QList<Payment> cancelled;
    if (core) {
        rows = core->GetPaymentsStatistics(start, end, grouped);
        cancelled = core->GetCancelledPayments(start, end);
    }
    return StatisticsReport(start, end, grouped, shell ? shell->CurrentUser().Name : QString(), std::move(rows),
                            cancelled);
}

void StatisticsWidget::OnCreateReportButtonClicked()
{
    const StatisticsReport report = ReadReport();
    headingLabel->setText(report.HeadingHtml());
    totalsLabel->setText(report.TotalsHtml());
    // An accounted sum with a cost takes two lines; every row is given the
    // same height, so the view never measures rows one by one.
    bool twoLines = false;
    if (!report.Grouped()) {
        for (const PaymentStatisticsRow& row : report.Rows()) {
            if (row.Cost != 0) {
                twoLines = true;
                break;
            }
        }
    }
    const int line = reportView->fontMetrics().lineSpacing();
    reportView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    reportView->verticalHeader()->setDefaultSectionSize(line * (twoLines ? 2 : 1) + 8);
    model->SetReport(report);
    reportView->resizeColumnsToContents();
    reportShown = true;
    Q_EMIT LoadFinished();
}

QString StatisticsWidget::ExportFileName(const QString& chosen)
{
    if (chosen.contains(QStringLiteral(".csv"), Qt::CaseSensitive))
        return chosen;
    return chosen + QStringLiteral(".csv");
}

bool StatisticsWidget::WriteExport(const QString& path, const QByteArray& bytes, QString* error)
{
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) {
        // A device or a pipe cannot be replaced by renaming a file over it
        // (and must never be): write into it, and check every step.
        if (target.isDir()) {
            if (error)
                *error = QStringLiteral("%1 is a folder").arg(path);
            return false;
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            if (error)
                *error = file.errorString();
            return false;
        }
        const bool written = file.write(bytes) == bytes.size() && file.flush();
        const QString reason = file.errorString();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            if (error)
                *error = reason;
            return false;
        }
        return true;
    }
    const QFileDevice::Permissions permissions =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    return AtomicFile::Write(path, bytes, permissions, error);
}

void StatisticsWidget::OnExportReportButtonClicked()
{
    Q_EMIT ExportFinished(Export());
}

bool StatisticsWidget::Export()
{
    // The export reads the period afresh; it never uses the report on screen.
    const StatisticsReport report = ReadReport();
    ShellServices* shell = Shell();
    if (!shell)
        return false;
    const QString chosen = shell->Dialogs()->GetSaveFileName(nullptr, QString(), QString(), kExportFilter);
    if (chosen.isEmpty())
        return false;
    const QString path = ExportFileName(chosen);
    QString error;
    if (!WriteExport(path, report.CsvBytes(), &error)) {
        Log(2, QStringLiteral("Unable to write payments report to %1: %2").arg(path, error));
        Notify(2, kExportFailed);
        return false;
    }
    Log(0, QStringLiteral("Payments report exported to %1 (%2 rows)").arg(path).arg(report.Rows().size()));
    Notify(0, kExportDone);
    return true;
}

void StatisticsWidget::OnReportCellClicked(const QModelIndex& index)
{
    // The local id cell is the report's link: its text is the link target.
    if (index.isValid() && index.column() == model->Report().LinkColumn())
        OnPaymentClicked(QUrl(model->Report().CellText(index.row(), index.column())));
}

void StatisticsWidget::OnPaymentClicked(QUrl url)
{
    bool ok = false;
    const int localId = url.toString().toInt(&ok, 10);
    if (!ok)
        return;
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (shell->HasPermission(Permissions::kPayments) == 0) {
        Notify(1, kNoRights);
        return;
    }
    ITavCore* core = shell->Core();
    if (!core)
        return;
    const Payment payment = core->GetPaymentByLocalID(localId);
    if (payment.ID == -1)
        return;
    const Provider provider = core->GetProviderByID(payment.ProviderID);
    // A provider gone from the dictionary is as unusable as a blocked one.
    if (provider.Deleted || provider.Name.isEmpty()) {
        Notify(1, kProviderBlocked);
        return;
    }
    if (!shell->PaymentsAllowed()) {
        Notify(1, kNoMoney);
        return;
    }
    auto* window = new PaymentWindow(provider, this);
    window->setWindowTitle(QStringLiteral("Новый платеж - %1").arg(provider.Name));
    const QString amount = StatisticsReport::Money(double(payment.AcceptedAmount));
    if (!window->SetPaymentData(payment.PaymentData, amount))
        Log(1, QStringLiteral("Payment ID=%1 could not be put back into a new payment window").arg(localId));
    window->show();
}

void StatisticsWidget::OnCloseButtonClicked()
{
    close();
}

void StatisticsWidget::OnPrintReportButtonClicked()
{
    if (!reportShown) {
        Notify(1, kBuildReportFirst);
        return;
    }
    ShellServices* shell = Shell();
    if (!shell)
        return;
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintDialog dialog(&printer, nullptr);
    dialog.setObjectName(QStringLiteral("reportPrintDialog"));
    dialog.setWindowTitle(kPrintTitle);
    if (shell->Dialogs()->Exec(&dialog) != QDialog::Accepted)
        return;
    // The last report built, whatever the period and grouping show now.
    QTextDocument document;
    document.setHtml(model->Report().Html());
    document.print(&printer);
}
