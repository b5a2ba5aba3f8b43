// The store's users, roles and permissions with their password hashes, and
// its news, favourite accounts, agent details and stored key texts.

#include "core/store/dbmanager.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtConcurrentRun>
#include <QTest>

#include <functional>
#include <limits>

namespace {

const char kKey[] = "testkey";
const char kScheme[] = "pbkdf2-sha256";
// Keeps the suite quick; one case checks the default count on its own.
constexpr int kTestIterations = 1000;

QString Admin()
{
    return QStringLiteral("Администратор");
}

// Collects the store's entries, as the core plug-in object does.
class LogReceiver : public QObject
{
    Q_OBJECT
public:
    QList<LogEntryContainer> entries;
    bool AnyContains(const QString& text) const
    {
        for (const LogEntryContainer& entry : entries) {
            if (entry.text.contains(text))
                return true;
        }
        return false;
    }
public Q_SLOTS:
    void LoggingNeeded(LogEntryContainer entry) { entries.append(entry); }
};

// One fresh database in its own folder.
struct Store
{
    QTemporaryDir dir;
    int level = 2;
    LogReceiver log;
    DBManager db;
    bool opened = false;

    Store()
    {
        opened = dir.isValid()
                 && db.OpenDatabase(&log, &level, dir.filePath(QStringLiteral("tavo5")),
                                    QLatin1String(kKey));
        db.SetPasswordHashIterations(kTestIterations);
    }
};

// A query on a store's own connection, for setting up and inspecting rows
// behind the operations' back.
QSqlQuery Raw(DBManager& db)
{
    return QSqlQuery(QSqlDatabase::database(db.ConnectionName(), false));
}

QVariant Scalar(DBManager& db, const QString& sql, const QVariantMap& bindings = {})
{
    QSqlQuery query = Raw(db);
    query.prepare(sql);
    for (auto it = bindings.cbegin(); it != bindings.cend(); ++it)
        query.bindValue(it.key(), it.value());
    if (!query.exec() || !query.next())
        return QVariant();
    return query.value(0);
}

QVariant StoredPassword(DBManager& db, const QString& name)
{
    return Scalar(db, QStringLiteral("SELECT [Password] FROM [Users] WHERE [Name]=:name"),
                  {{QStringLiteral(":name"), name}});
}

bool SetStoredPassword(DBManager& db, const QString& name, const QString& stored)
{
    QSqlQuery query = Raw(db);
    query.prepare(QStringLiteral("UPDATE [Users] SET [Password]=:password WHERE [Name]=:name"));
    query.bindValue(QStringLiteral(":password"), stored);
    query.bindValue(QStringLiteral(":name"), name);
    return query.exec() && query.numRowsAffected() == 1;
}

User MakeUser(const QString& name, const QString& password, int roleID = 1)
{
    return User(0, name, password, QStringLiteral("Иван"), QStringLiteral("Петрович"),
                QStringLiteral("Сидоров"), QStringLiteral("Кассир"), roleID, QString(), false);
}

int UserID(DBManager& db, const QString& name)
{
    const QVariant id = Scalar(db, QStringLiteral("SELECT [ID] FROM [Users] WHERE [Name]=:name"),
                               {{QStringLiteral(":name"), name}});
    return id.isValid() ? id.toInt() : -1;
}

// The stored text for a known PBKDF2 result.
QString StoredForm(int iterations, const QByteArray& salt, const QByteArray& hash)
{
    return QStringLiteral("%1$%2$%3$%4")
        .arg(QLatin1String(kScheme))
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

QStringList Names(const QList<User>& users)
{
    QStringList names;
    for (const User& user : users)
        names.append(user.Name);
    return names;
}

NewsArticle Article(int articleID, const QDateTime& created, const QString& title)
{
    return NewsArticle(0, articleID, created, false, false, title,
                       QStringLiteral("Текст новости %1").arg(articleID), 0, false);
}

QDateTime At(int day, int hour, int minute = 0, int second = 0)
{
    return QDateTime(QDate(2024, 5, day), QTime(hour, minute, second));
}

// Refuses inserting a row of `table` whose `column` holds `value`.
bool AddRefusingTrigger(DBManager& db, const QString& table, const QString& column,
                        const QString& value)
{
    QSqlQuery query = Raw(db);
    return query.exec(QStringLiteral("CREATE TRIGGER [Refuse%1] BEFORE INSERT ON [%1] WHEN "
                                     "NEW.[%2]='%3' BEGIN SELECT RAISE(ABORT, 'row refused'); END")
                          .arg(table, column, value));
}

// Runs `work` on a worker of the global pool while this (the connection's)
// thread keeps serving events, as the dictionary update does.
template <typename T>
T OnWorker(const std::function<T()>& work)
{
    QFuture<T> future = QtConcurrent::run(work);
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return future.result();
}

}  // namespace

class TestStoreUsers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ---- password hashes ----
    void knownVectors_data();
    void knownVectors();
    void madeHashForm();
    void malformedStoredValues_data();
    void malformedStoredValues();
    void emptyPasswordRules_data();
    void emptyPasswordRules();
    void zeroLeadingDigestIsNoEmptyPassword();
    void defaultIterations();

    // ---- users ----
    void seededAdministrator();
    void addUserStoresHashOnly();
    void addUserWithoutPassword();
    void updateWithoutPasswordKeepsIt();
    void updateWithPasswordReplacesIt();
    void nameUniquenessCountsDeletedUsers();
    void updateUserNameChecks();
    void deleteUserIsSoft();
    void usersListOrderAndFields();
    void passwordValidFromWorker();
    void hashMadeOnWorkerIsStored();
    void hashOfNoOtherMakingIsRefused_data();
    void hashOfNoOtherMakingIsRefused();

    // ---- roles and permissions ----
    void roles();
    void deletedRoleFlag();
    void deleteRoleCascade();
    void deleteMissingRole();
    void permissions();
    void permissionsBatchFailure();

    // ---- news ----
    void newsRoundTrip();
    void getNewsCounts_data();
    void getNewsCounts();
    void getNewsWindowByIdOrderedByCreated();
    void newsUpsertOnArticleID();
    void newsRefusedArticleLosesNothing();
    void updateDeleteClearNews();

    // ---- favourite accounts ----
    void favoriteAccountLookup_data();
    void favoriteAccountLookup();
    void favoriteAccountsEdit();
    void favoriteAccountLookupUsesProviderIndex();

    // ---- agent details and stored keys ----
    void agentInfo();
    void agentInfoSeveralRows();
    void agentInfoFromWorker();
    void cryptokeys();

    // ---- closed database ----
    void closedDatabase();
};

// ---------------------------------------------------------------------------
// Password hashes

void TestStoreUsers::knownVectors_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<QString>("wrong");

    // RFC 7914, section 11: PBKDF2-HMAC-SHA256, P="passwd", S="salt", c=1, dkLen=64.
    QTest::newRow("rfc7914") << QStringLiteral("passwd") << QByteArray("salt") << 1
                             << QByteArray::fromHex(
                                    "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783")
                             << QStringLiteral("passwd ");
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:Kassa-2024
    //   -kdfopt hexsalt:000102030405060708090a0b0c0d0e0f -kdfopt iter:1000 PBKDF2
    QTest::newRow("openssl-ascii") << QStringLiteral("Kassa-2024")
                                   << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") << 1000
                                   << QByteArray::fromHex("e6015483b2b54ab6e798f48ac1d67b3f"
                                                          "74312539782e648278113ee6c87d0e06")
                                   << QStringLiteral("kassa-2024");
    // The same with a Cyrillic password: pins the UTF-8 bytes.
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:Пароль1
    //   -kdfopt hexsalt:a1b2c3d4e5f60718293a4b5c6d7e8f90 -kdfopt iter:2000 PBKDF2
    QTest::newRow("openssl-utf8") << QStringLiteral("Пароль1")
                                  << QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90") << 2000
                                  << QByteArray::fromHex("894a122bd73c6952b6dc040b054f1984"
                                                         "8ee086f0a857d49fc30b3ee2f16622c9")
                                  << QStringLiteral("пароль1");
}

void TestStoreUsers::knownVectors()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, hash);
    QFETCH(QString, wrong);

    const QString stored = StoredForm(iterations, salt, hash);
    QVERIFY(DBManager::VerifyPasswordHash(password, stored));
    QVERIFY(!DBManager::VerifyPasswordHash(wrong, stored));
    QVERIFY(!DBManager::VerifyPasswordHash(QString(), stored));

    // The same through the table and PasswordValid.
    Store store;
    QVERIFY(store.opened);
    QVERIFY(SetStoredPassword(store.db, Admin(), stored));
    QVERIFY(store.db.PasswordValid(Admin(), password));
    QVERIFY(!store.db.PasswordValid(Admin(), wrong));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Нет такого"), password));
}

void TestStoreUsers::madeHashForm()
{
    const QString first = DBManager::MakePasswordHash(QStringLiteral("s3cret"), kTestIterations);
    const QString second = DBManager::MakePasswordHash(QStringLiteral("s3cret"), kTestIterations);
    const QStringList parts = first.split(QLatin1Char('$'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(0), QLatin1String(kScheme));
    QCOMPARE(parts.at(1), QString::number(kTestIterations));
    QCOMPARE(QByteArray::fromBase64(parts.at(2).toLatin1()).size(), 16);
    QCOMPARE(QByteArray::fromBase64(parts.at(3).toLatin1()).size(), 32);
    QVERIFY(!first.contains(QLatin1String("s3cret")));

    // A fresh salt every time, and each form checks on its own.
    QVERIFY(first != second);
    QVERIFY(DBManager::VerifyPasswordHash(QStringLiteral("s3cret"), first));
    QVERIFY(DBManager::VerifyPasswordHash(QStringLiteral("s3cret"), second));
    QVERIFY(!DBManager::VerifyPasswordHash(QStringLiteral("s3creT"), first));

    // The stored hash is what PBKDF2 gives for the stored salt and count.
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    QVERIFY(DBManager::VerifyPasswordHash(
        QStringLiteral("s3cret"),
        StoredForm(kTestIterations, salt, QByteArray::fromBase64(parts.at(3).toLatin1()))));

    // Counts that cannot be stored are refused (empty result, not an empty password).
    QVERIFY(DBManager::MakePasswordHash(QStringLiteral("x"), 0).isEmpty());
    QVERIFY(DBManager::MakePasswordHash(QStringLiteral("x"), -5).isEmpty());
}

void TestStoreUsers::malformedStoredValues_data()
{
    QTest::addColumn<QString>("stored");

    const QString salt = QString::fromLatin1(QByteArray(16, 'S').toBase64());
    const QString hash = QString::fromLatin1(QByteArray(32, 'H').toBase64());
    const QString good = QStringLiteral("pbkdf2-sha256$1000$%1$%2").arg(salt, hash);

    // The unsalted digest text of an older program never matches.
    QTest::newRow("sha1-text") << QString::fromUtf8(
        QCryptographicHash::hash("pw", QCryptographicHash::Sha1));
    QTest::newRow("sha1-hex") << QString::fromLatin1(
        QCryptographicHash::hash("pw", QCryptographicHash::Sha1).toHex());
    QTest::newRow("plain") << QStringLiteral("pw");
    QTest::newRow("blank") << QStringLiteral(" ");
    QTest::newRow("other-scheme") << QStringLiteral("pbkdf2-sha1$1000$%1$%2").arg(salt, hash);
    QTest::newRow("three-parts") << QStringLiteral("pbkdf2-sha256$1000$%1").arg(salt);
    QTest::newRow("five-parts") << good + QStringLiteral("$x");
    QTest::newRow("zero-count") << QStringLiteral("pbkdf2-sha256$0$%1$%2").arg(salt, hash);
    QTest::newRow("negative-count") << QStringLiteral("pbkdf2-sha256$-1$%1$%2").arg(salt, hash);
    QTest::newRow("huge-count") << QStringLiteral("pbkdf2-sha256$2000000000$%1$%2").arg(salt, hash);
    QTest::newRow("text-count") << QStringLiteral("pbkdf2-sha256$many$%1$%2").arg(salt, hash);
    QTest::newRow("bad-salt") << QStringLiteral("pbkdf2-sha256$1000$%%%%$%1").arg(hash);
    QTest::newRow("empty-salt") << QStringLiteral("pbkdf2-sha256$1000$$%1").arg(hash);
    QTest::newRow("bad-hash") << QStringLiteral("pbkdf2-sha256$1000$%1$!!").arg(salt);
    QTest::newRow("empty-hash") << QStringLiteral("pbkdf2-sha256$1000$%1$").arg(salt);
    QTest::newRow("short-hash") << QStringLiteral("pbkdf2-sha256$1000$%1$%2")
                                       .arg(salt, QString::fromLatin1(QByteArray(4, 'H').toBase64()));
    QTest::newRow("long-hash") << QStringLiteral("pbkdf2-sha256$1000$%1$%2")
                                      .arg(salt, QString::fromLatin1(QByteArray(200, 'H').toBase64()));
}

void TestStoreUsers::malformedStoredValues()
{
    QFETCH(QString, stored);
    QVERIFY(!DBManager::VerifyPasswordHash(QStringLiteral("pw"), stored));
    QVERIFY(!DBManager::VerifyPasswordHash(QString(), stored));
    QVERIFY(!DBManager::VerifyPasswordHash(QString(""), stored));

    // Through the table: refused, nothing changed, no crash.
    Store store;
    QVERIFY(store.opened);
    QVERIFY(SetStoredPassword(store.db, Admin(), stored));
    QVERIFY(!store.db.PasswordValid(Admin(), QStringLiteral("pw")));
    QVERIFY(!store.db.PasswordValid(Admin(), QString()));
    QCOMPARE(StoredPassword(store.db, Admin()).toString(), stored);
}

void TestStoreUsers::emptyPasswordRules_data()
{
    QTest::addColumn<QString>("storedPassword");  // made by MakePasswordHash
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("valid");

    QTest::newRow("empty-stored, empty given") << QString() << QString() << true;
    QTest::newRow("empty-stored, empty text given") << QString() << QString("") << true;
    QTest::newRow("empty-stored, password given") << QString() << QStringLiteral("x") << false;
    QTest::newRow("empty-stored, blank given") << QString() << QStringLiteral(" ") << false;
    QTest::newRow("hash-stored, empty given") << QStringLiteral("x") << QString() << false;
    QTest::newRow("hash-stored, right given") << QStringLiteral("x") << QStringLiteral("x") << true;
}

void TestStoreUsers::emptyPasswordRules()
{
    QFETCH(QString, storedPassword);
    QFETCH(QString, given);
    QFETCH(bool, valid);

    const QString stored = DBManager::MakePasswordHash(storedPassword, kTestIterations);
    QCOMPARE(stored.isEmpty(), storedPassword.isEmpty());
    QCOMPARE(DBManager::VerifyPasswordHash(given, stored), valid);

    Store store;
    QVERIFY(store.opened);
    QVERIFY(SetStoredPassword(store.db, Admin(), stored));
    QCOMPARE(store.db.PasswordValid(Admin(), given), valid);
}

void TestStoreUsers::zeroLeadingDigestIsNoEmptyPassword()
{
    // An older text form of a password (the SHA-1 digest's bytes up to the
    // first zero byte) turned every password whose digest starts with a zero
    // byte into the empty text, which then matched the first-run empty
    // password. Such a password must not open the administrator's account.
    QString password;
    for (int i = 0; i < 100000 && password.isEmpty(); ++i) {
        const QString candidate = QStringLiteral("pin%1").arg(i);
        if (QCryptographicHash::hash(candidate.toUtf8(), QCryptographicHash::Sha1).at(0) == '\0')
            password = candidate;
    }
    QVERIFY(!password.isEmpty());

    Store store;
    QVERIFY(store.opened);
    QCOMPARE(StoredPassword(store.db, Admin()).toString(), QString());
    QVERIFY(!store.db.PasswordValid(Admin(), password));
    QVERIFY(store.db.PasswordValid(Admin(), QString()));

    // Set as a real password, it is hashed and checked like any other.
    User admin = store.db.GetUserByName(Admin());
    admin.Password = password;
    QCOMPARE(store.db.UpdateUser(admin), 0);
    QVERIFY(store.db.PasswordValid(Admin(), password));
    QVERIFY(!store.db.PasswordValid(Admin(), QString()));
}

void TestStoreUsers::defaultIterations()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    int level = 2;
    DBManager db;
    QCOMPARE(db.PasswordHashIterations(), 600000);
    QVERIFY(db.OpenDatabase(nullptr, &level, dir.filePath(QStringLiteral("tavo5")),
                            QLatin1String(kKey)));
    QVERIFY(db.AddUser(MakeUser(QStringLiteral("Ольга"), QStringLiteral("long-password"))));
    const QString stored = StoredPassword(db, QStringLiteral("Ольга")).toString();
    QVERIFY2(stored.startsWith(QStringLiteral("pbkdf2-sha256$600000$")), qPrintable(stored));
    QVERIFY(db.PasswordValid(QStringLiteral("Ольга"), QStringLiteral("long-password")));

    // The setting is bounded below by one round.
    db.SetPasswordHashIterations(0);
    QCOMPARE(db.PasswordHashIterations(), 1);
    db.SetPasswordHashIterations(kTestIterations);
    QCOMPARE(db.PasswordHashIterations(), kTestIterations);
}

// ---------------------------------------------------------------------------
// Users

void TestStoreUsers::seededAdministrator()
{
    Store store;
    QVERIFY(store.opened);
    QCOMPARE(store.db.GetUserNames(), QStringList{Admin()});
    const User admin = store.db.GetUserByName(Admin());
    QCOMPARE(admin.ID, 1);
    QCOMPARE(admin.Name, Admin());
    QCOMPARE(admin.RoleID, 1);
    QCOMPARE(admin.RoleName, Admin());
    QVERIFY(admin.Password.isEmpty());
    QVERIFY(!admin.Deleted);

    const Role role = store.db.GetUserRole(admin.ID);
    QCOMPARE(role.ID, 1);
    QCOMPARE(role.Name, Admin());
    QCOMPARE(role.Description, QStringLiteral("Администратор системы, обладает всеми правами доступа"));
    QCOMPARE(store.db.GetPermissions(role.ID).size(), 6);

    // No such user: default records all the way down the sign-in.
    const User nobody = store.db.GetUserByName(QStringLiteral("Никто"));
    QCOMPARE(nobody.ID, 0);
    QVERIFY(nobody.Name.isEmpty());
    QCOMPARE(store.db.GetUserRole(nobody.ID).ID, 0);
    QVERIFY(store.db.GetPermissions(0).isEmpty());
}

void TestStoreUsers::addUserStoresHashOnly()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("s3cret"))));

    const QString stored = StoredPassword(store.db, QStringLiteral("Кассир")).toString();
    QVERIFY2(stored.startsWith(QStringLiteral("pbkdf2-sha256$%1$").arg(kTestIterations)),
             qPrintable(stored));
    QVERIFY(!stored.contains(QLatin1String("s3cret")));
    QVERIFY(store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("s3cret")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("s3cret1")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("кассир"), QStringLiteral("s3cret")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Кассир"), QString()));

    // The readers never hand out the stored text.
    const User read = store.db.GetUserByName(QStringLiteral("Кассир"));
    QVERIFY(read.ID > 1);
    QVERIFY(read.Password.isEmpty());
    QCOMPARE(read.FirstName, QStringLiteral("Иван"));
    QCOMPARE(read.Surname, QStringLiteral("Петрович"));
    QCOMPARE(read.LastName, QStringLiteral("Сидоров"));
    QCOMPARE(read.Position, QStringLiteral("Кассир"));
    for (const User& user : store.db.GetUsersList())
        QVERIFY(user.Password.isEmpty());
    QVERIFY(!store.log.AnyContains(QStringLiteral("s3cret")));
}

void TestStoreUsers::addUserWithoutPassword()
{
    Store store;
    QVERIFY(store.opened);
    User user = MakeUser(QStringLiteral("Стажер"), QString());
    user.Position = QString();  // a null text is stored as an empty one
    user.FirstName = QString();
    QVERIFY(store.db.AddUser(user));

    const QVariant stored = StoredPassword(store.db, QStringLiteral("Стажер"));
    QVERIFY(stored.isValid() && !stored.isNull());
    QCOMPARE(stored.toString(), QString(""));
    QVERIFY(store.db.PasswordValid(QStringLiteral("Стажер"), QString()));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Стажер"), QStringLiteral("anything")));
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Стажер")).Position, QString(""));
}

void TestStoreUsers::updateWithoutPasswordKeepsIt()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("old-pass"))));
    const QString before = StoredPassword(store.db, QStringLiteral("Кассир")).toString();

    // A record read back carries no password: writing it back keeps the stored one.
    User user = store.db.GetUserByName(QStringLiteral("Кассир"));
    QVERIFY(user.Password.isEmpty());
    user.FirstName = QStringLiteral("Пётр");
    user.Name = QStringLiteral("Старший кассир");
    QCOMPARE(store.db.UpdateUser(user), 0);

    QCOMPARE(StoredPassword(store.db, QStringLiteral("Старший кассир")).toString(), before);
    QVERIFY(store.db.PasswordValid(QStringLiteral("Старший кассир"), QStringLiteral("old-pass")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Старший кассир"), QString()));
    const User read = store.db.GetUserByName(QStringLiteral("Старший кассир"));
    QCOMPARE(read.ID, user.ID);
    QCOMPARE(read.FirstName, QStringLiteral("Пётр"));

    // The first-run administrator keeps the really empty password the same way.
    User admin = store.db.GetUserByName(Admin());
    admin.Position = QStringLiteral("Директор");
    QCOMPARE(store.db.UpdateUser(admin), 0);
    QCOMPARE(StoredPassword(store.db, Admin()).toString(), QString(""));
    QVERIFY(store.db.PasswordValid(Admin(), QString()));
}

void TestStoreUsers::updateWithPasswordReplacesIt()
{
    Store store;
    QVERIFY(store.opened);

    // The administrator password reset writes the whole record of ID 1.
    const User reset(1, Admin(), QStringLiteral("reset-pass"), QString(), QString(), QString(),
                     QString(), 1, QString(), false);
    QCOMPARE(store.db.UpdateUser(reset), 0);
    QVERIFY(store.db.PasswordValid(Admin(), QStringLiteral("reset-pass")));
    QVERIFY(!store.db.PasswordValid(Admin(), QString()));
    const User read = store.db.GetUserByName(Admin());
    QVERIFY(read.FirstName.isEmpty());
    QVERIFY(read.Position.isEmpty());

    User again = read;
    again.Password = QStringLiteral("second");
    QCOMPARE(store.db.UpdateUser(again), 0);
    QVERIFY(store.db.PasswordValid(Admin(), QStringLiteral("second")));
    QVERIFY(!store.db.PasswordValid(Admin(), QStringLiteral("reset-pass")));
    QVERIFY(!store.log.AnyContains(QStringLiteral("second")));
}

void TestStoreUsers::nameUniquenessCountsDeletedUsers()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Иванов"), QStringLiteral("a"))));
    QVERIFY(store.db.DeleteUser(QStringLiteral("Иванов")));
    QVERIFY(!store.db.GetUserNames().contains(QStringLiteral("Иванов")));

    const qint64 rows = Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [Users]")).toLongLong();
    QVERIFY(!store.db.AddUser(MakeUser(QStringLiteral("Иванов"), QStringLiteral("b"))));
    QCOMPARE(store.db.LastEntry().level, 2);
    QCOMPARE(store.db.LastEntry().text, QStringLiteral("User with specified name exists"));
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [Users]")).toLongLong(), rows);

    // Another user may not take the deleted user's name either.
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Петров"), QStringLiteral("c"))));
    User petrov = store.db.GetUserByName(QStringLiteral("Петров"));
    petrov.Name = QStringLiteral("Иванов");
    QCOMPARE(store.db.UpdateUser(petrov), -2);
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Петров")).ID, petrov.ID);

    // Names are compared exactly: another letter case is another name.
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("иванов"), QStringLiteral("d"))));
}

void TestStoreUsers::updateUserNameChecks()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("a"))));
    User user = store.db.GetUserByName(QStringLiteral("Кассир"));

    // Keeping its own name is fine.
    user.Position = QStringLiteral("Старший");
    QCOMPARE(store.db.UpdateUser(user), 0);
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Кассир")).Position, QStringLiteral("Старший"));

    // Another user's name: -2, nothing logged, nothing changed.
    const int entries = store.log.entries.size();
    user.Name = Admin();
    QCOMPARE(store.db.UpdateUser(user), -2);
    QCOMPARE(store.log.entries.size(), entries);
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Кассир")).ID, user.ID);

    // An ID without a row: 0, nothing changed.
    User ghost = MakeUser(QStringLiteral("Призрак"), QStringLiteral("x"));
    ghost.ID = 999;
    QCOMPARE(store.db.UpdateUser(ghost), 0);
    QCOMPARE(UserID(store.db, QStringLiteral("Призрак")), -1);
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Призрак"), QStringLiteral("x")));
}

void TestStoreUsers::deleteUserIsSoft()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("a"))));
    const int id = UserID(store.db, QStringLiteral("Кассир"));
    QVERIFY(store.db.DeleteUser(QStringLiteral("Кассир")));

    QCOMPARE(UserID(store.db, QStringLiteral("Кассир")), id);  // the row stays
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT [Deleted] FROM [Users] WHERE [ID]=%1").arg(id))
                 .toString(),
             QStringLiteral("true"));
    QVERIFY(!store.db.GetUserNames().contains(QStringLiteral("Кассир")));
    QVERIFY(!Names(store.db.GetUsersList()).contains(QStringLiteral("Кассир")));
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Кассир")).ID, 0);

    // Writing Deleted false brings the user back, password included.
    User back = MakeUser(QStringLiteral("Кассир"), QString());
    back.ID = id;
    QCOMPARE(store.db.UpdateUser(back), 0);
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Кассир")).ID, id);
    QVERIFY(store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("a")));

    // Deleting a name that has no row is no failure.
    QVERIFY(store.db.DeleteUser(QStringLiteral("Никто")));
}

void TestStoreUsers::usersListOrderAndFields()
{
    Store store;
    QVERIFY(store.opened);
    const int cashiers = store.db.AddRole(Role(0, QStringLiteral("Кассиры"), QString(), false));
    QVERIFY(cashiers > 1);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Б"), QStringLiteral("x"), cashiers)));
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("А"), QStringLiteral("x"), 1)));
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Без роли"), QStringLiteral("x"), 77)));

    const QList<User> users = store.db.GetUsersList();
    QCOMPARE(users.size(), 3);  // the user of a missing role is left out
    QCOMPARE(users.at(0).RoleID, 1);
    QCOMPARE(users.at(1).RoleID, 1);
    QCOMPARE(users.at(2).Name, QStringLiteral("Б"));
    QCOMPARE(users.at(2).RoleID, cashiers);
    QCOMPARE(users.at(2).RoleName, QStringLiteral("Кассиры"));
    QCOMPARE(users.at(2).Position, QStringLiteral("Кассир"));
    QVERIFY(!users.at(2).Deleted);

    // Sign-in names in the order of the IDs: the administrator first.
    const QStringList names = store.db.GetUserNames();
    QCOMPARE(names.first(), Admin());
    QCOMPARE(names, (QStringList{Admin(), QStringLiteral("Б"), QStringLiteral("А"),
                                 QStringLiteral("Без роли")}));
}

void TestStoreUsers::passwordValidFromWorker()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("pw"))));
    DBManager* db = &store.db;
    const bool right = OnWorker<bool>(
        [db]() { return db->PasswordValid(QStringLiteral("Кассир"), QStringLiteral("pw")); });
    const bool wrong = OnWorker<bool>(
        [db]() { return db->PasswordValid(QStringLiteral("Кассир"), QStringLiteral("pW")); });
    QVERIFY(right);
    QVERIFY(!wrong);
}

// A new password hashed on a worker (as the windows do it), then stored by
// the store on its own thread: added and updated users sign in with it.
void TestStoreUsers::hashMadeOnWorkerIsStored()
{
    Store store;
    QVERIFY(store.opened);
    const std::function<QString()> added = store.db.PasswordHash(QStringLiteral("first"));
    QVERIFY(store.db.AddUserHashed(MakeUser(QStringLiteral("Кассир"), QStringLiteral("not read")),
                                   OnWorker<QString>(added)));
    QVERIFY(store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("first")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("not read")));
    const QString stored = StoredPassword(store.db, QStringLiteral("Кассир")).toString();
    QVERIFY2(stored.startsWith(QStringLiteral("pbkdf2-sha256$%1$").arg(kTestIterations)), qPrintable(stored));
    // The name stays unique as with AddUser.
    QVERIFY(!store.db.AddUserHashed(MakeUser(QStringLiteral("Кассир"), QString()), OnWorker<QString>(added)));

    User user = store.db.GetUserByName(QStringLiteral("Кассир"));
    user.Position = QStringLiteral("Старший");
    QCOMPARE(store.db.UpdateUserHashed(user, OnWorker<QString>(store.db.PasswordHash(QStringLiteral("second")))), 0);
    QVERIFY(store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("second")));
    QVERIFY(!store.db.PasswordValid(QStringLiteral("Кассир"), QStringLiteral("first")));
    QCOMPARE(store.db.GetUserByName(QStringLiteral("Кассир")).Position, QStringLiteral("Старший"));
    // Another user's name: refused as by UpdateUser.
    user.Name = Admin();
    QCOMPARE(store.db.UpdateUserHashed(user, OnWorker<QString>(store.db.PasswordHash(QStringLiteral("third")))), -2);
    QVERIFY(!store.log.AnyContains(QStringLiteral("first")));
    QVERIFY(!store.log.AnyContains(QStringLiteral("second")));
}

void TestStoreUsers::hashOfNoOtherMakingIsRefused_data()
{
    QTest::addColumn<QString>("hash");
    const QString salt = QString::fromLatin1(QByteArray(16, 'S').toBase64());
    QTest::newRow("empty") << QString();
    QTest::newRow("empty password's") << DBManager::MakePasswordHash(QString(), kTestIterations);
    QTest::newRow("plain") << QStringLiteral("password");
    QTest::newRow("other scheme") << QStringLiteral("pbkdf2-sha1$1000$%1$%1").arg(salt);
    QTest::newRow("short hash") << QStringLiteral("pbkdf2-sha256$1000$%1$%2")
                                       .arg(salt, QString::fromLatin1(QByteArray(4, 'H').toBase64()));
}

// A hash that is not of the store's form stores nothing: the user is not
// added, the password not changed (nor emptied).
void TestStoreUsers::hashOfNoOtherMakingIsRefused()
{
    QFETCH(QString, hash);
    Store store;
    QVERIFY(store.opened);
    QVERIFY(!store.db.AddUserHashed(MakeUser(QStringLiteral("Кассир"), QStringLiteral("pw")), hash));
    QCOMPARE(UserID(store.db, QStringLiteral("Кассир")), -1);
    QVERIFY(store.log.AnyContains(QStringLiteral("Error while performing query at {AddUser}. Details: unable to hash the password")));
    const User reset(1, Admin(), QStringLiteral("pw"), QString(), QString(), QString(), QString(), 1, QString(), false);
    QCOMPARE(store.db.UpdateUser(reset), 0);
    const QString before = StoredPassword(store.db, Admin()).toString();
    QCOMPARE(store.db.UpdateUserHashed(reset, hash), -1);
    QCOMPARE(StoredPassword(store.db, Admin()).toString(), before);
    QVERIFY(store.db.PasswordValid(Admin(), QStringLiteral("pw")));
    QVERIFY(store.log.AnyContains(QStringLiteral("Error while performing query at {UpdateUser}. Details: unable to hash the password")));
}

// ---------------------------------------------------------------------------
// Roles and permissions

void TestStoreUsers::roles()
{
    Store store;
    QVERIFY(store.opened);
    const int id = store.db.AddRole(Role(0, QStringLiteral("Кассиры"), QStringLiteral("Приём"), false));
    QVERIFY(id > 1);
    QCOMPARE(store.db.AddRole(Role(0, QStringLiteral("Кассиры"), QString(), false)), -2);

    const QList<Role> roles = store.db.GetRoles();
    QCOMPARE(roles.size(), 2);
    QCOMPARE(roles.at(1).ID, id);
    QCOMPARE(roles.at(1).Name, QStringLiteral("Кассиры"));
    QCOMPARE(roles.at(1).Description, QStringLiteral("Приём"));
    QCOMPARE(store.db.GetRoleNames(), (QStringList{Admin(), QStringLiteral("Кассиры")}));

    QCOMPARE(store.db.UpdateRole(Role(id, QStringLiteral("Кассиры"), QStringLiteral("Новое"), false)), 0);
    QCOMPARE(store.db.GetRoles().at(1).Description, QStringLiteral("Новое"));
    QCOMPARE(store.db.UpdateRole(Role(id, Admin(), QString(), false)), -2);
    QCOMPARE(store.db.UpdateRole(Role(id, QStringLiteral("Старшие"), QString(), false)), 0);
    QCOMPARE(store.db.GetRoleNames(), (QStringList{Admin(), QStringLiteral("Старшие")}));

    // A user of the role gets it back from GetUserRole.
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("x"), id)));
    const Role role = store.db.GetUserRole(UserID(store.db, QStringLiteral("Кассир")));
    QCOMPARE(role.ID, id);
    QCOMPARE(role.Name, QStringLiteral("Старшие"));
}

void TestStoreUsers::deletedRoleFlag()
{
    Store store;
    QVERIFY(store.opened);
    const int id = store.db.AddRole(Role(0, QStringLiteral("Скрытая"), QString(), true));
    QVERIFY(id > 1);
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Кассир"), QStringLiteral("x"), id)));

    QVERIFY(!store.db.GetRoleNames().contains(QStringLiteral("Скрытая")));
    QCOMPARE(store.db.GetRoles().size(), 1);
    QVERIFY(store.db.GetUserNames().contains(QStringLiteral("Кассир")));
    QVERIFY(Names(store.db.GetUsersList()).contains(QStringLiteral("Кассир")));
    QCOMPARE(store.db.GetUserRole(UserID(store.db, QStringLiteral("Кассир"))).ID, 0);
}

void TestStoreUsers::deleteRoleCascade()
{
    Store store;
    QVERIFY(store.opened);
    const int id = store.db.AddRole(Role(0, QStringLiteral("Кассиры"), QString(), false));
    QVERIFY(id > 1);
    QVERIFY(store.db.AddPermissions({Permission(0, id, QStringLiteral("Payments"), 2),
                                     Permission(0, id, QStringLiteral("Balance"), 2)}));
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Первый"), QStringLiteral("x"), id)));
    QVERIFY(store.db.AddUser(MakeUser(QStringLiteral("Второй"), QStringLiteral("y"), id)));

    QVERIFY(store.db.DeleteRole(id));

    QVERIFY(!store.db.GetRoleNames().contains(QStringLiteral("Кассиры")));
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [Roles] WHERE [ID]=%1").arg(id))
                 .toInt(),
             0);
    // The users keep their rows, without a role.
    for (const QString& name : {QStringLiteral("Первый"), QStringLiteral("Второй")}) {
        QVERIFY(UserID(store.db, name) > 1);
        QCOMPARE(Scalar(store.db, QStringLiteral("SELECT [RoleID] FROM [Users] WHERE [Name]=:n"),
                        {{QStringLiteral(":n"), name}})
                     .toInt(),
                 -1);
        QVERIFY(!store.db.GetUserNames().contains(name));
        QCOMPARE(store.db.GetUserByName(name).ID, 0);
    }
    QCOMPARE(store.db.GetUsersList().size(), 1);
    QVERIFY(store.db.GetPermissions(id).isEmpty());
    // Nothing of the other roles is touched.
    QCOMPARE(store.db.GetPermissions(1).size(), 6);
    QCOMPARE(store.db.GetUserNames(), QStringList{Admin()});
}

void TestStoreUsers::deleteMissingRole()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.DeleteRole(4242));
    QCOMPARE(store.db.GetRoles().size(), 1);
    QCOMPARE(store.db.GetPermissions(1).size(), 6);
}

void TestStoreUsers::permissions()
{
    Store store;
    QVERIFY(store.opened);
    const int id = store.db.AddRole(Role(0, QStringLiteral("Кассиры"), QString(), false));
    const int entries = store.log.entries.size();
    QVERIFY(store.db.AddPermissions({}));
    QVERIFY(store.db.UpdatePermissions({}));
    QCOMPARE(store.log.entries.size(), entries);

    QVERIFY(store.db.AddPermissions({Permission(0, id, QStringLiteral("Settings"), 0),
                                     Permission(0, id, QStringLiteral("Payments"), 2),
                                     Permission(0, id, QStringLiteral("Encashment"), 3)}));
    QList<Permission> read = store.db.GetPermissions(id);
    QCOMPARE(read.size(), 3);
    QCOMPARE(read.at(0).ObjectName, QStringLiteral("Settings"));
    QCOMPARE(read.at(1).ObjectName, QStringLiteral("Payments"));
    QCOMPARE(read.at(1).PermissionFlags, 2);
    QCOMPARE(read.at(2).PermissionFlags, 3);
    QCOMPARE(read.at(2).RoleID, id);
    QVERIFY(read.at(0).ID > 0);

    // Only existing rows change; a missing object is done and stores nothing.
    QVERIFY(store.db.UpdatePermissions({Permission(0, id, QStringLiteral("Settings"), 3),
                                        Permission(0, id, QStringLiteral("Printing"), 3)}));
    read = store.db.GetPermissions(id);
    QCOMPARE(read.size(), 3);
    QCOMPARE(read.at(0).PermissionFlags, 3);
    QCOMPARE(store.db.GetPermissions(1).at(0).PermissionFlags, 3);  // role 1 untouched

    QVERIFY(store.db.DeletePermissions(id));
    QVERIFY(store.db.GetPermissions(id).isEmpty());
    QCOMPARE(store.db.GetPermissions(1).size(), 6);
}

void TestStoreUsers::permissionsBatchFailure()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(AddRefusingTrigger(store.db, QStringLiteral("Permissions"), QStringLiteral("ObjectName"),
                               QStringLiteral("Bad")));
    // A refused item does not stop the others, and what was written stays.
    QVERIFY(!store.db.AddPermissions({Permission(0, 5, QStringLiteral("Settings"), 3),
                                      Permission(0, 5, QStringLiteral("Bad"), 3),
                                      Permission(0, 5, QStringLiteral("Balance"), 2)}));
    QCOMPARE(store.db.LastEntry().level, 2);
    QVERIFY2(store.db.LastEntry().text.startsWith(
                 QStringLiteral("Error while performing query at {AddPermissions}. Details: ")),
             qPrintable(store.db.LastEntry().text));
    QVERIFY(store.db.LastEntry().text.contains(QStringLiteral("row refused")));
    const QList<Permission> read = store.db.GetPermissions(5);
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.at(0).ObjectName, QStringLiteral("Settings"));
    QCOMPARE(read.at(1).ObjectName, QStringLiteral("Balance"));
}

// ---------------------------------------------------------------------------
// News

void TestStoreUsers::newsRoundTrip()
{
    Store store;
    QVERIFY(store.opened);
    const NewsArticle article(0, 501, At(3, 14, 15, 9), true, false, QStringLiteral("Заголовок"),
                              QStringLiteral("<p>Текст</p>"), 3, true);
    QVERIFY(store.db.AddNewsArticle(article));
    const QList<NewsArticle> news = store.db.GetNews(-1);
    QCOMPARE(news.size(), 1);
    const NewsArticle& read = news.first();
    QVERIFY(read.ID > 0);
    QCOMPARE(read.ArticleID, 501);
    QCOMPARE(read.Created, At(3, 14, 15, 9));
    QCOMPARE(read.Type, true);
    QCOMPARE(read.Status, false);
    QCOMPARE(read.Title, QStringLiteral("Заголовок"));
    QCOMPARE(read.Body, QStringLiteral("<p>Текст</p>"));
    QCOMPARE(read.ImageVersion, 3);
    QCOMPARE(read.Deleted, true);  // returned like any other
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT [Created] FROM [News]")).toString(),
             QStringLiteral("2024-05-03T14:15:09"));

    // A null body or title is an empty text, not a refused article.
    NewsArticle empty = Article(502, At(4, 9), QString());
    empty.Body = QString();
    QVERIFY(store.db.AddNewsArticle(empty));
    QCOMPARE(store.db.GetNews(-1).first().Body, QString(""));
}

void TestStoreUsers::getNewsCounts_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");

    QTest::newRow("empty, all") << 0 << -1 << 0;
    QTest::newRow("empty, none") << 0 << 0 << 0;
    QTest::newRow("empty, five") << 0 << 5 << 0;
    QTest::newRow("ten, all") << 10 << -1 << 10;
    QTest::newRow("ten, none") << 10 << 0 << 0;
    QTest::newRow("ten, three") << 10 << 3 << 3;
    QTest::newRow("ten, fifty") << 10 << 50 << 10;
    QTest::newRow("ten, largest") << 10 << std::numeric_limits<int>::max() << 10;
}

void TestStoreUsers::getNewsCounts()
{
    QFETCH(int, stored);
    QFETCH(int, count);
    QFETCH(int, expected);
    Store store;
    QVERIFY(store.opened);
    for (int i = 1; i <= stored; ++i)
        QVERIFY(store.db.AddNewsArticle(Article(i, At(1, 0, i), QStringLiteral("N%1").arg(i))));
    QCOMPARE(store.db.GetNews(count).size(), expected);
}

void TestStoreUsers::getNewsWindowByIdOrderedByCreated()
{
    Store store;
    QVERIFY(store.opened);
    // 120 articles whose dates do not follow their IDs.
    QVERIFY(store.db.RunInTransaction([&store]() {
        for (int i = 1; i <= 120; ++i) {
            const QDateTime created = At(1, 0).addSecs(60 * ((i * 37) % 120));
            if (!store.db.AddNewsArticle(Article(1000 + i, created, QStringLiteral("N%1").arg(i))))
                return false;
        }
        return true;
    }));
    const QList<NewsArticle> news = store.db.GetNews(50);
    QCOMPARE(news.size(), 50);
    QSet<int> ids;
    for (int i = 0; i < news.size(); ++i) {
        ids.insert(news.at(i).ID);
        QVERIFY(news.at(i).ID >= 71 && news.at(i).ID <= 120);
        if (i > 0)
            QVERIFY(news.at(i - 1).Created > news.at(i).Created);
    }
    QCOMPARE(ids.size(), 50);
}

void TestStoreUsers::newsUpsertOnArticleID()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddNewsArticle(Article(7, At(2, 10), QStringLiteral("Первая"))));
    QVERIFY(store.db.AddNewsArticle(Article(8, At(2, 11), QStringLiteral("Вторая"))));
    const int localID = store.db.GetNews(-1).last().ID;

    // The server sends article 7 again, changed and marked deleted.
    NewsArticle again(0, 7, At(2, 12), true, true, QStringLiteral("Первая, исправлено"),
                      QStringLiteral("Новый текст"), 2, true);
    const int entries = store.log.entries.size();
    QVERIFY(store.db.AddNewsArticle(again));
    QCOMPARE(store.log.entries.size(), entries);  // no error entry

    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [News]")).toInt(), 2);
    const QList<NewsArticle> news = store.db.GetNews(-1);
    QCOMPARE(news.first().ArticleID, 7);  // newest Created first
    QCOMPARE(news.first().ID, localID);   // the same local row
    QCOMPARE(news.first().Title, QStringLiteral("Первая, исправлено"));
    QCOMPARE(news.first().Body, QStringLiteral("Новый текст"));
    QCOMPARE(news.first().Created, At(2, 12));
    QCOMPARE(news.first().ImageVersion, 2);
    QVERIFY(news.first().Type && news.first().Status && news.first().Deleted);
    QCOMPARE(news.last().Title, QStringLiteral("Вторая"));

    // The same article sent unchanged is fine too.
    QVERIFY(store.db.AddNewsArticle(again));
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [News]")).toInt(), 2);
}

void TestStoreUsers::newsRefusedArticleLosesNothing()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddNewsArticle(Article(1, At(5, 8), QStringLiteral("Есть"))));
    // An article without a date cannot be stored: a clear error, the others stay.
    QVERIFY(!store.db.AddNewsArticle(Article(2, QDateTime(), QStringLiteral("Без даты"))));
    QCOMPARE(store.db.LastEntry().level, 2);
    QVERIFY(store.db.LastEntry().text.startsWith(
        QStringLiteral("Error while performing query at {AddNewsArticle}. Details: ")));
    // The same for a resent article: the stored one is left as it was.
    QVERIFY(!store.db.AddNewsArticle(Article(1, QDateTime(), QStringLiteral("Без даты"))));
    const QList<NewsArticle> news = store.db.GetNews(-1);
    QCOMPARE(news.size(), 1);
    QCOMPARE(news.first().Title, QStringLiteral("Есть"));
    QCOMPARE(news.first().Created, At(5, 8));
}

void TestStoreUsers::updateDeleteClearNews()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddNewsArticle(Article(1, At(6, 8), QStringLiteral("А"))));
    QVERIFY(store.db.AddNewsArticle(Article(2, At(6, 9), QStringLiteral("Б"))));
    NewsArticle first = store.db.GetNews(-1).last();
    QCOMPARE(first.ArticleID, 1);

    first.Title = QStringLiteral("А2");
    first.Deleted = true;
    QVERIFY(store.db.UpdateNewsArticle(first));
    QCOMPARE(store.db.GetNews(-1).last().Title, QStringLiteral("А2"));
    QVERIFY(store.db.GetNews(-1).last().Deleted);

    // Another row's ArticleID is refused by the table.
    first.ArticleID = 2;
    QVERIFY(!store.db.UpdateNewsArticle(first));
    QVERIFY(store.db.LastEntry().text.startsWith(
        QStringLiteral("Error while performing query at {UpdateNewsArticle}. Details: ")));

    QVERIFY(store.db.DeleteNewsArticle(first.ID));
    QCOMPARE(store.db.GetNews(-1).size(), 1);
    QVERIFY(store.db.DeleteNewsArticle(first.ID));  // already gone: no failure
    QVERIFY(store.db.ClearNewsArticles());
    QVERIFY(store.db.GetNews(-1).isEmpty());
}

// ---------------------------------------------------------------------------
// Favourite accounts

void TestStoreUsers::favoriteAccountLookup_data()
{
    QTest::addColumn<int>("providerID");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("favourite");

    QTest::newRow("stored pair") << 12 << QStringLiteral("9161234567") << true;
    QTest::newRow("second account") << 12 << QStringLiteral("9160000000") << true;
    QTest::newRow("other provider") << 13 << QStringLiteral("9161234567") << false;
    QTest::newRow("leading space") << 12 << QStringLiteral(" 9161234567") << false;
    QTest::newRow("trailing space") << 12 << QStringLiteral("9161234567 ") << false;
    QTest::newRow("prefix only") << 12 << QStringLiteral("916123456") << false;
    QTest::newRow("letters case") << 14 << QStringLiteral("ABC-1") << false;
    QTest::newRow("empty") << 12 << QString() << false;
    QTest::newRow("quote") << 12 << QStringLiteral("' OR '1'='1") << false;
}

void TestStoreUsers::favoriteAccountLookup()
{
    QFETCH(int, providerID);
    QFETCH(QString, account);
    QFETCH(bool, favourite);
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 12, QStringLiteral("9161234567"))));
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 12, QStringLiteral("9160000000"))));
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 14, QStringLiteral("abc-1"))));
    QCOMPARE(store.db.IsAccountInFavorites(providerID, account), favourite);
}

void TestStoreUsers::favoriteAccountsEdit()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.GetFavoriteAccounts().isEmpty());
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 12, QStringLiteral("111"))));
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 12, QStringLiteral("111"))));  // twice
    QVERIFY(store.db.AddFavoriteAccount(FavoriteAccount(0, 20, QStringLiteral("222"))));

    QList<FavoriteAccount> read = store.db.GetFavoriteAccounts();
    QCOMPARE(read.size(), 3);
    QCOMPARE(read.at(2).ProviderID, 20);
    QCOMPARE(read.at(2).Account, QStringLiteral("222"));
    QCOMPARE(read.at(2).ID, 0);

    const int id = Scalar(store.db, QStringLiteral("SELECT [ID] FROM [GlobalFavoriteAccounts] "
                                                   "WHERE [Account]='222'"))
                       .toInt();
    QVERIFY(store.db.UpdateFavoriteAccount(FavoriteAccount(id, 21, QStringLiteral("333"))));
    QVERIFY(!store.db.IsAccountInFavorites(20, QStringLiteral("222")));
    QVERIFY(store.db.IsAccountInFavorites(21, QStringLiteral("333")));
    QVERIFY(store.db.DeleteFavoriteAccount(id));
    QVERIFY(!store.db.IsAccountInFavorites(21, QStringLiteral("333")));
    QCOMPARE(store.db.GetFavoriteAccounts().size(), 2);

    // The dictionary update clears, then adds pair by pair from its worker.
    DBManager* db = &store.db;
    const bool stored = OnWorker<bool>([db]() {
        return db->ClearFavoriteAccounts()
               && db->AddFavoriteAccount(FavoriteAccount(0, 30, QStringLiteral("444")));
    });
    QVERIFY(stored);
    read = store.db.GetFavoriteAccounts();
    QCOMPARE(read.size(), 1);
    QCOMPARE(read.first().ProviderID, 30);
    QVERIFY(!store.db.IsAccountInFavorites(12, QStringLiteral("111")));
}

void TestStoreUsers::favoriteAccountLookupUsesProviderIndex()
{
    Store store;
    QVERIFY(store.opened);
    // The lookup's own statement (as IsAccountInFavorites runs it).
    QSqlQuery plan = Raw(store.db);
    plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM [GlobalFavoriteAccounts] "
                                "WHERE [ProviderID]=:providerID AND [Account]=:account"));
    plan.bindValue(QStringLiteral(":providerID"), 12);
    plan.bindValue(QStringLiteral(":account"), QStringLiteral("1"));
    QVERIFY(plan.exec());
    QString details;
    while (plan.next())
        details += plan.value(3).toString() + QLatin1Char('\n');
    QVERIFY2(details.contains(QStringLiteral("IX_GlobalFavoriteAccounts_ProviderID")),
             qPrintable(details));
}

// ---------------------------------------------------------------------------
// Agent details and stored keys

void TestStoreUsers::agentInfo()
{
    Store store;
    QVERIFY(store.opened);
    AgentInfo none = store.db.GetAgentInfo();
    QCOMPARE(none.ID, 0);
    QVERIFY(none.Name.isEmpty());

    // An update of the empty table runs and stores nothing.
    QVERIFY(store.db.UpdateAgentInfo(AgentInfo(0, QStringLiteral("ООО Ромашка"), QStringLiteral("Москва"),
                                               QString(), QString(), QString())));
    QVERIFY(store.db.GetAgentInfo().Name.isEmpty());

    QVERIFY(store.db.AddAgentInfo(AgentInfo(0, QStringLiteral("ООО Ромашка"),
                                            QStringLiteral("Москва, ул. Ленина, 1"),
                                            QStringLiteral("7701234567"),
                                            QStringLiteral("+7 495 123-45-67"),
                                            QStringLiteral("9:00-18:00"))));
    AgentInfo read = store.db.GetAgentInfo();
    QVERIFY(read.ID > 0);
    QCOMPARE(read.Name, QStringLiteral("ООО Ромашка"));
    QCOMPARE(read.Address, QStringLiteral("Москва, ул. Ленина, 1"));
    QCOMPARE(read.TaxCode, QStringLiteral("7701234567"));
    QCOMPARE(read.Phone, QStringLiteral("+7 495 123-45-67"));
    QCOMPARE(read.PhoneTime, QStringLiteral("9:00-18:00"));

    // A null address (a reply without one) is stored as an empty text.
    QVERIFY(store.db.UpdateAgentInfo(AgentInfo(-1, QStringLiteral("ИП Иванов"), QString(),
                                               QString(), QStringLiteral("112"), QString())));
    read = store.db.GetAgentInfo();
    QCOMPARE(read.Name, QStringLiteral("ИП Иванов"));
    QCOMPARE(read.Address, QString(""));
    QVERIFY(read.TaxCode.isEmpty());
    QCOMPARE(read.Phone, QStringLiteral("112"));
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [AgentInfo]")).toInt(), 1);
}

void TestStoreUsers::agentInfoSeveralRows()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddAgentInfo(AgentInfo(0, QStringLiteral("Первый"), QStringLiteral("А"),
                                            QString(), QString(), QString())));
    QVERIFY(store.db.AddAgentInfo(AgentInfo(0, QStringLiteral("Второй"), QStringLiteral("Б"),
                                            QString(), QString(), QString())));
    QCOMPARE(store.db.GetAgentInfo().Name, QStringLiteral("Первый"));
    QVERIFY(store.db.UpdateAgentInfo(AgentInfo(0, QStringLiteral("Общий"), QStringLiteral("В"),
                                               QString(), QString(), QString())));
    QCOMPARE(Scalar(store.db, QStringLiteral("SELECT COUNT(*) FROM [AgentInfo] WHERE "
                                             "[Name]='Общий'"))
                 .toInt(),
             2);
    QCOMPARE(store.db.GetAgentInfo().Name, QStringLiteral("Общий"));
}

void TestStoreUsers::agentInfoFromWorker()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.AddAgentInfo(AgentInfo(0, QStringLiteral("Старое"), QStringLiteral("А"),
                                            QString(), QString(), QString())));
    DBManager* db = &store.db;
    const bool updated = OnWorker<bool>([db]() {
        return db->UpdateAgentInfo(AgentInfo(0, QStringLiteral("Новое"), QStringLiteral("Б"),
                                             QString(), QString(), QString()))
               && db->AddNewsArticle(Article(9, At(7, 7), QStringLiteral("С потока")));
    });
    QVERIFY(updated);
    QCOMPARE(store.db.GetAgentInfo().Name, QStringLiteral("Новое"));
    QCOMPARE(store.db.GetNews(-1).size(), 1);
}

void TestStoreUsers::cryptokeys()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.GetCryptokeys().isEmpty());

    const QString agentPrivate = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nAAA\n");
    const QString agentPublic = QStringLiteral("-----BEGIN PUBLIC KEY-----\nBBB\n");
    const QString serverPublic = QStringLiteral("-----BEGIN PUBLIC KEY-----\nCCC\n");
    QVERIFY(store.db.AddCryptokeys(agentPrivate, agentPublic, serverPublic));
    QCOMPARE(store.db.GetCryptokeys(), (QStringList{agentPrivate, serverPublic}));

    // Keys stored again: the newest row is the one in use.
    QVERIFY(store.db.AddCryptokeys(QStringLiteral("private-2"), QStringLiteral("public-2"),
                                   QStringLiteral("server-2")));
    QCOMPARE(store.db.GetCryptokeys(),
             (QStringList{QStringLiteral("private-2"), QStringLiteral("server-2")}));

    // A refused write reports the database's error and never the key text.
    QVERIFY(AddRefusingTrigger(store.db, QStringLiteral("Cryptokeys"),
                               QStringLiteral("ServerPublicKey"), QStringLiteral("refuse")));
    QVERIFY(!store.db.AddCryptokeys(QStringLiteral("secret-private-3"), QStringLiteral("p"),
                                    QStringLiteral("refuse")));
    QVERIFY(store.db.LastEntry().text.startsWith(
        QStringLiteral("Error while performing query at {AddCryptokeys}. Details: ")));
    QVERIFY(!store.log.AnyContains(QStringLiteral("secret-private-3")));
    QVERIFY(!store.log.AnyContains(QStringLiteral("AAA")));
    QCOMPARE(store.db.GetCryptokeys().first(), QStringLiteral("private-2"));
}

// ---------------------------------------------------------------------------
// Closed database

void TestStoreUsers::closedDatabase()
{
    Store store;
    QVERIFY(store.opened);
    QVERIFY(store.db.CloseDatabase());

    const auto closedEntry = [&store]() {
        const LogEntryContainer entry = store.db.LastEntry();
        return entry.level == 2
               && entry.text == QStringLiteral("Unable to perform query, database closed");
    };
    const QList<std::function<bool()>> checks = {
        [&]() { return store.db.GetUserNames().isEmpty(); },
        [&]() { return store.db.GetUsersList().isEmpty(); },
        [&]() { return store.db.GetUserByName(Admin()).ID == 0; },
        [&]() { return !store.db.PasswordValid(Admin(), QString()); },
        [&]() { return !store.db.AddUser(MakeUser(QStringLiteral("X"), QString())); },
        [&]() { return store.db.UpdateUser(MakeUser(QStringLiteral("X"), QString())) == -1; },
        [&]() { return !store.db.RemoveRole(1); },
        [&]() { return !store.db.DeleteUser(Admin()); },
        [&]() { return store.db.GetRoles().isEmpty(); },
        [&]() { return store.db.GetRoleNames().isEmpty(); },
        [&]() { return store.db.GetUserRole(1).ID == 0; },
        [&]() { return store.db.AddRole(Role(0, QStringLiteral("R"), QString(), false)) == -1; },
        [&]() { return store.db.UpdateRole(Role(1, QStringLiteral("R"), QString(), false)) == -1; },
        [&]() { return !store.db.DeleteRole(1); },
        [&]() { return store.db.GetPermissions(1).isEmpty(); },
        [&]() { return !store.db.AddPermissions({}); },
        [&]() { return !store.db.UpdatePermissions({}); },
        [&]() { return !store.db.DeletePermissions(1); },
        [&]() { return store.db.GetNews(-1).isEmpty(); },
        [&]() { return !store.db.AddNewsArticle(Article(1, At(1, 1), QStringLiteral("T"))); },
        [&]() { return !store.db.UpdateNewsArticle(Article(1, At(1, 1), QStringLiteral("T"))); },
        [&]() { return !store.db.DeleteNewsArticle(1); },
        [&]() { return !store.db.ClearNewsArticles(); },
        [&]() { return store.db.GetFavoriteAccounts().isEmpty(); },
        [&]() { return !store.db.IsAccountInFavorites(1, QStringLiteral("1")); },
        [&]() { return !store.db.AddFavoriteAccount(FavoriteAccount(0, 1, QStringLiteral("1"))); },
        [&]() { return !store.db.UpdateFavoriteAccount(FavoriteAccount(1, 1, QStringLiteral("1"))); },
        [&]() { return !store.db.DeleteFavoriteAccount(1); },
        [&]() { return !store.db.ClearFavoriteAccounts(); },
        [&]() { return store.db.GetAgentInfo().ID == 0; },
        [&]() { return !store.db.AddAgentInfo(AgentInfo()); },
        [&]() { return !store.db.UpdateAgentInfo(AgentInfo()); },
        [&]() { return !store.db.AddCryptokeys(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")); },
        [&]() { return store.db.GetCryptokeys().isEmpty(); },
    };
    for (int i = 0; i < checks.size(); ++i) {
        QVERIFY2(checks.at(i)(), qPrintable(QStringLiteral("operation %1").arg(i)));
        QVERIFY2(closedEntry(), qPrintable(QStringLiteral("operation %1").arg(i)));
    }
}

QTEST_GUILESS_MAIN(TestStoreUsers)
#include "tst_store_users.moc"
