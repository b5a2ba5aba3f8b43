// Preparing and decoding a 5 MB request text, against the floor of the same
// work done directly: zlib at level 8 and triple DES of the compressed bytes.
//
//   prepare_5mb_s  ProtocolHandler::PrepareRequest of the text (best of runs)
//   decode_5mb_s   ProtocolHandler::DecodeResponse of a compressed reply of it
//   floor_5mb_s    compress2(level 8) + EVP triple DES ECB, measured here
//   prepare_over_floor  the ratio (target: at most 1.3); decode target: < 0.5 s
//   mask_unclosed_1mb_s ProtocolHandler::MaskSecrets of 1 MB of unclosed "<pin>"
//                       tags, as a dump at level 0 masks it (target: well under 1 s)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "fakereply.h"
#include "peerpki.h"
#include "protocolhandler.h"
#include "testpeer.h"

namespace {

// Every figure below is the least time over this many runs, so a single slow run caused by the
// machine does not count.
constexpr int kRuns = 5;

// Appends payment elements until the text holds at least `bytes` characters, so it can end up to
// one element longer; the counter varies every field so the text does not compress to almost
// nothing.
QString MakeText(int bytes)
{
    QString xml = QStringLiteral("<corvane>");
    int i = 0;
    while (xml.size() < bytes) {
        xml += QStringLiteral("<payment id=\"%1\" provider=\"%2\" date=\"2024-03-%3 12:%4:00\">"
                              "<account>79%5</account><amount>%6</amount>"
                              "<comment>Оплата услуг связи, абонент %7</comment></payment>")
                   .arg(i)
                   .arg(100 + i % 57)
                   .arg(10 + i % 18)
                   .arg(10 + i % 50)
                   .arg(100000000 + (i * 7919) % 900000000)
                   .arg(10000 + (i * 31) % 500000)
                   .arg(i * 13);
        ++i;
    }
    xml += QStringLiteral("</corvane>");
    return xml;
}

// Times only the bare work: the buffer is sized by compressBound, then shrunk to the length
// compress2 reports, and the compressed bytes are encrypted with a fresh random 24-byte key in
// triple DES ECB, which takes no IV.
double Floor(const QByteArray &koi8)
{
    QElapsedTimer t;
    t.start();
    uLongf length = compressBound(uLong(koi8.size()));
    QByteArray compressed(qsizetype(length), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef *>(compressed.data()), &length,
              reinterpret_cast<const Bytef *>(koi8.constData()), uLong(koi8.size()), 8);
    compressed.resize(qsizetype(length));
    unsigned char key[24];
    RAND_bytes(key, sizeof key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3(), nullptr, key, nullptr);
    // Eight bytes over the input leave room for the padding block that EncryptFinal can add.
    QByteArray out(compressed.size() + 8, Qt::Uninitialized);
    int a = 0;
    int b = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &a,
                      reinterpret_cast<const unsigned char *>(compressed.constData()),
                      int(compressed.size()));
    // The final padded block is written right after the `a` bytes that EncryptUpdate produced.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    peer::Pki pki;
    QString error;
    if (!dir.isValid() || !peer::MakePki(dir.path(), &pki, &error)) {
        out << "error: " << error << "\n";
        return 0;
    }

    int level = 2;
    ProtocolHandler handler;
    handler.Init(nullptr, &level, {}, QString::fromUtf8(pki.agentPassphrase));
    if (!handler.LoadAgentPrivateKey(pki.agentPrivateKey) || !handler.LoadServerPublicKey(pki.serverPublicKey)) {
        out << "error: keys\n";
        return 0;
    }

    const QString text = MakeText(5 * 1024 * 1024);
    // The KOI8-R bytes for the floor are made once, outside any timing.
    const QByteArray koi8 = QTextCodec::codecForName("KOI8-R")->fromUnicode(text);

    double floor = 1e9;
    double prepare = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // The floor and PrepareRequest run in turn within one loop, so both are timed under the
        // same machine conditions.
        floor = std::min(floor, Floor(koi8));
        QElapsedTimer t;
        t.start();
        const SignedRequest request = handler.PrepareRequest(QStringLiteral("2001"), text);
        const double s = t.nsecsElapsed() / 1e9;
        // An empty body counts as a failed prepare and ends the bench without figures.
        if (request.body.isEmpty()) {
            out << "error: prepare failed\n";
            return 0;
        }
        prepare = std::min(prepare, s);
    }

    peer::TestPeer builder;
    builder.LoadKeys(pki.agentPublicKey, pki.serverPrivateKey);
    // The reply is encoded once with the server's private key and the agent's public key; the
    // decode loop times only the workstation's side.
    const peer::Rendered rendered = builder.Build("/fcgixmld", peer::Reply::Envelope(text));
    double decode = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // Each run makes a new FakeReply from the same rendered reply, so every decode starts from
        // unread data.
        std::unique_ptr<peer::FakeReply> reply(peer::FakeReply::FromRendered(rendered));
        QElapsedTimer t;
        t.start();
        const QString decoded = handler.DecodeResponse(reply.get());
        const double s = t.nsecsElapsed() / 1e9;
        // Only the length is compared, as a sign that the whole text came back.
        if (decoded.size() != text.size()) {
            out << "error: decode failed\n";
            return 0;
        }
        decode = std::min(decode, s);
    }

    // 200 × 1024 repetitions of a five-character tag give 1,024,000 characters, the 1 MB of the
    // figure's name.
    const QString flood = QStringLiteral("<pin>").repeated(200 * 1024);
    double mask = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        const QString masked = ProtocolHandler::MaskSecrets(flood);
        mask = std::min(mask, t.nsecsElapsed() / 1e9);
        // With no closing tag nothing may be masked, so any change in length means the masking
        // went wrong.
        if (masked.size() != flood.size()) {
            out << "error: masking changed an unclosed text\n";
            return 0;
        }
    }

    out << "text_bytes: " << koi8.size() << "\n";
    out << "prepare_5mb_s: " << QString::number(prepare, 'f', 4) << "\n";
    out << "decode_5mb_s: " << QString::number(decode, 'f', 4) << "\n";
    out << "floor_5mb_s: " << QString::number(floor, 'f', 4) << "\n";
    // Above 1 means PrepareRequest costs more than compression and encryption alone; the target is
    // at most 1.3.
    out << "prepare_over_floor: " << QString::number(prepare / floor, 'f', 3) << "\n";
    out << "mask_unclosed_1mb_s: " << QString::number(mask, 'f', 4) << "\n";
    return 0;
}
