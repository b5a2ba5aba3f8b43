// The request envelope, the reply decoder, the key files and key generation
// of ProtocolHandler, checked against the openssl command line and the local
// test peer (whose cryptography is its own).

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTest>

#include <memory>

#include <openssl/evp.h>

#include "fakereply.h"
#include "peercrypto.h"
#include "peerpki.h"
#include "protocolhandler.h"
#include "testpeer.h"

namespace {

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Qt's zlib framing is big-endian; the envelope's is little-endian.
QByteArray QtUnframe(QByteArray framed)
{
    if (framed.size() < 4)
        return QByteArray();
    std::swap(framed[0], framed[3]);
    std::swap(framed[1], framed[2]);
    return qUncompress(framed);
}

QByteArray Koi8(const QString &text)
{
    return QTextCodec::codecForName("KOI8-R")->fromUnicode(text);
}

// A transport with its log, its notifications and its own level.
struct Harness
{
    explicit Harness(ProtocolHandler::Flavour flavour = ProtocolHandler::CoreFlavour, int logLevel = 2)
        : handler(new ProtocolHandler(flavour)), level(logLevel)
    {
        QObject::connect(handler.get(), &ProtocolHandler::OnLoggingNeeded,
                         [this](const LogEntryContainer &e) { entries.append(e); });
        handler->SetErrorNotifier([this](const QString &title, const QString &text) {
            notices.append(title + QLatin1Char('|') + text);
        });
        handler->Init(nullptr, &level, {QStringLiteral("127.0.0.1")}, QString());
        entries.clear();
    }

    QStringList Texts() const
    {
        QStringList t;
        for (const auto &e : entries)
            t << e.text;
        return t;
    }
    QStringList Errors() const
    {
        QStringList t;
        for (const auto &e : entries)
            if (e.level == 2)
                t << e.text;
        return t;
    }
    void Clear()
    {
        entries.clear();
        notices.clear();
    }

    std::unique_ptr<ProtocolHandler> handler;
    int level;
    QList<LogEntryContainer> entries;
    QStringList notices;
};

} // namespace

// Receives the transport's entries as the plug-in object does.
class LogReceiver : public QObject
{
    Q_OBJECT
public:
    QList<LogEntryContainer> entries;
public slots:
    void LoggingNeeded(LogEntryContainer entry) { entries.append(entry); }
};

class EnvelopeSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void initConnectsLogAndSharesLevel();
    void compressAbc();
    void uncompressEdges_data();
    void uncompressEdges();
    void base64();
    void cryptoCodeAndVector();
    void cipherMatchesOpenssl_data();
    void cipherMatchesOpenssl();
    void cipherFailures();
    void rsaPrivateEncryptInPieces();
    void rsaPrivateDecryptBlocks();
    void signAndVerifyChunks();

    void requestReadByOpensslCommandLine();
    void requestOutsideKoi8UsesReplacement();
    void requestWithoutKeyFailsAtEveryLevel();
    void requestSurvivesZeroBytesInTheCode();

    void decodeResponse_data();
    void decodeResponse();
    void decodeResponseCodeForAnotherAgent();
    void decodeResponseWithoutKeys();
    void decodeResponseSizes();
    void decodeResponseBodyBounds_data();
    void decodeResponseBodyBounds();
    void decodeResponseVerboseEntries();
    void errorNotifierDefaultAndNone();

    void loadAgentPrivateKey_data();
    void loadAgentPrivateKey();
    void failedAgentLoadKeepsPreviousKey();
    void loadServerPublicKey_data();
    void loadServerPublicKey();

    void generateKeysWritesPemFiles();
    void generateKeysFailureLeavesPreviousFiles_data();
    void generateKeysFailureLeavesPreviousFiles();
    void generatedKeysServeTheEnvelope();

    void escapeXml_data();
    void escapeXml();

    void roundTripWithPeer();
    void serverErrorsFromPeer_data();
    void serverErrorsFromPeer();

private:
    QString TempFile(const QByteArray &data)
    {
        const QString path = m_dir.filePath(QStringLiteral("t%1.bin").arg(++m_counter));
        WriteFile(path, data);
        return path;
    }
    void LoadPkiKeys(ProtocolHandler &handler)
    {
        handler.SetKeyPassphrase(QString::fromUtf8(m_pki.agentPassphrase));
        QVERIFY(handler.LoadAgentPrivateKey(m_pki.agentPrivateKey));
        QVERIFY(handler.LoadServerPublicKey(m_pki.serverPublicKey));
    }
    bool VerifiesWith(const SignedRequest &request, const QString &publicKeyPath);
    QNetworkReply *Post(QNetworkAccessManager &nam, const QString &url, const SignedRequest &request);

    QTemporaryDir m_dir;
    peer::Pki m_pki;
    QStringList m_passEnv;
    int m_counter = 0;
    peer::TestPeer m_builder;   // builds replies without a connection
};

void EnvelopeSuite::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(peer::MakePki(m_dir.path(), &m_pki, &error, "Agent-Pass-1"), qPrintable(error));
    m_passEnv = {QStringLiteral("KESTRUM_PEER_PASS=Agent-Pass-1")};
    QVERIFY2(m_builder.LoadKeys(m_pki.agentPublicKey, m_pki.serverPrivateKey, QByteArray(), &error),
             qPrintable(error));
}

void EnvelopeSuite::initConnectsLogAndSharesLevel()
{
    LogReceiver core;
    int level = 2;
    ProtocolHandler handler;
    QVERIFY(handler.Init(&core, &level, {"a", "b"}, "secret"));
    QCOMPARE(handler.GetHosts(), QStringList({"a", "b"}));
    QCOMPARE(core.entries.size(), 1);
    QCOMPARE(core.entries[0].level, 0);
    QCOMPARE(core.entries[0].text, QStringLiteral("Protocol handler inited successfuly"));

    // Helpers report only at levels 0 and 1, read through the shared pointer.
    handler.Compress(QByteArray(), 8);
    QCOMPARE(core.entries.size(), 1);
    level = 0;
    handler.Compress("x", 8);
    QCOMPARE(core.entries.size(), 2);
    QCOMPARE(core.entries.last().text, QStringLiteral("Data compressed successfuly"));
    QCOMPARE(handler.GetLastEntry().text, core.entries.last().text);

    // Initialised again: entries still arrive once.
    level = 2;
    core.entries.clear();
    QVERIFY(handler.Init(&core, &level, {"a"}, "secret"));
    QCOMPARE(core.entries.size(), 1);

    ProtocolHandler wallet(ProtocolHandler::WalletFlavour);
    LogReceiver walletCore;
    QVERIFY(wallet.Init(&walletCore, &level, {}, QString()));
    QCOMPARE(walletCore.entries.value(0).text, QStringLiteral("Protocol successfuly initialized"));

    // Without a level pointer the default level 2 holds.
    ProtocolHandler bare;
    QCOMPARE(bare.GetLogLevel(), 2);
}

void EnvelopeSuite::compressAbc()
{
    Harness h;
    const QByteArray framed = h.handler->Compress("abc", 8);
    QCOMPARE(framed.toHex(), QByteArray("03000000" "78da4b4c4a0600024d0127"));
    QCOMPARE(h.handler->Uncompress(framed), QByteArray("abc"));
    QCOMPARE(h.handler->Compress(QByteArray(), 8).toHex(), QByteArray("00000000" "78da030000000001"));
    // The peer's streaming deflate agrees byte for byte on larger data.
    QByteArray big;
    for (int i = 0; i < 5000; ++i)
        big += "<item id=\"" + QByteArray::number(i) + "\"/>";
    QCOMPARE(h.handler->Compress(big, 8), peer::Frame(big, 8));
}

void EnvelopeSuite::uncompressEdges_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("entry");
    QTest::newRow("empty") << QByteArray() << QByteArray()
                           << "Empty data supplied for decompression";
    QTest::newRow("three bytes") << QByteArray::fromHex("030000") << QByteArray()
                                 << "Error while uncompressing data. Code: -3";
    QTest::newRow("bad stream") << QByteArray::fromHex("03000000" "78da4b4c4a0600024d0128")
                                << QByteArray() << "Error while uncompressing data. Code: -3";
    QTest::newRow("declares less") << QByteArray::fromHex("02000000" "78da4b4c4a0600024d0127")
                                   << QByteArray() << "Error while uncompressing data. Code: -5";
    // A declared length the stream does not fill is refused, as bytes after
    // the stream are: the reply is exactly what its prefix says.
    QTest::newRow("declares more") << QByteArray::fromHex("09000000" "78da4b4c4a0600024d0127")
                                   << QByteArray() << "Error while uncompressing data. Code: -3";
    QTest::newRow("bytes after the stream")
        << QByteArray::fromHex("03000000" "78da4b4c4a0600024d0127" "6a756e6b")
        << QByteArray() << "Error while uncompressing data. Code: -3";
    QTest::newRow("a second stream after the first")
        << QByteArray::fromHex("03000000" "78da4b4c4a0600024d0127" "78da4b4c4a0600024d0127")
        << QByteArray() << "Error while uncompressing data. Code: -3";
    QTest::newRow("declares one byte over the cap")
        << (QByteArray::fromHex("01000002") + QByteArray::fromHex("78da4b4c4a0600024d0127"))
        << QByteArray() << "Error while uncompressing data. Code: -4";
    QTest::newRow("declares 4 GiB") << QByteArray::fromHex("ffffffff" "78da4b4c4a0600024d0127")
                                    << QByteArray() << "Error while uncompressing data. Code: -4";
}

void EnvelopeSuite::uncompressEdges()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QFETCH(QString, entry);
    Harness verbose(ProtocolHandler::CoreFlavour, 0);
    QCOMPARE(verbose.handler->Uncompress(input), output);
    QCOMPARE(verbose.Texts(), QStringList({entry}));
    // At level 2 the helper keeps quiet.
    Harness quiet;
    QCOMPARE(quiet.handler->Uncompress(input), output);
    QVERIFY(quiet.entries.isEmpty());
}

void EnvelopeSuite::base64()
{
    Harness h;
    const QByteArray data = peer::RandomBytes(100);
    const QByteArray text = h.handler->Base64Encode(data);
    QCOMPARE(text, peer::ToBase64(data));
    QVERIFY(!text.contains('\n'));
    bool ok = false;
    QCOMPARE(h.handler->Base64Decode(text, &ok), data);
    QVERIFY(ok);
    h.handler->Base64Decode("ab$d", &ok);
    QVERIFY(!ok);
}

void EnvelopeSuite::cryptoCodeAndVector()
{
    Harness h(ProtocolHandler::CoreFlavour, 0);
    for (int i = 0; i < 200; ++i) {
        const QByteArray code = h.handler->GenerateCryptoCode(25);
        QVERIFY(code.size() <= 25);
        QVERIFY(!code.contains('\0'));
    }
    QVERIFY(h.entries.isEmpty());
    QVERIFY(h.handler->GenerateCryptoCode(0).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Invalid code length"}));
    h.Clear();

    const QByteArray code = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    QCOMPARE(h.handler->CutVector(code, 1), QByteArray("A"));
    QCOMPARE(h.handler->CutVector(code, 25), code);
    QVERIFY(h.handler->CutVector(code, 0).isEmpty());
    QVERIFY(h.handler->CutVector(QByteArray(), 3).isEmpty());
    QVERIFY(h.entries.isEmpty());   // both silently
    QVERIFY(h.handler->CutVector(code, 26).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Invalid vector length"}));
}

void EnvelopeSuite::cipherMatchesOpenssl_data()
{
    QTest::addColumn<int>("length");
    for (int n : {0, 5, 8, 13, 4096, 100003})
        QTest::addRow("%d bytes", n) << n;
}

void EnvelopeSuite::cipherMatchesOpenssl()
{
    QFETCH(int, length);
    Harness h;
    const QByteArray code = peer::RandomBytes(25, true);   // the cipher takes its first 24
    const QByteArray plain = peer::RandomBytes(length);
    const QByteArray mine = h.handler->EncryptData(plain, code, code.left(1));
    QByteArray expected;
    QCOMPARE(peer::RunOpenssl({"enc", "-des-ede3", "-K", code.left(24).toHex(), "-in", TempFile(plain)},
                              &expected),
             0);
    QCOMPARE(mine.toHex(), expected.toHex());
    QCOMPARE(h.handler->DecryptData(expected, code.left(24), QByteArray()), plain);
}

void EnvelopeSuite::cipherFailures()
{
    Harness h(ProtocolHandler::CoreFlavour, 0);
    const QByteArray key = peer::RandomBytes(24, true);
    // Not a whole number of blocks.
    QVERIFY(h.handler->DecryptData("1234567", key, QByteArray()).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Main data block decrypted successfuly",
                                     "Error while decrypting last data block"}));
    h.Clear();
    // Wrong key: the padding does not check out.
    const QByteArray sealed = h.handler->EncryptData("payload", key, QByteArray());
    h.Clear();
    QByteArray other = key;
    // Bit 0 of a DES key byte is parity only: change real key bits.
    other[0] = char(other[0] ^ 0x02);
    other[8] = char(other[8] ^ 0x02);
    const QByteArray wrong = h.handler->DecryptData(sealed, other, QByteArray());
    QVERIFY(wrong != QByteArray("payload"));
    h.Clear();
    // A key shorter than the cipher's is refused, never read past its end.
    QVERIFY(h.handler->EncryptData("payload", "short", QByteArray()).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Error while encrypting main data block"}));
}

void EnvelopeSuite::rsaPrivateEncryptInPieces()
{
    Harness h;
    LoadPkiKeys(*h.handler);
    // 100 bytes with a 512-bit key: pieces of 53 and 47 bytes, two blocks.
    const QByteArray data = peer::RandomBytes(100);
    const QByteArray out = h.handler->RsaPrivateEncrypt(data, h.handler->AgentKey());
    QCOMPARE(out.size(), 128);
    QByteArray recovered;
    for (int block = 0; block < 2; ++block) {
        QByteArray piece;
        QCOMPARE(peer::RunOpenssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", m_pki.agentPublicKey,
                                   "-in", TempFile(out.mid(block * 64, 64)), "-pkeyopt",
                                   "rsa_padding_mode:pkcs1"},
                                  &piece),
                 0);
        QCOMPARE(piece.size(), block == 0 ? 53 : 47);
        recovered += piece;
    }
    QCOMPARE(recovered, data);
    QVERIFY(h.handler->RsaPrivateEncrypt(data, nullptr).isEmpty());
}

void EnvelopeSuite::rsaPrivateDecryptBlocks()
{
    Harness h(ProtocolHandler::CoreFlavour, 0);
    LoadPkiKeys(*h.handler);
    peer::Key agentPublic = peer::LoadPublicKey(m_pki.agentPublicKey);
    QByteArray a, b;
    QVERIFY(peer::RsaPublicEncrypt(agentPublic.get(), "first piece", &a));
    QVERIFY(peer::RsaPublicEncrypt(agentPublic.get(), "second", &b));
    QCOMPARE(h.handler->RsaPrivateDecrypt(a, h.handler->AgentKey()), QByteArray("first piece"));
    QCOMPARE(h.handler->RsaPrivateDecrypt(a + b, h.handler->AgentKey()), QByteArray("first piecesecond"));
    h.Clear();
    // Not a whole number of blocks: refused, and without an entry.
    QVERIFY(h.handler->RsaPrivateDecrypt(a.left(63), h.handler->AgentKey()).isEmpty());
    QVERIFY(h.handler->RsaPrivateDecrypt(a + b.left(10), h.handler->AgentKey()).isEmpty());
    QVERIFY(h.entries.isEmpty());
}

void EnvelopeSuite::signAndVerifyChunks()
{
    Harness h(ProtocolHandler::CoreFlavour, 0);
    LoadPkiKeys(*h.handler);
    const QByteArray a = "code-text";
    const QByteArray b = peer::RandomBytes(1000);
    using Chunk = ProtocolHandler::Chunk;
    // Empty pieces are skipped.
    const QByteArray sign
        = h.handler->SignChunks({Chunk(a), Chunk(nullptr, 5), Chunk(QByteArray()), Chunk(b)},
                                h.handler->AgentKey());
    QByteArray expected;
    QCOMPARE(peer::RunOpenssl({"dgst", "-sha1", "-sign", m_pki.agentPrivateKey, "-passin",
                               "env:KESTRUM_PEER_PASS", TempFile(a + b)},
                              &expected, nullptr, QByteArray(), m_passEnv),
             0);
    QCOMPARE(sign, expected.toBase64());

    // The server's signature checks with the server key only.
    peer::Key serverPrivate = peer::LoadPrivateKey(m_pki.serverPrivateKey);
    QByteArray serverSignature;
    QVERIFY(peer::Sha1Sign(serverPrivate.get(), {a, b}, &serverSignature));
    h.Clear();
    QCOMPARE(h.handler->VerifyChunks({Chunk(a), Chunk(b)}, h.handler->ServerKey(),
                                     serverSignature.toBase64()),
             0);
    QVERIFY(h.entries.isEmpty());
    QCOMPARE(h.handler->VerifyChunks({Chunk(b)}, h.handler->ServerKey(), serverSignature.toBase64()), 1);
    QCOMPARE(h.Texts(), QStringList({"Incorrect data signature"}));
    QCOMPARE(h.handler->VerifyChunks({Chunk(a), Chunk(b)}, h.handler->AgentKey(),
                                     serverSignature.toBase64()),
             1);
    QCOMPARE(h.handler->VerifyChunks({Chunk(a), Chunk(b)}, h.handler->ServerKey(), "not base64!"), 1);
}

bool EnvelopeSuite::VerifiesWith(const SignedRequest &request, const QString &publicKeyPath)
{
    QByteArray out;
    const int rc = peer::RunOpenssl({"dgst", "-sha1", "-verify", publicKeyPath, "-signature",
                                     TempFile(QByteArray::fromBase64(request.sign.toLatin1())),
                                     TempFile(request.code.toLatin1() + request.body)},
                                    &out);
    return rc == 0 && out.contains("Verified OK");
}

void EnvelopeSuite::requestReadByOpensslCommandLine()
{
    Harness h;
    LoadPkiKeys(*h.handler);
    const QString xml = QStringLiteral(
        "<corvane><payment id=\"7\" provider=\"12\"><account>9001234567</account>"
        "<comment>Оплата связи - ёлка, Ёж</comment></payment></corvane>");
    const SignedRequest request = h.handler->PrepareRequest(QStringLiteral("2001"), xml);
    QCOMPARE(request.point, QStringLiteral("2001"));
    QVERIFY(!request.sign.isEmpty() && !request.code.isEmpty());
    QCOMPARE(request.bodyLength, int(request.body.size()));
    QVERIFY(!request.code.contains(QLatin1Char('\n')) && !request.sign.contains(QLatin1Char('\n')));
    QVERIFY(h.entries.isEmpty());

    // 1. "Corv-Sign" verifies over the "Corv-Kod" bytes followed by the body.
    QVERIFY(VerifiesWith(request, m_pki.agentPublicKey));
    SignedRequest bodyOnly = request;
    bodyOnly.code.clear();
    QVERIFY(!VerifiesWith(bodyOnly, m_pki.agentPublicKey));

    // 2. The code comes back with the agent's public key: 24 bytes, no zero.
    QByteArray key;
    QCOMPARE(peer::RunOpenssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", m_pki.agentPublicKey,
                               "-in", TempFile(QByteArray::fromBase64(request.code.toLatin1())),
                               "-pkeyopt", "rsa_padding_mode:pkcs1"},
                              &key),
             0);
    QCOMPARE(key.size(), 24);
    QVERIFY(!key.contains('\0'));

    // 3. Triple DES (ECB) under that key.
    QByteArray framed;
    QCOMPARE(peer::RunOpenssl({"enc", "-d", "-des-ede3", "-K", key.toHex(), "-in", TempFile(request.body)},
                              &framed),
             0);

    // 4. The length prefix, little-endian, of the KOI8-R text; 5. inflate.
    const QByteArray koi8 = Koi8(xml);
    QVERIFY(framed.size() > 4);
    const quint32 length = quint32(uchar(framed[0])) | quint32(uchar(framed[1])) << 8
                           | quint32(uchar(framed[2])) << 16 | quint32(uchar(framed[3])) << 24;
    QCOMPARE(length, quint32(koi8.size()));
    QCOMPARE(QtUnframe(framed), koi8);
    QCOMPARE(QTextCodec::codecForName("KOI8-R")->toUnicode(QtUnframe(framed)), xml);

    // Each request has its own code.
    const SignedRequest again = h.handler->PrepareRequest(QStringLiteral("2001"), xml);
    QVERIFY(again.code != request.code);
    QVERIFY(again.body != request.body);
}

void EnvelopeSuite::requestOutsideKoi8UsesReplacement()
{
    Harness h;
    LoadPkiKeys(*h.handler);
    const QString xml = QStringLiteral("<a>Цена 5€ 中 ok</a>");
    const SignedRequest request = h.handler->PrepareRequest(QStringLiteral("1"), xml);
    peer::Key agentPublic = peer::LoadPublicKey(m_pki.agentPublicKey);
    const peer::DecodedRequest decoded = peer::DecodeRequest(
        agentPublic.get(), request.code.toLatin1(), request.sign.toLatin1(), request.body);
    QVERIFY2(decoded.ok, qPrintable(decoded.error));
    QCOMPARE(decoded.koi8, Koi8(xml));
    QCOMPARE(decoded.text, QStringLiteral("<a>Цена 5? ? ok</a>"));
}

void EnvelopeSuite::requestWithoutKeyFailsAtEveryLevel()
{
    Harness h(ProtocolHandler::CoreFlavour, 3);
    const SignedRequest request = h.handler->PrepareRequest(QStringLiteral("1"), QStringLiteral("<a/>"));
    QVERIFY(request.point.isEmpty() && request.sign.isEmpty() && request.code.isEmpty());
    QVERIFY(request.body.isEmpty());
    QCOMPARE(request.bodyLength, 0);
    QCOMPARE(h.Texts(), QStringList({"Error while encrypting cryptocode for request"}));
    QCOMPARE(h.entries.value(0).level, 2);
}

void EnvelopeSuite::requestSurvivesZeroBytesInTheCode()
{
    // One draw in 256 starts with a zero byte and one in ten holds one
    // somewhere; each is drawn again, so preparing never fails for it.
    Harness h;
    LoadPkiKeys(*h.handler);
    h.Clear();
    int failed = 0;
    for (int i = 0; i < 1500; ++i)
        if (h.handler->PrepareRequest(QStringLiteral("1"), QStringLiteral("<a/>")).body.isEmpty())
            ++failed;
    QCOMPARE(failed, 0);
    QVERIFY(h.entries.isEmpty());
}

// ---- reply decoder ----

void EnvelopeSuite::decodeResponse_data()
{
    QTest::addColumn<int>("flavour");
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("corvError");   // "-" = header absent
    QTest::addColumn<int>("faults");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<QByteArray>("extraHeader"); // "Name: value" replacing the peer's
    QTest::addColumn<QString>("result");         // "=" = the reply text
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("notices");

    using peer::Fault;
    const int core = ProtocolHandler::CoreFlavour;
    const int wallet = ProtocolHandler::WalletFlavour;
    const QStringList none;
    auto f = [](Fault fault) { return int(fault); };

    QTest::newRow("success") << core << 2 << QByteArray("100") << 0 << true << QByteArray() << "="
                             << none << none;
    QTest::newRow("success, not compressed") << core << 2 << QByteArray("100") << 0 << false
                                             << QByteArray() << "=" << none << none;
    const QList<QPair<int, QString>> codes{{200, "Server authorization error"},
                                           {201, "Точка заблокирована"},
                                           {202, "Certificate error"},
                                           {203, "Function error"},
                                           {204, "Data structure error"},
                                           {206, "Invalid data error"},
                                           {300, "Server fault error"},
                                           {205, "Unknown server error"},
                                           {999, "Unknown server error"}};
    // A code without a text of its own is named in the operator's notice.
    for (const auto &c : codes)
        QTest::addRow("code %d", c.first)
            << core << 2 << QByteArray::number(c.first) << 0 << true << QByteArray()
            << QString::number(c.first) << QStringList{c.second}
            << QStringList{"ERROR|" + c.second
                           + (c.second == QLatin1String("Unknown server error")
                                  ? QStringLiteral(" (Corv-Error: %1)").arg(c.first)
                                  : QString())};
    QTest::newRow("201 at level 3") << core << 3 << QByteArray("201") << 0 << true << QByteArray()
                                    << "201" << none << QStringList{"ERROR|Точка заблокирована"};
    QTest::newRow("no Corv-Error") << core << 2 << QByteArray("-") << 0 << true << QByteArray() << "="
                                   << QStringList{"Unknown server error"} << none;
    QTest::newRow("empty Corv-Error") << core << 2 << QByteArray("") << 0 << true << QByteArray() << "="
                                      << QStringList{"Unknown server error"} << none;
    QTest::newRow("Corv-Error not a number")
        << core << 2 << QByteArray("1OO") << 0 << true << QByteArray() << "1OO"
        << QStringList{"Unknown server error"} << QStringList{"ERROR|Unknown server error (Corv-Error: 1OO)"};
    QTest::newRow("no Corv-Kod") << core << 2 << QByteArray("100") << f(Fault::MissingKod) << true
                                 << QByteArray() << ""
                                 << QStringList{"Invalid response, encrypting code not specified"} << none;
    QTest::newRow("no Corv-Kod, level 3") << core << 3 << QByteArray("100") << f(Fault::MissingKod)
                                          << true << QByteArray() << "" << none << none;
    QTest::newRow("no Corv-Sign") << core << 2 << QByteArray("100") << f(Fault::MissingSign) << true
                                  << QByteArray() << ""
                                  << QStringList{"Invalid response, data sign not specified"} << none;
    QTest::newRow("no Content-Length")
        << core << 2 << QByteArray("100") << f(Fault::MissingContentLength) << true << QByteArray()
        << "" << QStringList{"Invalid response, unknown content length"} << none;
    QTest::newRow("empty body") << core << 2 << QByteArray("100") << f(Fault::EmptyBody) << true
                                << QByteArray() << ""
                                << QStringList{"Invalid response, response body is empty"} << none;
    QTest::newRow("Content-Length not a number")
        << core << 2 << QByteArray("100") << 0 << true << QByteArray("Content-Length: 12a") << ""
        << QStringList{"Invalid response, response body is empty"} << none;
    QTest::newRow("Content-Length short")
        << core << 2 << QByteArray("100") << 0 << true << QByteArray("Content-Length: 8") << ""
        << QStringList{"Invalid response signature"} << none;
    QTest::newRow("signature over the body only")
        << core << 2 << QByteArray("100") << f(Fault::SignBodyOnly) << true << QByteArray() << ""
        << QStringList{"Invalid response signature"} << none;
    QTest::newRow("signature altered")
        << core << 2 << QByteArray("100") << f(Fault::CorruptSignature) << true << QByteArray() << ""
        << QStringList{"Invalid response signature"} << none;
    QTest::newRow("Corv-Kod not base64")
        << core << 2 << QByteArray("100") << f(Fault::KodNotBase64) << true << QByteArray() << ""
        << QStringList{"Error while decoding encrypting code from base64"} << none;
    QTest::newRow("25-byte code") << core << 2 << QByteArray("100") << f(Fault::Code25Bytes) << true
                                  << QByteArray() << "" << QStringList{"Invalid encrypting code size"}
                                  << none;
    QTest::newRow("body cut short")
        << core << 2 << QByteArray("100") << f(Fault::TruncatedBody) << true << QByteArray() << ""
        << QStringList{"Error while decrypting response body"} << none;
    QTest::newRow("GZIP in capitals is not inflated")
        << core << 2 << QByteArray("100") << f(Fault::GzipCapitals) << true << QByteArray() << "framed"
        << none << none;
    QTest::newRow("gzip on a plain body")
        << core << 2 << QByteArray("100") << 0 << false << QByteArray("Content-Encoding: gzip") << ""
        << QStringList{"Error while decompressing response body"} << none;

    QTest::newRow("wallet success") << wallet << 2 << QByteArray("100") << 0 << true << QByteArray()
                                    << "=" << none << none;
    QTest::newRow("wallet 201") << wallet << 2 << QByteArray("201") << 0 << true << QByteArray() << "201"
                                << QStringList{"Request error: agent point locked"} << none;
    QTest::newRow("wallet 300") << wallet << 2 << QByteArray("300") << 0 << true << QByteArray() << "300"
                                << QStringList{"Request error: server fault error"} << none;
    QTest::newRow("wallet 999") << wallet << 2 << QByteArray("999") << 0 << true << QByteArray() << "999"
                                << QStringList{"Request error: unknown server error"} << none;
    QTest::newRow("wallet 201 at level 3") << wallet << 3 << QByteArray("201") << 0 << true
                                           << QByteArray() << "201" << none << none;
    QTest::newRow("wallet, no Corv-Error") << wallet << 2 << QByteArray("-") << 0 << true << QByteArray()
                                           << "" << QStringList{"Request error: unknown server error"}
                                           << none;
    QTest::newRow("wallet, no Corv-Sign")
        << wallet << 2 << QByteArray("100") << f(Fault::MissingSign) << true << QByteArray() << ""
        << QStringList{"Invalid response, data sign not specified"} << none;
}

void EnvelopeSuite::decodeResponse()
{
    QFETCH(int, flavour);
    QFETCH(int, level);
    QFETCH(QByteArray, corvError);
    QFETCH(int, faults);
    QFETCH(bool, compress);
    QFETCH(QByteArray, extraHeader);
    QFETCH(QString, result);
    QFETCH(QStringList, log);
    QFETCH(QStringList, notices);

    Harness h(ProtocolHandler::Flavour(flavour), level);
    LoadPkiKeys(*h.handler);
    h.Clear();

    const QString text = QStringLiteral("<corvane><result error=\"100\"><balance>Баланс 150</balance>"
                                        "</result></corvane>");
    peer::Reply scripted = peer::Reply::Envelope(text, compress);
    scripted.faults = peer::Faults(peer::Fault(faults));
    if (corvError == "-")
        scripted.faults |= peer::Fault::MissingCorvError;
    else
        scripted.corvError = corvError;
    peer::Rendered rendered = m_builder.Build("/fcgixmld", scripted);
    if (!extraHeader.isEmpty()) {
        const QByteArray name = extraHeader.left(extraHeader.indexOf(':'));
        rendered.headers.removeIf([&](const auto &p) { return p.first == name; });
        rendered.headers.append({name, extraHeader.mid(extraHeader.indexOf(':') + 1).trimmed()});
    }
    std::unique_ptr<peer::FakeReply> reply(peer::FakeReply::FromRendered(rendered));

    const QString decoded = h.handler->DecodeResponse(reply.get());
    if (result == QLatin1String("="))
        QCOMPARE(decoded, text);
    else if (result == QLatin1String("framed"))
        // Left as it came: the length-prefixed zlib bytes read as KOI8-R.
        QCOMPARE(decoded, QTextCodec::codecForName("KOI8-R")->toUnicode(peer::Frame(Koi8(text))));
    else
        QCOMPARE(decoded, result);
    QCOMPARE(h.Texts(), log);
    for (const auto &e : h.entries)
        QCOMPARE(e.level, 2);
    QCOMPARE(h.notices, notices);
}

void EnvelopeSuite::decodeResponseCodeForAnotherAgent()
{
    // The code was wrapped for another agent's key: the signature is good
    // but the code does not open.
    Harness h;
    LoadPkiKeys(*h.handler);
    h.Clear();
    peer::Key serverPrivate = peer::LoadPrivateKey(m_pki.serverPrivateKey);
    peer::Key serverPublic = peer::LoadPublicKey(m_pki.serverPublicKey);
    const peer::EncodedReply encoded
        = peer::EncodeReply(serverPrivate.get(), serverPublic.get(), Koi8("<a/>"));
    QVERIFY(encoded.ok);
    peer::FakeReply reply(encoded.body);
    reply.SetHeader("Corv-Error", "100");
    reply.SetHeader("Corv-Kod", encoded.kod);
    reply.SetHeader("Corv-Sign", encoded.sign);
    reply.SetHeader("Content-Length", QByteArray::number(encoded.body.size()));
    reply.SetHeader("Content-Encoding", "gzip");
    QVERIFY(h.handler->DecodeResponse(&reply).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Error while decrypting encrypting code"}));
}

void EnvelopeSuite::decodeResponseSizes()
{
    Harness h;
    LoadPkiKeys(*h.handler);
    h.Clear();
    // A reply of many inflated pieces, Cyrillic across their edges.
    QString text = QStringLiteral("<corvane>");
    for (int i = 0; text.size() < 600 * 1024; ++i)
        text += QStringLiteral("<provider id=\"%1\"><name>Провайдер %1: связь, ёлка</name></provider>").arg(i);
    text += QStringLiteral("</corvane>");
    std::unique_ptr<peer::FakeReply> reply(
        peer::FakeReply::FromRendered(m_builder.Build("/fcgixmld", peer::Reply::Envelope(text))));
    QCOMPARE(h.handler->DecodeResponse(reply.get()), text);
    QVERIFY(h.entries.isEmpty());

    // A small reply that declares more than any reply needs is refused, not
    // allocated.
    peer::Key serverPrivate = peer::LoadPrivateKey(m_pki.serverPrivateKey);
    peer::Key agentPublic = peer::LoadPublicKey(m_pki.agentPublicKey);
    const QByteArray stream = peer::Frame(QByteArray(1000, 'a')).mid(4);
    for (const quint32 declared : {quint32(ProtocolHandler::kMaxUncompressedLength) + 1, 0x40000000u}) {
        QByteArray framed(4, '\0');
        for (int i = 0; i < 4; ++i)
            framed[i] = char((declared >> (8 * i)) & 0xff);
        peer::ReplyOptions options;
        options.compress = false;   // the framing above stands as it is
        const peer::EncodedReply encoded
            = peer::EncodeReply(serverPrivate.get(), agentPublic.get(), framed + stream, options);
        QVERIFY(encoded.ok);
        peer::FakeReply bomb(encoded.body);
        bomb.SetHeader("Corv-Error", "100");
        bomb.SetHeader("Corv-Kod", encoded.kod);
        bomb.SetHeader("Corv-Sign", encoded.sign);
        bomb.SetHeader("Content-Length", QByteArray::number(encoded.body.size()));
        bomb.SetHeader("Content-Encoding", "gzip");
        h.Clear();
        QVERIFY(h.handler->DecodeResponse(&bomb).isEmpty());
        QCOMPARE(h.Texts(), QStringList({"Error while decompressing response body"}));
    }
}

void EnvelopeSuite::decodeResponseBodyBounds_data()
{
    QTest::addColumn<QByteArray>("payload");  // the body before encryption
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("encrypt");        // false: the payload is the body as sent
    QTest::addColumn<bool>("read");           // true: the payload read as KOI8-R comes back
    QTest::addColumn<QString>("result");      // when not read
    QTest::addColumn<QStringList>("log");

    const qint64 cap = ProtocolHandler::kMaxUncompressedLength;
    const QStringList tooLarge{ProtocolHandler::BodyTooLargeMessage()};
    const QStringList inflateFailed{"Error while decompressing response body"};
    const QByteArray small("<corvane><balance error=\"100\"/></corvane>");
    QByteArray longer = peer::Frame(small);
    longer[0] = char(longer.at(0) + 1);

    QTest::newRow("sent as it is, at the cap")
        << QByteArray(cap, 'a') << false << true << true << QString() << QStringList();
    QTest::newRow("sent as it is, one byte over the cap")
        << QByteArray(cap + 1, 'a') << false << true << false << QString() << tooLarge;
    QTest::newRow("longer than any reply, refused before it is decrypted")
        << QByteArray(ProtocolHandler::kMaxBodyLength + 1, 'z') << false << false << false << QString() << tooLarge;
    QTest::newRow("compressed, exact")
        << peer::Frame(small) << true << true << false << QString::fromLatin1(small) << QStringList();
    QTest::newRow("compressed, bytes after the stream")
        << peer::Frame(small) + "trailing" << true << true << false << QString() << inflateFailed;
    QTest::newRow("compressed, declared length larger than the content")
        << longer << true << true << false << QString() << inflateFailed;
}

void EnvelopeSuite::decodeResponseBodyBounds()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, gzip);
    QFETCH(bool, encrypt);
    QFETCH(bool, read);
    QFETCH(QString, result);
    QFETCH(QStringList, log);
    Harness h;
    LoadPkiKeys(*h.handler);
    h.Clear();
    peer::Key serverPrivate = peer::LoadPrivateKey(m_pki.serverPrivateKey);
    peer::Key agentPublic = peer::LoadPublicKey(m_pki.agentPublicKey);
    peer::ReplyOptions options;
    options.compress = false;   // the payload stands as it is
    peer::EncodedReply encoded;
    if (encrypt) {
        encoded = peer::EncodeReply(serverPrivate.get(), agentPublic.get(), payload, options);
        QVERIFY(encoded.ok);
    } else {
        encoded.kod = "a29k";
        encoded.sign = "c2lnbg==";
        encoded.body = payload;
    }
    peer::FakeReply reply(encoded.body);
    reply.SetHeader("Corv-Error", "100");
    reply.SetHeader("Corv-Kod", encoded.kod);
    reply.SetHeader("Corv-Sign", encoded.sign);
    reply.SetHeader("Content-Length", QByteArray::number(encoded.body.size()));
    if (gzip)
        reply.SetHeader("Content-Encoding", "gzip");
    const QString decoded = h.handler->DecodeResponse(&reply);
    if (read)
        QVERIFY(decoded == QTextCodec::codecForName("KOI8-R")->toUnicode(payload));
    else
        QCOMPARE(decoded, result);
    QCOMPARE(h.Texts(), log);
}

void EnvelopeSuite::decodeResponseWithoutKeys()
{
    Harness h;
    std::unique_ptr<peer::FakeReply> reply(
        peer::FakeReply::FromRendered(m_builder.Build("/fcgixmld", peer::Reply::Envelope("<a/>"))));
    QVERIFY(h.handler->DecodeResponse(reply.get()).isEmpty());
    QCOMPARE(h.Texts(), QStringList({"Invalid response signature"}));
    QVERIFY(h.handler->DecodeResponse(nullptr).isEmpty());
}

void EnvelopeSuite::decodeResponseVerboseEntries()
{
    Harness h(ProtocolHandler::CoreFlavour, 0);
    LoadPkiKeys(*h.handler);
    h.Clear();
    std::unique_ptr<peer::FakeReply> reply(
        peer::FakeReply::FromRendered(m_builder.Build("/fcgixmld", peer::Reply::Envelope("<ok/>"))));
    QCOMPARE(h.handler->DecodeResponse(reply.get()), QStringLiteral("<ok/>"));
    QCOMPARE(h.Texts(), QStringList({"Main data block decrypted successfuly",
                                     "Last data block decrypted successfuly",
                                     "Data uncompressed successfuly"}));
    for (const auto &e : h.entries)
        QCOMPARE(e.level, 0);
}

void EnvelopeSuite::errorNotifierDefaultAndNone()
{
    const peer::Rendered rendered = m_builder.Build("/fcgixmld", peer::Reply::ServerError(203));
    int level = 2;
    QStringList shown;
    {
        // No notifier anywhere: the error is logged and returned, nothing shown.
        ProtocolHandler handler;
        handler.Init(nullptr, &level, {}, QString());
        std::unique_ptr<peer::FakeReply> reply(peer::FakeReply::FromRendered(rendered));
        QCOMPARE(handler.DecodeResponse(reply.get()), QStringLiteral("203"));
        QCOMPARE(handler.GetLastEntry().text, QStringLiteral("Function error"));
    }
    // The process-wide notifier serves every transport without its own.
    ProtocolHandler::SetDefaultErrorNotifier(
        [&shown](const QString &title, const QString &text) { shown << title + "|" + text; });
    {
        ProtocolHandler handler;
        handler.Init(nullptr, &level, {}, QString());
        std::unique_ptr<peer::FakeReply> reply(peer::FakeReply::FromRendered(rendered));
        QCOMPARE(handler.DecodeResponse(reply.get()), QStringLiteral("203"));
    }
    QCOMPARE(shown, QStringList({"ERROR|Function error"}));
    {
        // Its own notifier wins.
        Harness h;
        std::unique_ptr<peer::FakeReply> reply(peer::FakeReply::FromRendered(rendered));
        QCOMPARE(h.handler->DecodeResponse(reply.get()), QStringLiteral("203"));
        QCOMPARE(h.notices, QStringList({"ERROR|Function error"}));
    }
    QCOMPARE(shown.size(), 1);
    ProtocolHandler::SetDefaultErrorNotifier(nullptr);
}

// ---- key files ----

void EnvelopeSuite::loadAgentPrivateKey_data()
{
    QTest::addColumn<int>("flavour");
    QTest::addColumn<QString>("file");       // "pki", "missing", "dir", "garbage"
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("entry");
    const int core = ProtocolHandler::CoreFlavour;
    const int wallet = ProtocolHandler::WalletFlavour;
    QTest::newRow("good") << core << "pki" << "Agent-Pass-1" << true << "";
    QTest::newRow("missing") << core << "missing" << "Agent-Pass-1" << false
                             << "Specified agent private key not found";
    QTest::newRow("wrong pass phrase") << core << "pki" << "agent-pass-1" << false
                                       << "Error while loading RSA private key";
    QTest::newRow("empty pass phrase") << core << "pki" << "" << false
                                       << "Error while loading RSA private key";
    QTest::newRow("not a key") << core << "garbage" << "Agent-Pass-1" << false
                               << "Error while loading RSA private key";
    QTest::newRow("cannot be opened") << core << "dir" << "Agent-Pass-1" << false
                                      << "Error while open RSA private key";
    QTest::newRow("wallet good") << wallet << "pki" << "Agent-Pass-1" << true << "";
    QTest::newRow("wallet missing") << wallet << "missing" << "Agent-Pass-1" << false
                                    << "Specified agent private key not found";
    QTest::newRow("wallet wrong pass phrase") << wallet << "pki" << "x" << false
                                              << "Error while loading RSA private key from agent key file";
}

void EnvelopeSuite::loadAgentPrivateKey()
{
    QFETCH(int, flavour);
    QFETCH(QString, file);
    QFETCH(QString, passphrase);
    QFETCH(bool, loaded);
    QFETCH(QString, entry);
    QString path = m_pki.agentPrivateKey;
    if (file == QLatin1String("missing"))
        path = m_dir.filePath("nowhere.pem");
    else if (file == QLatin1String("dir"))
        path = m_dir.path();
    else if (file == QLatin1String("garbage"))
        path = TempFile("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");

    Harness h(ProtocolHandler::Flavour(flavour), 3);   // key loading reports at every level
    h.handler->SetKeyPassphrase(passphrase);
    QCOMPARE(h.handler->LoadAgentPrivateKey(path), loaded);
    QCOMPARE(h.handler->HasAgentKey(), loaded);
    QCOMPARE(h.Texts(), entry.isEmpty() ? QStringList() : QStringList{entry});
    for (const auto &e : h.entries) {
        QCOMPARE(e.level, 2);
        QVERIFY(passphrase.isEmpty() || !e.text.contains(passphrase));
    }
}

void EnvelopeSuite::failedAgentLoadKeepsPreviousKey()
{
    Harness h;
    LoadPkiKeys(*h.handler);
    h.handler->SetKeyPassphrase("wrong");
    QVERIFY(!h.handler->LoadAgentPrivateKey(m_pki.agentPrivateKey));
    QVERIFY(h.handler->HasAgentKey());
    const SignedRequest request = h.handler->PrepareRequest("1", "<a/>");
    QVERIFY(VerifiesWith(request, m_pki.agentPublicKey));
}

void EnvelopeSuite::loadServerPublicKey_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("entry");
    QTest::newRow("good") << "pki" << true << "";
    QTest::newRow("missing") << "missing" << false << "Specified server public key not found";
    QTest::newRow("cannot be opened") << "dir" << false << "Error while open server public key";
    QTest::newRow("not a key") << "garbage" << false << "Error while loading server public key";
    QTest::newRow("private key instead") << "private" << false << "Error while loading server public key";
}

void EnvelopeSuite::loadServerPublicKey()
{
    QFETCH(QString, file);
    QFETCH(bool, loaded);
    QFETCH(QString, entry);
    QString path = m_pki.serverPublicKey;
    if (file == QLatin1String("missing"))
        path = m_dir.filePath("nowhere.pem");
    else if (file == QLatin1String("dir"))
        path = m_dir.path();
    else if (file == QLatin1String("garbage"))
        path = TempFile("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    else if (file == QLatin1String("private"))
        path = m_pki.serverPrivateKey;

    Harness h(ProtocolHandler::CoreFlavour, 3);
    // A key held before is dropped first: a failed load leaves none.
    QVERIFY(h.handler->LoadServerPublicKey(m_pki.serverPublicKey));
    QCOMPARE(h.handler->LoadServerPublicKey(path), loaded);
    QCOMPARE(h.handler->HasServerKey(), loaded);
    QCOMPARE(h.Texts(), entry.isEmpty() ? QStringList() : QStringList{entry});
}

void EnvelopeSuite::generateKeysWritesPemFiles()
{
    QTemporaryDir dir;
    const QString keys = dir.filePath("keys");
    QVERIFY(QDir().mkpath(keys));
    const QString privatePath = keys + "/private.pem";
    const QString publicPath = keys + "/public.pem";
    const QByteArray provisioned = ReadFile(m_pki.serverPublicKey).replace("\n", "\r\n");
    const QString source = dir.filePath("provisioned_server_public.pem");
    QVERIFY(WriteFile(source, provisioned));

    Harness h(ProtocolHandler::CoreFlavour, 3);
    h.handler->SetServerPublicKeySource(source);
    QVERIFY(h.handler->GenerateKeys(privatePath, publicPath, "Gen-Pass-7", 512));
    QCOMPARE(h.Texts(), QStringList({"OpenSSL algorithms added", "Private key file: " + privatePath,
                                     "Public key file: " + publicPath, "Starting to generate keys pair",
                                     "Keys pair successfuly generated", "Private key saved",
                                     "Public key saved"}));
    for (const auto &e : h.entries)
        QVERIFY(!e.text.contains("Gen-Pass-7"));

    const QByteArray privatePem = ReadFile(privatePath);
    QVERIFY(privatePem.startsWith("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                  "DEK-Info: DES-EDE3-CBC,"));
    QCOMPARE(QFileInfo(privatePath).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser);
    QVERIFY(ReadFile(publicPath).startsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
    QCOMPARE(ReadFile(keys + "/server_public.pem"), provisioned);
    QCOMPARE(QDir(keys).entryList(QDir::Files | QDir::Hidden).size(), 3);   // no leftovers

    // The openssl command line opens both, and they are one pair.
    const QStringList passEnv{"KESTRUM_PEER_PASS=Gen-Pass-7"};
    QByteArray privateText;
    QCOMPARE(peer::RunOpenssl({"rsa", "-in", privatePath, "-passin", "env:KESTRUM_PEER_PASS", "-noout",
                               "-text", "-modulus"},
                              &privateText, nullptr, QByteArray(), passEnv),
             0);
    QVERIFY(privateText.contains("Private-Key: (512 bit"));
    QVERIFY(privateText.contains("publicExponent: 65537"));
    QByteArray publicText;
    QCOMPARE(peer::RunOpenssl({"rsa", "-pubin", "-in", publicPath, "-noout", "-modulus"}, &publicText), 0);
    const QByteArray modulus = publicText.mid(publicText.indexOf("Modulus=")).trimmed();
    QVERIFY(modulus.size() > 20);
    QVERIFY(privateText.contains(modulus));
    QVERIFY(peer::RunOpenssl({"rsa", "-in", privatePath, "-passin", "pass:wrong", "-noout"}) != 0);

    // Without a provisioned server key nothing is put beside the keys.
    QTemporaryDir other;
    Harness plain;
    QVERIFY(plain.handler->GenerateKeys(other.filePath("p.pem"), other.filePath("q.pem"), "x", 512));
    QVERIFY(!QFile::exists(other.filePath("server_public.pem")));
}

void EnvelopeSuite::generateKeysFailureLeavesPreviousFiles_data()
{
    QTest::addColumn<QString>("privateName");
    QTest::addColumn<QString>("publicName");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("private folder missing") << "missing/private.pem" << "public.pem" << 512
                                            << QStringList{"Error while write RSA private key"};
    QTest::newRow("public folder missing") << "private.pem" << "missing/public.pem" << 512
                                           << QStringList{"Error while write RSA public key"};
    QTest::newRow("generation refused") << "private.pem" << "public.pem" << 100 << QStringList();
}

void EnvelopeSuite::generateKeysFailureLeavesPreviousFiles()
{
    QFETCH(QString, privateName);
    QFETCH(QString, publicName);
    QFETCH(int, bits);
    QFETCH(QStringList, errors);
    QTemporaryDir dir;
    const QString privatePath = dir.filePath(privateName);
    const QString publicPath = dir.filePath(publicName);
    // The pair written before.
    QVERIFY(WriteFile(dir.filePath("private.pem"), "OLD PRIVATE"));
    QVERIFY(WriteFile(dir.filePath("public.pem"), "OLD PUBLIC"));

    Harness h(ProtocolHandler::CoreFlavour, 3);
    QVERIFY(!h.handler->GenerateKeys(privatePath, publicPath, "pass", bits));
    QCOMPARE(h.Errors(), errors);
    QCOMPARE(ReadFile(dir.filePath("private.pem")), QByteArray("OLD PRIVATE"));
    QCOMPARE(ReadFile(dir.filePath("public.pem")), QByteArray("OLD PUBLIC"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"private.pem", "public.pem"}));
}

void EnvelopeSuite::generatedKeysServeTheEnvelope()
{
    QTemporaryDir dir;
    const QString privatePath = dir.filePath("private.pem");
    const QString publicPath = dir.filePath("public.pem");
    Harness h;
    LoadPkiKeys(*h.handler);
    QVERIFY(h.handler->GenerateKeys(privatePath, publicPath, "Fresh-Pass", 512));

    // Requests keep the key loaded before until the files are loaded again.
    QVERIFY(VerifiesWith(h.handler->PrepareRequest("1", "<a/>"), m_pki.agentPublicKey));
    h.handler->SetKeyPassphrase("Fresh-Pass");
    QVERIFY(h.handler->LoadAgentPrivateKey(privatePath));
    const SignedRequest request = h.handler->PrepareRequest("1", "<a>новый</a>");
    QVERIFY(VerifiesWith(request, publicPath));
    QVERIFY(!VerifiesWith(request, m_pki.agentPublicKey));

    // The peer takes the PKCS#1 public key file as written.
    peer::Key fresh = peer::LoadPublicKey(publicPath);
    QVERIFY(fresh);
    const peer::DecodedRequest decoded = peer::DecodeRequest(fresh.get(), request.code.toLatin1(),
                                                             request.sign.toLatin1(), request.body);
    QVERIFY2(decoded.ok, qPrintable(decoded.error));
    QCOMPARE(decoded.text, QStringLiteral("<a>новый</a>"));
}

void EnvelopeSuite::escapeXml_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("plain") << "ABC123+/=" << "ABC123+/=";
    QTest::newRow("ampersand first") << "&lt;" << "&amp;lt;";
    QTest::newRow("five entities") << "<a b='1' c=\"2\">&</a>"
                                   << "&lt;a b=&apos;1&apos; c=&quot;2&quot;&gt;&amp;&lt;/a&gt;";
    QTest::newRow("CR LF") << "line1\r\nline2\r\n" << "line1\r&#x0A;line2\r&#x0A;";
    QTest::newRow("tab") << "a\tb" << "a&#x09;b";
    QTest::newRow("percent kept") << "%1 %2" << "%1 %2";
}

void EnvelopeSuite::escapeXml()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QCOMPARE(ProtocolHandler::EscapeXml(input), output);
}

// ---- over the wire with the test peer ----

QNetworkReply *EnvelopeSuite::Post(QNetworkAccessManager &nam, const QString &url,
                                   const SignedRequest &request)
{
    // The request as the callers post it.
    QNetworkRequest r{QUrl(url)};
    r.setHeader(QNetworkRequest::ContentTypeHeader, "corvane/xml");
    r.setRawHeader("Accept-Encoding", "gzip");
    r.setRawHeader("Content-Encoding", "gzip");
    r.setRawHeader("Corv-Point", request.point.toLatin1());
    r.setRawHeader("Corv-Sign", request.sign.toLatin1());
    r.setRawHeader("Corv-Kod", request.code.toLatin1());
    r.setHeader(QNetworkRequest::ContentLengthHeader, request.bodyLength);
    return nam.post(r, request.body);
}

void EnvelopeSuite::roundTripWithPeer()
{
    peer::TestPeer server;
    peer::Config config = peer::Config::Standard();
    config.listeners = {{"processing", 0, false}};
    config.agentPublicKeyPath = m_pki.agentPublicKey;
    config.serverPrivateKeyPath = m_pki.serverPrivateKey;
    QString error;
    QVERIFY2(server.Start(config, &error), qPrintable(error));

    Harness h;
    LoadPkiKeys(*h.handler);
    QString xml = QStringLiteral("<corvane>");
    for (int i = 0; i < 1500; ++i)
        xml += QStringLiteral("<payment id=\"%1\"><account>79%2</account><name>Иванов</name></payment>")
                   .arg(i)
                   .arg(100000000 + i);
    xml += QStringLiteral("</corvane>");
    const QString answer = QStringLiteral("<corvane><result error=\"100\">Платёж принят</result></corvane>");
    server.Enqueue("/fcgixmld", peer::Reply::Envelope(answer));
    server.Enqueue("/fcgixmld", peer::Reply::Envelope(answer, false));

    QNetworkAccessManager nam;
    for (int round = 0; round < 2; ++round) {
        const SignedRequest request = h.handler->PrepareRequest(QStringLiteral("2001"), xml);
        QNetworkReply *reply = Post(nam, server.BaseUrl("processing") + "/fcgixmld", request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const peer::Received got = server.LastReceived();
        QVERIFY2(got.decoded, qPrintable(got.decodeError));
        QCOMPARE(got.decodedText, xml);
        QCOMPARE(got.Header("Corv-Point"), QByteArray("2001"));
        QCOMPARE(h.handler->DecodeResponse(reply), answer);
        reply->deleteLater();
    }
    QVERIFY(h.entries.isEmpty());
}

void EnvelopeSuite::serverErrorsFromPeer_data()
{
    QTest::addColumn<int>("faults");
    QTest::addColumn<QByteArray>("corvError");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("entry");
    using peer::Fault;
    QTest::newRow("201") << 0 << QByteArray("201") << "201" << "Точка заблокирована";
    QTest::newRow("no Corv-Error") << int(Fault::MissingCorvError) << QByteArray("100") << "<ok/>"
                                   << "Unknown server error";
    QTest::newRow("empty Corv-Error") << int(Fault::EmptyCorvError) << QByteArray("100") << "<ok/>"
                                      << "Unknown server error";
    QTest::newRow("no Content-Length") << int(Fault::MissingContentLength) << QByteArray("100") << ""
                                       << "Invalid response, unknown content length";
    QTest::newRow("GZIP") << int(Fault::GzipCapitals) << QByteArray("100") << "framed" << "";
    QTest::newRow("25-byte code") << int(Fault::Code25Bytes) << QByteArray("100") << ""
                                  << "Invalid encrypting code size";
}

void EnvelopeSuite::serverErrorsFromPeer()
{
    QFETCH(int, faults);
    QFETCH(QByteArray, corvError);
    QFETCH(QString, result);
    QFETCH(QString, entry);
    peer::TestPeer server;
    peer::Config config = peer::Config::Standard();
    config.listeners = {{"processing", 0, false}};
    config.agentPublicKeyPath = m_pki.agentPublicKey;
    config.serverPrivateKeyPath = m_pki.serverPrivateKey;
    QVERIFY(server.Start(config));
    peer::Reply scripted = peer::Reply::Envelope("<ok/>");
    scripted.corvError = corvError;
    scripted.faults = peer::Faults(peer::Fault(faults));
    server.Enqueue("/fcgixmld", scripted);

    Harness h;
    LoadPkiKeys(*h.handler);
    QNetworkAccessManager nam;
    QNetworkReply *reply = Post(nam, server.BaseUrl("processing") + "/fcgixmld",
                                h.handler->PrepareRequest("2001", "<balance/>"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    const QString decoded = h.handler->DecodeResponse(reply);
    reply->deleteLater();
    if (result == QLatin1String("framed"))
        QCOMPARE(decoded, QTextCodec::codecForName("KOI8-R")->toUnicode(peer::Frame("<ok/>")));
    else
        QCOMPARE(decoded, result);
    QCOMPARE(h.Texts(), entry.isEmpty() ? QStringList() : QStringList{entry});
    QCOMPARE(h.notices, corvError == "201" ? QStringList{"ERROR|" + entry} : QStringList());
}

QTEST_GUILESS_MAIN(EnvelopeSuite)
#include "tst_envelope.moc"
