/*
 * Implements the envelope cryptography of the test peer with OpenSSL's EVP and decoder APIs, zlib
 * and Qt's KOI8-R codec. DecodeRequest verifies a SHA-1 RSA signature over kod and body, then
 * recovers a 24-byte session key from kod with the agent's public key. It then decrypts the body
 * with triple DES in ECB mode, inflates it from a length-prefixed zlib frame and converts it from
 * KOI8-R. EncodeReply and EncodeRequest run the same chain in reverse. The helpers own OpenSSL
 * handles through unique_ptr deleters and clear the OpenSSL error queue on failure paths, so later
 * calls do not see stale errors.
 */
#include "peercrypto.h"

#include <QFile>
#include <QTextCodec>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <zlib.h>

#include <cstring>

namespace peer {

namespace {

// Deleters let unique_ptr free each OpenSSL handle on every return path.
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherDeleter
{
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
struct MdDeleter
{
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
struct DecoderDeleter
{
    void operator()(OSSL_DECODER_CTX *c) const { OSSL_DECODER_CTX_free(c); }
};

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using Md = std::unique_ptr<EVP_MD, MdDeleter>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter>;

// Views a QByteArray's bytes as the unsigned char pointers OpenSSL and zlib take. The non-const
// form calls data(), which detaches a shared array so writes do not reach its copies.
const unsigned char *u(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}
unsigned char *u(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

// The key is handed to Key with EVP_PKEY_free as its deleter; a null key gives an empty Key.
Key Wrap(EVP_PKEY *key)
{
    return key ? Key(key, EVP_PKEY_free) : Key();
}

// Decodes PEM text holding an RSA key of the given selection, either public only or a key pair. On
// any failure the partly built key is freed and an empty Key is returned.
Key DecodePem(const QByteArray &pem, int selection, const QByteArray &passphrase)
{
    EVP_PKEY *key = nullptr;
    DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr,
                                                 nullptr));
    if (!ctx)
        return Key();
    // Always hand a pass phrase (possibly empty): the decoder must never
    // prompt on a terminal.
    OSSL_DECODER_CTX_set_passphrase(ctx.get(), u(passphrase), size_t(passphrase.size()));
    // The decoder advances data and shrinks length as it consumes input; only its success result
    // is used.
    const unsigned char *data = u(pem);
    size_t length = size_t(pem.size());
    if (OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1) {
        ERR_clear_error();
        EVP_PKEY_free(key);
        return Key();
    }
    return Wrap(key);
}

// A file that cannot be opened gives an empty array, not an error.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Gives the modulus size in bytes (e.g. 128 for a 1024-bit key), or 0 for a null key.
int RsaBytes(EVP_PKEY *key)
{
    return key ? EVP_PKEY_get_size(key) : 0;
}

// Raw RSA with no padding; the padding is laid and checked by hand below so
// that OpenSSL's own PKCS#1 code is not what the program is checked against.
bool RawPublic(EVP_PKEY *key, const QByteArray &in, QByteArray *out)
{
    // verify_recover with no padding applies the public exponent and returns the number as is,
    // leaving all padding checks to the caller.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        ERR_clear_error();
        return false;
    }
    size_t length = size_t(RsaBytes(key));
    out->resize(qsizetype(length));
    if (EVP_PKEY_verify_recover(ctx.get(), u(*out), &length, u(in), size_t(in.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    // The raw result drops leading zero bytes; put them back.
    out->resize(qsizetype(length));
    if (out->size() < RsaBytes(key))
        out->prepend(QByteArray(RsaBytes(key) - out->size(), '\0'));
    return true;
}

// The private counterpart of RawPublic: sign with no padding needs input exactly the modulus size.
// Its result is not re-padded with leading zeros.
bool RawPrivate(EVP_PKEY *key, const QByteArray &in, QByteArray *out)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        ERR_clear_error();
        return false;
    }
    size_t length = size_t(RsaBytes(key));
    out->resize(qsizetype(length));
    if (EVP_PKEY_sign(ctx.get(), u(*out), &length, u(in), size_t(in.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    out->resize(qsizetype(length));
    return true;
}

// Hashes the parts in order as one stream, so {a, b} gives the same digest as a followed by b. The
// buffer is sized to EVP_MAX_MD_SIZE, then cut to the returned length, which is 20 bytes for
// SHA-1.
bool Sha1(const QList<QByteArray> &parts, QByteArray *digest)
{
    Md md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    // This context is freed by hand after the final step, on both success and failure.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = md && ctx && EVP_DigestInit_ex2(ctx, md.get(), nullptr) == 1;
    for (const QByteArray &part : parts)
        ok = ok && EVP_DigestUpdate(ctx, part.constData(), size_t(part.size())) == 1;
    unsigned int length = 0;
    digest->resize(EVP_MAX_MD_SIZE);
    ok = ok && EVP_DigestFinal_ex(ctx, u(*digest), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    digest->resize(int(length));
    return true;
}

// Runs triple DES in ECB mode with OpenSSL's default block padding. Only the first 24 key bytes
// are used, and shorter keys fail.
bool Des3(bool encrypt, const QByteArray &key, const QByteArray &in, QByteArray *out)
{
    if (key.size() < 24)
        return false;
    Cipher cipher(EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx)
        return false;
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher.get(), u(key), nullptr, nullptr)
                           : EVP_DecryptInit_ex2(ctx.get(), cipher.get(), u(key), nullptr, nullptr);
    if (ok != 1) {
        ERR_clear_error();
        return false;
    }
    // Padding adds at most one 8-byte block, so 16 extra bytes cover the final call.
    out->resize(in.size() + 16);
    int a = 0;
    int b = 0;
    // Fed in slices, unlike the program's single update.
    const int slice = 4096;
    int written = 0;
    // 10000 input bytes go in as 4096, 4096 and 1808. Each call's output length is added to
    // written, so the next output lands after it even when an update holds back a block.
    for (qsizetype off = 0; off < in.size(); off += slice) {
        const int n = int(qMin<qsizetype>(slice, in.size() - off));
        const int r = encrypt ? EVP_EncryptUpdate(ctx.get(), u(*out) + written, &a, u(in) + off, n)
                              : EVP_DecryptUpdate(ctx.get(), u(*out) + written, &a, u(in) + off, n);
        if (r != 1) {
            ERR_clear_error();
            return false;
        }
        written += a;
    }
    // On encrypt, final adds the padding block; on decrypt it checks and strips it, so a wrong key
    // commonly fails here.
    const int r = encrypt ? EVP_EncryptFinal_ex(ctx.get(), u(*out) + written, &b)
                          : EVP_DecryptFinal_ex(ctx.get(), u(*out) + written, &b);
    if (r != 1) {
        ERR_clear_error();
        return false;
    }
    out->resize(written + b);
    return true;
}

} // namespace

Key PublicKeyFromPem(const QByteArray &pem)
{
    return DecodePem(pem, EVP_PKEY_PUBLIC_KEY, QByteArray());
}

Key PrivateKeyFromPem(const QByteArray &pem, const QByteArray &passphrase)
{
    return DecodePem(pem, EVP_PKEY_KEYPAIR, passphrase);
}

Key LoadPublicKey(const QString &path)
{
    return PublicKeyFromPem(ReadFile(path));
}

Key LoadPrivateKey(const QString &path, const QByteArray &passphrase)
{
    return PrivateKeyFromPem(ReadFile(path), passphrase);
}

// Allocates 4 characters per 3 input bytes, rounded up, plus the terminator EVP_EncodeBlock
// writes: 5 bytes need 8 characters, so 9 are allocated. Cutting to the returned length drops the
// terminator.
QByteArray ToBase64(const QByteArray &data)
{
    QByteArray out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(u(out), u(data), int(data.size()));
    out.resize(n);
    return out;
}

// Only whole 4-character groups are accepted; empty text fails.
bool FromBase64(const QByteArray &text, QByteArray *out)
{
    if (text.isEmpty() || text.size() % 4 != 0)
        return false;
    QByteArray buffer(text.size(), '\0');
    // EVP_DecodeBlock counts padding positions as zero bytes, so the '=' count is subtracted. For
    // example, 8 characters ending in '==' decode to 6 bytes, of which 4 are kept.
    const int n = EVP_DecodeBlock(u(buffer), u(text), int(text.size()));
    if (n < 0) {
        ERR_clear_error();
        return false;
    }
    int pad = 0;
    if (text.endsWith("=="))
        pad = 2;
    else if (text.endsWith('='))
        pad = 1;
    buffer.resize(n - pad);
    *out = buffer;
    return true;
}

bool Des3Encrypt(const QByteArray &key, const QByteArray &plain, QByteArray *out)
{
    return Des3(true, key, plain, out);
}

bool Des3Decrypt(const QByteArray &key, const QByteArray &cipher, QByteArray *out)
{
    return Des3(false, key, cipher, out);
}

// Prefixes a 4-byte little-endian uncompressed length to a zlib stream; 300 bytes give the prefix
// 2C 01 00 00. Returns empty bytes when zlib cannot start or reports a stream error.
QByteArray Frame(const QByteArray &data, int level)
{
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (deflateInit(&s, level) != Z_OK)
        return QByteArray();
    QByteArray out;
    const quint32 n = quint32(data.size());
    out.append(char(n & 0xff)).append(char((n >> 8) & 0xff)).append(char((n >> 16) & 0xff))
        .append(char((n >> 24) & 0xff));
    s.next_in = const_cast<Bytef *>(u(data));
    s.avail_in = uInt(data.size());
    char chunk[16384];
    int rc = Z_OK;
    // Z_FINISH is repeated with a fresh 16 KiB chunk until zlib reports the stream end, each pass
    // appending what it filled.
    do {
        s.next_out = reinterpret_cast<Bytef *>(chunk);
        s.avail_out = sizeof chunk;
        rc = deflate(&s, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&s);
            return QByteArray();
        }
        out.append(chunk, qsizetype(sizeof chunk - s.avail_out));
    } while (rc != Z_STREAM_END);
    deflateEnd(&s);
    return out;
}

// Reverses Frame. It reads the little-endian length, refuses declarations over 512 MiB, and then
// inflates, requiring exactly the declared size.
bool Unframe(const QByteArray &framed, QByteArray *out)
{
    if (framed.size() < 4)
        return false;
    const unsigned char *p = u(framed);
    const quint32 declared = quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16)
                             | (quint32(p[3]) << 24);
    if (declared > 512u * 1024u * 1024u)
        return false;
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (inflateInit(&s) != Z_OK)
        return false;
    s.next_in = const_cast<Bytef *>(p + 4);
    s.avail_in = uInt(framed.size() - 4);
    QByteArray result;
    char chunk[16384];
    int rc = Z_OK;
    do {
        s.next_out = reinterpret_cast<Bytef *>(chunk);
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&s);
            return false;
        }
        result.append(chunk, qsizetype(sizeof chunk - s.avail_out));
        // Output beyond the declared size stops inflation at once, so a small frame cannot expand
        // without bound.
        if (quint64(result.size()) > declared) {
            inflateEnd(&s);
            return false;
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&s);
    // A stream that ends short of the declared length fails too.
    if (quint32(result.size()) != declared)
        return false;
    *out = result;
    return true;
}

// Takes a block made with the private key, as EncodeRequest makes one, and returns the bytes after
// the padding. For k = 128 and a 24-byte message, 101 FF bytes lie between 00 01 and the
// separator.
bool RsaPublicRecover(EVP_PKEY *publicKey, const QByteArray &block, QByteArray *out)
{
    const int k = RsaBytes(publicKey);
    if (k <= 0 || block.size() != k)
        return false;
    QByteArray em;
    if (!RawPublic(publicKey, block, &em) || em.size() != k)
        return false;
    // EM = 00 01 FF..FF (at least 8) 00 M
    if (em[0] != '\0' || em[1] != '\x01')
        return false;
    int i = 2;
    while (i < k && uchar(em[i]) == 0xff)
        ++i;
    // i - 2 is the number of FF bytes; the byte that ends the run must be the 00 separator.
    if (i - 2 < 8 || i >= k || em[i] != '\0')
        return false;
    *out = em.mid(i + 1);
    return true;
}

// PKCS#1 padding is left to OpenSSL here. The first call only asks for the output length; the
// second encrypts.
bool RsaPublicEncrypt(EVP_PKEY *publicKey, const QByteArray &data, QByteArray *out)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        ERR_clear_error();
        return false;
    }
    size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, u(data), size_t(data.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    out->resize(qsizetype(length));
    if (EVP_PKEY_encrypt(ctx.get(), u(*out), &length, u(data), size_t(data.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    out->resize(qsizetype(length));
    return true;
}

// The block must be exactly k bytes. On success, out holds the bytes after the first zero that
// follows the 00 02 header.
bool RsaPrivateDecrypt(EVP_PKEY *privateKey, const QByteArray &block, QByteArray *out)
{
    const int k = RsaBytes(privateKey);
    if (k <= 0 || block.size() != k)
        return false;
    // Raw private operation, then EM = 00 02 PS (non-zero, at least 8) 00 M.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        ERR_clear_error();
        return false;
    }
    QByteArray em(k, '\0');
    size_t length = size_t(k);
    if (EVP_PKEY_decrypt(ctx.get(), u(em), &length, u(block), size_t(k)) != 1) {
        ERR_clear_error();
        return false;
    }
    em.resize(qsizetype(length));
    // As in RawPublic, leading zero bytes dropped from the raw result are restored before the
    // header is checked.
    if (em.size() < k)
        em.prepend(QByteArray(k - em.size(), '\0'));
    if (em[0] != '\0' || em[1] != '\x02')
        return false;
    int i = 2;
    while (i < k && em[i] != '\0')
        ++i;
    // Fewer than 8 padding bytes, or no zero separator at all, both fail.
    if (i - 2 < 8 || i >= k)
        return false;
    *out = em.mid(i + 1);
    return true;
}

// The SHA-1 digest is computed here and passed to EVP_PKEY_sign with SHA-1 set as the signature
// digest. OpenSSL then adds the DigestInfo and type 1 padding, so the result equals signing the
// concatenated parts with SHA-1.
bool Sha1Sign(EVP_PKEY *privateKey, const QList<QByteArray> &parts, QByteArray *signature)
{
    QByteArray digest;
    if (!privateKey || !Sha1(parts, &digest))
        return false;
    Md md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    if (!md || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    size_t length = size_t(RsaBytes(privateKey));
    signature->resize(qsizetype(length));
    if (EVP_PKEY_sign(ctx.get(), u(*signature), &length, u(digest), size_t(digest.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    signature->resize(qsizetype(length));
    return true;
}

// Uses the same digest over the parts. Any result but 1, including a malformed signature, gives
// false, and the error queue is cleared either way.
bool Sha1Verify(EVP_PKEY *publicKey, const QList<QByteArray> &parts, const QByteArray &signature)
{
    QByteArray digest;
    if (!publicKey || !Sha1(parts, &digest))
        return false;
    Md md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
    if (!md || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    const int rc = EVP_PKEY_verify(ctx.get(), u(signature), size_t(signature.size()), u(digest),
                                   size_t(digest.size()));
    ERR_clear_error();
    return rc == 1;
}

// Draws n bytes from the private generator. With noZero, each zero byte is redrawn one byte at a
// time until it is non-zero, so the result never contains 00. Returns empty bytes if the generator
// fails.
QByteArray RandomBytes(int n, bool noZero)
{
    QByteArray out(n, '\0');
    if (n > 0 && RAND_priv_bytes(u(out), n) != 1)
        return QByteArray();
    if (noZero) {
        for (char &c : out) {
            while (c == '\0') {
                unsigned char b = 0;
                if (RAND_priv_bytes(&b, 1) != 1)
                    return QByteArray();
                c = char(b);
            }
        }
    }
    return out;
}

// Both conversions give an empty result when the KOI8-R codec is not available.
QByteArray ToKoi8(const QString &text)
{
    QTextCodec *codec = QTextCodec::codecForName("KOI8-R");
    return codec ? codec->fromUnicode(text) : QByteArray();
}

QString FromKoi8(const QByteArray &bytes)
{
    QTextCodec *codec = QTextCodec::codecForName("KOI8-R");
    return codec ? codec->toUnicode(bytes) : QString();
}

// Checks each step in a fixed order and stops at the first failure, leaving a reason in error.
// signatureValid is set before the later steps, so a caller can tell a good signature on a bad
// body from a bad signature.
DecodedRequest DecodeRequest(EVP_PKEY *agentPublicKey, const QByteArray &kod,
                             const QByteArray &sign, const QByteArray &body)
{
    DecodedRequest r;
    QByteArray signature;
    if (kod.isEmpty() || sign.isEmpty() || body.isEmpty()) {
        r.error = QStringLiteral("missing envelope part");
        return r;
    }
    if (!FromBase64(sign, &signature)) {
        r.error = QStringLiteral("signature is not base64");
        return r;
    }
    // The signature covers the base64 texts as received, kod first, not their decoded bytes.
    r.signatureValid = Sha1Verify(agentPublicKey, {kod, body}, signature);
    if (!r.signatureValid) {
        r.error = QStringLiteral("bad signature");
        return r;
    }
    QByteArray wrapped;
    if (!FromBase64(kod, &wrapped)) {
        r.error = QStringLiteral("code is not base64");
        return r;
    }
    if (!RsaPublicRecover(agentPublicKey, wrapped, &r.sessionKey)) {
        r.error = QStringLiteral("code cannot be recovered");
        return r;
    }
    if (r.sessionKey.size() != 24) {
        r.error = QStringLiteral("code has %1 bytes").arg(r.sessionKey.size());
        return r;
    }
    QByteArray framed;
    if (!Des3Decrypt(r.sessionKey, body, &framed)) {
        r.error = QStringLiteral("body cannot be decrypted");
        return r;
    }
    if (!Unframe(framed, &r.koi8)) {
        r.error = QStringLiteral("body cannot be inflated");
        return r;
    }
    r.text = FromKoi8(r.koi8);
    r.ok = true;
    return r;
}

EncodedReply EncodeReply(EVP_PKEY *serverPrivateKey, EVP_PKEY *agentPublicKey,
                         const QByteArray &koi8, const ReplyOptions &options)
{
    EncodedReply r;
    // At least 24 random bytes are drawn. Triple DES uses the first 24, while the first keyLength
    // bytes, possibly fewer than 24, are what gets RSA-encrypted for the agent.
    r.sessionKey = RandomBytes(qMax(options.keyLength, 24));
    const QByteArray data = options.compress ? Frame(koi8) : koi8;
    QByteArray wrapped;
    // Any failure returns r with ok false and whatever parts were already filled.
    if (r.sessionKey.isEmpty() || !Des3Encrypt(r.sessionKey.left(24), data, &r.body)
        || !RsaPublicEncrypt(agentPublicKey, r.sessionKey.left(options.keyLength), &wrapped))
        return r;
    r.kod = ToBase64(wrapped);
    QByteArray signature;
    // signBodyOnly leaves kod out of the signed data, so DecodeRequest's check over kod then body
    // rejects it.
    const QList<QByteArray> parts = options.signBodyOnly ? QList<QByteArray>{r.body}
                                                         : QList<QByteArray>{r.kod, r.body};
    if (!Sha1Sign(serverPrivateKey, parts, &signature))
        return r;
    // XOR with 0x5a changes one middle byte, so the signature keeps its length and base64 form but
    // no longer verifies.
    if (options.corruptSignature)
        signature[signature.size() / 2] = char(signature[signature.size() / 2] ^ 0x5a);
    r.sign = ToBase64(signature);
    r.ok = true;
    return r;
}

// Builds the workstation side of a request. A 24-byte session key with no zero bytes encrypts the
// framed KOI8 text with triple DES. The key is padded by hand and raised to the agent's private
// exponent, and the result is signed with SHA-1 over kod then body.
EncodedRequest EncodeRequest(EVP_PKEY *agentPrivateKey, const QByteArray &koi8)
{
    EncodedRequest r;
    const int k = RsaBytes(agentPrivateKey);
    const QByteArray key = RandomBytes(24, true);
    // The key needs 11 bytes of header, separator and minimum padding beyond its 24, so moduli
    // under 35 bytes are refused.
    if (k < 24 + 11 || key.size() != 24)
        return r;
    QByteArray body;
    if (!Des3Encrypt(key, Frame(koi8), &body))
        return r;
    // EM = 00 01 FF.. 00 key, then the raw private operation.
    QByteArray em;
    // For a 128-byte modulus, 00 01, 101 FF bytes, 00 and the 24 key bytes make exactly 128, the
    // input size the raw private operation needs.
    em.append('\0').append('\x01').append(QByteArray(k - 3 - key.size(), '\xff')).append('\0')
        .append(key);
    QByteArray wrapped;
    if (!RawPrivate(agentPrivateKey, em, &wrapped))
        return r;
    r.kod = ToBase64(wrapped);
    QByteArray signature;
    if (!Sha1Sign(agentPrivateKey, {r.kod, body}, &signature))
        return r;
    r.sign = ToBase64(signature);
    r.body = body;
    r.ok = true;
    return r;
}

} // namespace peer
