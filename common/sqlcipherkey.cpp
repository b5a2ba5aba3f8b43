/*
 * Reads the first 16 bytes of a database file as the salt, derives a 32-byte key from the pass
 * phrase's UTF-8 bytes with PBKDF2-HMAC-SHA1, and writes it as a quoted hexadecimal blob literal.
 * An empty phrase, an unreadable or shorter file, or a failed derivation each gives an empty
 * string.
 */
#include "common/sqlcipherkey.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/secretmemory.h"

namespace SqlCipherKey {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr int kTimes = 64000;

} // namespace

QString DeriveForFile(const QString& path, const QString& passPhrase)
{
    if (passPhrase.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray salt = file.read(kSaltBytes);
    if (salt.size() != kSaltBytes)
        return QString();
    // This UTF-8 copy is wiped right after the derivation, whether or not it succeeded.
    QByteArray phrase = passPhrase.toUtf8();
    // Every copy made here is wiped; the key returned is the caller's to
    // wipe once handed over (SecretMemory::Wipe).
    unsigned char key[kKeyBytes];
    const bool derived = PKCS5_PBKDF2_HMAC_SHA1(phrase.constData(), int(phrase.size()),
                                                reinterpret_cast<const unsigned char*>(salt.constData()),
                                                int(salt.size()), kTimes, kKeyBytes, key)
                         == 1;
    SecretMemory::Wipe(phrase);
    QString raw;
    if (derived) {
        // Written in place: no other string ever holds the digits.
        static const char digits[] = "0123456789ABCDEF";
        // 2 characters for the prefix, 64 digits and 1 for the closing quote make 67, all written
        // through data() without growing the string.
        raw.resize(2 + 2 * kKeyBytes + 1);
        QChar* out = raw.data();
        *out++ = QLatin1Char('x');
        *out++ = QLatin1Char('\'');
        for (unsigned char byte : key) {
            *out++ = QLatin1Char(digits[byte >> 4]);
            *out++ = QLatin1Char(digits[byte & 0x0F]);
        }
        *out = QLatin1Char('\'');
    }
    // Runs on both paths, so the key's bytes on the stack are wiped before the call returns.
    OPENSSL_cleanse(key, sizeof key);
    return raw;
}

} // namespace SqlCipherKey
