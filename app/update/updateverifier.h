#ifndef KESTRUM_UPDATEVERIFIER_H
#define KESTRUM_UPDATEVERIFIER_H

#include <QByteArray>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

// Checks the detached signature of an update archive against the update public
// key installed with the program ("update_public.pem" beside it). What is
// signed is SignedContent(): the file name the program asked for, a line
// feed, then the archive's bytes, so that an archive signed for one version
// cannot be served for another. The key is a PEM SubjectPublicKeyInfo of
// either
//   - Ed25519 (signature: 64 raw bytes over that content), or
//   - RSA of at least 2048 bits (signature: RSA-PSS, SHA-256, MGF1-SHA-256,
//     any salt length).
// scripts/sign-update.sh makes such a signature with the openssl command.
// The signature is raw bytes (no base64, no PEM). Nothing is read from disk
// while verifying: the caller verifies the bytes it will go on to use.
class UpdateVerifier
{
public:
    UpdateVerifier();
    ~UpdateVerifier();
    UpdateVerifier(const UpdateVerifier&) = delete;
    UpdateVerifier& operator=(const UpdateVerifier&) = delete;

    bool LoadPublicKey(const QString& pemPath);
    bool LoadPublicKeyPem(const QByteArray& pem);
    bool HasKey() const;

    // True only when signature is a valid signature of data under the key.
    bool Verify(const QByteArray& data, const QByteArray& signature);

    // What the signature of an update covers: the requested file name (UTF-8,
    // e.g. "update.5.25.tavo-win.z"), "\n", then the archive's bytes.
    static QByteArray SignedContent(const QString& fileName, const QByteArray& archive);

    QString LastError() const;

private:
    struct KeyDeleter { void operator()(EVP_PKEY* key) const; };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
    QString lastError;
};

#endif // KESTRUM_UPDATEVERIFIER_H
