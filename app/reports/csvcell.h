#ifndef CSVCELL_H
#define CSVCELL_H

#include <QString>

// A value that came from outside the program (a provider's name from the
// server, a customer's payment data, an operator's login) as one cell of the
// payments export, whose fields are separated by ";" with a CR LF after
// every line and nothing quoted. Ordinary values are kept as they are; only
// what would change the file's form or turn the cell into a formula in a
// spreadsheet is neutralised:
//   - ";", CR and LF inside the value become a blank (no extra cells or rows);
//   - a value starting with "=", "+", "-" or "@" gets an apostrophe in
//     front, which a spreadsheet reads as "text, not a formula".
// Numbers the program formats itself (amounts, dates, ids) do not go through
// here: a negative amount stays a number.
QString CsvCellText(const QString& value);

// True when CsvCellText would give the value back unchanged.
bool CsvCellIsPlain(QStringView value);

#endif // CSVCELL_H
