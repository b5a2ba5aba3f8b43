#ifndef KESTRUM_DATABASEFILE_H
#define KESTRUM_DATABASEFILE_H

#include <QString>

namespace guitest {

// Changes a workstation's database file as an earlier program or a
// maintainer's tool would, past the rules the program holds update scripts
// to (a PRAGMA included): the statements of `script` (split at ';') in one
// transaction, on a connection of their own keyed with `key`. False, with
// `error` set, when one fails (nothing is kept then).
bool ChangeDatabaseFile(const QString& path, const QString& key, const QString& script, QString* error);

} // namespace guitest

#endif // KESTRUM_DATABASEFILE_H
