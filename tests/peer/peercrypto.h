#pragma once

// The test peer's own envelope cryptography. It is written apart from the
// program's code (different OpenSSL calls, streaming zlib, its own base64),
// so that a fault shared by both sides cannot pass the tests; it is pinned by
// known-answer vectors made with the openssl command line.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

#include <openssl/types.h>

namespace peer {

// Owning handle of an OpenSSL key.
using Key = std::shared_ptr<EVP_PKEY>;

// Reads a PEM key file. Public keys may be SubjectPublicKeyInfo ("PUBLIC
// KEY") or PKCS#1 ("RSA PUBLIC KEY"); private keys may be encrypted.
Key LoadPublicKey(const QString &path);
Key LoadPrivateKey(const QString &path, const QByteArray &passphrase = QByteArray());
Key PublicKeyFromPem(const QByteArray &pem);
Key PrivateKeyFromPem(const QByteArray &pem, const QByteArray &passphrase = QByteArray());

// Base64 without line breaks (EVP block coding).
QByteArray ToBase64(const QByteArray &data);
// Returns false on malformed input.
bool FromBase64(const QByteArray &text, QByteArray *out);

// Triple DES, three keys, ECB, PKCS#7 padding. key must hold 24 bytes.
bool Des3Encrypt(const QByteArray &key, const QByteArray &plain, QByteArray *out);
bool Des3Decrypt(const QByteArray &key, const QByteArray &cipher, QByteArray *out);

// [4-byte little-endian length][zlib stream at the level], streaming deflate.
QByteArray Frame(const QByteArray &data, int level = 8);
// Inverse; false on a bad prefix or stream, or a length mismatch.
bool Unframe(const QByteArray &framed, QByteArray *out);

// RSA PKCS#1 v1.5: recover what the private key "encrypted" (type 1) with
// the public key, and encrypt (type 2) for the holder of the private key.
bool RsaPublicRecover(EVP_PKEY *publicKey, const QByteArray &block, QByteArray *out);
bool RsaPublicEncrypt(EVP_PKEY *publicKey, const QByteArray &data, QByteArray *out);
bool RsaPrivateDecrypt(EVP_PKEY *privateKey, const QByteArray &block, QByteArray *out);

// SHA-1 RSA PKCS#1 v1.5 signature over the parts in order.
bool Sha1Sign(EVP_PKEY *privateKey, const QList<QByteArray> &parts, QByteArray *signature);
bool Sha1Verify(EVP_PKEY *publicKey, const QList<QByteArray> &parts, const QByteArray &signature);

// Fresh random bytes (none of them zero when noZero).
QByteArray RandomBytes(int n, bool noZero = false);

// KOI8-R conversion, as the servers speak.
QByteArray ToKoi8(const QString &text);
QString FromKoi8(const QByteArray &bytes);

// A request as it arrives: checks the signature, recovers the key, decrypts,
// reads the length prefix and inflates.
struct DecodedRequest
{
    bool ok = false;
    bool signatureValid = false;
    QString error;           // first failed step, empty when ok
    QByteArray sessionKey;   // the 24 recovered key bytes
    QByteArray koi8;         // the request text as sent (KOI8-R)
    QString text;            // the same, converted
};
DecodedRequest DecodeRequest(EVP_PKEY *agentPublicKey, const QByteArray &kod,
                             const QByteArray &sign, const QByteArray &body);

// A reply as a server sends it. The knobs let tests make broken ones.
struct ReplyOptions
{
    bool compress = true;      // body holds the length-prefixed zlib form
    int keyLength = 24;        // bytes of session code wrapped (25 makes a bad reply)
    bool signBodyOnly = false; // signature over the body without "Corv-Kod"
    bool corruptSignature = false;
};
struct EncodedReply
{
    bool ok = false;
    QByteArray kod;   // "Corv-Kod"
    QByteArray sign;  // "Corv-Sign"
    QByteArray body;
    QByteArray sessionKey;
};
EncodedReply EncodeReply(EVP_PKEY *serverPrivateKey, EVP_PKEY *agentPublicKey,
                         const QByteArray &koi8, const ReplyOptions &options = ReplyOptions());

// Builds a request envelope the way a workstation does (used to check the
// peer's decoder and by programs that play the workstation).
struct EncodedRequest
{
    bool ok = false;
    QByteArray kod;
    QByteArray sign;
    QByteArray body;
};
EncodedRequest EncodeRequest(EVP_PKEY *agentPrivateKey, const QByteArray &koi8);

} // namespace peer
