#include "ConfigDocument.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>

#include "failwith.h"

namespace ConfigDocument {

namespace {

// The code page named by the XML declaration, or an empty name.
QByteArray DeclaredEncoding(const QByteArray& bytes)
{
    // The declaration is ASCII in every code page these files use.
    static const QRegularExpression declaration(
        QStringLiteral("^(?:\\xEF\\xBB\\xBF)?\\s*<\\?xml\\s[^>]*?encoding\\s*=\\s*[\"']([A-Za-z0-9._:-]+)[\"']"));
    const QString head = QString::fromLatin1(bytes.left(256));
    const QRegularExpressionMatch match = declaration.match(head);
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

// Whether the bytes hold one that a single-byte code page has no character
// for. Qt's tables pass such a byte through as the C1 control of the same
// number (windows-1251's 0x98 becomes U+0098) or give U+FFFD, without
// counting it invalid. A multi-byte code page counts what it cannot read.
bool HoldsUndefinedByte(QTextCodec* codec, const QByteArray& bytes)
{
    bool undefined[256] = {};
    bool any = false;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const char byte = char(value);
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        const QString decoded = codec->toUnicode(&byte, 1, &state);
        if (decoded.size() != 1)
            return false;  // not a single-byte code page
        const char16_t c = decoded.at(0).unicode();
        undefined[value] = c == 0xFFFD || (value < 0xA0 && c == value);
        any = any || undefined[value];
    }
    return any && std::any_of(bytes.begin(), bytes.end(), [&undefined](char byte) { return undefined[uchar(byte)]; });
}

} // namespace

XmlLimits Limits()
{
    // Characters, depth, attributes on one element, elements.
    return XmlLimits{1024 * 1024, 16, 8, 20000};
}

bool Decode(const QByteArray& bytes, const QString& what, QString* text, QString* error)
{
    if (bytes.size() > kMaxBytes)
        return FailWith(error, QStringLiteral("%1 is refused: larger than %2 bytes").arg(what).arg(kMaxBytes));
    const QByteArray encoding = DeclaredEncoding(bytes);
    QTextCodec* codec = QTextCodec::codecForName(encoding.isEmpty() ? QByteArray("UTF-8") : encoding);
    if (!codec)
        return FailWith(error, QStringLiteral("%1 names an unknown encoding \"%2\"").arg(what, QString::fromLatin1(encoding)));
    QTextCodec::ConverterState state;
    const QString decoded = codec->toUnicode(bytes.constData(), int(bytes.size()), &state);
    // Some code pages put U+FFFD in place of a byte they lack without
    // counting it as invalid.
    const bool replaced = decoded.contains(QChar::ReplacementCharacter) && !bytes.contains("\xEF\xBF\xBD");
    if (state.invalidChars > 0 || state.remainingChars > 0 || replaced || HoldsUndefinedByte(codec, bytes))
        return FailWith(error, QStringLiteral("%1 is not readable as %2: it is left as it is")
                               .arg(what, QString::fromLatin1(codec->name())));
    const QString beyond = BoundedXml::Refusal(decoded, Limits());
    if (!beyond.isEmpty())
        return FailWith(error, QStringLiteral("%1 is refused: %2").arg(what, beyond));
    *text = decoded;
    return true;
}

bool Read(const QString& path, QDomDocument* document, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FailWith(error, QStringLiteral("Unable to open %1").arg(path));
    QString text;
    if (!Decode(file.read(kMaxBytes + 1), path, &text, error))
        return false;
    QDomDocument parsed;
    QString message;
    int line = 0;
    int column = 0;
    if (!Parse(text, &parsed, &message, &line, &column))
        return FailWith(error, QStringLiteral("%1 is no XML document: %2 (line %3, column %4)")
                               .arg(path, message)
                               .arg(line)
                               .arg(column));
    if (parsed.documentElement().isNull())
        return FailWith(error, QStringLiteral("%1 has no document element").arg(path));
    *document = parsed;
    return true;
}

bool Parse(const QString& text, QDomDocument* document, QString* error, int* line, int* column)
{
    return BoundedXml::ReadDocument(text, Limits(), document, error, line, column);
}

QByteArray Bytes(QDomDocument document, int indent)
{
    for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling()) {
        QDomProcessingInstruction instruction = node.toProcessingInstruction();
        if (!instruction.isNull() && instruction.target() == QLatin1String("xml")) {
            const QByteArray declared = DeclaredEncoding("<?xml " + instruction.data().toLatin1() + "?>");
            if (!declared.isEmpty() && declared.toUpper() != "UTF-8")
                instruction.setData(QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
            break;
        }
    }
    return document.toString(indent).toUtf8();
}

} // namespace ConfigDocument
