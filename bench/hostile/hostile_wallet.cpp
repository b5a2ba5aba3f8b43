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

bool ReadServicesDictionary(const TimedRun& time, const QString& xml, QString* error)
{
    QString problem;
    const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
    return time([&] { return !parsers.ParseServicesDictionary(xml).isEmpty(); })
        || (*error = QStringLiteral("services dictionary refused: %1").arg(problem), false);
}

bool ReadSignIn(const TimedRun& time, const QString& xml, QString* error)
{
    QString problem;
    const KylReplyParsers parsers([&problem](int, const QString& text) { problem = text; });
    return time([&] {
               const AuthResponse session = parsers.ParseAuthByLoginResponse(xml);
               return session.error == 100 && !session.memos.isEmpty();
           })
        || (*error = QStringLiteral("sign-in reply refused: %1").arg(problem), false);
}

// The cabinet's own check that an update carries the thresholds reads the
// reply's outline, within the same bounds.
bool ReadOutline(const TimedRun& time, const QString& xml, QString* error)
{
    return time([&] { return (*error = BoundedXml::ReadOutline(xml, KylXmlTree::Limits()).xmlError).isEmpty(); });
}

} // namespace

void AddWalletReaders()
{
    // A services dictionary: document, reference, service, then items and
    // titles nested down to the twelfth level.
    const QString dictionaryHead = QStringLiteral("<kyl service=\"1\" commission=\"1\"><reference error=\"100\">");
    const QString dictionaryTail = QStringLiteral("</reference></kyl>");
    AddScaled("wallet_dictionary", [=](const TimedRun& time, double scale, QString* error) {
        return ReadServicesDictionary(time,
                                      Fill(dictionaryHead + Open("service"), NestedBlock("item", "title", 4),
                                           Close("service") + dictionaryTail, scale),
                                      error);
    });

    // A sign-in reply: document, operation, its accounts list (a success
    // without one is refused), memos, then memos and comments nested down to
    // the twelfth level.
    const QString signInHead = QStringLiteral("<kyl><authbylogin error=\"100\"><accounts/>");
    const QString signInTail = QStringLiteral("</authbylogin></kyl>");
    AddScaled("wallet_reply", [=](const TimedRun& time, double scale, QString* error) {
        return ReadSignIn(time,
                          Fill(signInHead + Open("memos"), NestedBlock("memo", "comment", 4),
                               Close("memos") + signInTail, scale),
                          error);
    });

    AddScaled("wallet_outline", [](const TimedRun& time, double scale, QString* error) {
        return ReadOutline(time, WorstText(KylXmlTree::Limits(), scale), error);
    });

    // One comment, CDATA section or instruction as long as a reply may be, in
    // the services dictionary, in a sign-in reply and in the outline.
    AddLongTokens(
        "wallet_dictionary", KylXmlTree::Limits().maxChars,
        [=](const QString& token) {
            return dictionaryHead + QStringLiteral("<service>") + token
                   + QStringLiteral("<item><service>1</service><title>t</title></item></service>") + dictionaryTail;
        },
        &ReadServicesDictionary);
    AddLongTokens(
        "wallet_reply", KylXmlTree::Limits().maxChars,
        [=](const QString& token) {
            return signInHead + QStringLiteral("<memos>") + token
                   + QStringLiteral("<memo><comment>c</comment></memo></memos>") + signInTail;
        },
        &ReadSignIn);
    AddLongTokens(
        "wallet_outline", KylXmlTree::Limits().maxChars,
        [](const QString& token) { return QStringLiteral("<r>") + token + QStringLiteral("</r>"); }, &ReadOutline);
}

} // namespace hostile
