#pragma once

#include <QMetaType>
#include <QString>

// One local operator (table Users) with the name of its role.
struct User
{
    int ID = 0;
    QString Name;
    QString Password;
    QString FirstName;
    QString Surname;
    QString LastName;
    QString Position;
    int RoleID = 0;  // -1 = no role
    QString RoleName;  // joined in when read
    bool Deleted = false;

    User() = default;
    User(int id, const QString& name, const QString& password, const QString& firstName,
         const QString& surname, const QString& lastName, const QString& position, int roleID,
         const QString& roleName, bool deleted)
        : ID(id), Name(name), Password(password), FirstName(firstName), Surname(surname),
          LastName(lastName), Position(position), RoleID(roleID), RoleName(roleName),
          Deleted(deleted)
    {
    }
};

// A role (table Roles).
struct Role
{
    int ID = 0;
    QString Name;
    QString Description;
    bool Deleted = false;

    Role() = default;
    Role(int id, const QString& name, const QString& description, bool deleted)
        : ID(id), Name(name), Description(description), Deleted(deleted)
    {
    }
};

// One access entry of a role (table Permissions): 2 access, plus 1 change.
struct Permission
{
    int ID = 0;
    int RoleID = 0;
    QString ObjectName;  // "Settings", "Payments", "Balance", "Statistics", "Printing", "Encashment"
    int PermissionFlags = 0;

    Permission() = default;
    Permission(int id, int roleID, const QString& objectName, int permissionFlags)
        : ID(id), RoleID(roleID), ObjectName(objectName), PermissionFlags(permissionFlags)
    {
    }
};

Q_DECLARE_METATYPE(User)
Q_DECLARE_METATYPE(Role)
Q_DECLARE_METATYPE(Permission)
