/*
 * Parses RTF bytes in a single pass into paragraphs of styled runs. Read walks the bytes and keeps
 * a stack of group states, so that "{" saves and "}" restores the style and the skipping. It sends
 * control words to ControlWord, escapes to ControlSymbol and plain bytes to TextByte. Text bytes
 * wait in m_pending and are decoded in the current code page only on Flush, which every change of
 * style, paragraph or code page calls first, so each run is decoded and styled as it was written.
 * Limits on depth and size stop the read, and limits on paragraphs and runs refuse the text, which
 * drops every paragraph.
 */
#include "rtfreader.h"

#include <QHash>
#include <QStringList>
#include <QTextCodec>

#include <cstring>

namespace {

struct GroupState
{
    bool skip = false;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    // 24 half points is 12 pt, the size that \plain and an invalid \fs fall back to.
    int halfPoints = 24;
    int unicodeSkip = 1;  // \uc: characters of fallback after each \u
};

// Destinations whose text never shows. A word from this list skips its group only when it is the
// first word after "{".
const char* const kSkippedDestinations[] = {
    "fonttbl",   "colortbl",  "stylesheet", "info",         "pict",      "object",    "header",
    "headerl",   "headerr",   "headerf",    "footer",       "footerl",   "footerr",   "footerf",
    "footnote",  "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "themedata",
    "colorschememapping", "latentstyles", "datastore", "fldinst", "filetbl", "revtbl", "bkmkstart",
    "bkmkend",   "nonshppict", "shppict",  "template",     "userprops", "private",   "pgdsctbl",
    "mmathPr",   "wgrffmtfilter", "fchars", "lchars",      "objdata",   "blipuid",   "sp",
};

bool IsSkippedDestination(const QByteArray& word)
{
    for (const char* name : kSkippedDestinations) {
        if (word == name)
            return true;
    }
    return false;
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Maps a Windows code page number to a Qt codec. A number not handled here, or a codec Qt lacks,
// falls back to windows-1252: 1251 gives windows-1251, but 1259 gives windows-1252.
QTextCodec* CodecForCodePage(int codePage)
{
    QTextCodec* codec = nullptr;
    switch (codePage) {
    case 437: codec = QTextCodec::codecForName("IBM437"); break;
    case 850: codec = QTextCodec::codecForName("IBM850"); break;
    case 866: codec = QTextCodec::codecForName("IBM866"); break;
    case 10000: codec = QTextCodec::codecForName("macintosh"); break;
    case 20866: codec = QTextCodec::codecForName("KOI8-R"); break;
    case 65001: codec = QTextCodec::codecForName("UTF-8"); break;
    case 932: codec = QTextCodec::codecForName("Shift_JIS"); break;
    case 936: codec = QTextCodec::codecForName("GBK"); break;
    case 949: codec = QTextCodec::codecForName("windows-949"); break;
    case 950: codec = QTextCodec::codecForName("Big5"); break;
    default:
        if (codePage >= 1250 && codePage <= 1258)
            codec = QTextCodec::codecForName(QByteArray("windows-") + QByteArray::number(codePage));
        break;
    }
    if (!codec)
        codec = QTextCodec::codecForName("windows-1252");
    return codec;
}

class Reader
{
public:
    // Only the first maxBytes bytes are ever looked at. Decoding starts in 1252 until \ansicpg or
    // one of \pc, \pca, \mac or \ansi changes it.
    Reader(const QByteArray& bytes, const RtfLimits& limits)
        : m_data(bytes.constData())
        , m_size(qMin(bytes.size(), limits.maxBytes))
        , m_limits(limits)
        , m_codec(CodecForCodePage(1252))
    {
    }

    RtfText Read();

private:
    void ControlWord(const QByteArray& word, bool hasParam, int param);
    void ControlSymbol(char c);
    void TextByte(char c);
    void TextChars(const QString& text);
    void Flush();
    void EndParagraph();
    void Refuse(const QString& reason);
    bool Skipping() const { return m_state.skip; }
    // Consumes one character of \u fallback; true when it was one.
    bool ConsumeFallback()
    {
        if (m_fallbackLeft > 0) {
            --m_fallbackLeft;
            return true;
        }
        return false;
    }

    const char* m_data;
    qsizetype m_size;
    RtfLimits m_limits;
    QTextCodec* m_codec;
    GroupState m_state;
    QList<GroupState> m_stack;
    int m_fallbackLeft = 0;
    bool m_destinationStart = false;  // just after "{" (or "{\*")
    // Kept undecoded so that a character written as several "\'hh" bytes, as in a double-byte code
    // page, is decoded whole.
    QByteArray m_pending;             // text bytes not yet decoded
    RtfText m_result;
    RtfParagraph m_paragraph;
    RtfParagraph::Alignment m_alignment = RtfParagraph::Left;
    // Counts runs started over the whole text against maxRuns. Text merged into the previous run
    // does not count.
    int m_runs = 0;
};

// Decodes the buffered bytes with the codec in force now, which is why every change of codec or
// style must flush before it takes effect. For example, "\'e4" under 1252 becomes U+00E4.
void Reader::Flush()
{
    if (m_pending.isEmpty())
        return;
    const QString text = m_codec->toUnicode(m_pending);
    m_pending.clear();
    TextChars(text);
}

// Appends to the last run of the paragraph when the style matches. "a{}b" thus gives one run even
// though the brace flushed "a" first, while "a{\b b}c" gives three.
void Reader::TextChars(const QString& text)
{
    if (text.isEmpty())
        return;
    RtfRun style;
    style.bold = m_state.bold;
    style.italic = m_state.italic;
    style.underline = m_state.underline;
    style.halfPoints = m_state.halfPoints;
    // Merging is checked before the limit, so a long text in a single style never counts toward
    // maxRuns.
    if (!m_paragraph.runs.isEmpty() && m_paragraph.runs.last().SameStyle(style)) {
        m_paragraph.runs.last().text.append(text);
        return;
    }
    if (++m_runs > m_limits.maxRuns) {
        Refuse(QStringLiteral("The text has more than %1 runs of differently styled text").arg(m_limits.maxRuns));
        return;
    }
    style.text = text;
    m_paragraph.runs.append(style);
}

// Keeps only the first reason. Once error is set, the main loop in Read stops at the next byte.
void Reader::Refuse(const QString& reason)
{
    if (m_result.error.isEmpty())
        m_result.error = reason;
}

void Reader::TextByte(char c)
{
    if (Skipping())
        return;
    if (ConsumeFallback())
        return;
    m_pending.append(c);
}

void Reader::EndParagraph()
{
    Flush();
    // The text is refused when one more paragraph would pass maxParagraphs, and the paragraph
    // being built is then not added.
    if (m_result.paragraphs.size() >= m_limits.maxParagraphs) {
        Refuse(QStringLiteral("The text has more than %1 paragraphs").arg(m_limits.maxParagraphs));
        return;
    }
    // A paragraph takes the alignment in force when it ends, so a \qc anywhere before its \par
    // centres it.
    m_paragraph.alignment = m_alignment;
    m_result.paragraphs.append(m_paragraph);
    m_paragraph = RtfParagraph();
}

void Reader::ControlSymbol(char c)
{
    if (Skipping())
        return;
    switch (c) {
    case '\\':
    case '{':
    case '}':
        TextByte(c);
        return;
    case '~':
        if (ConsumeFallback())
            return;
        Flush();
        TextChars(QString(QChar(0x00A0)));
        return;
    case '_':
        if (ConsumeFallback())
            return;
        Flush();
        TextChars(QString(QChar(0x2011)));
        return;
    case '\n':
    case '\r':
        EndParagraph();  // "\" followed by a line end is \par
        return;
    default: ConsumeFallback(); return;  // "\-" optional hyphen, "\|" and the like show nothing
    }
}

// m_destinationStart is read and cleared before anything else, so the skipped-destination test
// holds only for the first word after "{".
void Reader::ControlWord(const QByteArray& word, bool hasParam, int param)
{
    const bool destinationStart = m_destinationStart;
    m_destinationStart = false;
    if (destinationStart && IsSkippedDestination(word)) {
        Flush();
        m_state.skip = true;
        return;
    }
    // The code page words are handled before the skip test and so take effect even inside a
    // skipped group.
    if (word == "ansicpg") {
        Flush();
        m_codec = CodecForCodePage(param);
        return;
    }
    if (word == "pc" || word == "pca" || word == "mac" || word == "ansi") {
        Flush();
        m_codec = CodecForCodePage(word == "pc" ? 437 : word == "pca" ? 850 : word == "mac" ? 10000 : 1252);
        return;
    }
    if (word == "uc") {
        m_state.unicodeSkip = qBound(0, param, 16);
        return;
    }
    if (Skipping())
        return;
    if (word == "u" && hasParam) {
        Flush();
        const int code = param < 0 ? param + 65536 : param;
        if (code >= 0 && code <= 0xFFFF)
            TextChars(QString(QChar(char16_t(code))));
        m_fallbackLeft = m_state.unicodeSkip;
        return;
    }
    if (ConsumeFallback())
        return;
    const bool on = !hasParam || param != 0;
    if (word == "par" || word == "page" || word == "sect" || word == "row") {
        EndParagraph();
    } else if (word == "line") {
        Flush();
        TextChars(QString(QChar(QChar::LineSeparator)));
    } else if (word == "tab" || word == "cell") {
        Flush();
        TextChars(QStringLiteral("\t"));
    } else if (word == "b") {
        Flush();
        m_state.bold = on;
    } else if (word == "i") {
        Flush();
        m_state.italic = on;
    } else if (word == "ul") {
        Flush();
        m_state.underline = on;
    } else if (word == "ulnone") {
        Flush();
        m_state.underline = false;
    } else if (word == "fs") {
        Flush();
        // Sizes outside 1..3276 half points fall back to 24.
        m_state.halfPoints = hasParam && param > 0 && param <= 3276 ? param : 24;
    } else if (word == "plain") {
        Flush();
        m_state.bold = m_state.italic = m_state.underline = false;
        m_state.halfPoints = 24;
    } else if (word == "pard") {
        // \pard resets only the alignment, because that is the only paragraph property kept.
        m_alignment = RtfParagraph::Left;
    } else if (word == "ql") {
        m_alignment = RtfParagraph::Left;
    } else if (word == "qc") {
        m_alignment = RtfParagraph::Centre;
    } else if (word == "qr") {
        m_alignment = RtfParagraph::Right;
    } else if (word == "qj") {
        m_alignment = RtfParagraph::Justify;
    } else {
        static const QHash<QByteArray, QChar> symbols = {
            {"emdash", QChar(0x2014)},    {"endash", QChar(0x2013)},    {"bullet", QChar(0x2022)},
            {"lquote", QChar(0x2018)},    {"rquote", QChar(0x2019)},    {"ldblquote", QChar(0x201C)},
            {"rdblquote", QChar(0x201D)}, {"emspace", QChar(0x2003)},   {"enspace", QChar(0x2002)},
        };
        const auto it = symbols.constFind(word);
        if (it != symbols.constEnd()) {
            Flush();
            TextChars(QString(it.value()));
        }
    }
}

// Whitespace is allowed before "{\rtf". Anything else leaves isRtf false and returns no paragraphs
// and no error.
RtfText Reader::Read()
{
    qsizetype i = 0;
    while (i < m_size && (m_data[i] == ' ' || m_data[i] == '\t' || m_data[i] == '\r' || m_data[i] == '\n'))
        ++i;
    static const char kStart[] = "{\\rtf";
    if (m_size - i < qsizetype(sizeof kStart - 1) || std::memcmp(m_data + i, kStart, sizeof kStart - 1) != 0)
        return m_result;
    m_result.isRtf = true;

    int depth = 0;
    int ignoredDepth = 0;  // groups opened beyond the depth limit
    bool closedAll = false;
    while (i < m_size && !closedAll && m_result.error.isEmpty()) {
        const char c = m_data[i];
        if (c == '{') {
            ++i;
            Flush();
            // Beyond maxDepth a brace is only counted: no state is pushed, and everything up to
            // the matching "}" is dropped.
            if (depth >= m_limits.maxDepth) {
                ++ignoredDepth;
                continue;
            }
            m_stack.append(m_state);
            ++depth;
            m_destinationStart = true;
            m_fallbackLeft = 0;
            continue;
        }
        if (c == '}') {
            ++i;
            Flush();
            m_fallbackLeft = 0;
            m_destinationStart = false;
            if (ignoredDepth > 0) {
                --ignoredDepth;
                continue;
            }
            // A stray "}" at depth 0 ends the read.
            if (depth == 0)
                break;
            m_state = m_stack.takeLast();
            --depth;
            // Closing the outermost group ends the read, and any bytes after it are ignored.
            if (depth == 0)
                closedAll = true;
            continue;
        }
        if (ignoredDepth > 0) {
            ++i;  // inside groups beyond the limit: nothing is read
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= m_size) {
                ++i;
                break;
            }
            const char next = m_data[i + 1];
            if (IsLetter(next)) {
                qsizetype j = i + 1;
                // A control word is cut at 32 letters, so the word kept never grows with the
                // input.
                while (j < m_size && IsLetter(m_data[j]) && j - (i + 1) < 32)
                    ++j;
                const QByteArray word(m_data + i + 1, int(j - (i + 1)));
                while (j < m_size && IsLetter(m_data[j]))
                    ++j;  // an overlong word is cut, the rest of it skipped
                bool hasParam = false;
                bool negative = false;
                long long value = 0;
                if (j < m_size && m_data[j] == '-' && j + 1 < m_size && IsDigit(m_data[j + 1])) {
                    negative = true;
                    ++j;
                }
                int digits = 0;
                while (j < m_size && IsDigit(m_data[j])) {
                    // Only the first 10 digits count, and the clamp below keeps the value inside
                    // int: \fs99999999999 reads 9999999999, which is clamped to 2147483647.
                    if (digits < 10)
                        value = value * 10 + (m_data[j] - '0');
                    ++digits;
                    hasParam = true;
                    ++j;
                }
                if (j < m_size && m_data[j] == ' ')
                    ++j;  // the delimiting space belongs to the word
                value = qBound(-2147483648LL, negative ? -value : value, 2147483647LL);
                Flush();
                if (word == "bin") {
                    // Raw bytes follow; they are never read as RTF.
                    const qsizetype count = hasParam && value > 0 ? qsizetype(value) : 0;
                    // Jumps over count raw bytes without going past the end. A \bin with no count
                    // or a count of 0 skips nothing.
                    i = j + qMin(count, m_size - j);
                    m_destinationStart = false;
                    continue;
                }
                ControlWord(word, hasParam, int(value));
                i = j;
                continue;
            }
            if (next == '\'') {
                m_destinationStart = false;
                i += 2;
                // "\'hh" with two hex digits gives one byte. With only the first digit valid, the
                // escape and that digit are dropped; with no valid digit, only the escape is
                // dropped.
                const int high = i < m_size ? HexValue(m_data[i]) : -1;
                const int low = i + 1 < m_size ? HexValue(m_data[i + 1]) : -1;
                if (high >= 0 && low >= 0) {
                    TextByte(char(high * 16 + low));
                    i += 2;
                } else if (high >= 0) {
                    ++i;  // a broken "\'": nothing shown
                }
                continue;
            }
            if (next == '*') {
                // "{\*\word": a destination to skip when not understood, which
                // here is every one of them.
                if (m_destinationStart) {
                    Flush();
                    m_state.skip = true;
                }
                m_destinationStart = false;
                i += 2;
                continue;
            }
            m_destinationStart = false;
            // An escaped brace or backslash is ordinary text, so it joins the pending bytes
            // without a flush. The other symbols either emit text of their own or end a paragraph.
            if (next != '\\' && next != '{' && next != '}')
                Flush();
            ControlSymbol(next);
            i += 2;
            continue;
        }
        m_destinationStart = false;
        // Raw line ends and NUL bytes are not text in RTF; only \par, \line and their kin break
        // lines.
        if (c == '\r' || c == '\n' || c == 0) {
            ++i;
            continue;
        }
        TextByte(c);
        ++i;
    }
    Flush();
    // A last paragraph with runs but no closing \par is still kept.
    if (!m_paragraph.runs.isEmpty())
        EndParagraph();
    if (!m_result.error.isEmpty()) {
        m_result.paragraphs.clear();
        m_result.complete = false;
        return m_result;
    }
    // complete is true only when the outermost group closed and no group beyond the depth limit
    // was left open. A file cut short still returns what was read.
    m_result.complete = closedAll && ignoredDepth == 0;
    return m_result;
}

} // namespace

QString RtfParagraph::Text() const
{
    QString text;
    for (const RtfRun& run : runs)
        text += run.text;
    return text;
}

QString RtfText::PlainText() const
{
    QStringList lines;
    for (const RtfParagraph& p : paragraphs)
        lines.append(p.Text());
    return lines.join(QLatin1Char('\n'));
}

// Each call uses a new Reader, so no state carries from one call to the next.
RtfText ReadRtf(const QByteArray& bytes, const RtfLimits& limits)
{
    Reader reader(bytes, limits);
    return reader.Read();
}
