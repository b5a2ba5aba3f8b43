#ifndef PERMISSIONS_H
#define PERMISSIONS_H

#include <QList>
#include <QString>

#include "common/records_users.h"

namespace Permissions {

// Permission object names the shell asks for.
inline const QString kSettings = QStringLiteral("Settings");
inline const QString kPayments = QStringLiteral("Payments");
inline const QString kBalance = QStringLiteral("Balance");
inline const QString kStatistics = QStringLiteral("Statistics");
inline const QString kPrinting = QStringLiteral("Printing");
inline const QString kEncashment = QStringLiteral("Encashment");

// The flags of the first permission whose object name equals `objectName`
// exactly (2 read, plus 1 write); 0 when there is none.
int FlagsFor(const QList<Permission>& permissions, const QString& objectName);

} // namespace Permissions

#endif // PERMISSIONS_H
