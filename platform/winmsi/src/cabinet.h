#ifndef WINMSI_CABINET_H
#define WINMSI_CABINET_H

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

namespace winmsi {

// Extracts the wanted entries of a cabinet held in memory (libgcab), reading
// the cabinet once into memory: entry NAME is written below the sandbox root to
// "<folder>/<wanted[NAME]>", a number, so no name from the cabinet ever reaches
// the file system, and never through a link. *extracted gets the numbers
// written. False with a reason.
bool extractCabinet(const QByteArray &cabinet, const QHash<QString, int> &wanted, const QString &folder,
                    QSet<int> *extracted, QString *error);

} // namespace winmsi

#endif
