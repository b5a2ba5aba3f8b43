// Key files: loading the agent's private key and the server's public key,
// generating the agent's key pair, and the XML escaping of the key upload.

#include "protocolhandler.h"

#include "opensslhandles.h"
#include "common/ownremoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Hands OpenSSL exactly the pass phrase we hold: it must never fall back to
// asking on a terminal.
struct Passphrase
{
    QByteArray bytes;
};

int PassphraseCallback(char *buf, int size, int /*rwflag*/, void *userdata)
{
    const auto *pass = static_cast<const Passphrase *>(userdata);
    if (!pass || size <= 0)
        return 0;
    const int length = int(qMin<qsizetype>(pass->bytes.size(), size));
    std::memcpy(buf, pass->bytes.constData(), size_t(length));
    return length;
}

QByteArray BioContents(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data)
        return QByteArray();
    return QByteArray(data, qsizetype(length));
}

void Wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace

bool ProtocolHandler::LoadAgentPrivateKey(QString path)
{
    const bool wallet = m_flavour == WalletFlavour;
    // Leftovers of earlier failures would otherwise be reported with ours.
    ERR_print_errors_fp(stderr);

    if (!QFileInfo::exists(path)) {
        Log(2, QStringLiteral("Specified agent private key not found"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log(2, QStringLiteral("Error while open RSA private key"));
        return false;
    }
    QByteArray pem = file.readAll();
    file.close();

    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        Wipe(pem);
        Log(2, wallet ? QStringLiteral("Unable to read agent private key file")
                      : QStringLiteral("Unable to read agent private key"));
        return false;
    }
    QString phrase = m_keyPassphrase.Text();
    Passphrase pass{phrase.toUtf8()};
    SecretMemory::Wipe(phrase);
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &pass));
    Wipe(pass.bytes);
    bio.reset();
    Wipe(pem);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        ERR_clear_error();
        Log(2, wallet ? QStringLiteral("Error while loading RSA private key from agent key file")
                      : QStringLiteral("Error while loading RSA private key"));
        return false;
    }

    // The same key serves as the agent RSA key and as the handle that signs
    // and unwraps.
    if (EVP_PKEY_up_ref(key.get()) != 1) {
        ERR_clear_error();
        Log(2, QStringLiteral("Error while loading agent private key"));
        return false;
    }
    EVP_PKEY_free(m_agentRsaKey);
    m_agentRsaKey = key.get();
    EVP_PKEY_free(m_agentKey);
    m_agentKey = key.release();
    return true;
}

bool ProtocolHandler::LoadServerPublicKey(QString path)
{
    EVP_PKEY_free(m_serverKey);
    m_serverKey = nullptr;

    if (!QFileInfo::exists(path)) {
        Log(2, QStringLiteral("Specified server public key not found"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log(2, QStringLiteral("Error while open server public key"));
        return false;
    }
    const QByteArray pem = file.readAll();
    file.close();

    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        Log(2, QStringLiteral("Unable to read server public key"));
        return false;
    }
    // No pass phrase: a public key file is never encrypted, and nothing may
    // prompt for one.
    Passphrase none;
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, PassphraseCallback, &none));
    if (!key) {
        ERR_clear_error();
        Log(2, QStringLiteral("Error while loading server public key"));
        return false;
    }
    m_serverKey = key.release();
    return true;
}

bool ProtocolHandler::GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase,
                                   int bits)
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS
                            | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    Log(0, QStringLiteral("OpenSSL algorithms added"));

    // Both files are written beside their targets and moved into place only
    // when everything succeeded, so a failure leaves the previous pair intact.
    QSaveFile privateFile(privateKeyPath);
    if (!privateFile.open(QIODevice::WriteOnly)) {
        Log(2, QStringLiteral("Error while write RSA private key"));
        return false;
    }
    privateFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QSaveFile publicFile(publicKeyPath);
    if (!publicFile.open(QIODevice::WriteOnly)) {
        Log(2, QStringLiteral("Error while write RSA public key"));
        return false;
    }
    // Every file of the data folder is its owner's only.
    publicFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    Log(0, QStringLiteral("Private key file: %1").arg(privateKeyPath));
    Log(0, QStringLiteral("Public key file: %1").arg(publicKeyPath));
    Log(0, QStringLiteral("Starting to generate keys pair"));

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1
        || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        ERR_clear_error();
        EVP_PKEY_free(raw);
        return false;
    }
    Pkey key(raw);
    Log(0, QStringLiteral("Keys pair successfuly generated"));

    // Private key: PKCS#1 PEM, DES-EDE3-CBC under the pass phrase (DEK-Info).
    QByteArray privatePem;
    {
        Bio bio(BIO_new(BIO_s_mem()));
        QByteArray pass = passphrase.toUtf8();
        const bool written = bio
                             && PEM_write_bio_PrivateKey_traditional(
                                    bio.get(), key.get(), EVP_des_ede3_cbc(),
                                    reinterpret_cast<const unsigned char *>(pass.constData()),
                                    int(pass.size()), nullptr, nullptr)
                                    == 1;
        Wipe(pass);
        if (written)
            privatePem = BioContents(bio.get());
    }
    if (privatePem.isEmpty() || privateFile.write(privatePem) != privatePem.size()) {
        ERR_clear_error();
        Log(2, QStringLiteral("Error while write RSA private key"));
        return false;
    }
    Log(0, QStringLiteral("Private key saved"));

    // Public key: PKCS#1 PEM ("RSA PUBLIC KEY").
    QByteArray publicPem;
    {
        Bio bio(BIO_new(BIO_s_mem()));
        EncoderCtx encoder(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                         "type-specific", nullptr));
        if (bio && encoder && OSSL_ENCODER_to_bio(encoder.get(), bio.get()) == 1)
            publicPem = BioContents(bio.get());
    }
    if (publicPem.isEmpty() || publicFile.write(publicPem) != publicPem.size()) {
        ERR_clear_error();
        Log(2, QStringLiteral("Error while write RSA public key"));
        return false;
    }
    Log(0, QStringLiteral("Public key saved"));

    // Move both into place. Should the second move fail, the first is undone
    // so the two files always belong to one pair.
    QByteArray previousPrivate;
    bool hadPrivate = false;
    {
        QFile old(privateKeyPath);
        if (old.exists() && old.open(QIODevice::ReadOnly)) {
            previousPrivate = old.readAll();
            hadPrivate = true;
        }
    }
    if (!privateFile.commit()) {
        Wipe(previousPrivate);
        Log(2, QStringLiteral("Error while write RSA private key"));
        return false;
    }
    if (!publicFile.commit()) {
        if (hadPrivate) {
            QSaveFile restore(privateKeyPath);
            if (restore.open(QIODevice::WriteOnly)) {
                restore.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                restore.write(previousPrivate);
                restore.commit();
            }
        } else {
            OwnRemoval::File(privateKeyPath);
        }
        Wipe(previousPrivate);
        Log(2, QStringLiteral("Error while write RSA public key"));
        return false;
    }
    Wipe(previousPrivate);

    // The server's public key comes with the installation; put a copy where
    // the key loader expects it. No entry either way.
    if (!m_serverKeySource.isEmpty()) {
        QFile source(m_serverKeySource);
        const QString target = QFileInfo(publicKeyPath).absoluteDir().filePath(
            QStringLiteral("server_public.pem"));
        const bool samePlace = QFileInfo(m_serverKeySource).canonicalFilePath()
                               == QFileInfo(target).canonicalFilePath();
        if (!samePlace && source.open(QIODevice::ReadOnly)) {
            const QByteArray serverKey = source.readAll();
            if (!serverKey.isEmpty()) {
                QSaveFile copy(target);
                if (copy.open(QIODevice::WriteOnly)
                    && copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                    && copy.write(serverKey) == serverKey.size())
                    copy.commit();
            }
        }
    }

    // The new key is the agent RSA key from now on; the handle that signs
    // requests stays as loaded until the key files are loaded again.
    EVP_PKEY_free(m_agentRsaKey);
    m_agentRsaKey = key.release();
    return true;
}

QString ProtocolHandler::EscapeXml(QString text)
{
    QString escaped = text;
    escaped.replace(QLatin1String("&"), QLatin1String("&amp;"));
    escaped.replace(QLatin1String("\n"), QLatin1String("&#x0A;"));
    escaped.replace(QLatin1String("\t"), QLatin1String("&#x09;"));
    escaped.replace(QLatin1String("<"), QLatin1String("&lt;"));
    escaped.replace(QLatin1String(">"), QLatin1String("&gt;"));
    escaped.replace(QLatin1String("'"), QLatin1String("&apos;"));
    escaped.replace(QLatin1String("\""), QLatin1String("&quot;"));
    return escaped;
}
