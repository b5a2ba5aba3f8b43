#include "kyldatabase.h"

#include <QAtomicInt>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include "sqlcipherdriver.h"

namespace {

QAtomicInt g_storeCounter;

QString ErrorText(const QSqlError& error)
{
    QString text = error.databaseText();
    const QString driver = error.driverText();
    if (!driver.isEmpty() && driver != text)
        text = text.isEmpty() ? driver : text + QLatin1Char(' ') + driver;
    return text;
}

}  // namespace

// Resources of a static library must be registered by name, outside any namespace.
static void InitKylSchemaResource()
{
    Q_INIT_RESOURCE(kyl_schema);
}

KylDatabase::KylDatabase(Reporter reporter, QObject* parent)
    : QObject(parent), reporter(std::move(reporter))
{
    InitKylSchemaResource();
    const int n = g_storeCounter.fetchAndAddOrdered(1);
    connectionName = n == 0 ? QStringLiteral("kyl") : QStringLiteral("kyl-%1").arg(n + 1);
}

KylDatabase::~KylDatabase()
{
    DropConnection();
}

void KylDatabase::Report(int level, const QString& text) const
{
    if (reporter)
        reporter(level, text);
}

QStringList KylDatabase::SplitScript(const QString& script)
{
    QStringList statements;
    const QStringList pieces = script.split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        if (!piece.trimmed().isEmpty())
            statements.append(piece);
    }
    return statements;
}

void KylDatabase::DropConnection()
{
    if (db.isValid()) {
        if (db.isOpen())
            db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

bool KylDatabase::IsOpen() const
{
    return db.isValid() && db.isOpen();
}

void KylDatabase::Close()
{
    if (IsOpen())
        db.close();
}

bool KylDatabase::ApplyKey(const QString& key)
{
    // The one statement built from a value: the key as an SQL string
    // literal, a quote doubled. Neither the statement nor the key is logged.
    QString literal = key;
    literal.replace(QLatin1Char('\''), QLatin1String("''"));
    bool ok = false;
    {
        QSqlQuery query(db);
        ok = query.exec(QStringLiteral("PRAGMA key='%1';").arg(literal));
    }
    if (ok) {
        // Only SQLCipher knows this pragma; any other SQLite would leave the
        // file in the clear.
        QSqlQuery version(db);
        ok = version.exec(QStringLiteral("PRAGMA cipher_version;")) && version.next()
             && !version.value(0).toString().isEmpty();
    }
    Report(0, QStringLiteral("Encryption to database set: %1").arg(ok ? 1 : 0));
    return ok;
}

bool KylDatabase::Open(const QString& path, const QString& key)
{
    DropConnection();
    KestrumSqlCipher::registerDriver();
    db = QSqlDatabase::addDatabase(QLatin1String(KestrumSqlCipher::DriverName), connectionName);
    db.setDatabaseName(path);

    const bool exists = QFileInfo::exists(path);
    if (exists) {
        if (key.isEmpty() || !db.open()) {
            Report(2, QStringLiteral("Unable to open database at [%1]. Error: [%2]")
                          .arg(path, key.isEmpty() ? QStringLiteral("no database key given")
                                                   : ErrorText(db.lastError())));
            return false;
        }
        if (!ApplyKey(key)) {
            Report(2, QStringLiteral("Unable to open database at [%1]. Error: [%2]")
                          .arg(path, QStringLiteral("the database key was not accepted")));
            db.close();
            return false;
        }
        Report(0, QStringLiteral("Database opened successfuly"));
        return true;
    }

    const auto removeFile = [&path]() {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
    };
    if (key.isEmpty() || !db.open()) {
        // An empty key would leave the file unencrypted: refused.
        Report(2, QStringLiteral("Unable to create database file [%1]. Error: [%2]")
                      .arg(path, key.isEmpty() ? QStringLiteral("no database key given")
                                               : ErrorText(db.lastError())));
        if (QFileInfo(path).isFile() && QFileInfo(path).size() == 0)
            QFile::remove(path);
        return false;
    }
    if (!ApplyKey(key)) {
        Report(2, QStringLiteral("Unable to create database file [%1]. Error: [%2]")
                      .arg(path, QStringLiteral("the database key was not accepted")));
        db.close();
        removeFile();
        return false;
    }
    Report(0, QStringLiteral("Database file created successfuly. Creating structure"));

    QFile script(structureScript);
    if (!script.open(QIODevice::ReadOnly)) {
        Report(2, QStringLiteral("Unable to open database structure file, reason: %1")
                      .arg(script.errorString()));
        db.close();
        removeFile();
        return false;
    }
    QString text = QString::fromUtf8(script.readAll());
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    // One transaction: a creation that fails leaves no half-built file, and
    // the next start creates it again.
    QString error;
    bool created = db.transaction();
    if (!created)
        error = ErrorText(db.lastError());
    if (created) {
        for (const QString& statement : SplitScript(text)) {
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                error = ErrorText(query.lastError());
                created = false;
                break;
            }
        }
    }
    if (created) {
        QSqlQuery index(db);
        if (!index.exec(QStringLiteral(
                "CREATE INDEX IF NOT EXISTS [TaxesServiceID] ON [Taxes] ([ServiceID]);"))) {
            error = ErrorText(index.lastError());
            created = false;
        }
    }
    if (created && !db.commit()) {
        error = ErrorText(db.lastError());
        created = false;
    }
    if (!created) {
        db.rollback();
        Report(2, QStringLiteral("Error while creating database structure. Error: [%1]").arg(error));
        db.close();
        removeFile();
        return false;
    }
    Report(0, QStringLiteral("Database structure successfuly created"));
    return true;
}
