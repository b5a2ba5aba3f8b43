#ifndef STATISTICSREPORTMODEL_H
#define STATISTICSREPORTMODEL_H

#include <QAbstractTableModel>

#include "statisticsreport.h"

// The rows of a payments report as a table for the screen: the same rows and
// columns as the printed report, each cell formed only when the view asks for
// it, so a report of thousands of payments appears at once. The local id
// column is drawn as a link.
class StatisticsReportModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit StatisticsReportModel(QObject* parent = nullptr);
    // The report shown is let go off the window's thread.
    ~StatisticsReportModel() override;

    // Replaces the report shown; the one before is let go off the window's
    // thread.
    void SetReport(StatisticsReport report);
    const StatisticsReport& Report() const { return report; }
    // The local payment id of a link cell; 0 for any other cell.
    int LinkedPayment(const QModelIndex& index) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    StatisticsReport report;
    QStringList columns;
};

#endif // STATISTICSREPORTMODEL_H
