/*
 * Turns a value from outside the program into one cell of the semicolon-separated export. A value
 * that passes CsvCellIsPlain is returned unchanged. Otherwise separators and line ends become
 * blanks, a formula start gets an apostrophe in front, and a value that holds a quote is quoted
 * with its quotes doubled.
 */
#include "csvcell.h"

#include <algorithm>

namespace {

bool StartsFormula(QStringView value)
{
    if (value.isEmpty())
        return false;
    const QChar first = value.front();
    return first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t'
           || first == u'\r';
}

bool Breaks(QChar c)
{
    return c == u';' || c == u'\r' || c == u'\n';
}

} // namespace

bool CsvCellIsPlain(QStringView value)
{
    return !StartsFormula(value)
           && std::none_of(value.begin(), value.end(), [](QChar c) { return Breaks(c) || c == u'"'; });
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
    // A CR in front became a blank above, still the start of a formula.
    if (StartsFormula(value) || StartsFormula(cell))
        cell.prepend(QLatin1Char('\''));
    // For example, a"b becomes "a""b", while =1;2 becomes '=1 2 and is not quoted.
    if (cell.contains(u'"')) {
        cell.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        cell = QLatin1Char('"') + cell + QLatin1Char('"');
    }
    return cell;
}
