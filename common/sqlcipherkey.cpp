#include "common/sqlcipherkey.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
    QByteArray phrase = passPhrase.toUtf8();
    unsigned char key[kKeyBytes];
    const bool derived = PKCS5_PBKDF2_HMAC_SHA1(phrase.constData(), int(phrase.size()),
                                                reinterpret_cast<const unsigned char*>(salt.constData()),
                                                int(salt.size()), kTimes, kKeyBytes, key)
                         == 1;
    OPENSSL_cleanse(phrase.data(), size_t(phrase.size()));
    QString raw;
    if (derived) {
        QByteArray hex = QByteArray::fromRawData(reinterpret_cast<const char*>(key), kKeyBytes).toHex().toUpper();
        raw = QLatin1String("x'") + QString::fromLatin1(hex) + QLatin1Char('\'');
        OPENSSL_cleanse(hex.data(), size_t(hex.size()));
    }
    OPENSSL_cleanse(key, sizeof key);
    return raw;
}

} // namespace SqlCipherKey
