// The secrets of the program kept out of core dumps: the process made not
// dumpable at its start as the program's main() makes it, the secure heap
// whose pages no dump holds, the copies handed over wiped where they lie, and
// no copy of a key or pass phrase left anywhere a dump would take once the
// installation settings are read and the store is opened with them.
#include <QTest>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/core_names.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "InstallSettings.h"
#include "common/processenvironment.h"
#include "common/secretmemory.h"
#include "common/sqlcipherkey.h"
#include "core/store/dbmanager.h"
#include "dumpscan.h"

namespace {

using DumpScan::InPagesNoDumpHolds;
using DumpScan::Pattern;

} // namespace

class SecretMemoryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // As the program's main() does, before any secret is read.
        QVERIFY(ProcessEnvironment::KeepOutOfCoreDumps());
    }

    // The process is not dumpable, writes no core file and keeps its secrets
    // in the secure heap, whose pages no dump holds; it still reads its own
    // /proc/self (its program file, its descriptors, its mappings).
    void processKeptOutOfDumps()
    {
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        rlimit limit{};
        QVERIFY(getrlimit(RLIMIT_CORE, &limit) == 0);
        QCOMPARE(limit.rlim_cur, rlim_t(0));
        QCOMPARE(limit.rlim_max, rlim_t(0));
        QVERIFY(SecretMemory::Started());

        const SecretText secret(QStringLiteral("a pass phrase"));
        QVERIFY(CRYPTO_secure_allocated(secret.Address()));
        QVERIFY(InPagesNoDumpHolds(secret.Address()));
        const QString ordinary = QStringLiteral("not a secret").repeated(2);
        QVERIFY(!InPagesNoDumpHolds(ordinary.constData()));
        QCOMPARE(secret.Text(), QStringLiteral("a pass phrase"));

        QVERIFY(!QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().isEmpty());
        QVERIFY(!QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).isEmpty());
        QVERIFY(!DumpScan::Mappings(0).isEmpty());
    }

    // A copy handed over by value shares its characters with the caller's:
    // wiping it wipes them where they lie, for every copy; a literal is only
    // let go. A secret copied, moved or replaced keeps its text and lies in
    // the secure heap.
    void wipeReachesEveryCopyHandedOver()
    {
        QString held = QStringLiteral("pass phrase ").repeated(3);
        const qsizetype size = held.size();
        QString handed = held;
        SecretMemory::Wipe(handed);
        QVERIFY(handed.isEmpty());
        QCOMPARE(held, QString(size, QChar(0)));

        QByteArray bytes = QByteArrayLiteral("pass phrase ").repeated(3);
        QByteArray handedBytes = bytes;
        SecretMemory::Wipe(handedBytes);
        QCOMPARE(bytes, QByteArray(bytes.size(), '\0'));

        QString literal = QStringLiteral("a literal");
        QString literalCopy = literal;
        SecretMemory::Wipe(literal);
        QVERIFY(literal.isEmpty());
        QCOMPARE(literalCopy, QStringLiteral("a literal"));

        SecretText first(QStringLiteral("the key"));
        SecretText copy(first);
        SecretText moved(std::move(first));
        QVERIFY(first.IsEmpty());
        QCOMPARE(copy.Text(), QStringLiteral("the key"));
        QCOMPARE(moved.Text(), QStringLiteral("the key"));
        QVERIFY(copy.Address() != moved.Address());
        QVERIFY(InPagesNoDumpHolds(copy.Address()));
        copy = SecretText(QStringLiteral("another"));
        QCOMPARE(copy.Text(), QStringLiteral("another"));
        copy.Clear();
        QVERIFY(copy.IsEmpty());
        QVERIFY(SecretText(QString()).IsEmpty());
    }

    // The installation settings read, the store created with its key and
    // opened again with the key derived for its file, both handed over and
    // wiped as the program does: no pass phrase, key or reset code of the
    // settings, nor the derived key, lies anywhere a dump would take, while a
    // plain value of the same file does (the search sees what it should).
    void noSecretLeftWhereADumpTakes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const DumpScan::SettingsSecrets secrets;
        QVERIFY(secrets.Write(dir.filePath(QStringLiteral("kestrum.ini"))));
        InstallSettings settings;
        QString error;
        QVERIFY2(settings.Load(dir.filePath(QStringLiteral("kestrum.ini")), false, &error), qPrintable(error));
        QCOMPARE(settings.ReceiptSupportPhone(), secrets.phone);

        const QString path = dir.filePath(QStringLiteral("store.db"));
        int level = 0;
        SecretText derivedKey;
        {
            DBManager store;
            QString key = settings.DatabaseKey();
            QVERIFY(store.OpenDatabase(nullptr, &level, path, key));
            SecretMemory::Wipe(key);
            store.CloseDatabase();
        }
        {
            DBManager store;
            QString key = settings.DatabaseKey();
            QString derived = SqlCipherKey::DeriveForFile(path, key);
            QVERIFY(derived.startsWith(QLatin1String("x'")));
            derivedKey = SecretText(derived);
            QVERIFY(store.OpenDatabase(nullptr, &level, path, key, derived));
            SecretMemory::Wipe(key);
            SecretMemory::Wipe(derived);
            QSqlQuery read(QSqlDatabase::database(store.ConnectionName(), false));
            QVERIFY(read.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && read.next());
            QVERIFY(read.value(0).toInt() > 0);

            DumpScan::Patterns patterns;
            secrets.AddTo(&patterns);
            DumpScan::AddForms(&patterns, "derived key", derivedKey);
            const QStringList found = DumpScan::FoundWhereADumpTakes(0, patterns);
            QVERIFY2(found.isEmpty(), qPrintable(found.join(QStringLiteral("; "))));

            DumpScan::Patterns plain;
            DumpScan::AddForms(&plain, "support phone", SecretText(secrets.phone));
            QVERIFY(!DumpScan::FoundWhereADumpTakes(0, plain).isEmpty());
            // A copy of a secret left on the ordinary heap is found.
            QString left = secrets.resetCode.Text();
            QVERIFY(!DumpScan::FoundWhereADumpTakes(0, patterns).isEmpty());
            SecretMemory::Wipe(left);
            QVERIFY(DumpScan::FoundWhereADumpTakes(0, patterns).isEmpty());
        }
    }

    // OpenSSL keeps the private exponent of a private key it reads (the
    // agent's RSA key, read and used to sign as the transport does) in the
    // secure heap: it lies nowhere a dump would take.
    void privateKeyOutOfDumps()
    {
        EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        QVERIFY(generated);
        BIO* out = BIO_new(BIO_s_mem());
        static const char pass[] = "agent pass phrase";
        QVERIFY(PEM_write_bio_PrivateKey_traditional(out, generated, EVP_des_ede3_cbc(),
                                                     reinterpret_cast<const unsigned char*>(pass), int(strlen(pass)),
                                                     nullptr, nullptr)
                == 1);
        EVP_PKEY_free(generated);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(out, nullptr, nullptr, const_cast<char*>(pass));
        BIO_free(out);
        QVERIFY(key);
        EVP_MD_CTX* sign = EVP_MD_CTX_new();
        static const unsigned char request[] = "<request/>";
        unsigned char signature[256];
        size_t length = sizeof signature;
        QVERIFY(EVP_DigestSignInit(sign, nullptr, EVP_sha1(), nullptr, key) == 1);
        QVERIFY(EVP_DigestSign(sign, signature, &length, request, sizeof request) == 1);
        EVP_MD_CTX_free(sign);

        // The exponent as its words lie in memory (little-endian), copied
        // straight into the secure heap.
        BIGNUM* d = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1);
        const int size = BN_num_bytes(d);
        QVERIFY(size >= 64);
        auto* bytes = static_cast<unsigned char*>(OPENSSL_secure_malloc(size_t(size)));
        QCOMPARE(BN_bn2lebinpad(d, bytes, size), size);
        BN_clear_free(d);
        DumpScan::Patterns patterns;
        patterns.push_back(std::make_unique<Pattern>("private exponent", bytes, size_t(64)));
        OPENSSL_secure_clear_free(bytes, size_t(size));
        const QStringList found = DumpScan::FoundWhereADumpTakes(0, patterns);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QStringLiteral("; "))));
        EVP_PKEY_free(key);
    }
};

QTEST_GUILESS_MAIN(SecretMemoryTest)
#include "tst_secretmemory.moc"
