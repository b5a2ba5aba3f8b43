#include "permissions.h"

namespace Permissions {

Need NeedOf(Act act)
{
    switch (act) {
    // Taking payments is the cashier's work: a role that may take them may
    // also send them at once, import them, repeat one, and abandon one (the
    // customer's money back). The write flag of "Payments" is one the roles
    // tab never gives, so it gates nothing.
    case Act::TakePayment:
    case Act::RefreshData:
    case Act::ImportPayments:
    case Act::RepeatPayment:
    case Act::AbandonPayment:
        return {kPayments, 0};
    case Act::SeeBalance:
        return {kBalance, 0};
    case Act::OpenStatistics:
        return {kStatistics, 0};
    case Act::OpenEncashment:
        return {kEncashment, 0};
    // Closing a period cannot be undone: the owner gives it to a role.
    case Act::CloseEncashment:
        return {kEncashment, kWrite};
    case Act::OpenSettings:
        return {kSettings, 0};
    case Act::ChangeSettings:
        return {kSettings, kWrite};
    // The console posts whatever is typed to the processing server.
    case Act::UseConsole:
        return {kSettings, kRead | kWrite};
    case Act::OpenPrinting:
        return {kPrinting, 0};
    case Act::ChangePrinting:
        return {kPrinting, kWrite};
    }
    // An act not named above is allowed to nobody.
    return {QString(), kRead | kWrite | 4};
}

QList<Act> AllActs()
{
    return {Act::TakePayment,    Act::RefreshData,     Act::ImportPayments, Act::RepeatPayment, Act::AbandonPayment,
            Act::SeeBalance,     Act::OpenStatistics,  Act::OpenEncashment, Act::CloseEncashment, Act::OpenSettings,
            Act::ChangeSettings, Act::UseConsole,      Act::OpenPrinting,   Act::ChangePrinting};
}

int FlagsFor(const QList<Permission>& permissions, const QString& objectName)
{
    for (const Permission& permission : permissions) {
        if (permission.ObjectName == objectName)
            return permission.PermissionFlags;
    }
    return 0;
}

bool Allows(int flags, Act act)
{
    const int needed = NeedOf(act).flags;
    return flags != 0 && (flags & needed) == needed;
}

bool WriteMatters(const QString& objectName)
{
    for (Act act : AllActs()) {
        const Need need = NeedOf(act);
        if (need.object == objectName && (need.flags & kWrite) != 0)
            return true;
    }
    return false;
}

} // namespace Permissions
