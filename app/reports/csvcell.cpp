#include "csvcell.h"

#include <algorithm>

namespace {

bool StartsFormula(QStringView value)
{
    if (value.isEmpty())
        return false;
    const QChar first = value.front();
    return first == u'=' || first == u'+' || first == u'-' || first == u'@';
}

bool Breaks(QChar c)
{
    return c == u';' || c == u'\r' || c == u'\n';
}

} // namespace

bool CsvCellIsPlain(QStringView value)
{
    return !StartsFormula(value) && std::none_of(value.begin(), value.end(), Breaks);
}

QString CsvCellText(const QString& value)
{
    if (CsvCellIsPlain(value))
        return value;
    QString cell = value;
    for (QChar& c : cell) {
        if (Breaks(c))
            c = QLatin1Char(' ');
    }
    if (StartsFormula(cell))
        cell.prepend(QLatin1Char('\''));
    return cell;
}
