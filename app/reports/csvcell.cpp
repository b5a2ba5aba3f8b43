#include "csvcell.h"

QString CsvCellText(const QString& value)
{
    QString cell = value;
    for (QChar& c : cell) {
        if (c == QLatin1Char(';') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    }
    if (!cell.isEmpty()) {
        const QChar first = cell.at(0);
        if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-')
            || first == QLatin1Char('@'))
            cell.prepend(QLatin1Char('\''));
    }
    return cell;
}
