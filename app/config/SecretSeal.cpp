/*
 * Encrypts and decrypts short strings with AES-256-GCM through OpenSSL's EVP calls, under a
 * 32-byte key kept in the file at the path given at construction. Seal reads that key, or creates
 * one when reading fails. Each call draws a random 12-byte nonce, feeds the context bytes as
 * associated data, and returns the prefix followed by base64 of nonce, ciphertext and 16-byte tag.
 * Unseal splits that layout back apart, reads the key without ever creating one, and checks the
 * tag. Key and plain-text buffers are wiped by the Wipe guard on every return path.
 */
#include "SecretSeal.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "failwith.h"

const QLatin1String SecretSeal::kPrefix("kseal1:");

namespace {

// These two sizes fix the sealed layout, and Unseal splits the decoded bytes by the same values.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Wipes key material and plain text copies before their memory is released.
struct Wipe
{
    // Not owned: a guard must be declared after the buffer it wipes, so that it is destroyed
    // first.
    QByteArray* bytes;
    ~Wipe()
    {
        if (bytes && !bytes->isEmpty())
            OPENSSL_cleanse(bytes->data(), size_t(bytes->size()));
    }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

SecretSeal::SecretSeal(const QString& keyPath)
    : m_keyPath(keyPath)
{
}

bool SecretSeal::IsSealed(const QString& text)
{
    return text.startsWith(kPrefix);
}

bool SecretSeal::ReadKey(QByteArray* key, QString* error) const
{
    QFile file(m_keyPath);
    if (!file.exists())
        return FailWith(error, QStringLiteral("the sealing key %1 does not exist").arg(m_keyPath));
    if (!file.open(QIODevice::ReadOnly))
        return FailWith(error, QStringLiteral("unable to read the sealing key %1: %2").arg(m_keyPath, file.errorString()));
    *key = file.read(kKeySize + 1);
    // Reading kKeySize+1 bytes catches a longer file as well as a shorter one; whatever was read
    // is wiped before failing.
    if (key->size() != kKeySize) {
        OPENSSL_cleanse(key->data(), size_t(key->size()));
        key->clear();
        return FailWith(error, QStringLiteral("the sealing key %1 is damaged").arg(m_keyPath));
    }
    return true;
}

bool SecretSeal::CreateKey(QByteArray* key, QString* error)
{
    const QFileInfo info(m_keyPath);
    QDir dir = info.absoluteDir();
    // QDir::mkdir creates only the last folder level, so a missing parent folder fails here; the
    // execute bit lets the owner enter the folder.
    if (!dir.exists() && !QDir().mkdir(dir.absolutePath(), AtomicFile::kOwnerOnly | QFileDevice::ExeOwner))
        return FailWith(error, QStringLiteral("unable to create the folder %1").arg(dir.absolutePath()));
    QByteArray fresh(kKeySize, '\0');
    Wipe wipeFresh{&fresh};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1)
        return FailWith(error, QStringLiteral("the random generator failed"));
    QString reason;
    if (!AtomicFile::Write(m_keyPath, fresh, AtomicFile::kOwnerOnly, &reason))
        return FailWith(error, QStringLiteral("unable to write the sealing key %1: %2").arg(m_keyPath, reason));
    *key = fresh;
    // Detaching gives key its own copy, so fresh keeps sole hold of the original buffer and its
    // Wipe clears that memory rather than a new copy.
    key->detach();
    return true;
}

bool SecretSeal::Seal(const QString& plain, const QByteArray& context, QString* sealed, QString* error)
{
    QByteArray key;
    Wipe wipeKey{&key};
    // Any failure to read the key, including an unreadable file, leads to a new key, and values
    // sealed under the old one can no longer be opened. ReadKey's reason is dropped; only
    // CreateKey's is reported.
    if (!ReadKey(&key, nullptr) && !CreateKey(&key, error))
        return false;

    QByteArray clear = plain.toUtf8();
    Wipe wipeClear{&clear};
    // GCM ciphertext is as long as the input, so a 10-byte secret gives 12 + 10 + 16 = 38 bytes
    // before base64.
    QByteArray out(kNonceSize + clear.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return FailWith(error, QStringLiteral("the random generator failed"));

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nonce) != 1
        || (!context.isEmpty()
            && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.constData()), int(context.size())) != 1)
        || EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(clear.constData()), int(clear.size())) != 1)
        return FailWith(error, QStringLiteral("encryption failed"));
    total = len;
    // The final call must run before the tag can be fetched into the bytes after the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1)
        return FailWith(error, QStringLiteral("encryption failed"));
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + total) != 1)
        return FailWith(error, QStringLiteral("encryption failed"));

    *sealed = kPrefix + QString::fromLatin1(out.toBase64());
    return true;
}

bool SecretSeal::Unseal(const QString& sealed, const QByteArray& context, QString* plain, QString* error) const
{
    if (!IsSealed(sealed))
        return FailWith(error, QStringLiteral("the value is not sealed"));
    const auto decoded = QByteArray::fromBase64Encoding(sealed.mid(kPrefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Anything shorter than nonce plus tag cannot be sealed text; an empty secret seals to exactly
    // 28 bytes.
    if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize)
        return FailWith(error, QStringLiteral("the sealed value is damaged"));
    const QByteArray& data = decoded.decoded;
    const int bodySize = int(data.size()) - kNonceSize - kTagSize;
    const auto* nonce = reinterpret_cast<const unsigned char*>(data.constData());
    const auto* body = nonce + kNonceSize;
    // The tag is the last 16 bytes, and the body is what lies between the nonce and the tag.
    QByteArray tag = data.right(kTagSize);

    QByteArray key;
    Wipe wipeKey{&key};
    // Unlike Seal, a missing or damaged key fails here and is never replaced.
    if (!ReadKey(&key, error))
        return false;

    // The buffer has room past the body length for whatever the final call may write.
    QByteArray clear(bodySize + 16, '\0');
    Wipe wipeClear{&clear};
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nonce) != 1
        || (!context.isEmpty()
            && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.constData()), int(context.size())) != 1)
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, body, bodySize) != 1)
        return FailWith(error, QStringLiteral("the sealed value cannot be opened"));
    total = len;
    // The expected tag must be set before the final call, which is where GCM checks it. A wrong
    // key, a different context or any altered byte all fail here in the same way.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + total, &len) != 1)
        return FailWith(error, QStringLiteral("the sealed value cannot be opened: it was altered or sealed under another key"));
    total += len;
    *plain = QString::fromUtf8(clear.constData(), total);
    return true;
}
