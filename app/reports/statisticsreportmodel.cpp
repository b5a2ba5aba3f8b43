/*
 * Presents a StatisticsReport as a Qt table model without copying its cells: SetReport swaps a new
 * report in inside a model reset and caches its column titles, and data() asks the report for each
 * cell's text only when the view requests it. The link column (the local id, absent in grouped
 * mode) is drawn blue and underlined, and LinkedPayment maps a click on it back to the row's ID.
 */
#include "statisticsreportmodel.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include "statisticsreader.h"

StatisticsReportModel::StatisticsReportModel(QObject* parent) : QAbstractTableModel(parent) {}

StatisticsReportModel::~StatisticsReportModel()
{
    // The report is moved into LetGoOfReportRows instead of being freed by the member's own
    // destructor.
    LetGoOfReportRows(std::move(report));
}

void StatisticsReportModel::SetReport(StatisticsReport newReport)
{
    beginResetModel();
    // The swap sits inside the reset so views never read the new rows early; afterwards newReport
    // holds the report shown before.
    std::swap(report, newReport);
    // Cached so that columnCount and headerData do not split the column line on every call.
    columns = report.Columns();
    endResetModel();
    // The report shown before may be a year's. None shown before has
    // nothing to give back: the heap is left alone while the new report is
    // laid out.
    if (!newReport.Rows().isEmpty())
        LetGoOfReportRows(std::move(newReport));
}

int StatisticsReportModel::LinkedPayment(const QModelIndex& index) const
{
    // In grouped mode LinkColumn is -1, which no valid index's column equals, so every cell there
    // yields 0.
    if (!index.isValid() || index.model() != this || index.column() != report.LinkColumn())
        return 0;
    return report.Rows().value(index.row()).ID;
}

int StatisticsReportModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(report.Rows().size());
}

int StatisticsReportModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columns.size());
}

QVariant StatisticsReportModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= report.Rows().size() || index.column() >= columns.size())
        return QVariant();
    const bool link = index.column() == report.LinkColumn();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return report.CellText(index.row(), index.column());
    case Qt::TextAlignmentRole:
        // Only the per-payment table right-aligns its three amount columns (1 to 3); in grouped
        // mode the amounts stay left-aligned.
        if (!report.Grouped() && index.column() >= 1 && index.column() <= 3)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        if (link)
            return QBrush(QColor(Qt::blue));
        return QVariant();
    case Qt::FontRole:
        if (link) {
            QFont font;
            font.setUnderline(true);
            return font;
        }
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant StatisticsReportModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size())
        return columns.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

#include "moc_statisticsreportmodel.cpp"
