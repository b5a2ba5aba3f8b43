// The core readers' worst accepted inputs: the processing server's replies,
// the reply envelope and the update archive.

#include "hostile.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextCodec>

#include <memory>

#include "archiver.h"
#include "common/replylimits.h"
#include "fakereply.h"
#include "peercrypto.h"
#include "peerpki.h"
#include "protocolhandler.h"
#include "replyparsers.h"
#include "replyreader.h"
#include "updatetestsupport.h"

namespace hostile {
namespace {

// A reference reply of as many provider entries as one reply may hold, each
// with as many short values as still fit in the largest reply the envelope
// lets through: every value is a string of its own.
QString WorstReferenceReply(double scale)
{
    const qsizetype entries = qsizetype(double(ReplyReader::kMaxEntries) * scale);
    const qsizetype total = qsizetype(double(ReplyLimits::Reference().maxChars) * scale);
    // At most nine values an entry, so that the elements stay within their bound.
    const qsizetype elementsPerEntry = ReplyLimits::Reference().maxElements / ReplyReader::kMaxEntries - 1;
    const QString head = QStringLiteral("<corvane providers=\"1\"><reference error=\"100\"><providers>");
    const QString tail = QStringLiteral("</providers></reference></corvane>");
    const QStringList values = {
        QStringLiteral("<id>%1</id>"), QStringLiteral("<name>%1</name>"), QStringLiteral("<group>1</group>"),
        QStringLiteral("<phonets>1</phonets>"), QStringLiteral("<message>1</message>"),
        QStringLiteral("<tocheck>1</tocheck>"), QStringLiteral("<fields>1</fields>"),
        QStringLiteral("<payment><min>1</min><max>1</max><round>1</round></payment>"),
        QStringLiteral("<commission><min>1</min><min_p>1</min_p><fix>1</fix><max>1</max><max_p>1</max_p>"
                       "<default_p>1</default_p></commission>"),
        QStringLiteral("<deleted>0</deleted>"), QStringLiteral("<abandon>1</abandon>")};
    const qsizetype room = (total - head.size() - tail.size()) / entries;
    QString reply = head;
    reply.reserve(total);
    for (qsizetype i = 0; i < entries; ++i) {
        const QString id = QString::number(i % 1000000);
        QString item = QStringLiteral("<item>");
        qsizetype elements = 1;
        for (const QString& value : values) {
            const QString next = value.contains(QLatin1String("%1")) ? value.arg(id) : value;
            const qsizetype more = next.count(QLatin1String("</"));
            if (item.size() + next.size() + 7 > room || elements + more > elementsPerEntry + 1)
                break;
            item += next;
            elements += more;
        }
        reply += item;
        reply += QStringLiteral("</item>");
    }
    reply += tail;
    return reply;
}

// The same encoded reply as the peer would send, ready to decode.
struct EnvelopeRun {
    QTemporaryDir dir;
    peer::Pki pki;
    int level = 2;
    ProtocolHandler handler;
    std::unique_ptr<peer::FakeReply> reply;

    bool Prepare(const QByteArray& payload, QString* error)
    {
        if (!dir.isValid() || !peer::MakePki(dir.path(), &pki, error))
            return false;
        handler.Init(nullptr, &level, {}, QString::fromUtf8(pki.agentPassphrase));
        if (!handler.LoadAgentPrivateKey(pki.agentPrivateKey) || !handler.LoadServerPublicKey(pki.serverPublicKey)) {
            *error = QStringLiteral("keys not loaded");
            return false;
        }
        peer::Key serverPrivate = peer::LoadPrivateKey(pki.serverPrivateKey);
        peer::Key agentPublic = peer::LoadPublicKey(pki.agentPublicKey);
        peer::ReplyOptions options;
        options.compress = false;
        const peer::EncodedReply encoded = peer::EncodeReply(serverPrivate.get(), agentPublic.get(), payload, options);
        if (!encoded.ok) {
            *error = QStringLiteral("reply not encoded");
            return false;
        }
        reply = std::make_unique<peer::FakeReply>(encoded.body);
        reply->SetHeader("Corv-Error", "100");
        reply->SetHeader("Corv-Kod", encoded.kod);
        reply->SetHeader("Corv-Sign", encoded.sign);
        reply->SetHeader("Content-Length", QByteArray::number(encoded.body.size()));
        return true;
    }
};

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(bytes.data());
    QRandomGenerator generator(20261214);
    generator.fillRange(words, size / qsizetype(sizeof(quint32)));
    return bytes;
}

// An update archive at its caps: one entry that does not compress, as large
// as the archive allows, then entries of zeros up to the total.
QByteArray WorstArchive(const ArchiveLimits& limits)
{
    QList<QPair<QByteArray, QByteArray>> blobs;
    const qint64 stored = limits.maxArchiveBytes - 1024 * 1024;
    blobs.append({"KestrumGUI", qCompress(RandomBytes(stored), 0)});
    for (qint64 left = limits.maxTotalBytes - stored; left > 0;) {
        const qint64 size = qMin(left, limits.maxEntryBytes);
        blobs.append({"driver" + QByteArray::number(blobs.size()) + ".so", qCompress(QByteArray(size, '\0'), 9)});
        left -= size;
    }
    return UpdateTest::BuildRaw(blobs);
}

bool ReadBalance(const TimedRun& time, const QString& xml, QString* error)
{
    ReplyParsers parsers;
    bool read = false;
    return time([&] {
               parsers.ParseBalance(xml, &read);
               return read;
           })
           || (*error = parsers.GetLastEntry().text, false);
}

} // namespace

void AddCoreReaders()
{
    AddScaled("reply", [](const TimedRun& time, double scale, QString* error) {
        const QString xml = WorstReferenceReply(scale);
        ReplyParsers parsers;
        qsizetype read = 0;
        return time([&] {
                   read = parsers.ParseProvidersDictionary(xml).size();
                   return read == qsizetype(double(ReplyReader::kMaxEntries) * scale);
               })
               || (*error = QStringLiteral("%1 providers read").arg(read), false);
    });

    // One comment, CDATA section or instruction as long as the reference
    // reply's bound lets it be, before its one provider.
    AddLongTokens(
        "reply", ReplyLimits::Reference().maxChars,
        [](const QString& token) {
            return QStringLiteral("<corvane providers=\"1\"><reference error=\"100\"><providers>") + token
                   + QStringLiteral("<item><id>1</id><name>1</name><group>1</group></item></providers></reference>"
                                    "</corvane>");
        },
        [](const TimedRun& time, const QString& xml, QString* error) {
            ReplyParsers parsers;
            qsizetype read = 0;
            return time([&] { return (read = parsers.ParseProvidersDictionary(xml).size()) == 1; })
                   || (*error = QStringLiteral("%1 providers read: %2").arg(read).arg(parsers.GetLastEntry().text),
                       false);
        });

    Add("envelope", [](const TimedRun& time, QString* error) {
        // A body sent without compression, at the cap: the cipher and the
        // code page run over all of it.
        EnvelopeRun run;
        if (!run.Prepare(QByteArray(ProtocolHandler::kMaxUncompressedLength, 'a'), error))
            return false;
        qsizetype read = 0;
        return time([&] {
                   read = run.handler.DecodeResponse(run.reply.get()).size();
                   return read == ProtocolHandler::kMaxUncompressedLength;
               })
               || (*error = QStringLiteral("%1 characters decoded: %2").arg(read).arg(run.handler.GetLastEntry().text),
                   false);
    });

    Add("update_archive", [](const TimedRun& time, QString* error) {
        Archiver archiver;
        const QByteArray archive = WorstArchive(archiver.Limits());
        return time([&] { return !archiver.UnpackData(archive).isEmpty(); })
               || (*error = archiver.LastError(), false);
    });

    AddScaled("balance", [](const TimedRun& time, double scale, QString* error) {
        // The largest balance reply: its values as long as its bound lets
        // through, every character read and converted.
        const qsizetype digits = qsizetype(double(ReplyLimits::Single().maxChars) * scale - 200) / 2;
        QString xml;
        xml.reserve(ReplyLimits::Single().maxChars);
        xml += QStringLiteral("<corvane><balance error=\"100\"><value>");
        xml.resize(xml.size() + digits, QLatin1Char('1'));
        xml += QStringLiteral("</value><overdraft>");
        xml.resize(xml.size() + digits, QLatin1Char('1'));
        xml += QStringLiteral("</overdraft></balance></corvane>");
        return ReadBalance(time, xml, error);
    });
    AddLongTokens(
        "balance", ReplyLimits::Single().maxChars,
        [](const QString& token) {
            return QStringLiteral("<corvane><balance error=\"100\">") + token
                   + QStringLiteral("<value>1</value><overdraft>1</overdraft></balance></corvane>");
        },
        &ReadBalance);

    // The one reader's own cost at each reply's bounds: the payments and
    // statuses replies and the short replies get a document built; the
    // reference reply's outline is read as it streams (the dictionary check
    // and the dictionary update read it so).
    const struct {
        const char* name;
        XmlLimits (*limits)();
        bool document;
    } replies[] = {{"payments_reply", &ReplyLimits::Batch, true},
                   {"single_reply", &ReplyLimits::Single, true},
                   {"reference_outline", &ReplyLimits::Reference, false}};
    for (const auto& reply : replies) {
        const auto read = [reply](const TimedRun& time, const QString& xml, QString* error) {
            return time([&] {
                if (!reply.document)
                    return (*error = BoundedXml::ReadOutline(xml, reply.limits()).xmlError).isEmpty();
                QDomDocument document;
                return BoundedXml::ReadDocument(xml, reply.limits(), &document, error);
            });
        };
        AddScaled(reply.name, [reply, read](const TimedRun& time, double scale, QString* error) {
            return read(time, WorstText(reply.limits(), scale), error);
        });
        AddLongTokens(
            reply.name, reply.limits().maxChars,
            [](const QString& token) { return QStringLiteral("<r>") + token + QStringLiteral("</r>"); }, read);
    }
}

} // namespace hostile
