#ifndef CSVCELL_H
#define CSVCELL_H

#include <QString>

// A value that came from outside the program (a provider's name from the
// server, a customer's payment data, an operator's login) as one cell of the
// payments export, whose fields are separated by ";" with a CR LF after
// every line. Ordinary values are kept as they are; only what would change
// the file's form or turn the cell into a formula in a spreadsheet is
// neutralised:
//   - ";", CR and LF inside the value become a blank (no extra cells or rows);
//   - a value starting with "=", "+", "-", "@", a tab or a CR gets an
//     apostrophe in front, which a spreadsheet reads as "text, not a formula";
//   - a value holding a double quote is written quoted, its quotes doubled
//     (RFC 4180): unquoted, a leading quote would open a quoted cell that a
//     reader ends wherever the value's next quote is, taking separators and
//     line ends into it, or hand a formula out of it. Read back, the cell is
//     the value (with the apostrophe, if it got one).
// Numbers the program formats itself (amounts, dates, ids) do not go through
// here: a negative amount stays a number.
QString CsvCellText(const QString& value);

// True when CsvCellText would give the value back unchanged.
bool CsvCellIsPlain(QStringView value);

#endif // CSVCELL_H
