/*
 * Checks whether the settings name a point, a server group, and at least one host.
 */
#include "AppSettings.h"

bool AppSettings::IsValid() const
{
    return !PointID.isEmpty() && PointID != QLatin1String("0") && !HostList.isEmpty() && Hosts >= 0;
}

bool IsValid(const AppSettings& settings)
{
    return settings.IsValid();
}
