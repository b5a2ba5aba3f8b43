#ifndef WINMSI_PACKAGECHECK_H
#define WINMSI_PACKAGECHECK_H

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
bool checkPackageWhole(const PackageStorage &storage, QString *why);

} // namespace winmsi

#endif
