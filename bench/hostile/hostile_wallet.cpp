// The wallet readers' worst accepted inputs: a reply as large as the envelope
// lets through (its inflated text is capped), every element carrying as many
// attributes and nested as deep as the wallet's replies still accept. An
// element's text holds the text below it, so the deepest nesting copies the
// most text.

#include "hostile.h"

#include <QList>
#include <QString>

#include "kylreplyparsers.h"
#include "xmltree.h"

namespace hostile {

namespace {

// The attributes every element carries: as many as a reply may have.
const QString kAttributes = QStringLiteral(" a=\"1\" b=\"2\"");

QString Open(const char* name)
{
    return QStringLiteral("<%1%2>").arg(QLatin1String(name), kAttributes);
}

QString Close(const char* name)
{
    return QStringLiteral("</%1>").arg(QLatin1String(name));
}

// One block of list items nested inside each other's text elements down to
// the deepest level accepted: item, text, item, text, ... item.
QString NestedBlock(const char* item, const char* text, int pairs)
{
    QString open;
    QString close;
    for (int i = 0; i < pairs; ++i) {
        open += Open(item) + Open(text) + QStringLiteral("Текст платежа ");
        close.prepend(Close(text) + Close(item));
    }
    return open + Open(item) + Close(item) + close;
}

// The document `head` + blocks + `tail`, as many blocks as fit the cap.
QString Fill(const QString& head, const QString& block, const QString& tail, double scale)
{
    const XmlLimits limits = KylXmlTree::Limits();
    const qsizetype cap = qsizetype(double(limits.maxChars) * scale) - head.size() - tail.size();
    const qsizetype blockElements = block.count(QLatin1String("</"));
    const qsizetype count = qMin(cap / block.size(), qsizetype(double(limits.maxElements) * scale - 8) / blockElements);
    QString text;
    text.reserve(head.size() + count * block.size() + tail.size());
    text += head;
    for (qsizetype i = 0; i < count; ++i)
        text += block;
    text += tail;
    return text;
}

} // namespace

void AddWalletReaders()
{
    // A services dictionary: document, reference, service, then items and
    // titles nested down to the twelfth level.
    AddScaled("wallet_dictionary", [](const TimedRun& time, double scale, QString* error) {
        const QString xml = Fill(
            QStringLiteral("<kyl service=\"1\" commission=\"1\"><reference error=\"100\">") + Open("service"),
            NestedBlock("item", "title", 4), Close("service") + QStringLiteral("</reference></kyl>"), scale);
        QString problem;
        const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
        qsizetype read = 0;
        return time([&] {
                   read = parsers.ParseServicesDictionary(xml).size();
                   return read > 0;
               })
            || (*error = QStringLiteral("services dictionary refused: %1").arg(problem), false);
    });

    // A sign-in reply: document, operation, memos, then memos and comments
    // nested down to the twelfth level.
    AddScaled("wallet_reply", [](const TimedRun& time, double scale, QString* error) {
        const QString xml = Fill(QStringLiteral("<kyl><authbylogin error=\"100\">") + Open("memos"),
                                 NestedBlock("memo", "comment", 4), Close("memos") + QStringLiteral("</authbylogin></kyl>"),
                                 scale);
        QString problem;
        const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
        AuthResponse session;
        return time([&] {
                   session = parsers.ParseAuthByLoginResponse(xml);
                   return session.error == 100 && !session.memos.isEmpty();
               })
            || (*error = QStringLiteral("sign-in reply refused: %1").arg(problem), false);
    });

    // One comment, CDATA section or instruction as long as a reply may be, in
    // the services dictionary, in a sign-in reply and in the outline.
    AddLongTokens(
        "wallet_dictionary", KylXmlTree::Limits().maxChars,
        [](const QString& token) {
            return QStringLiteral("<kyl service=\"1\" commission=\"1\"><reference error=\"100\"><service>") + token
                   + QStringLiteral("<item><service>1</service><title>t</title></item></service></reference></kyl>");
        },
        [](const TimedRun& time, const QString& xml, QString* error) {
            QString problem;
            const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
            return time([&] { return parsers.ParseServicesDictionary(xml).size() == 1; })
                   || (*error = QStringLiteral("services dictionary refused: %1").arg(problem), false);
        });
    AddLongTokens(
        "wallet_reply", KylXmlTree::Limits().maxChars,
        [](const QString& token) {
            return QStringLiteral("<kyl><authbylogin error=\"100\"><memos>") + token
                   + QStringLiteral("<memo><comment>c</comment></memo></memos></authbylogin></kyl>");
        },
        [](const TimedRun& time, const QString& xml, QString* error) {
            QString problem;
            const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
            return time([&] {
                       const AuthResponse session = parsers.ParseAuthByLoginResponse(xml);
                       return session.error == 100 && !session.memos.isEmpty();
                   })
                   || (*error = QStringLiteral("sign-in reply refused: %1").arg(problem), false);
        });
    AddLongTokens(
        "wallet_outline", KylXmlTree::Limits().maxChars,
        [](const QString& token) { return QStringLiteral("<r>") + token + QStringLiteral("</r>"); },
        [](const TimedRun& time, const QString& xml, QString* error) {
            return time(
                [&] { return (*error = BoundedXml::ReadOutline(xml, KylXmlTree::Limits()).xmlError).isEmpty(); });
        });

    // The cabinet's own check that an update carries the thresholds reads
    // the reply's outline, within the same bounds.
    AddScaled("wallet_outline", [](const TimedRun& time, double scale, QString* error) {
        const QString xml = WorstText(KylXmlTree::Limits(), scale);
        QString reason;
        return time([&] { return (reason = BoundedXml::ReadOutline(xml, KylXmlTree::Limits()).xmlError).isEmpty(); })
            || (*error = reason, false);
    });
}

} // namespace hostile
