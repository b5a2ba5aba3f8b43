#include "core/store/keyedconnection.h"

#include <QByteArray>

#include <sqlcipher/sqlite3.h>

#include "platform/sqlcipher/sqlcipherdriver.h"

sqlite3* KeyedConnection::Open(const QString& path, const SecretText& key, bool readOnly, int busyTimeoutMs,
                               QString* error, const std::function<QString(sqlite3*)>& checkFile, bool* busy)
{
    if (busy)
        *busy = false;
    sqlite3* handle = nullptr;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(path.toUtf8().constData(), &handle, flags, nullptr);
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
            QString text = key.Text();
            const int keyed = KestrumSqlCipher::applyKey(handle, text);
            SecretMemory::Wipe(text);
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
