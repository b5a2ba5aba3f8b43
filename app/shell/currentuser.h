#ifndef CURRENTUSER_H
#define CURRENTUSER_H

#include <QList>

#include "common/records_users.h"

// The signed-in operator: the user, the user's role and that role's rights.
struct CurrentUser
{
    User user;
    Role role;
    QList<Permission> permissions;
};

#endif // CURRENTUSER_H
