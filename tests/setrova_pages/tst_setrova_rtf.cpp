/*
 * Qt Test cases for ReadRtf, which turns RTF bytes into an RtfText with isRtf, complete, error and
 * paragraphs of styled runs, and for ShowRtf, which puts the result into a read-only QTextEdit.
 * The fixtures check code-page text, Unicode escapes, nested groups and cut-off files. Built
 * inputs probe the limits on nesting depth, total bytes, paragraphs and runs, and show that
 * over-limit texts are refused with an error. A seeded mutation loop feeds thousands of damaged
 * inputs and checks the output never exceeds what the input bytes allow.
 */
#include <QApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "rtfdocument.h"
#include "rtfreader.h"

namespace {

// RTF_FIXTURES is a build-time folder. An unreadable fixture returns an empty array, which ReadRtf
// treats as not RTF, so the test fails on its first check instead of crashing.
QByteArray Fixture(const char* name)
{
    QFile f(QStringLiteral(RTF_FIXTURES "/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// halfPoints is the font size in half points: the run written with 48 is shown at 24.0 points by
// ShowRtf.
struct Style
{
    QString text;
    bool bold;
    bool italic;
    bool underline;
    int halfPoints;
};

void CompareRuns(const RtfParagraph& paragraph, const QList<Style>& expected)
{
    // Counts are compared first so the loop below never indexes past either list.
    QCOMPARE(paragraph.runs.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const RtfRun& run = paragraph.runs.at(i);
        const Style& s = expected.at(i);
        QCOMPARE(run.text, s.text);
        QCOMPARE(run.bold, s.bold);
        QCOMPARE(run.italic, s.italic);
        QCOMPARE(run.underline, s.underline);
        QCOMPARE(run.halfPoints, s.halfPoints);
    }
}

} // namespace

class TestSetrovaRtf : public QObject
{
    Q_OBJECT

private slots:
    void cyrillicInCodePage1251();
    void unicodeEscapes();
    void nestedGroupsAndSkippedDestinations();
    void truncatedFile();
    void notRtf_data();
    void notRtf();
    void limits();
    void hostileTextsRefused_data();
    void hostileTextsRefused();
    void documentKeepsStylesAndWraps();
    void mutationsStayInBounds();
};

void TestSetrovaRtf::cyrillicInCodePage1251()
{
    const RtfText text = ReadRtf(Fixture("cyrillic_1251.rtf"));
    QVERIFY(text.isRtf);
    QVERIFY(text.complete);
    QCOMPARE(text.paragraphs.size(), 2);
    // Paragraph alignment is kept per paragraph. The title is bold at 32 half points (16 pt), and
    // the body is plain at 20 with one italic run between plain runs.
    QCOMPARE(text.paragraphs.at(0).alignment, RtfParagraph::Centre);
    CompareRuns(text.paragraphs.at(0), {{QStringLiteral("Лицензионное соглашение"), true, false, false, 32}});
    QCOMPARE(text.paragraphs.at(1).alignment, RtfParagraph::Left);
    CompareRuns(text.paragraphs.at(1), {{QStringLiteral("Пользователь "), false, false, false, 20},
                                        {QStringLiteral("и "), false, true, false, 20},
                                        {QStringLiteral("end"), false, false, false, 20}});
}

void TestSetrovaRtf::unicodeEscapes()
{
    const RtfText text = ReadRtf(Fixture("unicode.rtf"));
    QVERIFY(text.complete);
    // PlainText joins the runs of all paragraphs. The expected text holds a character outside the
    // Basic Multilingual Plane, which QString stores as two UTF-16 units.
    QCOMPARE(text.PlainText(), QStringLiteral("Cafés \U0001F600  € euro—dash你x"));
}

void TestSetrovaRtf::nestedGroupsAndSkippedDestinations()
{
    const RtfText text = ReadRtf(Fixture("nested.rtf"));
    QVERIFY(text.complete);
    QCOMPARE(text.paragraphs.size(), 2);
    // Each group's style change ends with the group, and turning a style off inside a group only
    // affects that group. Escaped braces and backslash come out as literal text in the last run.
    CompareRuns(text.paragraphs.at(0), {{QStringLiteral("plain "), false, false, false, 24},
                                        {QStringLiteral("bold "), true, false, false, 24},
                                        {QStringLiteral("bold-italic "), true, true, false, 24},
                                        {QStringLiteral("all three"), true, true, true, 24},
                                        {QStringLiteral(" no-ul bi"), true, true, false, 24},
                                        {QStringLiteral(" b"), true, false, false, 24},
                                        {QStringLiteral(" {braces}\\"), false, false, false, 24}});
    // A line break inside a paragraph is kept as QChar::LineSeparator in the run, not as a new
    // paragraph, and a tab stays a tab.
    CompareRuns(text.paragraphs.at(1), {{QStringLiteral("big"), false, false, false, 48},
                                        {QString(QChar(QChar::LineSeparator)) + QStringLiteral("next\ttab"), false,
                                         false, false, 24}});
}

void TestSetrovaRtf::truncatedFile()
{
    const RtfText text = ReadRtf(Fixture("truncated.rtf"));
    QVERIFY(text.isRtf);
    // Running out of bytes before the outer group closes leaves complete false, but the paragraphs
    // read so far are returned.
    QVERIFY(!text.complete);
    QCOMPARE(text.paragraphs.size(), 2);
    CompareRuns(text.paragraphs.at(1), {{QStringLiteral("Second При"), true, false, false, 24}});
    // Cut inside an escape or a control word: what came before is kept.
    for (const char* cut : {"{\\rtf1 abc\\'c", "{\\rtf1 abc\\", "{\\rtf1 abc\\u12", "{\\rtf1 abc\\fs"}) {
        const RtfText part = ReadRtf(QByteArray(cut));
        QVERIFY(!part.complete);
        QVERIFY(part.PlainText().startsWith(QStringLiteral("abc")));
    }
}

void TestSetrovaRtf::notRtf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain text") << Fixture("not_rtf.txt");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("brace only") << QByteArray("{");
    QTest::newRow("almost") << QByteArray("{\\rt");
    // The explicit length of 11 keeps the leading zero byte in the array. Because it comes before
    // "{\rtf", the header isn't at the start and the input isn't RTF.
    QTest::newRow("binary") << QByteArray("\x00\xff{\\rtf1 x}", 11);
}

void TestSetrovaRtf::notRtf()
{
    QFETCH(QByteArray, bytes);
    const RtfText text = ReadRtf(bytes);
    QVERIFY(!text.isRtf);
    QVERIFY(text.paragraphs.isEmpty());
}

void TestSetrovaRtf::limits()
{
    // Groups beyond the depth limit are not read; the rest is.
    QByteArray deep = "{\\rtf1 top";
    for (int i = 0; i < 5000; ++i)
        deep += "{x";
    for (int i = 0; i < 5000; ++i)
        deep += "}";
    deep += " after}";
    const RtfText text = ReadRtf(deep);
    QVERIFY(text.complete);
    QVERIFY(text.PlainText().startsWith(QStringLiteral("top")));
    QVERIFY(text.PlainText().endsWith(QStringLiteral(" after")));
    // Text in groups deeper than the limit is dropped, yet the closing braces are still counted,
    // so " after" is read at the right level and complete stays true.
    QVERIFY(text.PlainText().count(QLatin1Char('x')) < 100);

    RtfLimits small;
    small.maxBytes = 12;
    // Only the first 12 bytes are read, "{\rtf1 abcde", so the text stops after e.
    QCOMPARE(ReadRtf("{\\rtf1 abcdefghij}", small).PlainText(), QStringLiteral("abcde"));

    // A huge \bin count and parameters never read past the end.
    QCOMPARE(ReadRtf("{\\rtf1 a\\bin999999999 zz}").PlainText(), QStringLiteral("a"));
    QCOMPARE(ReadRtf("{\\rtf1 \\fs99999999999999999999 b\\u-99999999999 c}").PlainText(), QStringLiteral("b"));
}

void TestSetrovaRtf::hostileTextsRefused_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("error");  // empty: accepted
    QTest::addColumn<int>("paragraphs");
    const QString tooManyParagraphs = QStringLiteral("The text has more than 10000 paragraphs");
    const QString tooManyRuns = QStringLiteral("The text has more than 50000 runs of differently styled text");
    // \par is four bytes, so 10 * 1024 * 1024 repeats make 40 MB.
    QTest::newRow("40 MB of \\par") << "{\\rtf1 " + QByteArray("\\par").repeated(10 * 1024 * 1024) + "}"
                                     << tooManyParagraphs << 0;
    QTest::newRow("10,001 paragraphs") << "{\\rtf1 " + QByteArray("x\\par ").repeated(10001) + "}"
                                       << tooManyParagraphs << 0;
    // Each "x\par " closes one paragraph, so 10000 repeats give exactly 10000 paragraphs; the
    // empty tail after the last \par doesn't count.
    QTest::newRow("10,000 paragraphs") << "{\\rtf1 " + QByteArray("x\\par ").repeated(10000) + "}" << QString()
                                       << 10000;
    // Each repeat gives two runs (bold x, plain y): 25001 repeats make 50002 runs, over the limit,
    // while 25000 make exactly 50000 in one paragraph.
    QTest::newRow("50,002 style changes") << "{\\rtf1 " + QByteArray("\\b x\\b0 y").repeated(25001) + "}"
                                          << tooManyRuns << 0;
    QTest::newRow("50,000 style changes") << "{\\rtf1 " + QByteArray("\\b x\\b0 y").repeated(25000) + "}"
                                          << QString() << 1;
}

void TestSetrovaRtf::hostileTextsRefused()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, error);
    QFETCH(int, paragraphs);
    const RtfText text = ReadRtf(rtf);
    QVERIFY(text.isRtf);
    QCOMPARE(text.error, error);
    QCOMPARE(text.paragraphs.size(), paragraphs);
    // A refused text comes back with no paragraphs and complete false; an accepted one has no
    // error.
    QCOMPARE(text.complete, error.isEmpty());
    // The licence box shows the reason instead of the text.
    QTextEdit edit;
    ShowRtf(&edit, rtf);
    if (!error.isEmpty())
        QCOMPARE(edit.toPlainText(), error);
    else
        QCOMPARE(edit.document()->blockCount(), paragraphs);
}

void TestSetrovaRtf::documentKeepsStylesAndWraps()
{
    QTextEdit edit;
    edit.resize(200, 300);
    ShowRtf(&edit, Fixture("nested.rtf"));
    // ShowRtf makes the box read-only and wraps at the widget width.
    QVERIFY(edit.isReadOnly());
    QCOMPARE(edit.lineWrapMode(), QTextEdit::WidgetWidth);
    QTextDocument* doc = edit.document();
    QCOMPARE(doc->blockCount(), 2);
    const QTextBlock first = doc->firstBlock();
    QCOMPARE(first.text(), QStringLiteral("plain bold bold-italic all three no-ul bi b {braces}\\"));
    // The document's fragments follow the runs in order, each with its own weight, italic and
    // underline.
    QTextBlock::iterator it = first.begin();
    QCOMPARE(it.fragment().text(), QStringLiteral("plain "));
    QCOMPARE(it.fragment().charFormat().fontWeight(), int(QFont::Normal));
    ++it;
    QCOMPARE(it.fragment().charFormat().fontWeight(), int(QFont::Bold));
    ++it;
    QVERIFY(it.fragment().charFormat().fontItalic());
    ++it;
    QVERIFY(it.fragment().charFormat().fontUnderline());
    QCOMPARE(doc->lastBlock().begin().fragment().charFormat().fontPointSize(), 24.0);

    // Non-RTF input leaves the box empty, replacing the text shown before.
    ShowRtf(&edit, Fixture("not_rtf.txt"));
    QVERIFY(edit.toPlainText().isEmpty());
}

void TestSetrovaRtf::mutationsStayInBounds()
{
    // A short deterministic fuzz: cut, flip and splice the fixtures; every
    // result must stay within what the bytes can give.
    const QList<QByteArray> seeds = {Fixture("cyrillic_1251.rtf"), Fixture("unicode.rtf"), Fixture("nested.rtf"),
                                     Fixture("truncated.rtf")};
    // The fixed seed makes every run apply the same edits, so a failure can be repeated.
    QRandomGenerator random(20261214);
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = seeds.at(round % seeds.size());
        const int edits = 1 + int(random.bounded(8));
        // Stops editing once the bytes are empty, because bounded(bytes.size()) needs a positive
        // bound.
        for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
            const int at = int(random.bounded(bytes.size()));
            switch (random.bounded(4)) {
            case 0: bytes[at] = char(random.bounded(256)); break;
            case 1: bytes.truncate(at); break;
            // Inserts an opened group, a skippable destination, a nested group and a cut-off hex
            // escape in one go.
            case 2: bytes.insert(at, "{\\*\\x{\\'"); break;
            default: bytes.insert(at, seeds.at(random.bounded(seeds.size())).mid(at % 50, 40)); break;
            }
        }
        const QByteArray copy(bytes.constData(), bytes.size());  // exact size: overreads show under sanitizers
        const RtfText text = ReadRtf(copy);
        // The bound allows one output character per input byte plus one per paragraph; anything
        // longer would mean text was invented or read from outside the array.
        QVERIFY(text.PlainText().size() <= copy.size() + text.paragraphs.size());
    }
}

QTEST_MAIN(TestSetrovaRtf)
#include "tst_setrova_rtf.moc"
