#ifndef WINMSI_PACKAGECHECK_H
#define WINMSI_PACKAGECHECK_H

#include <QHash>
#include <QList>
#include <QString>

namespace winmsi {

class PackageStorage;

// Checks a package whole, on its storage, before the engine reads anything of
// it: the string pool (lengths against the text it holds, use counts against
// the uses the tables make), the catalogue (_Tables, _Columns) against the
// streams the storage holds, each table's stream read whole as rows of its
// columns, the column types the engine reads, unique primary keys in every
// table, the rows every run needs, and the references between the tables the
// engine reads. False with the first damage found, said in words ("the table
// Component has two rows with the key C1").
// When `filled` is given, it gets for each table of the catalogue how many
// cells of each of its columns hold a value (-1 for a stream column), as the
// table's stream says, to be held against what the package library reads.
struct FilledColumn {
    QString name;
    qint64 count = 0;
};
using FilledCells = QHash<QString, QList<FilledColumn>>;
bool checkPackageWhole(const PackageStorage &storage, QString *why, FilledCells *filled = nullptr);

} // namespace winmsi

#endif
