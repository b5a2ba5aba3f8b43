/*
 * Checks update signatures with OpenSSL. LoadPublicKey or LoadPublicKeyPem must succeed before
 * Verify can pass. Verify then checks whatever bytes the caller hands it, normally SignedContent
 * of the requested file name and the archive. Each failure leaves its reason in lastError, and
 * each success clears it. Ed25519 keys verify with no digest. RSA keys need at least 2048 bits and
 * verify as PSS with SHA-256.
 */
#include "updateverifier.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// A detached signature is at most one RSA block of the largest key accepted.
constexpr qint64 MaxKeyFileBytes = 64 * 1024;
// 1024 bytes is one signature block of an 8192-bit RSA key; an Ed25519 signature is 64 bytes.
constexpr int MaxSignatureBytes = 1024;
constexpr int MinRsaBits = 2048;

// Reports only the oldest queued OpenSSL error, then empties the queue so a later message never
// carries a stale code; code 0 means the queue held nothing.
QString OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("no details");
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return QString::fromLatin1(text);
}

struct MdCtxDeleter
{
    // Lets unique_ptr free the digest context on every return path of Verify.
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

void UpdateVerifier::KeyDeleter::operator()(EVP_PKEY* k) const
{
    EVP_PKEY_free(k);
}

UpdateVerifier::UpdateVerifier() = default;
UpdateVerifier::~UpdateVerifier() = default;

bool UpdateVerifier::HasKey() const
{
    return key != nullptr;
}

QString UpdateVerifier::LastError() const
{
    return lastError;
}

bool UpdateVerifier::LoadPublicKey(const QString& pemPath)
{
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly)) {
        key.reset();
        lastError = QStringLiteral("cannot open update public key %1").arg(pemPath);
        return false;
    }
    // The size is checked before readAll, so an oversized file is never read into memory; this
    // failure and a failed open both drop any earlier key, so HasKey becomes false.
    if (file.size() > MaxKeyFileBytes) {
        key.reset();
        lastError = QStringLiteral("update public key %1 is too large").arg(pemPath);
        return false;
    }
    return LoadPublicKeyPem(file.readAll());
}

bool UpdateVerifier::LoadPublicKeyPem(const QByteArray& pem)
{
    // Dropping the old key first means every failure below leaves no key at all, never the
    // previously loaded one.
    key.reset();
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio) {
        lastError = QStringLiteral("out of memory reading the update public key");
        return false;
    }
    EVP_PKEY* loaded = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!loaded) {
        lastError = QStringLiteral("update public key is not a PEM public key (%1)").arg(OpenSslError());
        return false;
    }
    // Owns the parsed key from here, so the returns for a short RSA key or an unknown key type
    // free it.
    std::unique_ptr<EVP_PKEY, KeyDeleter> candidate(loaded);
    if (EVP_PKEY_is_a(loaded, "ED25519")) {
        key = std::move(candidate);
        lastError.clear();
        return true;
    }
    if (EVP_PKEY_is_a(loaded, "RSA") || EVP_PKEY_is_a(loaded, "RSA-PSS")) {
        if (EVP_PKEY_get_bits(loaded) < MinRsaBits) {
            lastError = QStringLiteral("update public key has %1 bits, at least %2 are required")
                            .arg(EVP_PKEY_get_bits(loaded)).arg(MinRsaBits);
            return false;
        }
        key = std::move(candidate);
        lastError.clear();
        return true;
    }
    lastError = QStringLiteral("update public key type is neither Ed25519 nor RSA");
    return false;
}

bool UpdateVerifier::Verify(const QByteArray& data, const QByteArray& signature)
{
    if (!key) {
        lastError = QStringLiteral("no update public key loaded");
        return false;
    }
    if (signature.isEmpty() || signature.size() > MaxSignatureBytes) {
        lastError = QStringLiteral("signature has an impossible size of %1 bytes").arg(signature.size());
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        lastError = QStringLiteral("out of memory verifying the update signature");
        return false;
    }
    const bool ed25519 = EVP_PKEY_is_a(key.get(), "ED25519");
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 signs the message itself and takes no digest (nullptr); RSA hashes with SHA-256.
    // pctx receives the key context owned by ctx, used below for the PSS settings.
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, ed25519 ? nullptr : "SHA256", nullptr, nullptr, key.get(),
                                nullptr) != 1) {
        lastError = QStringLiteral("cannot start signature verification (%1)").arg(OpenSslError());
        return false;
    }
    if (!ed25519) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1
            || EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
            lastError = QStringLiteral("cannot set RSA-PSS parameters (%1)").arg(OpenSslError());
            return false;
        }
    }
    const int result = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                        size_t(signature.size()),
                                        reinterpret_cast<const unsigned char*>(data.constData()),
                                        size_t(data.size()));
    // Any result but 1, errors included, counts as a mismatch; the error queue is emptied so its
    // codes do not surface in a later OpenSSL message.
    if (result != 1) {
        ERR_clear_error();
        lastError = QStringLiteral("signature does not match the update archive");
        return false;
    }
    lastError.clear();
    return true;
}

QByteArray UpdateVerifier::SignedContent(const QString& fileName, const QByteArray& archive)
{
    const QByteArray name = fileName.toUtf8();
    QByteArray content;
    // Example: "update.5.25.tavo-win.z" (22 bytes) and a 3-byte archive give 22 + 1 + 3 = 26
    // bytes.
    content.reserve(name.size() + 1 + archive.size());
    content.append(name).append('\n').append(archive);
    return content;
}
