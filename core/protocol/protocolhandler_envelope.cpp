// The request envelope and the reply decoder, with their building blocks.
//
// Request: KOI8-R text -> [4-byte LE length][zlib stream, level 8]
//          -> triple DES ECB (PKCS#7) under the first 24 bytes of a fresh
//             25-byte session code
//          code (24 bytes) -> RSA PKCS#1 v1.5 type 1 with the agent's private
//             key -> base64 = "Corv-Kod"
//          SHA-1 RSA signature over the "Corv-Kod" text and the body
//             -> base64 = "Corv-Sign"
// Reply:   the server signs "Corv-Kod" + body with its key and wraps the
//          24-byte key for the agent's public key; see DecodeResponse.

#include "protocolhandler.h"

#include "opensslhandles.h"

#include "common/replycap.h"
#include "common/requestroads.h"

#include <QTextCodec>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <zlib.h>

#include <memory>

namespace {

inline unsigned char *bytes(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

inline const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

} // namespace

// ---------------------------------------------------------------------------
// Building blocks
// ---------------------------------------------------------------------------

QByteArray ProtocolHandler::Base64Encode(const QByteArray &data)
{
    return data.toBase64();
}

QByteArray ProtocolHandler::Base64Decode(const QByteArray &text, bool *ok)
{
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(result);
    if (!result)
        return QByteArray();
    return *result;
}

QByteArray ProtocolHandler::Compress(const QByteArray &data, int level)
{
    const uLong sourceLength = uLong(data.size());
    uLongf destLength = compressBound(sourceLength);
    // The prefix and the stream share one buffer, so nothing is copied.
    QByteArray result(qsizetype(4 + destLength), Qt::Uninitialized);
    const int rc = compress2(bytes(result) + 4, &destLength, bytes(data), sourceLength, level);
    if (rc != Z_OK) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error while compressing data"));
        return QByteArray();
    }
    const quint32 length = quint32(sourceLength);
    result[0] = char(length & 0xff);
    result[1] = char((length >> 8) & 0xff);
    result[2] = char((length >> 16) & 0xff);
    result[3] = char((length >> 24) & 0xff);
    result.resize(qsizetype(4 + destLength));
    if (Verbose())
        Log(0, QStringLiteral("Data compressed successfuly"));
    return result;
}

QByteArray ProtocolHandler::Uncompress(const QByteArray &data)
{
    QByteArray result;
    const bool ok = UncompressTo(
        data, [&result](const char *piece, qsizetype length) { result.append(piece, length); }, nullptr);
    return ok ? result : QByteArray();
}

bool ProtocolHandler::UncompressTo(const QByteArray &data, const ChunkSink &sink, quint32 *declaredLength)
{
    if (data.isEmpty()) {
        if (Verbose())
            Log(2, QStringLiteral("Empty data supplied for decompression"));
        return false;
    }
    auto fail = [this](int code) {
        if (Verbose())
            Log(2, QStringLiteral("Error while uncompressing data. Code: %1").arg(code));
        return false;
    };
    if (data.size() < 4) {
        // Shorter than its own length prefix: no zlib stream to read.
        return fail(Z_DATA_ERROR);
    }
    const unsigned char *p = bytes(data);
    const quint32 declared = quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16)
                             | (quint32(p[3]) << 24);
    if (qint64(declared) > kMaxUncompressedLength)
        return fail(Z_MEM_ERROR);
    if (declaredLength)
        *declaredLength = declared;

    // Inflated a piece at a time into one small buffer: never more than the
    // declared length, which, like zlib's uncompress(), must hold it all.
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        return fail(Z_MEM_ERROR);
    stream.next_in = const_cast<Bytef *>(p + 4);
    stream.avail_in = uInt(data.size() - 4);   // under the reply cap, far below 4 GiB
    constexpr uInt kPiece = 64 * 1024;
    QByteArray piece(kPiece, Qt::Uninitialized);
    unsigned char *buffer = reinterpret_cast<unsigned char *>(piece.data());
    quint32 left = declared;
    int rc = Z_OK;
    for (;;) {
        // With no room left, one spare byte tells a finished stream from one
        // that would overrun the declared length.
        const uInt room = left > 0 ? uInt(qMin<quint32>(left, kPiece)) : 1;
        stream.next_out = buffer;
        stream.avail_out = room;
        rc = inflate(&stream, Z_NO_FLUSH);
        const uInt produced = room - stream.avail_out;
        if (produced > left) {
            rc = Z_BUF_ERROR;   // more than declared
            break;
        }
        if (produced > 0) {
            sink(reinterpret_cast<const char *>(buffer), qsizetype(produced));
            left -= produced;
        }
        if (rc == Z_STREAM_END) {
            // Exact, like the update archive: the declared length in full
            // and nothing after the stream.
            if (left > 0 || stream.avail_in > 0)
                rc = Z_DATA_ERROR;
            break;
        }
        if (rc == Z_NEED_DICT) {
            rc = Z_DATA_ERROR;
            break;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress: the input ended early (a truncated stream), or the
            // declared room is used up.
            rc = left > 0 ? Z_DATA_ERROR : Z_BUF_ERROR;
            break;
        }
        if (rc != Z_OK)
            break;
        if (produced == 0 && left == 0 && stream.avail_in == 0) {
            rc = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return fail(rc);
    if (Verbose())
        Log(0, QStringLiteral("Data uncompressed successfuly"));
    return true;
}

QByteArray ProtocolHandler::GenerateCryptoCode(int n)
{
    if (n <= 0) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Invalid code length"));
        return QByteArray();
    }
    QByteArray code(n, Qt::Uninitialized);
    if (RAND_bytes(bytes(code), n) != 1) {
        ERR_clear_error();
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error while generating cryptocode"));
        return QByteArray();
    }
    const qsizetype zero = code.indexOf('\0');
    if (zero >= 0)
        code.truncate(zero);
    return code;
}

QByteArray ProtocolHandler::CutVector(const QByteArray &code, int n)
{
    if (code.isEmpty() || n <= 0)
        return QByteArray();
    if (n > code.size()) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Invalid vector length"));
        return QByteArray();
    }
    return code.left(n);
}

namespace {

// One update and one final step of the envelope's cipher. Returns false on
// failure with *stage = 1 (update) or 2 (final).
bool RunCipher(const EVP_CIPHER *cipher, bool encrypt, const QByteArray &data, const QByteArray &key,
               const QByteArray &vector, QByteArray *out, int *stage)
{
    *stage = 1;
    if (!cipher || key.size() < EVP_CIPHER_get_key_length(cipher))
        return false;
    // A vector shorter than the cipher wants is never read past its end: the
    // envelope's ECB cipher takes none.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (ivLength > 0 && vector.size() < ivLength)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key),
                          ivLength > 0 ? bytes(vector) : nullptr, encrypt ? 1 : 0)
        != 1) {
        ERR_clear_error();
        return false;
    }
    const int block = EVP_CIPHER_get_block_size(cipher);
    out->resize(data.size() + block);
    int updateLength = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes(*out), &updateLength, bytes(data), int(data.size())) != 1) {
        ERR_clear_error();
        return false;
    }
    *stage = 2;
    int finalLength = 0;
    if (EVP_CipherFinal_ex(ctx.get(), bytes(*out) + updateLength, &finalLength) != 1) {
        ERR_clear_error();
        return false;
    }
    out->resize(updateLength + finalLength);
    *stage = 0;
    return true;
}

} // namespace

QByteArray ProtocolHandler::EncryptData(const QByteArray &data, const QByteArray &key,
                                        const QByteArray &vector)
{
    QByteArray out;
    int stage = 0;
    const bool ok = RunCipher(m_cipher ? m_cipher : EVP_des_ede3(), true, data, key, vector, &out,
                              &stage);
    if (stage == 1) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error while encrypting main data block"));
    } else {
        if (Verbose())
            Log(0, QStringLiteral("Main data block encrypted successfuly"));
        if (ok && Verbose())
            Log(0, QStringLiteral("Last data block encrypted successfuly"));
        else if (!ok && StepFailureLogged())
            Log(2, QStringLiteral("Error while encrypting last data block"));
    }
    return ok ? out : QByteArray();
}

QByteArray ProtocolHandler::DecryptData(const QByteArray &data, const QByteArray &key,
                                        const QByteArray &vector)
{
    QByteArray out;
    int stage = 0;
    const bool ok = RunCipher(m_cipher ? m_cipher : EVP_des_ede3(), false, data, key, vector, &out,
                              &stage);
    if (Verbose()) {
        if (stage == 1) {
            Log(2, QStringLiteral("Error while decrypting main data block"));
        } else {
            Log(0, QStringLiteral("Main data block decrypted successfuly"));
            Log(ok ? 0 : 2, ok ? QStringLiteral("Last data block decrypted successfuly")
                               : QStringLiteral("Error while decrypting last data block"));
        }
    }
    return ok ? out : QByteArray();
}

QByteArray ProtocolHandler::RsaPrivateEncrypt(const QByteArray &data, EVP_PKEY *key)
{
    if (!key || !EVP_PKEY_is_a(key, "RSA")) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error at RSA_private_encrypt"));
        return QByteArray();
    }
    const int rsaSize = EVP_PKEY_get_size(key);
    const int pieceSize = rsaSize - RSA_PKCS1_PADDING_SIZE;
    if (pieceSize < 1) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Invalid RSA_SIZE_SOURCE"));
        return QByteArray();
    }
    const qsizetype pieces = (data.size() + pieceSize - 1) / pieceSize;
    if (pieces == 0) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Can't allocate memory for encrypted data"));
        return QByteArray();
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // Signing without a digest is the raw private-key operation with
    // block-type-1 padding.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        ERR_clear_error();
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error at RSA_private_encrypt"));
        return QByteArray();
    }
    QByteArray out(pieces * rsaSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < pieces; ++i) {
        const qsizetype offset = i * pieceSize;
        const size_t length = size_t(qMin<qsizetype>(pieceSize, data.size() - offset));
        size_t outLength = size_t(rsaSize);
        if (EVP_PKEY_sign(ctx.get(), bytes(out) + i * rsaSize, &outLength, bytes(data) + offset,
                          length)
                != 1
            || outLength != size_t(rsaSize)) {
            ERR_clear_error();
            if (StepFailureLogged())
                Log(2, QStringLiteral("Error at RSA_private_encrypt"));
            return QByteArray();
        }
    }
    return out;
}

QByteArray ProtocolHandler::RsaPrivateDecrypt(const QByteArray &data, EVP_PKEY *key)
{
    if (!key || !EVP_PKEY_is_a(key, "RSA") || data.isEmpty())
        return QByteArray();
    const int rsaSize = EVP_PKEY_get_size(key);
    // Input that is not a whole number of blocks is refused: its last block
    // would run past the end.
    if (rsaSize <= 0 || data.size() % rsaSize != 0)
        return QByteArray();
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    QByteArray out;
    QByteArray block(rsaSize, Qt::Uninitialized);
    for (qsizetype offset = 0; offset < data.size(); offset += rsaSize) {
        size_t outLength = size_t(rsaSize);
        if (EVP_PKEY_decrypt(ctx.get(), bytes(block), &outLength, bytes(data) + offset,
                             size_t(rsaSize))
            != 1) {
            ERR_clear_error();
            return QByteArray();
        }
        out.append(block.constData(), qsizetype(outLength));
    }
    return out;
}

QByteArray ProtocolHandler::SignChunks(const QList<Chunk> &chunks, EVP_PKEY *key)
{
    if (!key) {
        if (StepFailureLogged())
            Log(2, QStringLiteral("Can't allocate memory for sign data"));
        return QByteArray();
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx
        || EVP_DigestSignInit(ctx.get(), nullptr, m_digest ? m_digest : EVP_sha1(), nullptr, key)
               != 1) {
        ERR_clear_error();
        if (StepFailureLogged())
            Log(2, QStringLiteral("Error at EVP_SignUpdate"));
        return QByteArray();
    }
    for (const Chunk &chunk : chunks) {
        if (!chunk.data || chunk.length <= 0)
            continue;
        if (EVP_DigestSignUpdate(ctx.get(), chunk.data, size_t(chunk.length)) != 1) {
            ERR_clear_error();
            if (StepFailureLogged())
                Log(2, QStringLiteral("Error at EVP_SignUpdate"));
            return QByteArray();
        }
    }
    size_t length = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return QByteArray();
    }
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSignFinal(ctx.get(), bytes(signature), &length) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    signature.resize(qsizetype(length));
    return Base64Encode(signature);
}

int ProtocolHandler::VerifyChunks(const QList<Chunk> &chunks, EVP_PKEY *key, const QByteArray &sign)
{
    bool decoded = false;
    const QByteArray signature = Base64Decode(sign, &decoded);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !decoded || signature.isEmpty() || !ctx
        || EVP_DigestVerifyInit(ctx.get(), nullptr, m_digest ? m_digest : EVP_sha1(), nullptr, key)
               != 1) {
        ERR_clear_error();
        if (Verbose())
            Log(2, QStringLiteral("Incorrect data signature"));
        return 1;
    }
    for (const Chunk &chunk : chunks) {
        if (!chunk.data || chunk.length <= 0)
            continue;
        if (EVP_DigestVerifyUpdate(ctx.get(), chunk.data, size_t(chunk.length)) != 1) {
            ERR_clear_error();
            if (Verbose())
                Log(2, QStringLiteral("Error while validating signature"));
            return 1;
        }
    }
    if (EVP_DigestVerifyFinal(ctx.get(), bytes(signature), size_t(signature.size())) != 1) {
        ERR_clear_error();
        if (Verbose())
            Log(2, QStringLiteral("Incorrect data signature"));
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Request side
// ---------------------------------------------------------------------------

SignedRequest ProtocolHandler::PrepareRequest(QString point, QString xml)
{
    const QByteArray text = m_codec ? m_codec->fromUnicode(xml) : xml.toLatin1();

    const QByteArray compressed = Compress(text, kCompressionLevel);
    if (compressed.isEmpty())
        return SignedRequest();

    // The code must be whole: a zero byte cuts it short, and a short code is
    // drawn again a few times. A zero first byte (an empty code) is just as
    // likely as any other and is drawn again too: giving up on it would fail
    // one request in 256 for nothing.
    QByteArray code = GenerateCryptoCode(kCryptoCodeLength);
    for (int retry = 0; code.size() != kCryptoCodeLength && retry < kCodeDrawRetries; ++retry) {
        const QByteArray next = GenerateCryptoCode(kCryptoCodeLength);
        if (next.size() == kCryptoCodeLength)
            code = next;
    }
    if (code.size() != kCryptoCodeLength) {
        Log(2, QStringLiteral("Error while generating cryptocode for request"));
        return SignedRequest();
    }

    const EVP_CIPHER *cipher = m_cipher ? m_cipher : EVP_des_ede3();
    const QByteArray vector
        = CutVector(code, qMin(kCipherKeyLength, EVP_CIPHER_get_iv_length(cipher)) + 1);
    if (vector.isEmpty()) {
        Log(2, QStringLiteral("Error while generating vector for request"));
        return SignedRequest();
    }

    const QByteArray body = EncryptData(compressed, code, vector);
    if (body.isEmpty()) {
        Log(2, QStringLiteral("Error while encrypting data for request"));
        return SignedRequest();
    }

    const QByteArray wrapped = RsaPrivateEncrypt(code.left(kCipherKeyLength), m_agentKey);
    if (wrapped.isEmpty()) {
        Log(2, QStringLiteral("Error while encrypting cryptocode for request"));
        return SignedRequest();
    }

    const QByteArray codeText = Base64Encode(wrapped);
    if (codeText.isEmpty()) {
        Log(2, QStringLiteral("Error while converting code to base64 for request"));
        return SignedRequest();
    }

    const QByteArray sign = SignChunks({Chunk(codeText), Chunk(body)}, m_agentKey);
    if (sign.isEmpty()) {
        Log(2, QStringLiteral("Error while signing request"));
        return SignedRequest();
    }

    SignedRequest request;
    request.point = point;
    request.sign = QString::fromLatin1(sign);
    request.code = QString::fromLatin1(codeText);
    request.body = body;
    request.bodyLength = int(body.size());
    return request;
}

// ---------------------------------------------------------------------------
// Reply side
// ---------------------------------------------------------------------------

QString ProtocolHandler::DecodeResponse(QNetworkReply *reply)
{
    if (!reply)
        return QString();

    const QByteArray errorHeader = reply->rawHeader("Corv-Error");
    bool numeric = false;
    int code = QString::fromLatin1(errorHeader).toInt(&numeric, 10);
    if (!numeric)
        code = 0;

    if (code != 100) {
        const QString text = ServerErrorText(code);
        if (NotSilent())
            Log(2, text);
        if (m_flavour == WalletFlavour) {
            // Which part of the reply the text comes from, for the reader
            // of the code: the envelope's, not a document's.
            if (!errorHeader.isEmpty())
                reply->setProperty(kEnvelopeCodeProperty, QString::fromLatin1(errorHeader));
            return QString::fromLatin1(errorHeader);
        }
        if (!errorHeader.isEmpty()) {
            // A code without a text of its own is named, so that a burst of
            // such errors tells them apart.
            NotifyError(QStringLiteral("ERROR"), HasServerErrorText(code)
                                                     ? text
                                                     : QStringLiteral("%1 (Corv-Error: %2)")
                                                           .arg(text, QString::fromLatin1(errorHeader)));
            return QString::fromLatin1(errorHeader);
        }
        // No error value at all: the reply is read like a success.
    }

    const bool report = NotSilent();
    auto fail = [this, report](const char *text) {
        if (report)
            Log(2, QString::fromLatin1(text));
        return QString();
    };

    const QByteArray kod = reply->rawHeader("Corv-Kod");
    if (kod.isEmpty())
        return fail("Invalid response, encrypting code not specified");
    const QByteArray sign = reply->rawHeader("Corv-Sign");
    if (sign.isEmpty())
        return fail("Invalid response, data sign not specified");
    const QByteArray lengthHeader = reply->rawHeader("Content-Length");
    if (lengthHeader.isEmpty())
        return fail("Invalid response, unknown content length");
    bool lengthOk = false;
    qint64 length = QString::fromLatin1(lengthHeader).toLongLong(&lengthOk, 10);
    if (!lengthOk || length < 0)
        length = 0;
    // The reply is complete when it is read; never allocate past what it holds.
    const qint64 available = ReplyCap::Available(reply);
    if (available >= 0)
        length = qMin(length, available);
    // Nothing longer than the largest reply ever comes, compressed or not:
    // refused before the signature and the cipher cost anything.
    if (length > kMaxBodyLength)
        return fail(qPrintable(BodyTooLargeMessage()));
    QByteArray body = length > 0 ? ReplyCap::Read(reply, length) : QByteArray();
    if (body.isEmpty())
        return fail("Invalid response, response body is empty");

    if (VerifyChunks({Chunk(kod), Chunk(body)}, m_serverKey, sign) != 0)
        return fail("Invalid response signature");

    bool decoded = false;
    const QByteArray wrapped = Base64Decode(kod, &decoded);
    if (!decoded || wrapped.isEmpty())
        return fail("Error while decoding encrypting code from base64");

    const QByteArray key = RsaPrivateDecrypt(wrapped, m_agentKey);
    if (key.isEmpty())
        return fail("Error while decrypting encrypting code");
    if (key.size() != kCipherKeyLength)
        return fail("Invalid encrypting code size");

    const EVP_CIPHER *cipher = m_cipher ? m_cipher : EVP_des_ede3();
    const QByteArray vector = CutVector(key, qMin(kCipherKeyLength, EVP_CIPHER_get_iv_length(cipher)));

    QByteArray plain = DecryptData(body, key, vector);
    body = QByteArray();
    if (plain.isEmpty())
        return fail("Error while decrypting response body");

    // "gzip" names the length-prefixed zlib form here, compared exactly.
    if (reply->rawHeader("Content-Encoding") == "gzip") {
        // Inflated straight into the text, a piece at a time: the whole
        // uncompressed bytes never exist beside it.
        QString text;
        std::unique_ptr<QTextDecoder> decoder(m_codec ? m_codec->makeDecoder() : nullptr);
        quint32 declared = 0;
        const bool inflated = UncompressTo(
            plain,
            [&text, &decoder, &declared](const char *piece, qsizetype length) {
                if (text.isNull())
                    text.reserve(qsizetype(declared));
                text += decoder ? decoder->toUnicode(piece, int(length))
                                : QString::fromLatin1(piece, length);
            },
            &declared);
        if (!inflated || text.isEmpty())
            return fail("Error while decompressing response body");
        return text;
    }

    // Sent as it is: the same cap as the length a compressed body may declare.
    if (plain.size() > kMaxUncompressedLength)
        return fail(qPrintable(BodyTooLargeMessage()));
    return m_codec ? m_codec->toUnicode(plain) : QString::fromLatin1(plain);
}

QString ProtocolHandler::BodyTooLargeMessage()
{
    return QStringLiteral("Invalid response, response body is larger than %1 bytes").arg(kMaxUncompressedLength);
}
