#include "statisticswidget.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>
#include <QTableView>
#include <QTextDocument>
#include <QVBoxLayout>

#include <deque>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

#include "buttonstyle.h"
#include "clock.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "paymentwindow.h"
#include "permissions.h"
#include "shellservices.h"
#include "statisticsreportmodel.h"
#include "windowfit.h"

using shell::Notify;
using shell::Log;

const QString StatisticsWidget::kTitle = QStringLiteral("Отчет по платежам");
const QString StatisticsWidget::kExportFilter = QStringLiteral("Текстовые файлы с разделителем (*.csv)");
const QString StatisticsWidget::kExportFailed = QStringLiteral("Ошибка при сохранении файла отчета");
const QString StatisticsWidget::kExportDone = QStringLiteral("Экспорт успешно завершен");
const QString StatisticsWidget::kExportCancelled = QStringLiteral("Экспорт отчета отменен");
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
    "QLineEdit, QDateTimeEdit { border: 2px solid #585757; border-radius: 5px; background: white; } "
    KESTRUM_FOCUS_BUTTON_STYLE);
// The part of the screen the window takes: a report is read in its rows.
constexpr double kScreenShare = 0.9;
// Rows of the table are measured on this many rows only, so a long report
// does not lay every row out to size its columns.
constexpr int kMeasuredRows = 200;
// An export is written this many rows at a time.
constexpr int kRowsAPiece = 4096;
// How much of an export is written before it is handed on to the disk.
constexpr qint64 kWriteBackStep = 1024 * 1024;
const QString kWriteCancelled = QStringLiteral("the export was cancelled");

QPushButton* Button(const QString& name, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFixedSize(85, 31);
    return button;
}

// A date box that Tab leaves at once, as every other field: the arrows and
// the cursor keys reach its day, month, year, hours and minutes (a date box
// of Qt's own makes a Tab of each, ten Tabs for the period).
class DateBoxTabbedOver : public QDateTimeEdit
{
public:
    using QDateTimeEdit::QDateTimeEdit;

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

QDateTimeEdit* DateBox(const QString& name, const QDateTime& value, QWidget* parent)
{
    auto* box = new DateBoxTabbedOver(value, parent);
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
    // The report's table uses most of the room the screen has.
    WindowFit::Fit(this, QSize(669, 555), kScreenShare);
}

StatisticsWidget::~StatisticsWidget()
{
    // An export being written is stopped, and its file left out, before
    // the window goes.
    if (writer) {
        writer->disconnect(this);
        writer->cancel();
        writer->waitForFinished();
    }
    // What was read, or formed and not yet taken, goes off the window's
    // thread too (a report still being formed is let go where it is formed).
    DropReader();
    if (former) {
        former->disconnect(this);
        if (former->isFinished() && former->future().resultCount() > 0)
            LetGoOfReportRows(former->future().takeResult());
    }
    // What the window's thread frees after this (the view and its header of
    // a row each, the model, the HTML laid out) is given back too: once the
    // window is gone, after the report's rows, the heaps are trimmed again.
    QTimer::singleShot(0, QCoreApplication::instance(), []() { StatisticsReader::LetGoOnRowsHome([]() {}); });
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
    // The heading and the totals side by side over the rows: the rows get
    // the height (at 1024x768 a dozen of them show, not four).
    headingLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    totalsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    reportLayout->addWidget(headingLabel, 0, 0);
    reportLayout->addWidget(totalsLabel, 0, 1);
    reportLayout->addWidget(reportView, 1, 0, 1, 2);
    reportLayout->setRowStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* exportButton = Button(QStringLiteral("exportReportButton"), QStringLiteral("Экспорт"), this);
    auto* printButton = Button(QStringLiteral("printReportButton"), QStringLiteral("Печать"), this);
    createButton = Button(QStringLiteral("createReportButton"), QStringLiteral("Показать"), this);
    // What Enter presses from the report's parameters.
    createButton->setDefault(true);
    auto* closeButton = Button(QStringLiteral("closeButton"), QStringLiteral("Закрыть"), this);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("reportProgressBar"));
    progressBar->setRange(0, 1000);
    progressBar->hide();
    cancelButton = Button(QStringLiteral("cancelReportButton"), QStringLiteral("Отмена"), this);
    cancelButton->hide();
    buttons->insertWidget(0, progressBar, 1);
    buttons->insertWidget(1, cancelButton);
    buttons->addWidget(exportButton);
    buttons->addWidget(printButton);
    buttons->addWidget(createButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(periodGroup);
    layout->addWidget(reportGroup, 1);
    layout->addLayout(buttons);

    // The parameters, "Показать" (and "Отмена" while it reads), the rows,
    // then the other buttons.
    const QList<QWidget*> order{startDateBox, endDateBox,   useGrouppingCheckBox, createButton, cancelButton,
                                reportView,   exportButton, printButton,          closeButton};
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order.at(i - 1), order.at(i));

    connect(createButton, &QPushButton::clicked, this, &StatisticsWidget::OnCreateReportButtonClicked);
    connect(exportButton, &QPushButton::clicked, this, &StatisticsWidget::OnExportReportButtonClicked);
    connect(reportView, &QTableView::clicked, this, &StatisticsWidget::OnReportCellClicked);
    connect(closeButton, &QPushButton::clicked, this, &StatisticsWidget::OnCloseButtonClicked);
    connect(printButton, &QPushButton::clicked, this, &StatisticsWidget::OnPrintReportButtonClicked);
    connect(cancelButton, &QPushButton::clicked, this, &StatisticsWidget::Cancel);
}

const StatisticsReport& StatisticsWidget::ShownReport() const
{
    return model->Report();
}

bool StatisticsWidget::IsLoading() const
{
    return job == Job::Show;
}

bool StatisticsWidget::IsExporting() const
{
    return job == Job::Export || job == Job::Write;
}

void StatisticsWidget::SetReadBudget(int firstTurn, int laterTurns, int rowsWrittenHere, int rowsFormedHere)
{
    firstTurnMs = firstTurn;
    turnMs = laterTurns;
    writtenHere = rowsWrittenHere;
    formedHere = rowsFormedHere;
}

void StatisticsWidget::SetBusy(bool busy)
{
    progressBar->setVisible(busy);
    cancelButton->setVisible(busy);
}

void StatisticsWidget::StartRead(Job newJob)
{
    // What runs now is replaced: a read is dropped, a write stopped.
    if (job == Job::Write && writer)
        writer->cancel();
    else if (job == Job::Export)
        emit ExportFinished(false);
    ++run;
    job = newJob;
    ShellServices* shell = Shell();
    readAuthor = shell ? shell->CurrentUser().Name : QString();
    DropReader();
    reader = std::make_unique<StatisticsReader>(shell ? shell->Core() : nullptr, startDateBox->dateTime(),
                                                endDateBox->dateTime(), useGrouppingCheckBox->isChecked());
    progressBar->setValue(0);
    ContinueRead(run, firstTurnMs);
}

void StatisticsWidget::ContinueRead(int current, int budgetMs)
{
    if (current != run || !reader)
        return;
    reader->Read(budgetMs);
    if (!reader->Done()) {
        progressBar->setValue(int(progressBar->maximum() * reader->Progress()));
        SetBusy(true);
        RunNextTurn(this, [this, current]() { ContinueRead(current, turnMs); });
        return;
    }
    FormReport(current);
}

void StatisticsWidget::FormReport(int current)
{
    const std::unique_ptr<StatisticsReader> done = std::move(reader);
    const bool here = done->RowCount() < formedHere;
    auto form = [pieces = done->TakePieces(), cancelled = done->TakeCancelled(), start = done->Start(),
                 end = done->End(), grouped = done->Grouped(), author = readAuthor]() mutable {
        return StatisticsReport(start, end, grouped, author, StatisticsReader::Joined(std::move(pieces)), cancelled);
    };
    if (here) {
        EndRead(form());
        return;
    }
    // A year's rows are joined and summed off the window's thread (moving
    // them takes the window a quarter of a second); the bar stays full and
    // "Отмена" stays meanwhile. A report formed for a read replaced or
    // cancelled since is let go there too.
    progressBar->setValue(progressBar->maximum());
    SetBusy(true);
    auto* watcher = new QFutureWatcher<StatisticsReport>(this);
    former = watcher;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, current]() {
        watcher->deleteLater();
        if (former == watcher)
            former = nullptr;
        StatisticsReport report = watcher->future().takeResult();
        if (current != run) {
            // Replaced by a newer read, or cancelled.
            LetGoOfReportRows(std::move(report));
            return;
        }
        EndRead(report);
    });
    watcher->setFuture(QtConcurrent::run(std::move(form)));
}

void StatisticsWidget::EndRead(const StatisticsReport& report)
{
    if (job == Job::Export) {
        StartWrite(report);
        return;
    }
    job = Job::None;
    SetBusy(false);
    ShowReport(report);
    emit LoadFinished();
}

void StatisticsWidget::DropReader()
{
    // Let go after the pieces still being moved to their heap.
    if (reader)
        LetGoOfReportRows(std::move(reader));
}

void StatisticsWidget::ShowReport(const StatisticsReport& report)
{
    headingLabel->setText(report.HeadingHtml());
    totalsLabel->setText(report.TotalsHtml());
    // An accounted sum with a cost takes two lines; every row is given the
    // same height, so the view never measures rows one by one.
    const bool twoLines = !report.Grouped() && report.AnyCost();
    const int line = reportView->fontMetrics().lineSpacing();
    reportView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    reportView->verticalHeader()->setDefaultSectionSize(line * (twoLines ? 2 : 1) + 8);
    model->SetReport(report);
    reportView->resizeColumnsToContents();
    reportShown = true;
}

void StatisticsWidget::OnCreateReportButtonClicked()
{
    StartRead(Job::Show);
}

void StatisticsWidget::Cancel()
{
    if (job == Job::Write) {
        if (writer)
            writer->cancel();  // its end tells
        return;
    }
    if (job == Job::None)
        return;
    const bool exporting = job == Job::Export;
    ++run;
    DropReader();
    job = Job::None;
    SetBusy(false);
    if (exporting)
        EndExport(false, kWriteCancelled, 0);
}

void StatisticsWidget::StartWrite(const StatisticsReport& report)
{
    const int rows = int(report.Rows().size());
    if (rows < writtenHere) {
        QString error;
        const bool ok = WriteExport(exportPath, report, {}, &error);
        EndExport(ok, error, rows);
        return;
    }
    // A long export is written off the window's thread.
    job = Job::Write;
    progressBar->setValue(0);
    SetBusy(true);
    const int current = run;
    writer = new QFutureWatcher<QString>(this);
    QFutureWatcher<QString>* const watcher = writer;
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this, [this, rows](int written) {
        progressBar->setValue(int(qint64(progressBar->maximum()) * written / qMax(1, rows)));
    });
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, current, rows]() {
        watcher->deleteLater();
        if (writer == watcher)
            writer = nullptr;
        const bool answered = !watcher->isCanceled() && watcher->future().resultCount() > 0;
        const QString error = answered ? watcher->result() : kWriteCancelled;
        if (current != run) {
            emit ExportFinished(false);  // replaced by a newer job
            return;
        }
        EndExport(error.isEmpty(), error, rows);
    });
    const QString path = exportPath;
    watcher->setFuture(QtConcurrent::run([path, report, rows](QPromise<QString>& promise) mutable {
        promise.setProgressRange(0, rows);
        QString error;
        const bool ok = WriteExport(
            path, report,
            [&promise](int written) {
                promise.setProgressValue(written);
                return !promise.isCanceled();
            },
            &error);
        promise.addResult(ok ? QString() : (error.isEmpty() ? QStringLiteral("unknown error") : error));
        // The rows written are let go where they live, and their memory
        // given back.
        LetGoOfReportRows(std::move(report));
    }));
}

void StatisticsWidget::EndExport(bool ok, const QString& error, int rows)
{
    job = Job::None;
    SetBusy(false);
    if (ok) {
        Log(0, QStringLiteral("Payments report exported to %1 (%2 rows)").arg(exportPath).arg(rows));
        Notify(0, kExportDone);
    } else if (error == kWriteCancelled) {
        Log(0, QStringLiteral("Payments report export to %1 cancelled, nothing written").arg(exportPath));
        Notify(1, kExportCancelled);
    } else {
        Log(2, QStringLiteral("Unable to write payments report to %1: %2").arg(exportPath, error));
        Notify(2, kExportFailed);
    }
    emit ExportFinished(ok);
}

QString StatisticsWidget::ExportFileName(const QString& chosen)
{
    if (chosen.contains(QStringLiteral(".csv"), Qt::CaseSensitive))
        return chosen;
    return chosen + QStringLiteral(".csv");
}

bool StatisticsWidget::WriteExport(const QString& path, const StatisticsReport& report,
                                   const std::function<bool(int rows)>& goOn, QString* error)
{
    const auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QFileInfo target(path);
    // A device or a pipe cannot be replaced by renaming a file over it (and
    // must never be): it is written into, and every step checked. A regular
    // file is replaced whole or not at all.
    const bool device = target.exists() && !target.isFile();
    if (device && target.isDir())
        return fail(QStringLiteral("%1 is a folder").arg(path));
    QFile deviceFile(path);
    QSaveFile saveFile(path);
    QFileDevice* file = &saveFile;
    if (device) {
        file = &deviceFile;
        if (!deviceFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(deviceFile.errorString());
    } else {
        saveFile.setDirectWriteFallback(false);
        if (!saveFile.open(QIODevice::WriteOnly))
            return fail(saveFile.errorString());
        const QFileDevice::Permissions permissions =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (!saveFile.setPermissions(permissions)) {
            const QString reason = saveFile.errorString();
            saveFile.cancelWriting();
            return fail(reason);
        }
    }
    const auto abandon = [&](const QString& reason) {
        if (!device)
            saveFile.cancelWriting();  // the temporary file goes with it
        return fail(reason);
    };
    const auto put = [&](const QByteArray& bytes) { return file->write(bytes) == bytes.size(); };
    if (!put(report.CsvHead()))
        return abandon(file->errorString());
    const int rows = int(report.Rows().size());
    // The pieces are formed on the pool's threads a few ahead of the one
    // being written and written in their order as each is ready: the file
    // is being written from the first piece on, while the rest form, and
    // only the few pieces ahead are ever held.
    const int ahead = qMax(1, QThread::idealThreadCount()) * 2;
    // Pieces still being formed end before the report they read goes.
    struct Forming
    {
        std::deque<QFuture<QByteArray>> pieces;
        ~Forming()
        {
            for (QFuture<QByteArray>& piece : pieces)
                piece.waitForFinished();
        }
    } forming;
    int nextRow = 0;
    const auto formAhead = [&]() {
        while (int(forming.pieces.size()) < ahead && nextRow < rows) {
            const int start = nextRow;
            nextRow += kRowsAPiece;
            forming.pieces.push_back(QtConcurrent::run([&report, start]() {
                QByteArray piece;
                report.AppendCsvRows(&piece, start, start + kRowsAPiece);
                return piece;
            }));
        }
    };
    formAhead();
    int written = 0;
    // A regular file's written part goes on to the disk while the rest is
    // formed, so that the commit's sync waits only for the last of it.
    qint64 handedToDisk = 0;
    const auto startWriteBack = [&]() {
#ifdef Q_OS_LINUX
        const qint64 at = file->pos();
        if (device || at - handedToDisk < kWriteBackStep || !file->flush())
            return;
        ::sync_file_range(file->handle(), handedToDisk, at - handedToDisk, SYNC_FILE_RANGE_WRITE);
        handedToDisk = at;
#endif
    };
    while (!forming.pieces.empty()) {
        const QByteArray piece = forming.pieces.front().result();
        forming.pieces.pop_front();
        formAhead();
        if (!put(piece))
            return abandon(file->errorString());
        startWriteBack();
        written = qMin(rows, written + kRowsAPiece);
        if (goOn && !goOn(written))
            return abandon(kWriteCancelled);
    }
    if (!put(report.CsvTail()))
        return abandon(file->errorString());
    if (device) {
        const bool flushed = deviceFile.flush();
        const QString reason = deviceFile.errorString();
        deviceFile.close();
        if (!flushed || deviceFile.error() != QFileDevice::NoError)
            return fail(reason);
        return true;
    }
    if (!saveFile.commit())
        return fail(saveFile.errorString());
    return true;
}

void StatisticsWidget::OnExportReportButtonClicked()
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    const QString chosen = shell->Dialogs()->GetSaveFileName(nullptr, QString(), QString(), kExportFilter);
    if (chosen.isEmpty()) {
        emit ExportFinished(false);
        return;
    }
    exportPath = ExportFileName(chosen);
    // The export reads the period afresh; it never uses the report on screen.
    StartRead(Job::Export);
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
    if (!shell->May(Permissions::Act::RepeatPayment)) {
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
    WindowFit::Present(window, this);
}

void StatisticsWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
            button->click();
        else if (focusWidget() == startDateBox || focusWidget() == endDateBox || focusWidget() == useGrouppingCheckBox)
            createButton->click();
        return;
    }
    if (event->key() != Qt::Key_Escape) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (job != Job::None)
        Cancel();
    else
        close();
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

#include "moc_statisticswidget.cpp"
