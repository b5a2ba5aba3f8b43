#ifndef STATISTICSWIDGET_H
#define STATISTICSWIDGET_H

#include <QDateTime>
#include <QFutureWatcher>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

#include "statisticsreader.h"
#include "statisticsreport.h"
#include "common/workinhand.h"

class QCheckBox;
class QKeyEvent;
class QDateTimeEdit;
class QLabel;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QTableView;
class StatisticsReportModel;

// The payments report window: every payment created in a period, one line a
// payment or one line a provider, with the totals of the period. It exports
// the report of the period as a CSV file, prints the report shown, and opens
// a new payment window from a payment's local id in the report.
//
// On screen the report is a table of the same rows, columns and totals as the
// HTML document that is printed.
//
// A long period is read a piece at a time between turns of the event loop,
// a long report is formed from the pieces read (its rows joined, its totals
// summed) off the window's thread, and a long export is written off the
// window's thread, a piece of rows at a time: a bar shows how far any of
// them has come and "Отмена" stops it (a stopped export leaves no file, a
// stopped report shows nothing). A report or export asked for while another
// is read or formed replaces it. A short period is read, its report formed,
// and a short export written, before the button's click returns.
class StatisticsWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kTitle;
    static const QString kExportFilter;
    static const QString kExportFailed;
    static const QString kExportDone;
    static const QString kExportCancelled;
    static const QString kBuildReportFirst;
    static const QString kPrintTitle;
    static const QString kNoRights;
    static const QString kProviderBlocked;
    static const QString kNoMoney;
    // Reports of fewer rows read are formed on the window's thread.
    static constexpr int kRowsFormedHere = 20000;

    explicit StatisticsWidget(QWidget* parent = nullptr);
    ~StatisticsWidget() override;

    // The last report built (empty until "Показать" was pressed).
    const StatisticsReport& ShownReport() const;
    bool ReportShown() const { return reportShown; }
    QTableView* ReportView() const { return reportView; }
    StatisticsReportModel* ReportModel() const { return model; }

    // The name the export is written under: ".csv" appended unless the name
    // holds ".csv" somewhere already.
    static QString ExportFileName(const QString& chosen);
    // Writes the export of a report, a piece of rows at a time; `goOn` is
    // asked between pieces with the rows written so far and stops the
    // export by answering false. A regular file (or a new one) is replaced
    // whole or not at all (a stopped export leaves the old file or none);
    // anything else (a device) is written directly and every failed write is
    // reported. False with a reason in `error`.
    static bool WriteExport(const QString& path, const StatisticsReport& report,
                            const std::function<bool(int rows)>& goOn, QString* error);

    // Whether the report asked for with "Показать" is still being read or
    // formed.
    bool IsLoading() const;
    // Whether an export is being read or written.
    bool IsExporting() const;
    QProgressBar* ProgressBar() const { return progressBar; }
    // How long one turn of the event loop may read before the window gets
    // it back (the first turn of a read, then each one after; 0 reads one
    // piece a turn), from how many rows on an export is written off the
    // window's thread, and from how many rows read on a report is formed
    // off the window's thread.
    void SetReadBudget(int firstTurn, int laterTurns, int rowsWrittenHere, int rowsFormedHere = kRowsFormedHere);
    // Whether the report read is being formed off the window's thread.
    bool IsForming() const { return former != nullptr; }

public slots:
    // Stops the read or export under way.
    void Cancel();

signals:
    // The report asked for is on screen (a read replaced by a newer one or
    // cancelled does not tell).
    void LoadFinished();
    // An export ended: written (true), or failed or cancelled (false).
    void ExportFinished(bool ok);

private slots:
    void OnCreateReportButtonClicked();
    void OnExportReportButtonClicked();
    void OnPaymentClicked(QUrl url);
    void OnCloseButtonClicked();
    void OnPrintReportButtonClicked();
    void OnReportCellClicked(const QModelIndex& index);

protected:
    // Escape stops what runs (as "Отмена"), and with nothing running closes
    // the window: it holds nothing of its own. Enter presses the button the
    // keyboard is on, and from the report's parameters "Показать".
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Job
    {
        None,
        Show,
        Export,
        Write
    };

    void BuildForm();
    // Starts reading the period of the form for a job (replacing any job
    // under way).
    void StartRead(Job job);
    void ContinueRead(int run, int budgetMs);
    // The period was read: its report is formed, then shown or exported.
    void FormReport(int run);
    void EndRead(const StatisticsReport& report);
    // Drops the read under way; what it read is let go off the window's
    // thread, its memory given back.
    void DropReader();
    void ShowReport(const StatisticsReport& report);
    void StartWrite(const StatisticsReport& report);
    void EndExport(bool ok, const QString& error, int rows);
    void SetBusy(bool busy);

    QDateTimeEdit* startDateBox = nullptr;
    QDateTimeEdit* endDateBox = nullptr;
    QPushButton* createButton = nullptr;
    QCheckBox* useGrouppingCheckBox = nullptr;
    QLabel* headingLabel = nullptr;
    QTableView* reportView = nullptr;
    QLabel* totalsLabel = nullptr;
    StatisticsReportModel* model = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* cancelButton = nullptr;
    bool reportShown = false;

    // The job under way and its number: a newer one makes an older one's
    // pieces void.
    Job job = Job::None;
    int run = 0;
    std::unique_ptr<StatisticsReader> reader;
    QString exportPath;
    QString readAuthor;
    QFutureWatcher<QString>* writer = nullptr;
    QFutureWatcher<StatisticsReport>* former = nullptr;
    int firstTurnMs = 40;
    int turnMs = 25;
    int writtenHere = 20000;
    int formedHere = kRowsFormedHere;
    // An export being written holds the self-update.
    WorkInHand workInHand{[this]() { return IsExporting(); }};
};

#endif // STATISTICSWIDGET_H
