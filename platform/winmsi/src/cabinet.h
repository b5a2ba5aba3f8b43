#ifndef WINMSI_CABINET_H
#define WINMSI_CABINET_H

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>

namespace winmsi {

// Extracts the wanted entries of a cabinet held in memory (libgcab), reading
// the cabinet once into memory: entry NAME is written below the sandbox root to
// "<folder>/<wanted[NAME]>", a number, so no name from the cabinet ever reaches
// the file system, and never through a link. *extracted gets the numbers
// written. Each entry's bytes are first shown to `verify` (with its number):
// a reason back refuses the entry before it is written, and *lies is set (the
// cabinet holds something other than what the package lists); *lies is set
// too when the cabinet does not read at all. False with a
// reason.
// The unpacking goes in pieces, one file of the cabinet at a time: `between`
// (when given) is asked before each file is unpacked and before each is
// written, so the caller can report progress and its window answer; false
// from it stops the unpacking at once (false back, *lies not set).
bool extractCabinet(const QByteArray &cabinet, const QHash<QString, int> &wanted, const QString &folder,
                    const std::function<QString(int, const QByteArray &)> &verify, QSet<int> *extracted,
                    QString *error, bool *lies, const std::function<bool()> &between = {});

} // namespace winmsi

#endif
