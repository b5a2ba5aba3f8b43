// Local operators, their roles and each role's access flags.
//
// Passwords. The Password column holds "pbkdf2-sha256$<iterations>$<salt>$<hash>"
// (salt and hash in base64): a salted PBKDF2-HMAC-SHA256 of the password's
// UTF-8 bytes, checked in constant time. An empty column is the first-run state
// of the seeded administrator: only an empty password matches it, and an empty
// password matches nothing else. A stored text of any other form (damaged, or
// an unsalted digest text of an older program) matches no password at all.
//
// Writing users. The Password field of a User handed to AddUser or UpdateUser
// is the new password in plain text; the store hashes it. The readers never
// return the stored hash, so a record read back carries an empty Password:
// UpdateUser then keeps the stored password, and AddUser stores an empty one.
// AddUserHashed and UpdateUserHashed take the hash made by PasswordHash
// instead (made off the store's thread, since it takes a good part of a
// second), and store nothing unless it has the form above.

#include "core/store/dbmanager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/store/dbmanager_text.h"

using storetext::Text;
using storetext::RequiredText;

namespace {

const char kHashScheme[] = "pbkdf2-sha256";
const QChar kHashSeparator = QLatin1Char('$');
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
// Bounds for stored texts: a damaged or hostile row must neither crash the
// check nor stall the sign-in for minutes.
constexpr int kMaxStoredIterations = 10000000;
constexpr int kMinStoredHashBytes = 16;
constexpr int kMaxStoredHashBytes = 64;
constexpr int kMaxStoredSaltBytes = 64;

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes; empty on failure.
QByteArray DeriveKey(const QString& password, const QByteArray& salt, int iterations, int length)
{
    QByteArray secret = password.toUtf8();
    QByteArray key(length, Qt::Uninitialized);
    const int ok = PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     int(salt.size()), iterations, EVP_sha256(), length,
                                     reinterpret_cast<unsigned char*>(key.data()));
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    if (ok != 1) {
        OPENSSL_cleanse(key.data(), size_t(key.size()));
        return QByteArray();
    }
    return key;
}

bool DecodeBase64(const QString& text, QByteArray* out)
{
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    *out = decoded.decoded;
    return true;
}

// The parts of a stored password hash; false when the text is not of the
// form the store writes, or out of its bounds.
bool ReadStoredHash(const QString& stored, int* iterations, QByteArray* salt, QByteArray* hash)
{
    const QStringList parts = stored.split(kHashSeparator);
    if (parts.size() != 4 || parts.at(0) != QLatin1String(kHashScheme))
        return false;
    bool numberOk = false;
    *iterations = parts.at(1).toInt(&numberOk);
    if (!numberOk || *iterations < 1 || *iterations > kMaxStoredIterations)
        return false;
    if (!DecodeBase64(parts.at(2), salt) || !DecodeBase64(parts.at(3), hash))
        return false;
    return !salt->isEmpty() && salt->size() <= kMaxStoredSaltBytes && hash->size() >= kMinStoredHashBytes
           && hash->size() <= kMaxStoredHashBytes;
}

bool WellFormedHash(const QString& stored)
{
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
    return ReadStoredHash(stored, &iterations, &salt, &hash);
}

User ReadUser(const QSqlQuery& query)
{
    // Columns: ID, Name, FirstName, Surname, LastName, Position, RoleID, role name.
    // The stored password is never handed out.
    return User(query.value(0).toInt(), query.value(1).toString(), QString(),
                query.value(2).toString(), query.value(3).toString(), query.value(4).toString(),
                query.value(5).toString(), query.value(6).toInt(), query.value(7).toString(),
                false);
}

// The columns a user record writes, shared by adding and updating (the
// password is bound apart: only as a hash, and only when it changes).
void BindUserColumns(QSqlQuery& query, const User& user)
{
    query.bindValue(QStringLiteral(":name"), RequiredText(user.Name));
    query.bindValue(QStringLiteral(":firstName"), user.FirstName);
    query.bindValue(QStringLiteral(":surname"), user.Surname);
    query.bindValue(QStringLiteral(":lastName"), user.LastName);
    query.bindValue(QStringLiteral(":position"), RequiredText(user.Position));
    query.bindValue(QStringLiteral(":roleID"), user.RoleID);
    query.bindValue(QStringLiteral(":deleted"), DBManager::BoolValue(user.Deleted));
}

// The columns a role record writes, shared by adding and updating.
void BindRoleColumns(QSqlQuery& query, const Role& role)
{
    query.bindValue(QStringLiteral(":name"), RequiredText(role.Name));
    query.bindValue(QStringLiteral(":description"), role.Description);
    query.bindValue(QStringLiteral(":deleted"), DBManager::BoolValue(role.Deleted));
}

const char kUserRow[] =
    "SELECT [Users].[ID], [Users].[Name], [Users].[FirstName], [Users].[Surname], "
    "[Users].[LastName], [Users].[Position], [Users].[RoleID], [Roles].[Name] FROM [Users] "
    "INNER JOIN [Roles] ON [Users].[RoleID]=[Roles].[ID]";

}  // namespace

// ---------------------------------------------------------------------------
// Password hashes

void DBManager::SetPasswordHashIterations(int iterations)
{
    passwordHashIterations = qMax(1, iterations);
}

int DBManager::PasswordHashIterations() const
{
    return passwordHashIterations.load();
}

QString DBManager::MakePasswordHash(const QString& password, int iterations)
{
    if (password.isEmpty())
        return QString::fromLatin1("");  // the first-run state, stored as ''
    if (iterations < 1 || iterations > kMaxStoredIterations)
        return QString();
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1)
        return QString();
    QByteArray hash = DeriveKey(password, salt, iterations, kHashBytes);
    if (hash.isEmpty())
        return QString();
    const QString stored = QString::fromLatin1(kHashScheme) + kHashSeparator
                           + QString::number(iterations) + kHashSeparator
                           + QString::fromLatin1(salt.toBase64()) + kHashSeparator
                           + QString::fromLatin1(hash.toBase64());
    OPENSSL_cleanse(hash.data(), size_t(hash.size()));
    return stored;
}

bool DBManager::VerifyPasswordHash(const QString& password, const QString& stored)
{
    // The first-run state: a really empty stored value, matched only by an
    // empty password; an empty password matches nothing else.
    if (stored.isEmpty())
        return password.isEmpty();
    if (password.isEmpty())
        return false;

    int iterations = 0;
    QByteArray salt;
    QByteArray expected;
    if (!ReadStoredHash(stored, &iterations, &salt, &expected))
        return false;

    QByteArray actual = DeriveKey(password, salt, iterations, int(expected.size()));
    if (actual.size() != expected.size())
        return false;
    const bool match = CRYPTO_memcmp(actual.constData(), expected.constData(),
                                     size_t(expected.size())) == 0;
    OPENSSL_cleanse(actual.data(), size_t(actual.size()));
    return match;
}

// ---------------------------------------------------------------------------
// Users

QStringList DBManager::GetUserNames()
{
    KESTRUM_STORE_CARRY(QStringList(), GetUserNames());
    QStringList result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    // In the order of the IDs: the seeded administrator (ID 1) comes first,
    // which the administrator password reset relies on.
    if (!ExecDirect(query,
                    QStringLiteral("SELECT [Name] FROM [Users] WHERE [Deleted]='false' AND "
                                   "[RoleID]<>-1 ORDER BY [ID] ASC"),
                    "GetUserNames"))
        return result;
    while (query.next())
        result.append(query.value(0).toString());
    return result;
}

QList<User> DBManager::GetUsersList()
{
    KESTRUM_STORE_CARRY(QList<User>(), GetUsersList());
    QList<User> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query,
                    Text(kUserRow)
                        + QStringLiteral(" WHERE [Users].[Deleted]='false' ORDER BY "
                                         "[Users].[RoleID] ASC"),
                    "GetUsersList"))
        return result;
    while (query.next())
        result.append(ReadUser(query));
    return result;
}

User DBManager::GetUserByName(const QString& name)
{
    KESTRUM_STORE_CARRY(User(), GetUserByName(name));
    if (!CheckOpen())
        return User();
    QSqlQuery query = NewQuery();
    query.prepare(Text(kUserRow)
                  + QStringLiteral(" WHERE [Users].[Name]=:name AND [Users].[Deleted]='false' "
                                   "AND [Users].[RoleID]<>-1"));
    query.bindValue(QStringLiteral(":name"), name);
    if (!Exec(query, "GetUserByName") || !query.next())
        return User();
    return ReadUser(query);
}

bool DBManager::PasswordValid(const QString& name, const QString& password)
{
    return PasswordCheck(name, password)();
}

std::function<bool()> DBManager::PasswordCheck(const QString& name, const QString& password)
{
    const std::function<bool()> refused = []() { return false; };
    KESTRUM_STORE_CARRY(refused, PasswordCheck(name, password));
    if (!CheckOpen())
        return refused;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT [Password] FROM [Users] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), name);
    if (!Exec(query, "PasswordCheck"))
        return refused;
    // Names are unique; a NULL column (never written by the store) reads as
    // a damaged value, not as the empty first-run password.
    if (!query.next() || query.isNull(0))
        return refused;
    // The hashing, the long part, is left to whoever runs the check; the
    // stored text stays inside it.
    // The password waits for it in the secure heap.
    return [secret = SecretText(password), stored = query.value(0).toString()]() {
        QString typed = secret.Text();
        const bool valid = VerifyPasswordHash(typed, stored);
        SecretMemory::Wipe(typed);
        return valid;
    };
}

std::function<QString()> DBManager::PasswordHash(const QString& password)
{
    // The count of iterations is taken now; the store is not touched again.
    return [secret = SecretText(password), iterations = PasswordHashIterations()]() {
        QString given = secret.Text();
        const QString hash = MakePasswordHash(given, iterations);
        SecretMemory::Wipe(given);
        return hash;
    };
}

void DBManager::ReportUnhashed(const char* opName)
{
    Report(2, QStringLiteral("Error while performing query at {%1}. Details: %2")
                  .arg(QLatin1String(opName), QStringLiteral("unable to hash the password")));
}

bool DBManager::AddUser(const User& user)
{
    KESTRUM_STORE_CARRY(false, AddUser(user));
    // An empty password stays empty (a user without a password, like the
    // seeded administrator); any other is stored as its hash only.
    const QString stored = MakePasswordHash(user.Password, PasswordHashIterations());
    if (!user.Password.isEmpty() && stored.isEmpty()) {
        ReportUnhashed("AddUser");
        return false;
    }
    return InsertUser(user, stored);
}

bool DBManager::AddUserHashed(const User& user, const QString& passwordHash)
{
    KESTRUM_STORE_CARRY(false, AddUserHashed(user, passwordHash));
    if (!WellFormedHash(passwordHash)) {
        ReportUnhashed("AddUser");
        return false;
    }
    return InsertUser(user, passwordHash);
}

bool DBManager::InsertUser(const User& user, const QString& stored)
{
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Counts deleted users too: a deleted user's name stays taken.
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM [Users] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), user.Name);
    if (!Exec(query, "AddUser"))
        return false;
    if (query.next() && query.value(0).toLongLong() >= 1) {
        Report(2, QStringLiteral("User with specified name exists"));
        return false;
    }
    query.finish();
    query.prepare(QStringLiteral(
        "INSERT INTO [Users] ([Name], [Password], [FirstName], [Surname], [LastName], "
        "[Position], [RoleID], [Deleted]) VALUES (:name, :password, :firstName, :surname, "
        ":lastName, :position, :roleID, :deleted)"));
    BindUserColumns(query, user);
    query.bindValue(QStringLiteral(":password"), RequiredText(stored));
    return Exec(query, "AddUser");
}

int DBManager::UpdateUser(const User& user)
{
    KESTRUM_STORE_CARRY(-1, UpdateUser(user));
    // An empty Password keeps the stored one: records read back never carry it.
    if (user.Password.isEmpty())
        return WriteUser(user, QString());
    const QString stored = MakePasswordHash(user.Password, PasswordHashIterations());
    if (stored.isEmpty()) {
        ReportUnhashed("UpdateUser");
        return -1;
    }
    return WriteUser(user, stored);
}

int DBManager::UpdateUserHashed(const User& user, const QString& passwordHash)
{
    KESTRUM_STORE_CARRY(-1, UpdateUserHashed(user, passwordHash));
    if (!WellFormedHash(passwordHash)) {
        ReportUnhashed("UpdateUser");
        return -1;
    }
    return WriteUser(user, passwordHash);
}

int DBManager::WriteUser(const User& user, const QString& stored)
{
    if (!CheckOpen())
        return -1;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT [ID] FROM [Users] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), user.Name);
    if (!Exec(query, "UpdateUser"))
        return -1;
    if (query.next() && query.value(0).toInt() != user.ID)
        return -2;
    query.finish();

    if (!stored.isEmpty()) {
        query.prepare(QStringLiteral(
            "UPDATE [Users] SET [Name]=:name, [Password]=:password, [FirstName]=:firstName, "
            "[Surname]=:surname, [LastName]=:lastName, [Position]=:position, [RoleID]=:roleID, "
            "[Deleted]=:deleted WHERE [ID]=:id"));
        query.bindValue(QStringLiteral(":password"), stored);
    } else {
        query.prepare(QStringLiteral(
            "UPDATE [Users] SET [Name]=:name, [FirstName]=:firstName, [Surname]=:surname, "
            "[LastName]=:lastName, [Position]=:position, [RoleID]=:roleID, [Deleted]=:deleted "
            "WHERE [ID]=:id"));
    }
    BindUserColumns(query, user);
    query.bindValue(QStringLiteral(":id"), user.ID);
    return Exec(query, "UpdateUser") ? 0 : -1;
}

bool DBManager::RemoveRole(int roleID)
{
    KESTRUM_STORE_CARRY(false, RemoveRole(roleID));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [Users] SET [RoleID]=-1 WHERE [RoleID]=:roleID"));
    query.bindValue(QStringLiteral(":roleID"), roleID);
    return Exec(query, "RemoveRole");
}

bool DBManager::DeleteUser(const QString& name)
{
    KESTRUM_STORE_CARRY(false, DeleteUser(name));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [Users] SET [Deleted]=:deleted WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":deleted"), BoolValue(true));
    query.bindValue(QStringLiteral(":name"), name);
    return Exec(query, "DeleteUser");
}

// ---------------------------------------------------------------------------
// Roles

QList<Role> DBManager::GetRoles()
{
    KESTRUM_STORE_CARRY(QList<Role>(), GetRoles());
    QList<Role> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query,
                    QStringLiteral("SELECT * FROM [Roles] WHERE [Deleted]='false' ORDER BY [ID] ASC"),
                    "GetRoles"))
        return result;
    while (query.next())
        result.append(Role(query.value(0).toInt(), query.value(1).toString(),
                           query.value(2).toString(), false));
    return result;
}

QStringList DBManager::GetRoleNames()
{
    KESTRUM_STORE_CARRY(QStringList(), GetRoleNames());
    QStringList result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(
            query,
            QStringLiteral("SELECT [Name] FROM [Roles] WHERE [Deleted]='false' ORDER BY [ID] ASC"),
            "GetRoleNames"))
        return result;
    while (query.next())
        result.append(query.value(0).toString());
    return result;
}

Role DBManager::GetUserRole(int userID)
{
    KESTRUM_STORE_CARRY(Role(), GetUserRole(userID));
    if (!CheckOpen())
        return Role();
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "SELECT [Users].[ID], [Users].[RoleID], [Roles].[Name], [Roles].[Description] FROM "
        "[Users] INNER JOIN [Roles] ON [Users].[RoleID]=[Roles].[ID] WHERE "
        "[Users].[ID]=:userID AND [Roles].[Deleted]=:deleted"));
    query.bindValue(QStringLiteral(":userID"), userID);
    query.bindValue(QStringLiteral(":deleted"), BoolValue(false));
    if (!Exec(query, "GetUserRole") || !query.next())
        return Role();
    return Role(query.value(1).toInt(), query.value(2).toString(), query.value(3).toString(),
                false);
}

int DBManager::AddRole(const Role& role)
{
    KESTRUM_STORE_CARRY(-1, AddRole(role));
    if (!CheckOpen())
        return -1;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM [Roles] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), role.Name);
    if (!query.exec()) {
        Report(2, QStringLiteral("Error while performing query at {AddRole}. Unable to check role "
                                 "existance. Details: %1")
                      .arg(ErrorText(query.lastError())));
        return -1;
    }
    if (query.next() && query.value(0).toLongLong() > 0)
        return -2;
    query.finish();

    query.prepare(QStringLiteral("INSERT INTO [Roles] ([Name], [Description], [Deleted]) VALUES "
                                 "(:name, :description, :deleted)"));
    BindRoleColumns(query, role);
    if (!Exec(query, "AddRole"))
        return -1;

    query.prepare(QStringLiteral("SELECT [ID] FROM [Roles] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), RequiredText(role.Name));
    if (!query.exec()) {
        Report(2, QStringLiteral("Error while performing query at {AddRole}. Unable to get role "
                                 "ID. Details: %1")
                      .arg(ErrorText(query.lastError())));
        return -1;
    }
    return query.next() ? query.value(0).toInt() : -1;
}

int DBManager::UpdateRole(const Role& role)
{
    KESTRUM_STORE_CARRY(-1, UpdateRole(role));
    if (!CheckOpen())
        return -1;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT [ID] FROM [Roles] WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":name"), role.Name);
    if (!query.exec()) {
        Report(2, QStringLiteral("Error while performing query at {UpdateRole}. Can't check role "
                                 "existance. Details: %1")
                      .arg(ErrorText(query.lastError())));
        return -1;
    }
    if (query.next() && query.value(0).toInt() != role.ID)
        return -2;
    query.finish();

    query.prepare(QStringLiteral("UPDATE [Roles] SET [Name]=:name, [Description]=:description, "
                                 "[Deleted]=:deleted WHERE [ID]=:id"));
    BindRoleColumns(query, role);
    query.bindValue(QStringLiteral(":id"), role.ID);
    return Exec(query, "UpdateRole") ? 0 : -1;
}

bool DBManager::DeleteRole(int roleID)
{
    KESTRUM_STORE_CARRY(false, DeleteRole(roleID));
    if (!CheckOpen())
        return false;
    // Three steps, each run whatever the earlier ones gave; true only when all
    // three succeeded.
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [Roles] WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":id"), roleID);
    const bool roleDeleted = Exec(query, "DeleteRole");
    const bool usersReleased = RemoveRole(roleID);
    const bool permissionsDeleted = DeletePermissions(roleID);
    return roleDeleted && usersReleased && permissionsDeleted;
}

// ---------------------------------------------------------------------------
// Permissions

QList<Permission> DBManager::GetPermissions(int roleID)
{
    KESTRUM_STORE_CARRY(QList<Permission>(), GetPermissions(roleID));
    QList<Permission> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    query.prepare(
        QStringLiteral("SELECT * FROM [Permissions] WHERE [RoleID]=:roleID ORDER BY [ID] ASC"));
    query.bindValue(QStringLiteral(":roleID"), roleID);
    if (!Exec(query, "GetPermissions"))
        return result;
    while (query.next())
        result.append(Permission(query.value(0).toInt(), query.value(1).toInt(),
                                 query.value(2).toString(), query.value(3).toInt()));
    return result;
}

bool DBManager::WriteEachPermission(const QList<Permission>& permissions, const QString& statement,
                                    const std::function<void(QSqlQuery&, const Permission&)>& bind,
                                    const char* opName)
{
    QSqlQuery query = NewQuery();
    int done = 0;
    QSqlError lastFailure;
    for (const Permission& permission : permissions) {
        query.prepare(statement);
        bind(query, permission);
        if (query.exec())
            ++done;
        else
            lastFailure = query.lastError();
        query.finish();
    }
    if (done == permissions.size())
        return true;
    ReportQueryError(opName, lastFailure);
    return false;
}

bool DBManager::AddPermissions(const QList<Permission>& permissions)
{
    KESTRUM_STORE_CARRY(false, AddPermissions(permissions));
    if (!CheckOpen())
        return false;
    return WriteEachPermission(
        permissions,
        QStringLiteral("INSERT INTO [Permissions] ([RoleID], [ObjectName], [PermissionFlags]) VALUES (:roleID, "
                       ":objectName, :permissionFlags)"),
        [](QSqlQuery& query, const Permission& permission) {
            query.bindValue(QStringLiteral(":roleID"), permission.RoleID);
            query.bindValue(QStringLiteral(":objectName"), RequiredText(permission.ObjectName));
            query.bindValue(QStringLiteral(":permissionFlags"), permission.PermissionFlags);
        },
        "AddPermissions");
}

bool DBManager::UpdatePermissions(const QList<Permission>& permissions)
{
    KESTRUM_STORE_CARRY(false, UpdatePermissions(permissions));
    if (!CheckOpen())
        return false;
    return WriteEachPermission(
        permissions,
        QStringLiteral("UPDATE [Permissions] SET [PermissionFlags]=:permissionFlags WHERE [RoleID]=:roleID AND "
                       "[ObjectName]=:objectName"),
        [](QSqlQuery& query, const Permission& permission) {
            query.bindValue(QStringLiteral(":permissionFlags"), permission.PermissionFlags);
            query.bindValue(QStringLiteral(":roleID"), permission.RoleID);
            query.bindValue(QStringLiteral(":objectName"), permission.ObjectName);
        },
        "UpdatePermissions");
}

bool DBManager::DeletePermissions(int roleID)
{
    KESTRUM_STORE_CARRY(false, DeletePermissions(roleID));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [Permissions] WHERE [RoleID]=:roleID"));
    query.bindValue(QStringLiteral(":roleID"), roleID);
    return Exec(query, "DeletePermissions");
}
