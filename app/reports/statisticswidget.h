#ifndef STATISTICSWIDGET_H
#define STATISTICSWIDGET_H

#include <QDateTime>
#include <QUrl>
#include <QWidget>

#include "statisticsreport.h"

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QModelIndex;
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
class StatisticsWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kTitle;
    static const QString kExportFilter;
    static const QString kExportFailed;
    static const QString kExportDone;
    static const QString kBuildReportFirst;
    static const QString kPrintTitle;
    static const QString kNoRights;
    static const QString kProviderBlocked;
    static const QString kNoMoney;

    explicit StatisticsWidget(QWidget* parent = nullptr);

    // The last report built (empty until "Показать" was pressed).
    const StatisticsReport& ShownReport() const;
    bool ReportShown() const { return reportShown; }
    QTableView* ReportView() const { return reportView; }
    StatisticsReportModel* ReportModel() const { return model; }

    // The name the export is written under: ".csv" appended unless the name
    // holds ".csv" somewhere already.
    static QString ExportFileName(const QString& chosen);
    // Writes the export. A regular file (or a new one) is replaced whole or
    // not at all; anything else (a device) is written directly and every
    // failed write is reported. False with a reason in `error`.
    static bool WriteExport(const QString& path, const QByteArray& bytes, QString* error);

    // Whether a report is still being read (the read is synchronous: never).
    bool IsLoading() const { return false; }

signals:
    // The report asked for is shown.
    void LoadFinished();
    // An export ended: written (true), failed or cancelled (false).
    void ExportFinished(bool ok);

private slots:
    void OnCreateReportButtonClicked();
    void OnExportReportButtonClicked();
    void OnPaymentClicked(QUrl url);
    void OnCloseButtonClicked();
    void OnPrintReportButtonClicked();
    void OnReportCellClicked(const QModelIndex& index);

private:
    void BuildForm();
    StatisticsReport ReadReport() const;
    bool Export();

    QDateTimeEdit* startDateBox = nullptr;
    QDateTimeEdit* endDateBox = nullptr;
    QCheckBox* useGrouppingCheckBox = nullptr;
    QLabel* headingLabel = nullptr;
    QTableView* reportView = nullptr;
    QLabel* totalsLabel = nullptr;
    StatisticsReportModel* model = nullptr;
    bool reportShown = false;
};

#endif // STATISTICSWIDGET_H
