#include "core/store/keyedconnection.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include "core/store/heldfile.h"
#include "sandboxfs.h"

#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

#include "platform/sqlcipher/sqlcipherdriver.h"

namespace {

// The key given through the one road a key takes to SQLCipher; the copy
// handed here is wiped once given.
int GiveKey(sqlite3* handle, QString key)
{
    const int keyed = KestrumSqlCipher::applyKey(handle, key);
    SecretMemory::Wipe(key);
    return keyed;
}

} // namespace

sqlite3* KeyedConnection::Open(const QString& path, const SecretText& key, bool readOnly, int busyTimeoutMs,
                               QString* error, const std::function<QString(sqlite3*)>& checkFile, bool* busy,
                               const char* vfs)
{
    if (busy)
        *busy = false;
    sqlite3* handle = nullptr;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(path.toUtf8().constData(), &handle, flags, vfs);
    QString failed;
    if (opened != SQLITE_OK) {
        failed = QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(opened));
    } else {
        // The first read waits for another connection's writes, as every
        // later one does.
        sqlite3_busy_timeout(handle, busyTimeoutMs);
        // SQLCipher's library or none: a plain SQLite would not read the
        // file at all, and must never be given the key as a statement.
        sqlite3_stmt* version = nullptr;
        const bool cipher = sqlite3_prepare_v2(handle, "PRAGMA cipher_version;", -1, &version, nullptr) == SQLITE_OK
                            && sqlite3_step(version) == SQLITE_ROW && sqlite3_column_bytes(version, 0) > 0;
        sqlite3_finalize(version);
        if (!cipher) {
            failed = QStringLiteral("the linked SQLite library is not SQLCipher");
        } else if (checkFile && !(failed = checkFile(handle)).isEmpty()) {
            // Refused before the key is given.
        } else {
            // The key as the store's own connection is given it.
            const int keyed = GiveKey(handle, key.Text());
            // A wrong key shows at the first read of the file.
            const int read =
                keyed != SQLITE_OK ? keyed
                                   : sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
            if (read != SQLITE_OK) {
                failed = QString::fromUtf8(sqlite3_errmsg(handle));
                if (busy)
                    *busy = read == SQLITE_BUSY || read == SQLITE_LOCKED;
            }
        }
    }
    if (!failed.isEmpty()) {
        if (error)
            *error = QStringLiteral("Unable to open database at [%1]. Error: [%2]").arg(path, failed);
        sqlite3_close(handle);
        return nullptr;
    }
    return handle;
}

namespace {

QString Errno()
{
    return QString::fromLocal8Bit(strerror(errno));
}

bool SyncPath(const QString& path, int flags, QString* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (!synced && error)
        *error = QStringLiteral("%1 cannot be synced: %2").arg(path, Errno());
    if (fd >= 0)
        ::close(fd);
    return synced;
}

// The key a copy of the file `source` holds is given: a raw key derived for
// the file from its salt (SqlCipherKey::DeriveForFile) goes with that salt,
// so that the copy's first bytes are the same salt and the same derivation
// opens it; a pass phrase as it is (SQLCipher salts the copy itself).
QString CopyKey(sqlite3* source, const QString& key)
{
    static const QRegularExpression raw(QStringLiteral("^x'[0-9A-Fa-f]{64}'$"));
    if (!raw.match(key).hasMatch())
        return key;
    journalrows::HeldFile held;
    QByteArray salt(16, '\0');
    if (!journalrows::ReadHeldFile(source, &held, nullptr)
        || ::pread(held.descriptor, salt.data(), size_t(salt.size()), 0) != salt.size())
        return key;
    return key.left(key.size() - 1) + QString::fromLatin1(salt.toHex().toUpper()) + QLatin1Char('\'');
}

} // namespace

bool KeyedConnection::CopyWhole(sqlite3* source, const QString& target, const SecretText& key, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!source)
        return fail(QStringLiteral("the store is closed"));
    const QString folder = QFileInfo(target).absolutePath();
    // The copy's name is new: made here, so that nothing already there is
    // written over.
    const QByteArray name = QFile::encodeName(target);
    const int made = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0)
        return fail(QStringLiteral("%1 cannot be made: %2").arg(target, Errno()));
    ::close(made);
    const auto dropAll = [&]() {
        QString ignored;
        sandboxfs::RemoveFileOrLink(folder, target, &ignored);
        for (const char* sidecar : kSidecars)
            sandboxfs::RemoveFileOrLink(folder, target + QLatin1String(sidecar), &ignored);
    };
    for (const char* sidecar : kSidecars) {
        QString why;
        if (!sandboxfs::RemoveFileOrLink(folder, target + QLatin1String(sidecar), &why)) {
            dropAll();
            return fail(why);
        }
    }
    sqlite3* copy = nullptr;
    QString failed;
    if (sqlite3_open_v2(name.constData(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        failed = QString::fromUtf8(copy ? sqlite3_errmsg(copy) : "cannot be opened");
    } else {
        // The copy's key may share its characters with the one given: both
        // wiped once the copy is keyed.
        QString given = key.Text();
        QString copyKey = CopyKey(source, given);
        const int keyed = GiveKey(copy, copyKey);
        SecretMemory::Wipe(copyKey);
        SecretMemory::Wipe(given);
        sqlite3_backup* backup = keyed == SQLITE_OK ? sqlite3_backup_init(copy, "main", source, "main") : nullptr;
        if (!backup) {
            failed = QString::fromUtf8(sqlite3_errmsg(copy));
        } else {
            // One step, one read of the source: the copy is one moment of it.
            const int stepped = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            if (stepped != SQLITE_DONE || finished != SQLITE_OK)
                failed = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(sqlite3_errmsg(copy)),
                                                       QString::fromUtf8(sqlite3_errstr(stepped)));
        }
        // Read back through its own key: a copy that does not open is none.
        if (failed.isEmpty()
            && sqlite3_exec(copy, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
            failed = QString::fromUtf8(sqlite3_errmsg(copy));
    }
    // Closed, its log (if any) taken into it and gone.
    if (sqlite3_close(copy) != SQLITE_OK && failed.isEmpty())
        failed = QStringLiteral("the copy could not be closed");
    if (failed.isEmpty() && SyncPath(target, O_RDONLY, &failed))
        SyncPath(folder, O_RDONLY | O_DIRECTORY, &failed);
    if (!failed.isEmpty()) {
        dropAll();
        return fail(QStringLiteral("%1 cannot be written: %2").arg(target, failed));
    }
    return true;
}
