// The test peer's own cryptography, pinned by vectors made with the openssl
// command line at run time, and its HTTP/HTTPS services.

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>

#include "peercrypto.h"
#include "paymentserver.h"
#include "peerpki.h"
#include "testpeer.h"

using namespace peer;

namespace {

// Lowercase hex, the form openssl's -K option takes; comparing hex also makes mismatches readable
// in failure output.
QByteArray Hex(const QByteArray &b)
{
    return b.toHex();
}

bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Truncates any existing file and reports failure if fewer bytes than given were written;
    // TempFile ignores the result.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file gives an empty array, which then fails the comparison that uses
    // it.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// qCompress frames with a big-endian length; the envelope wants little-endian.
QByteArray QtFrame(const QByteArray &data, int level)
{
    // For "abc" qCompress's prefix 00 00 00 03 becomes 03 00 00 00, the prefix frameKnownAnswers
    // expects.
    QByteArray q = qCompress(data, level);
    std::swap(q[0], q[3]);
    std::swap(q[1], q[2]);
    return q;
}

QByteArray QtUnframe(QByteArray framed)
{
    // Fewer than four bytes cannot hold the prefix, and the swaps below would index past the end.
    if (framed.size() < 4)
        return QByteArray();
    // Puts the prefix back into the big-endian order qUncompress reads; qUncompress gives an empty
    // array on a bad stream.
    std::swap(framed[0], framed[3]);
    std::swap(framed[1], framed[2]);
    return qUncompress(framed);
}

} // namespace

// One key set is built in initTestCase and shared by every test. The crypto tests hold the peer's
// functions against the openssl command line byte for byte, or by round trip where padding is
// random. The server tests each start their own TestPeer and reach it through
// QNetworkAccessManager or raw sockets.
class TestPeerSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void base64MatchesOpenssl_data();
    void base64MatchesOpenssl();
    void base64RejectsMalformed();
    void des3MatchesOpensslEnc_data();
    void des3MatchesOpensslEnc();
    void frameKnownAnswers();
    void frameRejectsBadInput_data();
    void frameRejectsBadInput();
    void rsaRecoverMatchesOpenssl();
    void rsaWrapReadByOpenssl();
    void rsaEncryptMatchesOpenssl();
    void sha1SignatureMatchesOpenssl();
    void decodesRequestMadeByOpenssl();
    void replyReadByOpenssl_data();
    void replyReadByOpenssl();
    void keysInBothPublicForms();

    void refusesAddressesOutsideLoopback_data();
    void refusesAddressesOutsideLoopback();
    void listensOnOtherLoopbackAddress();
    void envelopeRequestRecordedAndScripted();
    void scriptsQueueHandlerDefault();
    void faultsOnTheWire();
    void delayIsHonoured();
    void heldRepliesWaitUntilReleased();
    void keyUploadOverHttpsWithTestCa();
    void walletListenerAnswersByOperation();
    void operationOfDocuments_data();
    void operationOfDocuments();
    void imagesAndUpdates();
    void updateNamesNeverLeaveFolder();
    void paymentServerStateOutlivesARestart();

private:
    QNetworkReply *Post(QNetworkAccessManager &nam, const QString &url, const EncodedRequest &request);
    bool Wait(QNetworkReply *reply, int ms = 10000);
    bool StartPeer(TestPeer &peer);

    // Lives as long as the suite and holds the generated keys and every TempFile.
    QTemporaryDir m_dir;
    Pki m_pki;
    Key m_agentPublic;
    Key m_agentPrivate;
    Key m_serverPublic;
    Key m_serverPrivate;
    // Given to openssl runs so that -passin env:… opens the agent's encrypted key without the
    // phrase on the command line.
    QStringList m_passEnv;
    // Prefix increment names files f1.bin, f2.bin, …, so data rows never overwrite each other's
    // inputs.
    int m_fileCounter = 0;

    QString TempFile(const QByteArray &data)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.bin").arg(++m_fileCounter));
        WriteFile(path, data);
        return path;
    }
};

void TestPeerSuite::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    // Runs once before every test. If it fails, Qt Test skips the rest of the suite, since nothing
    // works without keys.
    QVERIFY2(MakePki(m_dir.path(), &m_pki, &error), qPrintable(error));
    m_agentPublic = LoadPublicKey(m_pki.agentPublicKey);
    // Only the agent's private key is encrypted and needs its phrase; the server's loads without
    // one.
    m_agentPrivate = LoadPrivateKey(m_pki.agentPrivateKey, m_pki.agentPassphrase);
    m_serverPublic = LoadPublicKey(m_pki.serverPublicKey);
    m_serverPrivate = LoadPrivateKey(m_pki.serverPrivateKey);
    QVERIFY(m_agentPublic && m_agentPrivate && m_serverPublic && m_serverPrivate);
    // 512-bit keys make each RSA block 64 bytes, which rsaRecoverMatchesOpenssl checks.
    QCOMPARE(EVP_PKEY_get_bits(m_agentPrivate.get()), 512);
    m_passEnv = {QStringLiteral("KESTRUM_PEER_PASS=") + QString::fromUtf8(m_pki.agentPassphrase)};
    // The wrong pass phrase does not open the agent key.
    QVERIFY(!LoadPrivateKey(m_pki.agentPrivateKey, "wrong"));
}

// ---- cryptography against the openssl command line ----

void TestPeerSuite::base64MatchesOpenssl_data()
{
    QTest::addColumn<int>("length");
    // Lengths 1 to 5 give every remainder mod 3 and so every padding case of base64.
    for (int n : {1, 2, 3, 4, 5, 63, 64, 65, 200})
        QTest::addRow("%d bytes", n) << n;
}

void TestPeerSuite::base64MatchesOpenssl()
{
    QFETCH(int, length);
    const QByteArray data = RandomBytes(length);
    QByteArray out;
    // -A keeps openssl's output on one line; trimmed() drops the trailing newline before
    // comparing.
    QCOMPARE(RunOpenssl({"base64", "-A", "-in", TempFile(data)}, &out), 0);
    QCOMPARE(ToBase64(data), out.trimmed());
    QByteArray back;
    QVERIFY(FromBase64(out.trimmed(), &back));
    QCOMPARE(back, data);
}

void TestPeerSuite::base64RejectsMalformed()
{
    QByteArray out;
    // A length that is not a multiple of 4, a character outside the alphabet, and empty input all
    // count as failures; empty is not read as empty data.
    QVERIFY(!FromBase64("abc", &out));
    QVERIFY(!FromBase64("ab!d", &out));
    QVERIFY(!FromBase64("", &out));
}

void TestPeerSuite::des3MatchesOpensslEnc_data()
{
    QTest::addColumn<int>("length");
    // Lengths around the 8-byte block: 0 and 8 still gain a whole padding block, and 70001 is
    // large and not block-aligned.
    for (int n : {0, 1, 7, 8, 9, 16, 1000, 70001})
        QTest::addRow("%d bytes", n) << n;
}

void TestPeerSuite::des3MatchesOpensslEnc()
{
    QFETCH(int, length);
    const QByteArray key = RandomBytes(24);
    const QByteArray plain = RandomBytes(length);
    const QString plainFile = TempFile(plain);
    const QString cipherFile = plainFile + ".enc";
    // -K gives the raw key in hex, so openssl derives no key from a password and writes no salt
    // header. -des-ede3 is ECB and needs no IV, so the file is bare cipher text.
    QCOMPARE(RunOpenssl({"enc", "-des-ede3", "-K", Hex(key), "-in", plainFile, "-out", cipherFile}), 0);
    const QByteArray expected = ReadFile(cipherFile);
    // Padding always adds 1 to 8 bytes: 0 bytes become 8, 8 become 16, 9 become 16.
    QCOMPARE(expected.size() % 8, 0);
    QVERIFY(expected.size() > plain.size());

    QByteArray mine;
    QVERIFY(Des3Encrypt(key, plain, &mine));
    // The encryption is deterministic (ECB with fixed key and padding), so the peer's bytes must
    // equal openssl's exactly.
    QCOMPARE(Hex(mine), Hex(expected));
    QByteArray back;
    QVERIFY(Des3Decrypt(key, expected, &back));
    QCOMPARE(back, plain);

    // And openssl reads what the peer wrote.
    const QString mineFile = TempFile(mine);
    QByteArray decrypted;
    QCOMPARE(RunOpenssl({"enc", "-d", "-des-ede3", "-K", Hex(key), "-in", mineFile}, &decrypted), 0);
    QCOMPARE(decrypted, plain);
}

void TestPeerSuite::frameKnownAnswers()
{
    // zlib streams at level 8 (header 78 DA), checked by hand against RFC 1950.
    QCOMPARE(Hex(Frame("abc")), QByteArray("03000000" "78da4b4c4a0600024d0127"));
    // Even empty data frames to a zero prefix followed by a complete stream.
    QCOMPARE(Hex(Frame(QByteArray())), QByteArray("00000000" "78da030000000001"));
    QByteArray out;
    QVERIFY(Unframe(QByteArray::fromHex("03000000" "78da4b4c4a0600024d0127"), &out));
    QCOMPARE(out, QByteArray("abc"));

    // Large data: Qt's own zlib framing reads the peer's, and the other way.
    QByteArray big;
    // About 600 KB of repetitive text, far longer than the short vectors above.
    for (int i = 0; i < 20000; ++i)
        big += "<payment id=\"" + QByteArray::number(i) + "\">x</payment>";
    // Both directions: Qt inflates the peer's frame, and the peer inflates one made by QtFrame.
    QCOMPARE(QtUnframe(Frame(big)), big);
    QVERIFY(Unframe(QtFrame(big, 8), &out));
    QCOMPARE(out, big);
}

void TestPeerSuite::frameRejectsBadInput_data()
{
    QTest::addColumn<QByteArray>("framed");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than prefix") << QByteArray::fromHex("0300");
    // The prefix must equal the inflated size exactly: 4 or 2 declared against the 3 bytes of
    // "abc" both fail.
    QTest::newRow("declares more") << QByteArray::fromHex("04000000" "78da4b4c4a0600024d0127");
    QTest::newRow("declares less") << QByteArray::fromHex("02000000" "78da4b4c4a0600024d0127");
    // Only the last byte differs from the good frame, so the stream's trailing Adler-32 check
    // fails.
    QTest::newRow("bad stream") << QByteArray::fromHex("03000000" "78da4b4c4a0600024d0128");
    // The stream stops just after its header, so inflating cannot finish.
    QTest::newRow("cut stream") << QByteArray::fromHex("03000000" "78da4b4c");
}

void TestPeerSuite::frameRejectsBadInput()
{
    QFETCH(QByteArray, framed);
    QByteArray out;
    QVERIFY(!Unframe(framed, &out));
}

void TestPeerSuite::rsaRecoverMatchesOpenssl()
{
    const QByteArray data = RandomBytes(24);
    QByteArray block;
    // pkeyutl -sign with pkcs1 padding and no digest pads the raw 24 bytes as type 1 without
    // hashing; RsaPublicRecover must strip exactly that padding.
    QCOMPARE(RunOpenssl({"pkeyutl", "-sign", "-inkey", m_pki.serverPrivateKey, "-in", TempFile(data),
                         "-pkeyopt", "rsa_padding_mode:pkcs1"},
                        &block),
             0);
    QCOMPARE(block.size(), 64);
    QByteArray recovered;
    QVERIFY(RsaPublicRecover(m_serverPublic.get(), block, &recovered));
    QCOMPARE(recovered, data);
    // A block from another key does not recover.
    QVERIFY(!RsaPublicRecover(m_agentPublic.get(), block, &recovered));
}

void TestPeerSuite::rsaWrapReadByOpenssl()
{
    // The peer's hand-laid type-1 padding, as a workstation wraps its code.
    const EncodedRequest request = EncodeRequest(m_agentPrivate.get(), "x");
    QVERIFY(request.ok);
    QByteArray wrapped;
    // kod is base64 of the wrapped session key, which the agent's public key must recover like an
    // openssl signature.
    QVERIFY(FromBase64(request.kod, &wrapped));
    QByteArray key;
    QCOMPARE(RunOpenssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", m_pki.agentPublicKey, "-in",
                         TempFile(wrapped), "-pkeyopt", "rsa_padding_mode:pkcs1"},
                        &key),
             0);
    // Exactly a 3DES key's length. The check below pins that the peer's wrapped keys hold no zero
    // byte.
    QCOMPARE(key.size(), 24);
    QVERIFY(!key.contains('\0'));
}

void TestPeerSuite::rsaEncryptMatchesOpenssl()
{
    const QByteArray data = RandomBytes(24);
    QByteArray block;
    // Type-2 padding is random, so the bytes cannot be compared with openssl's; both directions
    // are checked by round trip instead.
    QVERIFY(RsaPublicEncrypt(m_agentPublic.get(), data, &block));
    QByteArray out;
    // The fifth argument, m_passEnv, puts the pass phrase in openssl's environment for -passin
    // env:….
    QCOMPARE(RunOpenssl({"pkeyutl", "-decrypt", "-inkey", m_pki.agentPrivateKey, "-passin",
                         "env:KESTRUM_PEER_PASS", "-in", TempFile(block)},
                        &out, nullptr, QByteArray(), m_passEnv),
             0);
    QCOMPARE(out, data);

    QByteArray fromOpenssl;
    QCOMPARE(RunOpenssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", m_pki.agentPublicKey, "-in",
                         TempFile(data)},
                        &fromOpenssl),
             0);
    QByteArray back;
    QVERIFY(RsaPrivateDecrypt(m_agentPrivate.get(), fromOpenssl, &back));
    QCOMPARE(back, data);
}

void TestPeerSuite::sha1SignatureMatchesOpenssl()
{
    const QByteArray a = "Corv-Kod text";
    const QByteArray b = RandomBytes(333);
    const QString joined = TempFile(a + b);
    QByteArray expected;
    QCOMPARE(RunOpenssl({"dgst", "-sha1", "-sign", m_pki.serverPrivateKey, joined}, &expected), 0);
    // PKCS#1 v1.5 signatures are deterministic: the bytes must agree.
    QByteArray mine;
    // Sha1Sign takes parts; the next checks show they are hashed as one concatenation, with
    // nothing between them.
    QVERIFY(Sha1Sign(m_serverPrivate.get(), {a, b}, &mine));
    QCOMPARE(Hex(mine), Hex(expected));
    QVERIFY(Sha1Verify(m_serverPublic.get(), {a, b}, expected));
    QVERIFY(Sha1Verify(m_serverPublic.get(), {a + b}, expected));
    // Dropping a part or using another key must both fail.
    QVERIFY(!Sha1Verify(m_serverPublic.get(), {b}, expected));
    QVERIFY(!Sha1Verify(m_agentPublic.get(), {a, b}, expected));

    QByteArray verified;
    QCOMPARE(RunOpenssl({"dgst", "-sha1", "-verify", m_pki.serverPublicKey, "-signature",
                         TempFile(mine), joined},
                        &verified),
             0);
    // openssl dgst -verify prints "Verified OK" and exits 0 only on success.
    QVERIFY(verified.contains("Verified OK"));
}

void TestPeerSuite::decodesRequestMadeByOpenssl()
{
    // A request put together with nothing but the openssl command line (and
    // Qt's zlib framing): the peer must read it.
    const QString text = QStringLiteral("<corvane><balance/><note>Привет, мир</note></corvane>");
    const QByteArray koi8 = ToKoi8(text);
    // The code is framed with Qt's zlib at level 8, 3DES-encrypted with a fresh key, and the key
    // is wrapped with the agent's private key.
    const QByteArray key = RandomBytes(24, true);
    const QString framedFile = TempFile(QtFrame(koi8, 8));
    const QString bodyFile = framedFile + ".enc";
    QCOMPARE(RunOpenssl({"enc", "-des-ede3", "-K", Hex(key), "-in", framedFile, "-out", bodyFile}), 0);
    QByteArray wrapped;
    QCOMPARE(RunOpenssl({"pkeyutl", "-sign", "-inkey", m_pki.agentPrivateKey, "-passin",
                         "env:KESTRUM_PEER_PASS", "-in", TempFile(key), "-pkeyopt",
                         "rsa_padding_mode:pkcs1"},
                        &wrapped, nullptr, QByteArray(), m_passEnv),
             0);
    QByteArray kod;
    QCOMPARE(RunOpenssl({"base64", "-A", "-in", TempFile(wrapped)}, &kod), 0);
    kod = kod.trimmed();
    const QByteArray body = ReadFile(bodyFile);
    QByteArray signature;
    // The signature covers the base64 code text followed by the encrypted body, in that order.
    QCOMPARE(RunOpenssl({"dgst", "-sha1", "-sign", m_pki.agentPrivateKey, "-passin",
                         "env:KESTRUM_PEER_PASS", TempFile(kod + body)},
                        &signature, nullptr, QByteArray(), m_passEnv),
             0);

    // DecodeRequest takes the signature base64-encoded, as it arrives in a header.
    const DecodedRequest decoded = DecodeRequest(m_agentPublic.get(), kod, ToBase64(signature), body);
    QVERIFY2(decoded.ok, qPrintable(decoded.error));
    QCOMPARE(decoded.sessionKey, key);
    QCOMPARE(decoded.koi8, koi8);
    QCOMPARE(decoded.text, text);

    // The body alone signed does not pass.
    QByteArray bodyOnly;
    QCOMPARE(RunOpenssl({"dgst", "-sha1", "-sign", m_pki.agentPrivateKey, "-passin",
                         "env:KESTRUM_PEER_PASS", bodyFile},
                        &bodyOnly, nullptr, QByteArray(), m_passEnv),
             0);
    const DecodedRequest refused = DecodeRequest(m_agentPublic.get(), kod, ToBase64(bodyOnly), body);
    QVERIFY(!refused.ok);
    QVERIFY(!refused.signatureValid);
}

void TestPeerSuite::replyReadByOpenssl_data()
{
    QTest::addColumn<bool>("compress");
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<bool>("bodyOnly");
    QTest::newRow("compressed") << true << 24 << false;
    QTest::newRow("plain") << false << 24 << false;
    // A 25-byte code of which only the first 24 bytes serve as the 3DES key (see key.left(24)
    // below).
    QTest::newRow("25-byte code") << true << 25 << false;
    // The signature covers the body alone, so the check of code plus body must fail.
    QTest::newRow("body-only signature") << true << 24 << true;
}

void TestPeerSuite::replyReadByOpenssl()
{
    QFETCH(bool, compress);
    QFETCH(int, keyLength);
    QFETCH(bool, bodyOnly);
    const QString text = QStringLiteral("<corvane><result error=\"100\">Баланс</result></corvane>");
    ReplyOptions options;
    options.compress = compress;
    options.keyLength = keyLength;
    options.signBodyOnly = bodyOnly;
    const EncodedReply reply = EncodeReply(m_serverPrivate.get(), m_agentPublic.get(), ToKoi8(text), options);
    QVERIFY(reply.ok);

    // Signature over "Corv-Kod" then the body, with the server's key.
    QByteArray signature;
    QVERIFY(FromBase64(reply.sign, &signature));
    QByteArray verified;
    const int rc = RunOpenssl({"dgst", "-sha1", "-verify", m_pki.serverPublicKey, "-signature",
                               TempFile(signature), TempFile(reply.kod + reply.body)},
                              &verified);
    // The expectation flips with bodyOnly: openssl must succeed on code plus body for normal
    // replies and fail for a body-only signature.
    QCOMPARE(rc == 0 && verified.contains("Verified OK"), !bodyOnly);

    // The code opens with the agent's private key.
    QByteArray wrapped;
    QVERIFY(FromBase64(reply.kod, &wrapped));
    QByteArray key;
    // Replies wrap their code by public-key encryption to the agent, so this is -decrypt with the
    // agent's private key. Requests use a private-key signature instead.
    QCOMPARE(RunOpenssl({"pkeyutl", "-decrypt", "-inkey", m_pki.agentPrivateKey, "-passin",
                         "env:KESTRUM_PEER_PASS", "-in", TempFile(wrapped)},
                        &key, nullptr, QByteArray(), m_passEnv),
             0);
    QCOMPARE(key.size(), keyLength);

    QByteArray plain;
    QCOMPARE(RunOpenssl({"enc", "-d", "-des-ede3", "-K", Hex(key.left(24)), "-in", TempFile(reply.body)},
                        &plain),
             0);
    // Without compression the body decrypts straight to the KOI8 text, with no frame.
    QCOMPARE(compress ? QtUnframe(plain) : plain, ToKoi8(text));
}

void TestPeerSuite::keysInBothPublicForms()
{
    // PKCS#1 "RSA PUBLIC KEY" (what the workstation writes) reads as well.
    QByteArray pkcs1;
    // -RSAPublicKey_out writes the PKCS#1 form, so PublicKeyFromPem is checked on a second
    // encoding of the same key.
    QCOMPARE(RunOpenssl({"rsa", "-pubin", "-in", m_pki.agentPublicKey, "-RSAPublicKey_out"}, &pkcs1), 0);
    QVERIFY(pkcs1.startsWith("-----BEGIN RSA PUBLIC KEY-----"));
    const Key key = PublicKeyFromPem(pkcs1);
    QVERIFY(key);
    // EVP_PKEY_eq returns 1 only when both keys are the same public key.
    QCOMPARE(EVP_PKEY_eq(key.get(), m_agentPublic.get()), 1);
    // Valid markers around garbage must still give a null key.
    QVERIFY(!PublicKeyFromPem("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"));
}

// ---- the servers ----

bool TestPeerSuite::StartPeer(TestPeer &peer)
{
    // The standard listeners with the suite's keys. The error goes to qWarning so that a failed
    // QVERIFY(StartPeer(...)) shows the reason.
    Config config = Config::Standard();
    config.UseKeys(m_pki);
    QString error;
    const bool ok = peer.Start(config, &error);
    if (!ok)
        qWarning() << error;
    return ok;
}

QNetworkReply *TestPeerSuite::Post(QNetworkAccessManager &nam, const QString &url,
                                   const EncodedRequest &request)
{
    QNetworkRequest r{QUrl(url)};
    r.setHeader(QNetworkRequest::ContentTypeHeader, "corvane/xml");
    // Setting Accept-Encoding by hand stops Qt from inflating the reply itself, so readAll returns
    // the envelope body as it went over the wire even though it is labelled gzip.
    r.setRawHeader("Accept-Encoding", "gzip");
    r.setRawHeader("Content-Encoding", "gzip");
    r.setRawHeader("Corv-Point", "1234");
    r.setRawHeader("Corv-Sign", request.sign);
    r.setRawHeader("Corv-Kod", request.kod);
    // The labels are set by hand; Qt does not compress uploads, so the body leaves exactly as
    // EncodeRequest made it.
    return nam.post(r, request.body);
}

bool TestPeerSuite::Wait(QNetworkReply *reply, int ms)
{
    // A reply that has already finished would never emit finished again, so the spy would wait out
    // the full timeout.
    if (reply->isFinished())
        return true;
    QSignalSpy spy(reply, &QNetworkReply::finished);
    // Returns false on timeout, which the callers turn into a failed QVERIFY.
    return spy.wait(ms);
}

void TestPeerSuite::refusesAddressesOutsideLoopback_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("any") << "0.0.0.0";
    QTest::newRow("private") << "10.0.0.1";
    // Loopback by IPv4 rules but outside 127.0.0.x, which the peer requires, as the error text
    // checked below states.
    QTest::newRow("other loopback net") << "127.0.1.1";
    QTest::newRow("ipv6 loopback") << "::1";
}

void TestPeerSuite::refusesAddressesOutsideLoopback()
{
    QFETCH(QString, address);
    TestPeer peer;
    Config config = Config::Standard();
    config.listeners = {{QStringLiteral("processing"), 0, false}};
    config.address = QHostAddress(address);
    QString error;
    QVERIFY(!peer.Start(config, &error));
    // The refusal names the allowed range, and nothing is left listening.
    QVERIFY(error.contains(QLatin1String("127.0.0.x")));
    QVERIFY(!peer.IsRunning());
}

void TestPeerSuite::listensOnOtherLoopbackAddress()
{
    TestPeer peer;
    Config config = Config::Standard();
    config.listeners = {{QStringLiteral("update"), 0, false}};
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    QString error;
    QVERIFY2(peer.Start(config, &error), qPrintable(error));
    // BaseUrl carries the configured address, not 127.0.0.1.
    QVERIFY(peer.BaseUrl("update").startsWith("http://127.0.0.2:"));
    peer.SetUpdateFile("a.bin", "AAA");
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(peer.BaseUrl("update") + "/a.bin")));
    QVERIFY(Wait(reply));
    QCOMPARE(reply->readAll(), QByteArray("AAA"));
    reply->deleteLater();
}

void TestPeerSuite::envelopeRequestRecordedAndScripted()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    const QString text = QStringLiteral("<corvane><payment id=\"1\">Оплата</payment></corvane>");
    const EncodedRequest request = EncodeRequest(m_agentPrivate.get(), ToKoi8(text));
    QVERIFY(request.ok);
    const QString answer = QStringLiteral("<corvane><result error=\"100\">Принято</result></corvane>");
    // One scripted reply, used by the next request to this path only.
    peer.Enqueue("/fcgixmld", Reply::Envelope(answer));

    QNetworkAccessManager nam;
    QNetworkReply *reply = Post(nam, peer.BaseUrl("processing") + "/fcgixmld", request);
    QVERIFY(Wait(reply));
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    QCOMPARE(peer.ReceivedCount(), 1);
    const Received got = peer.LastReceived();
    QCOMPARE(got.listener, QStringLiteral("processing"));
    QCOMPARE(got.method, QByteArray("POST"));
    QCOMPARE(got.path, QByteArray("/fcgixmld"));
    // Header lookup ignores case: "corv-point" finds the "Corv-Point" sent by Post.
    QCOMPARE(got.Header("corv-point"), QByteArray("1234"));
    QCOMPARE(got.Header("Content-Type"), QByteArray("corvane/xml"));
    QCOMPARE(got.body, request.body);
    QVERIFY(got.envelope);
    QVERIFY2(got.decoded, qPrintable(got.decodeError));
    QCOMPARE(got.decodedText, text);

    // The reply on the wire: envelope headers, read back with the agent's key.
    QCOMPARE(reply->rawHeader("Corv-Error"), QByteArray("100"));
    QCOMPARE(reply->rawHeader("Content-Encoding"), QByteArray("gzip"));
    const QByteArray kod = reply->rawHeader("Corv-Kod");
    const QByteArray body = reply->readAll();
    // Content-Length equals the bytes read, showing that Qt handed over the body without inflating
    // it.
    QCOMPARE(reply->rawHeader("Content-Length").toInt(), body.size());
    QByteArray signature;
    QVERIFY(FromBase64(reply->rawHeader("Corv-Sign"), &signature));
    // The reply opens the way a workstation would: verify with the server's public key, unwrap the
    // code with the agent's private key, decrypt, unframe, and decode KOI8.
    QVERIFY(Sha1Verify(m_serverPublic.get(), {kod, body}, signature));
    QByteArray wrapped;
    QVERIFY(FromBase64(kod, &wrapped));
    QByteArray key;
    QVERIFY(RsaPrivateDecrypt(m_agentPrivate.get(), wrapped, &key));
    QByteArray framed;
    QVERIFY(Des3Decrypt(key, body, &framed));
    QByteArray koi8;
    QVERIFY(Unframe(framed, &koi8));
    QCOMPARE(FromKoi8(koi8), answer);
    reply->deleteLater();

    // A request signed with another key is refused the way a server does.
    EncodedRequest forged = request;
    QByteArray otherSignature;
    // Only the signature changes, made over the same code and body with the server's key, so only
    // the agent-key check fails.
    QVERIFY(Sha1Sign(m_serverPrivate.get(), {request.kod, request.body}, &otherSignature));
    forged.sign = ToBase64(otherSignature);
    reply = Post(nam, peer.BaseUrl("processing") + "/fcgixmld", forged);
    QVERIFY(Wait(reply));
    QVERIFY(!peer.LastReceived().signatureValid);
    // The error code the peer sends for a refused signature.
    QCOMPARE(reply->rawHeader("Corv-Error"), QByteArray("200"));
    reply->deleteLater();
}

void TestPeerSuite::scriptsQueueHandlerDefault()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    QNetworkAccessManager nam;
    const EncodedRequest request = EncodeRequest(m_agentPrivate.get(), "<corvane/>");
    peer.Enqueue("/fcgixmld", Reply::ServerError(201));
    peer.Enqueue("/fcgixmld", Reply::ServerError(202));
    int handled = 0;
    // A handler runs only once the path's queue is empty. The 999 branch would show that the peer
    // failed to decode the request.
    peer.SetHandler("/fcgixmld", [&handled](const Received &r) {
        ++handled;
        return Reply::ServerError(r.decoded ? 203 : 999);
    });
    QStringList codes;
    for (int i = 0; i < 4; ++i) {
        QNetworkReply *reply = Post(nam, peer.BaseUrl("processing") + "/fcgixmld", request);
        QVERIFY(Wait(reply));
        codes << QString::fromLatin1(reply->rawHeader("Corv-Error"));
        reply->deleteLater();
    }
    // Queued replies go first and in order (201, 202); the handler answers the rest (203, 203) and
    // so runs twice.
    QCOMPARE(codes, QStringList({"201", "202", "203", "203"}));
    QCOMPARE(handled, 2);
    QCOMPARE(peer.Queued("/fcgixmld"), 0);

    // Removes the handler as well as queues, so the default reply becomes the answer.
    peer.ClearScripts();
    peer.SetDefaultReply("/fcgixmld", Reply::ServerError(300));
    QNetworkReply *reply = Post(nam, peer.BaseUrl("processing") + "/fcgixmld", request);
    QVERIFY(Wait(reply));
    QCOMPARE(reply->rawHeader("Corv-Error"), QByteArray("300"));
    reply->deleteLater();
    // Four requests plus one: every request is recorded, whatever answered it.
    QCOMPARE(peer.ReceivedCount(), 5);
}

void TestPeerSuite::faultsOnTheWire()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    QNetworkAccessManager nam;
    const EncodedRequest request = EncodeRequest(m_agentPrivate.get(), "<corvane/>");
    const QString url = peer.BaseUrl("processing") + "/fcgixmld";

    // Queued, so only this one request gets the 500.
    peer.Enqueue("/fcgixmld", Reply::WithFault(Fault::Http500));
    QNetworkReply *failed = Post(nam, url, request);
    QVERIFY(Wait(failed));
    QCOMPARE(failed->error(), QNetworkReply::InternalServerError);
    QCOMPARE(failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 500);
    failed->deleteLater();

    // A connection closed without an answer: Qt itself sends the request
    // again on a new connection before it gives up, so every attempt closes.
    peer.SetDefaultReply("/fcgixmld", Reply::WithFault(Fault::CloseSocket));
    const int before = peer.ReceivedCount();
    failed = Post(nam, url, request);
    QVERIFY(Wait(failed));
    QCOMPARE(failed->error(), QNetworkReply::RemoteHostClosedError);
    QVERIFY(!failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    // The number of attempts depends on Qt's retry logic, so it is logged, and only "at least one"
    // is asserted.
    qInfo() << "attempts for one closed request:" << peer.ReceivedCount() - before;
    QVERIFY(peer.ReceivedCount() - before >= 1);
    failed->deleteLater();
    // Clears the CloseSocket default; otherwise each header case below would get a closed
    // connection.
    peer.ClearScripts();

    // Header faults show on the wire as asked.
    struct HeaderCase
    {
        Faults faults;
        QByteArray header;
        bool present;
        QByteArray value;
    };
    const QList<HeaderCase> headerCases{
        {Fault::MissingCorvError, "Corv-Error", false, {}},
        // Sent as "Corv-Error: " with nothing after it; Qt drops header lines
        // without a value, so a client sees it as missing.
        {Fault::EmptyCorvError, "Corv-Error", false, {}},
        {Fault::MissingKod, "Corv-Kod", false, {}},
        {Fault::MissingSign, "Corv-Sign", false, {}},
        {Fault::MissingContentLength, "Content-Length", false, {}},
        {Fault::GzipCapitals, "Content-Encoding", true, "GZIP"},
        {Fault::EmptyBody, "Content-Length", true, "0"},
        {Fault::KodNotBase64, "Corv-Kod", true, "*not*base64*"},
    };
    for (const HeaderCase &c : headerCases) {
        peer.Enqueue("/fcgixmld", Reply::WithFault(c.faults));
        QNetworkReply *reply = Post(nam, url, request);
        QVERIFY(Wait(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // The header name is passed as the failure message, so a failing case is identified.
        QVERIFY2(reply->hasRawHeader(c.header) == c.present, c.header.constData());
        if (c.present)
            QCOMPARE(reply->rawHeader(c.header), c.value);
        if (c.faults == Faults(Fault::MissingContentLength))
            QVERIFY(!reply->readAll().isEmpty());   // body still arrives, ended by the close
        reply->deleteLater();
    }
}

void TestPeerSuite::delayIsHonoured()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    QNetworkAccessManager nam;
    Reply delayed = Reply::ServerError(300);
    // The peer waits 400 ms before answering this one reply.
    delayed.delayMs = 400;
    peer.Enqueue("/fcgixmld", delayed);
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = Post(nam, peer.BaseUrl("processing") + "/fcgixmld",
                                EncodeRequest(m_agentPrivate.get(), "<corvane/>"));
    QVERIFY(Wait(reply));
    // Checked against 350 ms, 50 ms below the delay, to leave slack in timer timing.
    QVERIFY(timer.elapsed() >= 350);
    QCOMPARE(reply->rawHeader("Corv-Error"), QByteArray("300"));
    reply->deleteLater();
}

void TestPeerSuite::heldRepliesWaitUntilReleased()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    QNetworkAccessManager nam;
    for (const int code : {301, 302}) {
        Reply held = Reply::ServerError(code);
        // A held reply is not sent until the test releases it.
        held.hold = true;
        peer.Enqueue("/fcgixmld", held);
    }
    const QString url = peer.BaseUrl("processing") + "/fcgixmld";
    QNetworkReply *first = Post(nam, url, EncodeRequest(m_agentPrivate.get(), "<corvane/>"));
    // Waits until the first request is held before sending the second, so the order of holding,
    // and so of release, is known.
    QTRY_COMPARE_WITH_TIMEOUT(peer.HeldCount(), 1, 10000);
    QNetworkReply *second = Post(nam, url, EncodeRequest(m_agentPrivate.get(), "<corvane/>"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.HeldCount(), 2, 10000);
    // Held as long as the test holds them, however long that is.
    QTest::qWait(200);
    QVERIFY(!first->isFinished() && !second->isFinished());
    // Released oldest first, one at a time.
    QCOMPARE(peer.ReleaseHeld(1), 1);
    QVERIFY(Wait(first));
    QCOMPARE(first->rawHeader("Corv-Error"), QByteArray("301"));
    QVERIFY(!second->isFinished());
    QCOMPARE(peer.ReleaseHeld(), 1);
    QVERIFY(Wait(second));
    QCOMPARE(second->rawHeader("Corv-Error"), QByteArray("302"));
    // Nothing is left held, so it frees none.
    QCOMPARE(peer.ReleaseHeld(), 0);
    first->deleteLater();
    second->deleteLater();
}

void TestPeerSuite::keyUploadOverHttpsWithTestCa()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    const QString url = peer.BaseUrl("key") + "/loadkeyxml";
    QVERIFY(url.startsWith("https://127.0.0.1:"));
    const QByteArray body = "<corvane><terminal>7</terminal><login>a</login><password>p</password>"
                            "<key>K</key></corvane>";
    QNetworkAccessManager nam;

    // Without the test CA the certificate is refused.
    {
        QNetworkRequest r{QUrl(url)};
        r.setHeader(QNetworkRequest::ContentTypeHeader, "corvane/xml");
        QNetworkReply *reply = nam.post(r, body);
        QVERIFY(Wait(reply));
        // Without the test CA the handshake fails before any HTTP is exchanged, so the peer
        // records nothing.
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        reply->deleteLater();
        QCOMPARE(peer.ReceivedCount(), 0);
    }

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(m_pki.caCertificate);
    // The CA file holds exactly one certificate.
    QCOMPARE(ca.size(), 1);
    tls.addCaCertificates(ca);
    QNetworkRequest r{QUrl(url)};
    r.setSslConfiguration(tls);
    r.setHeader(QNetworkRequest::ContentTypeHeader, "corvane/xml");
    // A fresh manager: Qt keeps connections per host and port, whatever the
    // TLS configuration of the request.
    QNetworkAccessManager trusting;
    QNetworkReply *reply = trusting.post(r, body);
    QList<QSslError> sslErrors;
    connect(reply, &QNetworkReply::sslErrors, this,
            [&sslErrors](const QList<QSslError> &e) { sslErrors = e; });
    QVERIFY(Wait(reply));
    QVERIFY2(sslErrors.isEmpty(), qPrintable(sslErrors.value(0).errorString()));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The key listener answers in plain text, and the body is recorded as it came, not as an
    // envelope.
    QVERIFY(reply->readAll().contains("<error>0</error>"));
    reply->deleteLater();
    QCOMPARE(peer.ReceivedCount(), 1);
    QCOMPARE(peer.LastReceived().listener, QStringLiteral("key"));
    QCOMPARE(peer.LastReceived().path, QByteArray("/loadkeyxml"));
    QCOMPARE(peer.LastReceived().body, body);
    QVERIFY(!peer.LastReceived().envelope);
}

void TestPeerSuite::walletListenerAnswersByOperation()
{
    // The wallet server has key pairs of its own.
    QTemporaryDir walletDir;
    // A separate key set in its own directory, so the wallet's keys differ from the processing
    // keys in m_pki.
    Pki wallet;
    QString error;
    QVERIFY2(MakePki(walletDir.path(), &wallet, &error), qPrintable(error));
    // The client's halves: the agent signs with its private key and checks replies with the
    // server's public key. The peer gets the other two halves below.
    const Key walletAgent = LoadPrivateKey(wallet.agentPrivateKey, wallet.agentPassphrase);
    const Key walletServer = LoadPublicKey(wallet.serverPublicKey);
    QVERIFY(walletAgent && walletServer);

    TestPeer peer;
    Config config = Config::Wallet();
    config.address = QHostAddress(QStringLiteral("127.0.0.2"));
    config.tlsCertificatePath = m_pki.tlsCertificate;
    config.tlsPrivateKeyPath = m_pki.tlsPrivateKey;
    config.walletAgentPublicKeyPath = wallet.agentPublicKey;
    config.walletServerPrivateKeyPath = wallet.serverPrivateKey;
    QVERIFY2(peer.Start(config, &error), qPrintable(error));
    const QString url = peer.BaseUrl("wallet") + "/kylxmld";
    QVERIFY(url.startsWith("https://127.0.0.2:"));

    const QString accounts = QStringLiteral("<corvane><getaccounts error=\"100\"><accounts/></getaccounts></corvane>");
    // A lasting reply for one operation; the queued ones below are used once each, in order.
    peer.SetOperationReply("getaccounts", Reply::Envelope(accounts));
    peer.EnqueueOperation("payment", Reply::ServerError(203));
    peer.EnqueueOperation("payment", Reply::WithFault(Fault::Http500));
    // Path scripts come after the operation's own.
    peer.SetDefaultReply("/kylxmld", Reply::ServerError(300));
    QCOMPARE(peer.QueuedOperation("payment"), 2);

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(m_pki.caCertificate));
    QNetworkAccessManager nam;
    struct Answer
    {
        QNetworkReply::NetworkError error;
        QByteArray corvError;
        QString text;
    };
    auto send = [&](const QString &document, EVP_PKEY *key) {
        const EncodedRequest request = EncodeRequest(key, ToKoi8(document));
        QNetworkRequest r{QUrl(url)};
        r.setSslConfiguration(tls);
        r.setHeader(QNetworkRequest::ContentTypeHeader, "corvane/xml");
        r.setRawHeader("Accept-Encoding", "gzip");  // the envelope is read as it is
        r.setRawHeader("Corv-Point", "11");
        r.setRawHeader("Corv-Sign", request.sign);
        r.setRawHeader("Corv-Kod", request.kod);
        QNetworkReply *reply = nam.post(r, request.body);
        // If the reply never finishes, the answer reads as TimeoutError with empty fields.
        Answer a{QNetworkReply::TimeoutError, QByteArray(), QString()};
        if (!Wait(reply))
            return a;
        a.error = reply->error();
        a.corvError = reply->rawHeader("Corv-Error");
        const QByteArray kod = reply->rawHeader("Corv-Kod");
        const QByteArray body = reply->readAll();
        QByteArray signature, wrapped, code, framed, koi8;
        // Any failed step leaves text empty, so a wrong key or a broken reply shows up as an
        // empty-text mismatch.
        if (!body.isEmpty() && FromBase64(reply->rawHeader("Corv-Sign"), &signature)
            && Sha1Verify(walletServer.get(), {kod, body}, signature) && FromBase64(kod, &wrapped)
            && RsaPrivateDecrypt(walletAgent.get(), wrapped, &code) && Des3Decrypt(code, body, &framed)
            && Unframe(framed, &koi8))
            a.text = FromKoi8(koi8);
        reply->deleteLater();
        return a;
    };

    const QString getAccounts = QStringLiteral("<corvane><getaccounts><auth><login>л</login></auth></getaccounts></corvane>");
    Answer a = send(getAccounts, walletAgent.get());
    QCOMPARE(a.error, QNetworkReply::NoError);
    QCOMPARE(a.corvError, QByteArray("100"));
    QCOMPARE(a.text, accounts);
    const Received got = peer.LastReceived();
    QCOMPARE(got.listener, QStringLiteral("wallet"));
    QVERIFY2(got.decoded, qPrintable(got.decodeError));
    QCOMPARE(got.decodedText, getAccounts);
    QCOMPARE(got.operation, QStringLiteral("getaccounts"));

    const QString payment = QStringLiteral("<corvane><payment><auth/><payment/></payment></corvane>");
    QCOMPARE(send(payment, walletAgent.get()).corvError, QByteArray("203"));
    QCOMPARE(send(payment, walletAgent.get()).error, QNetworkReply::InternalServerError);
    // Once the operation's queue is spent, the path's default answers; getaccounts' lasting reply
    // does not apply to payment.
    QCOMPARE(send(payment, walletAgent.get()).corvError, QByteArray("300"));  // the path's default
    QCOMPARE(peer.LastReceived().operation, QStringLiteral("payment"));

    // Unscripted: the built-in answer names the operation.
    peer.ClearScripts();
    a = send(QStringLiteral("<corvane><help/></corvane>"), walletAgent.get());
    QCOMPARE(a.text, QStringLiteral("<corvane><help error=\"100\"/></corvane>"));

    // The processing agent's key is not the wallet agent's: refused as a server does.
    a = send(getAccounts, m_agentPrivate.get());
    QCOMPARE(a.corvError, QByteArray("200"));
    QVERIFY(!peer.LastReceived().signatureValid);
    QVERIFY(peer.LastReceived().operation.isEmpty());
    // Six requests in all: one getaccounts, three payments, one help and the one refused just now.
    QCOMPARE(peer.ReceivedCount(), 6);
}

void TestPeerSuite::operationOfDocuments_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("operation");
    // The operation is the name of the first element inside the root.
    QTest::newRow("request") << "<corvane><changepin><auth/></changepin></corvane>" << "changepin";
    QTest::newRow("empty element") << "<corvane><help/></corvane>" << "help";
    // Text before that element is skipped.
    QTest::newRow("text before") << "<corvane>x<agree/></corvane>" << "agree";
    QTest::newRow("no operation") << "<corvane/>" << "";
    QTest::newRow("not a document") << "payment" << "";
    // Escaped markup is text, not an element, so there is no operation.
    QTest::newRow("escaped text is no element") << "<corvane>&lt;payment&gt;</corvane>" << "";
}

void TestPeerSuite::operationOfDocuments()
{
    QFETCH(QString, document);
    QFETCH(QString, operation);
    QCOMPARE(OperationOf(document), operation);
}

void TestPeerSuite::imagesAndUpdates()
{
    TestPeer peer;
    QVERIFY(StartPeer(peer));
    // The first argument chooses between the news and provider images, as the URLs below show.
    peer.SetImage(false, 17, "PNG-provider-17");
    peer.SetImage(true, 17, "PNG-news-17");
    QNetworkAccessManager nam;
    auto get = [&](const QString &url, int *status) {
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
        Wait(reply);
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    };
    int status = 0;
    QCOMPARE(get(peer.BaseUrl("image") + "/image.php?provider=17", &status), QByteArray("PNG-provider-17"));
    QCOMPARE(status, 200);
    QCOMPARE(get(peer.BaseUrl("image") + "/image.php?news=17", &status), QByteArray("PNG-news-17"));
    get(peer.BaseUrl("image") + "/image.php?provider=18", &status);
    QCOMPARE(status, 404);
    QCOMPARE(peer.LastReceived().query, QByteArray("provider=18"));

    QTemporaryDir folder;
    // Written to disk before the peer starts; version.txt, set below, exists only in the peer, and
    // both are served.
    WriteFile(folder.filePath("update.zip"), "ZIPDATA");
    TestPeer updates;
    Config config = Config::Standard();
    config.listeners = {{QStringLiteral("update"), 0, false}};
    config.updateFolder = folder.path();
    QVERIFY(updates.Start(config));
    updates.SetUpdateFile("version.txt", "5.25");
    QCOMPARE(get(updates.BaseUrl("update") + "/update.zip", &status), QByteArray("ZIPDATA"));
    QCOMPARE(status, 200);
    QCOMPARE(get(updates.BaseUrl("update") + "/version.txt", &status), QByteArray("5.25"));
    get(updates.BaseUrl("update") + "/missing.zip", &status);
    QCOMPARE(status, 404);
}

void TestPeerSuite::updateNamesNeverLeaveFolder()
{
    QTemporaryDir outer;
    QDir(outer.path()).mkdir("served");
    // Lies one level above the served folder, and must never appear in any answer.
    WriteFile(outer.filePath("secret.txt"), "SECRET");
    WriteFile(outer.filePath("served/ok.txt"), "OK");
    TestPeer peer;
    Config config = Config::Standard();
    config.listeners = {{QStringLiteral("update"), 0, false}};
    config.updateFolder = outer.filePath("served");
    QVERIFY(peer.Start(config));
    // Raw requests: a client library would tidy the dots away.
    for (const QByteArray &target : {QByteArray("/../secret.txt"), QByteArray("/..%2Fsecret.txt"),
                                     QByteArray("/ok.txt")}) {
        QTcpSocket socket;
        QByteArray answer;
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
        // A raw socket, because a client library would collapse the "..".
        socket.connectToHost(peer.Address(), peer.Port("update"));
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 5000);
        socket.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // The peer answers and closes; the event loop must run meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
        // Picks up any bytes that arrived with the close and were not read by the readyRead
        // handler.
        answer += socket.readAll();
        QVERIFY(!answer.contains("SECRET"));
        if (target == "/ok.txt")
            QVERIFY(answer.startsWith("HTTP/1.1 200") && answer.endsWith("OK"));
        else
            QVERIFY(answer.startsWith("HTTP/1.1 404"));
    }
}

// QCoreApplication only, with no GUI.
QTEST_GUILESS_MAIN(TestPeerSuite)
#include "tst_testpeer.moc"

// The payment server started again on its state file goes on where it
// stopped: the next transaction id, and the payments it accepted before.
void TestPeerSuite::paymentServerStateOutlivesARestart()
{
    // Inside the suite's temporary directory, so it lasts across the three peers below.
    const QString state = m_dir.filePath(QStringLiteral("payments.json"));
    auto payment = [](int localId, const QString &account) {
        return QStringLiteral("<corvane><payment><localid>%1</localid><providerid>5</providerid>"
                              "<accepted>10000</accepted><accounted>9900</accounted><paydata>%2</paydata>"
                              "</payment></corvane>")
            .arg(localId)
            .arg(account);
    };
    {
        // The block ends the first peer before the second starts on the same state file.
        TestPeer first;
        auto *server = new PaymentServer(&first);
        QVERIFY(server->SetStateFile(state));
        // The first accepted payment gets id 1000.
        QVERIFY(server->Answer(payment(1, QStringLiteral("9161234567"))).contains(QLatin1String("<paymentid>1000</paymentid>")));
    }
    TestPeer second;
    auto *server = new PaymentServer(&second);
    QString error;
    QVERIFY2(server->SetStateFile(state, &error), qPrintable(error));
    // A resend of the payment accepted before the restart is answered as
    // before and not accepted again; the next payment gets the next id.
    QVERIFY(server->Answer(payment(1, QStringLiteral("9161234567"))).contains(QLatin1String("<paymentid>1000</paymentid>")));
    QCOMPARE(server->Payment(1).acceptedCount, 1);
    // A new local id continues from the saved counter: 1001.
    QVERIFY(server->Answer(payment(2, QStringLiteral("9167654321"))).contains(QLatin1String("<paymentid>1001</paymentid>")));
    QVERIFY(server->Answer(QStringLiteral("<corvane><state><localid>1</localid></state></corvane>"))
                .contains(QLatin1String("error=\"100\"")));

    // A state file that is not the server's is refused with its name.
    WriteFile(state, "not json");
    TestPeer third;
    auto *broken = new PaymentServer(&third);
    QVERIFY(!broken->SetStateFile(state, &error));
    QVERIFY2(error.contains(state), qPrintable(error));
}
