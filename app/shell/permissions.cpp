#include "permissions.h"

namespace Permissions {

int FlagsFor(const QList<Permission>& permissions, const QString& objectName)
{
    for (const Permission& permission : permissions) {
        if (permission.ObjectName == objectName)
            return permission.PermissionFlags;
    }
    return 0;
}

} // namespace Permissions
