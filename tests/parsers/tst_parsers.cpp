// Reply parsers: value conversions, the seven dictionaries, versions, agent
// details, balance and statistics replies, log texts and level gating,
// agreement with the DOM on text content and error messages, and use from
// two threads at once.

#include <QAtomicInt>
#include <QDomDocument>
#include <QSignalSpy>
#include <QThread>
#include <QtConcurrentRun>
#include <QTest>

#include <cmath>

#include "common/metatypes.h"
#include "common/records.h"
#include "common/boundedxml.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"
#include "../hostilexml/xmlreading.h"
#include "parserfixtures.h"
#include "referencecache.h"
#include "replyparsers.h"
#include "replyreader.h"
#include "replyvalues.h"

using namespace Fixtures;

// Registers the enum with the meta-type system, so that `QTest::addColumn<Which>` and
// `QFETCH(Which, which)` compile and one data table can name the operation each row runs.
Q_DECLARE_METATYPE(Fixtures::Which)

class TestParsers : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this once, before the first test function. Types registered here are known to
    // every later test, including the one whose log entries cross threads by a queued connection;
    // such a connection can only carry argument types the meta-type system knows.
    void initTestCase();

    // value conversions
    void integerConversion_data();
    void integerConversion();
    void numberConversion_data();
    void numberConversion();
    void flagConversions_data();
    void flagConversions();
    void dateTimeAndTimeConversions_data();
    void dateTimeAndTimeConversions();

    // the common frame of the reference-reply parsers, for each of them
    void dictionaryFrame_data();
    void dictionaryFrame();

    // per dictionary
    void providerFields_data();
    void providerFields();
    void providerListKeepsDocumentOrderAndPassesValuesUnchecked();
    void orderAndFavoritesTakePositions();
    void taxes_data();
    void taxes();
    void margins_data();
    void margins();
    void favoriteAccounts();
    void news_data();
    void news();
    void versions_data();
    void versions();
    void agentInfo_data();
    void agentInfo();

    // balance and statistics replies
    void balance_data();
    void balance();
    void balanceIsDoublePrecision();
    void statistics_data();
    void statistics();

    // logging
    void logLevelGating_data();
    void logLevelGating();
    void levelChangeSeenThroughPointer();
    void entriesReachAnotherThreadQueued();

    // agreement with the DOM
    void textContentMatchesDom_data();
    void textContentMatchesDom();
    void xmlErrorMatchesDom_data();
    void xmlErrorMatchesDom();
    void prefixedNamesAreComparedAsWritten();
    void declaredEncodingDoesNotRedecodeText();

    // bad input and robustness
    void truncatedRepliesNeverCrash();
    void nestingLimit();
    void deepNestingOutsideReadPartsIsRefused();
    void hostileReplies_data();
    void hostileReplies();
    void boundedReader_data();
    void boundedReader();
    void boundedReaderCounts();
    void boundedReaderAnyCut_data();
    void boundedReaderAnyCut();

    // one reading per reply, per thread
    void repeatedAndInterleavedReplies();
    void rawDataReplyChangedAfterwards();
    void fullSequenceOnTwoThreads();
};

void TestParsers::initTestCase()
{
    RegisterCommonMetaTypes();
}

// ---------------------------------------------------------------- conversions

void TestParsers::integerConversion_data()
{
    // Each row gives a reply text and the integer `ReplyValues::ToInteger` must return for it. A
    // row's name is what QTest prints when that row fails.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "42" << 42;
    // Blanks, tabs and newlines around the digits are dropped before conversion. The row "inner
    // blank" shows that a blank between digits is not dropped.
    QTest::newRow("blanks around") << "  42 " << 42;
    QTest::newRow("tab and newline") << "\t42\n" << 42;
    QTest::newRow("plus sign") << "+7" << 7;
    QTest::newRow("minus sign") << "-7" << -7;
    QTest::newRow("leading zeros") << "007" << 7;
    // A number with a fraction is refused as a whole and gives 0; it is never cut down to 150. The
    // same holds for "12.0", whose value is whole.
    QTest::newRow("decimal point") << "150.5" << 0;
    QTest::newRow("whole with point") << "12.0" << 0;
    QTest::newRow("exponent") << "1e3" << 0;
    QTest::newRow("hex") << "0x10" << 0;
    QTest::newRow("group separator") << "1,000" << 0;
    QTest::newRow("word") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("inner blank") << "1 2" << 0;
    // 99999999999 does not fit in 32 bits. It gives 0 rather than a wrapped value, while the next
    // row shows that 2147483647, the largest int, still passes.
    QTest::newRow("beyond 32 bits") << "99999999999" << 0;
    QTest::newRow("int max") << "2147483647" << 2147483647;
}

void TestParsers::integerConversion()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    // Every row that cannot be read expects 0. That makes 0 both a real value and the failure
    // value, so these conversions report no error of their own.
    QCOMPARE(ReplyValues::ToInteger(text), expected);
}

void TestParsers::numberConversion_data()
{
    QTest::addColumn<QString>("text");
    // `expected` is the double reading and `expectedFloat` is the float reading widened back to
    // double. The two differ only where the float range or precision runs out.
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("expectedFloat");
    QTest::newRow("decimal") << "1.5" << 1.5 << 1.5;
    QTest::newRow("blanks around") << " 2.25 " << 2.25 << 2.25;
    QTest::newRow("negative") << "-3" << -3.0 << -3.0;
    QTest::newRow("integer") << "1500" << 1500.0 << 1500.0;
    QTest::newRow("leading point") << ".5" << 0.5 << 0.5;
    // Only '.' is taken as the decimal point, so "1,5" gives 0 whatever the locale. It does not
    // give 1 or 1.5.
    QTest::newRow("comma is no decimal point") << "1,5" << 0.0 << 0.0;
    QTest::newRow("word") << "abc" << 0.0 << 0.0;
    QTest::newRow("empty") << "" << 0.0 << 0.0;
    // Infinity, NaN and a double overflow ("1e400") all give 0, so a converted value is always a
    // finite number.
    QTest::newRow("infinity") << "inf" << 0.0 << 0.0;
    QTest::newRow("not a number") << "nan" << 0.0 << 0.0;
    QTest::newRow("double overflow") << "1e400" << 0.0 << 0.0;
    // 1e60 fits in a double but not in a float. `ToNumber` keeps it, while `ToFloatNumber` gives 0
    // instead of infinity.
    QTest::newRow("float overflow") << "1e60" << 1e60 << 0.0;
    // 123456789012 lies within float range but has more digits than a float holds. The float
    // reading is therefore the rounded float, not 0.
    QTest::newRow("kopecks beyond float") << "123456789012" << 123456789012.0
                                           << double(float(123456789012.0));
    // "1." followed by kMaxNumberLength − 2 zeros is exactly kMaxNumberLength characters long, the
    // longest text still converted.
    const QString longest = QStringLiteral("1.") + QStringLiteral("0").repeated(int(ReplyValues::kMaxNumberLength) - 2);
    // The row has one blank on each side, so it is two characters longer than kMaxNumberLength and
    // still reads 1.0. The length bound applies to the text after the blanks are dropped.
    QTest::newRow("longest number read") << " " + longest + " " << 1.0 << 1.0;
    // One more digit gives kMaxNumberLength + 1 characters and the result is 0. Together with the
    // row above, this pins the bound exactly.
    QTest::newRow("one digit longer is no number") << longest + "0" << 0.0 << 0.0;
    // A million-digit text is refused by length and gives 0. It is not converted into some huge
    // value.
    QTest::newRow("a million digits is no number") << QStringLiteral("1").repeated(1000000) << 0.0 << 0.0;
}

void TestParsers::numberConversion()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QFETCH(double, expectedFloat);
    QCOMPARE(ReplyValues::ToNumber(text), expected);
    // Comparing double(float) exactly works because each expected float value was itself made by
    // widening a float.
    QCOMPARE(double(ReplyValues::ToFloatNumber(text)), expectedFloat);
}

void TestParsers::flagConversions_data()
{
    QTest::addColumn<QString>("text");
    // `isOne` is true only for the exact text "1". `isNotZero` is false only for the exact text
    // "0". Everything else, the empty text included, falls on the other side of both.
    QTest::addColumn<bool>("isOne");
    QTest::addColumn<bool>("isNotZero");
    QTest::newRow("one") << "1" << true << true;
    QTest::newRow("zero") << "0" << false << false;
    // A missing element reaches the conversions as the empty text, so for `IsNotZero` a missing
    // flag counts as set. The news rows rely on this.
    QTest::newRow("empty (missing element)") << "" << false << true;
    QTest::newRow("word true") << "true" << false << true;
    QTest::newRow("word false") << "false" << false << true;
    // Flags are not trimmed, unlike integers: " 1" is not one and " 0" is not zero.
    QTest::newRow("blank before one") << " 1" << false << true;
    QTest::newRow("blank before zero") << " 0" << false << true;
    QTest::newRow("double zero") << "00" << false << true;
    QTest::newRow("zero one") << "01" << false << true;
}

void TestParsers::flagConversions()
{
    QFETCH(QString, text);
    QFETCH(bool, isOne);
    QFETCH(bool, isNotZero);
    QCOMPARE(ReplyValues::IsOne(text), isOne);
    QCOMPARE(ReplyValues::IsNotZero(text), isNotZero);
}

void TestParsers::dateTimeAndTimeConversions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<QTime>("time");
    // Only the form "yyyy-MM-dd hh:mm:ss" is read: the rows below show that a 'T' separator or
    // one-digit month and day give a null date-time. A text that is a date-time is never a time,
    // and the reverse also holds.
    QTest::newRow("date-time") << "2024-01-02 10:11:12"
                               << QDateTime(QDate(2024, 1, 2), QTime(10, 11, 12)) << QTime();
    QTest::newRow("ISO T separator") << "2024-01-02T10:11:12" << QDateTime() << QTime();
    QTest::newRow("short date") << "2024-1-2 10:11:12" << QDateTime() << QTime();
    // A time needs two-digit hours, minutes and seconds within the day. "22:00", "9:00:00",
    // "24:00:00" and a leading blank all give a null time.
    QTest::newRow("time") << "22:00:00" << QDateTime() << QTime(22, 0, 0);
    QTest::newRow("time without seconds") << "22:00" << QDateTime() << QTime();
    QTest::newRow("one-digit hour") << "9:00:00" << QDateTime() << QTime();
    QTest::newRow("hour 24") << "24:00:00" << QDateTime() << QTime();
    QTest::newRow("blank before time") << " 22:00:00" << QDateTime() << QTime();
    QTest::newRow("empty") << "" << QDateTime() << QTime();
}

void TestParsers::dateTimeAndTimeConversions()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, dateTime);
    QFETCH(QTime, time);
    const QDateTime parsedDateTime = ReplyValues::ToDateTime(text);
    const QTime parsedTime = ReplyValues::ToTime(text);
    // Nullness is compared first, and values only when a value is expected. Each failed conversion
    // then has to give a null result, not just some invalid or different one.
    QCOMPARE(parsedDateTime.isNull(), dateTime.isNull());
    if (!dateTime.isNull())
        QCOMPARE(parsedDateTime, dateTime);
    QCOMPARE(parsedTime.isNull(), time.isNull());
    if (!time.isNull())
        QCOMPARE(parsedTime, time);
}

// ---------------------------------------------------------------- frame

void TestParsers::dictionaryFrame_data()
{
    QTest::addColumn<Which>("which");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("log");  // empty: no entry expected

    // Builds the same set of frame rows once for each operation, so every parser is held to the
    // same rules for empty, broken, refused and successful replies.
    for (int w = 0; w < WhichCount; ++w) {
        const Which which = Which(w);
        const DictionaryInfo &info = Info(which);
        const QString first = QString::fromLatin1(info.xmlError);
        const QString second = QString::fromLatin1(info.noResult);
        const QString third = QString::fromLatin1(info.serverError);
        const QString element = QString::fromLatin1(info.element);
        // The agent details always count as one record when read, since `RunCount` counts a
        // non-empty name. The list operations get the three entries that `Entries(which, 3)`
        // writes.
        const int n = which == Agent ? 1 : 3;
        // Returns a pointer because `QTest::newRow` returns a reference, and a lambda's deduced
        // return type would drop it. Each call below dereferences the pointer and streams the
        // row's columns into it.
        auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(info.tag, name)));
        };
        const QString good = Reference(Entries(which, 3));
        // Dropping the last five characters cuts into the closing tag of the document element, so
        // the text breaks off mid-tag. The expected log carries whatever message QDomDocument
        // gives for that exact text.
        const QString truncated = good.left(good.size() - 5);

        *row("success") << which << good << n << QString();
        *row("success code with blanks") << which << Reference(Entries(which, 3), "error=\" 100 \"") << n << QString();
        *row("empty text") << which << QString() << 0 << QString();
        *row("truncated XML") << which << truncated << 0 << first.arg(DomError(truncated));
        *row("not XML") << which << QStringLiteral("Server error") << 0
                        << first.arg(DomError(QStringLiteral("Server error")));
        *row("document element only") << which << QStringLiteral("<corvane providers=\"3\"/>") << 0 << second;
        *row("document element with text only") << which << QStringLiteral("<corvane>text</corvane>") << 0 << second;
        *row("server error 200") << which << Reference(Entries(which, 3), "error=\"200\"") << 0 << third.arg("200");
        *row("error 100.0") << which << Reference(Entries(which, 3), "error=\"100.0\"") << 0 << third.arg("100.0");
        *row("error attribute missing") << which << Reference(Entries(which, 3), QString()) << 0 << third.arg(QString());
        *row("error value logged as read") << which << Reference(Entries(which, 3), "error=\" 300 \"") << 0 << third.arg(" 300 ");
        *row("dictionary missing") << which << Reference(QStringLiteral("<other><item/></other>")) << 0 << QString();
        *row("result element without dictionaries") << which << Reference(QString()) << 0 << QString();
        // The first child element is the result element, whatever its name:
        // dictionaries right under the document element are a server error.
        *row("dictionary directly under document element")
            << which << QStringLiteral("<corvane>%1%2</corvane>").arg(Entries(which, 3), Entries(Providers, 1))
            << 0 << third.arg(QString());
        // A dictionary in a later child of the document element is not seen.
        *row("dictionary outside the result element")
            << which << QStringLiteral("<corvane><reference error=\"100\"/><more>%1</more></corvane>").arg(Entries(which, 3))
            << 0 << QString();
        // Only the first element of the dictionary's name counts.
        *row("second dictionary element ignored")
            << which << Reference(Entries(which, 3) + Entries(which, 5)) << n << QString();
        // The entry rows apply only to list dictionaries. The agent details have no entries, so
        // they get their own row for an empty userinfo.
        if (which != Agent) {
            *row("dictionary without entries") << which << Reference(Wrap(element, QString())) << 0 << QString();
            *row("entries at any depth")
                << which
                << Reference(Wrap(element, QStringLiteral("<group><item><provider>1</provider></item>"
                                                          "<sub><item/></sub></group><item/>")))
                << 3 << QString();
            // An entry inside an entry would hand out the text below it once
            // for every entry around it: no real reply has one.
            *row("entry inside an entry refused")
                << which << Reference(Wrap(element, QStringLiteral("<item><item/></item>"))) << 0
                << first.arg(QStringLiteral("An entry is nested inside another entry"));
            *row("prefixed item is another element")
                << which << Reference(Wrap(element, QStringLiteral("<x:item xmlns:x=\"urn:x\"/><item/>"))) << 1
                << QString();
        } else {
            *row("userinfo without values") << which << Reference(QStringLiteral("<userinfo/>")) << 0 << QString();
        }
    }
}

void TestParsers::dictionaryFrame()
{
    QFETCH(Which, which);
    QFETCH(QString, xml);
    QFETCH(int, count);
    QFETCH(QString, log);

    // The parser keeps a pointer to this int rather than a copy. Setting `level` to 3 further down
    // changes what the same object logs, with no call in between.
    int level = 2;
    ReplyParsers parsers(&level);
    LogProbe probe(&parsers);
    QCOMPARE(RunCount(parsers, which, xml), count);
    if (log.isEmpty()) {
        QCOMPARE(probe.Texts(), QStringList());
    } else {
        QCOMPARE(probe.Texts(), QStringList{log});
        // Every frame failure is logged at level 2, and `GetLastEntry` keeps that same entry after
        // the signal has gone out.
        QCOMPARE(probe.entries.first().level, 2);
        QCOMPARE(parsers.GetLastEntry().text, log);
        QCOMPARE(parsers.GetLastEntry().level, 2);
    }

    // Level 3 keeps only what every level writes: same result, no entry.
    level = 3;
    // The last entry is saved before the run at level 3. The checks then prove that the suppressed
    // run neither emitted a signal nor replaced the stored entry.
    const LogEntryContainer before = parsers.GetLastEntry();
    const int entries = int(probe.entries.size());
    // The result must not depend on the log level: only the logging is gated.
    QCOMPARE(RunCount(parsers, which, xml), count);
    QCOMPARE(int(probe.entries.size()), entries);
    QCOMPARE(parsers.GetLastEntry().text, before.text);
}

// ---------------------------------------------------------------- providers

void TestParsers::providerFields_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    // Full rows take their expected values from the map below. Each key becomes its own row, so a
    // failure names the one field that differs.
    const QString full = FullProviderItem();
    const QVariantMap expected = {
        {"ID", 0}, {"ProviderID", 501}, {"Name", QStringLiteral("Мобильная связь \"Вектор\"")},
        {"Group", 3}, {"ImageVersion", 7}, {"SupportPhone", QStringLiteral("8-800-100-20-30")},
        {"Message", QStringLiteral("Проверьте номер")},
        {"ReceiptMessage", QStringLiteral("Спасибо за платеж")},
        {"PaymentFields", QStringLiteral("Номер|^\\d{10}$|10")},
        {"MinAmount", 100.0}, {"MaxAmount", 1500000.5}, {"RoundAmount", 1},
        {"MinTax", 50}, {"MinTaxPercents", 0.5}, {"FixedTax", 25}, {"MaxTax", 5000},
        {"MaxTaxPercents", 3.5}, {"DefaultTax", 1.5},
        {"PayCost", 15}, {"PayCostPercents", 0.25}, {"PayCostAppend", 2},
        {"CheckPayData", true}, {"HasNoCommissionGate", true}, {"Deleted", false}, {"Abandon", true},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QTest::newRow(qPrintable("full entry: " + it.key())) << full << it.key() << it.value();

    // An entry with only an id. The `%1` slot holds the single element that a row tests, which
    // keeps each case down to one field.
    const QString bare = QStringLiteral("<item><id>9</id>%1</item>");
    // With no `<paymentcost>` element, all three cost fields fall back to zero, and no error is
    // raised.
    QTest::newRow("no paymentcost: PayCost") << bare.arg(QString()) << "PayCost" << QVariant(0);
    QTest::newRow("no paymentcost: PayCostPercents") << bare.arg(QString()) << "PayCostPercents" << QVariant(0.0);
    QTest::newRow("no paymentcost: PayCostAppend") << bare.arg(QString()) << "PayCostAppend" << QVariant(0);
    QTest::newRow("missing name is empty") << bare.arg(QString()) << "Name" << QVariant(QString());
    QTest::newRow("missing flags are false") << bare.arg(QString()) << "Abandon" << QVariant(false);
    // Deleted is set only by the exact text "1", so the word "true" leaves a provider not deleted.
    QTest::newRow("deleted true (word) is not deleted")
        << bare.arg("<deleted>true</deleted>") << "Deleted" << QVariant(false);
    QTest::newRow("deleted 1") << bare.arg("<deleted>1</deleted>") << "Deleted" << QVariant(true);
    // A blank before the 1 makes CheckPayData false, because flags are not trimmed.
    QTest::newRow("checkpaydata with blank is false")
        << bare.arg("<checkpaydata> 1</checkpaydata>") << "CheckPayData" << QVariant(false);
    QTest::newRow("id with decimal point") << "<item><id>12.0</id></item>" << "ProviderID" << QVariant(0);
    // Integer fields are trimmed, so " 12 " reads as 12. The row above shows that "12.0" gives 0.
    QTest::newRow("id with blanks") << "<item><id> 12 </id></item>" << "ProviderID" << QVariant(12);
    QTest::newRow("min_p not a number") << bare.arg("<commission><min_p>abc</min_p></commission>")
                                        << "MinTaxPercents" << QVariant(0.0);
    QTest::newRow("min tax with decimals gives 0")
        << bare.arg("<commission><min>50.5</min></commission>") << "MinTax" << QVariant(0);
    QTest::newRow("amount infinity gives 0")
        << bare.arg("<payment><min>inf</min></payment>") << "MinAmount" << QVariant(0.0);
    // Values are read only at their own path: a `<min>` straight under the entry, or under
    // `<commission>`, never fills `payment/min`.
    QTest::newRow("min directly under entry is not payment/min")
        << bare.arg("<min>100</min>") << "MinAmount" << QVariant(0.0);
    QTest::newRow("commission/min does not fill payment/min")
        << bare.arg("<commission><min>70</min></commission>") << "MinAmount" << QVariant(0.0);
    // Only the first `<payment>` child is read. Its missing `<min>` gives 0, even though a second
    // `<payment>` has one.
    QTest::newRow("first payment element only: min")
        << bare.arg("<payment><max>5</max></payment><payment><min>7</min></payment>") << "MinAmount"
        << QVariant(0.0);
    QTest::newRow("first payment element only: max")
        << bare.arg("<payment><max>5</max></payment><payment><min>7</min></payment>") << "MaxAmount"
        << QVariant(5.0);
    QTest::newRow("first element of a name only")
        << "<item><name>First</name><name>Second</name></item>" << "Name" << QVariant("First");
    // A field with child elements takes its text content, with the text of all its descendants
    // joined in document order ("A", "B", "C").
    QTest::newRow("text content of mixed element")
        << "<item><name>A<b>B</b>C</name></item>" << "Name" << QVariant("ABC");
    QTest::newRow("CDATA text") << "<item><fields><![CDATA[<a&b>]]></fields></item>" << "PaymentFields"
                                << QVariant("<a&b>");
    QTest::newRow("large amount kept in double")
        << bare.arg("<payment><max>123456789012.5</max></payment>") << "MaxAmount"
        << QVariant(123456789012.5);
    // Field elements must be direct children of the entry, so an `<id>` one level deeper leaves
    // ProviderID at 0.
    QTest::newRow("fields deeper than a child are not values")
        << "<item><wrap><id>5</id></wrap></item>" << "ProviderID" << QVariant(0);
}

void TestParsers::providerFields()
{
    QFETCH(QString, item);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    ReplyParsers parsers;
    LogProbe probe(&parsers);
    // Each row wraps its single entry as a whole successful reply and then reads the field back
    // through `Fields`.
    const QList<Provider> providers =
        parsers.ParseProvidersDictionary(Reference(Wrap("providers", item)));
    QCOMPARE(providers.size(), 1);
    const QVariantMap fields = Fields(providers.first());
    // `QVERIFY2` prints the field name if `Fields` has no such key, which points at a misspelled
    // key in the table.
    QVERIFY2(fields.contains(field), qPrintable(field));
    QCOMPARE(fields.value(field), expected);
    // A reply that parses must log nothing, whatever odd values its fields hold.
    QCOMPARE(probe.entries.size(), 0);
}

void TestParsers::providerListKeepsDocumentOrderAndPassesValuesUnchecked()
{
    ReplyParsers parsers;
    const QString items = QStringLiteral(
        "<item><id>30</id><payment><min>-5</min></payment></item>"
        "<item><id>10</id></item>"
        "<item><id>30</id><deleted>1</deleted></item>");
    // The parser neither sorts, deduplicates nor range-checks. The list comes back in document
    // order with every entry as written.
    const QList<Provider> providers = parsers.ParseProvidersDictionary(Reference(Wrap("providers", items)));
    QCOMPARE(providers.size(), 3);
    QCOMPARE(providers.at(0).ProviderID, 30);
    QCOMPARE(providers.at(0).MinAmount, -5.0);  // negative amounts pass as they are
    QCOMPARE(providers.at(1).ProviderID, 10);
    QCOMPARE(providers.at(2).ProviderID, 30);   // duplicate ids pass as they are
    QVERIFY(providers.at(2).Deleted);
    for (const Provider &p : providers)
        QCOMPARE(p.ID, 0);
}

void TestParsers::orderAndFavoritesTakePositions()
{
    ReplyParsers parsers;
    const QString items = QStringLiteral(
        "<item><provider>77</provider></item><item><provider>5</provider></item>"
        "<item><provider>abc</provider></item>");
    const QString xml = Reference(Wrap("firstprov", items) + Wrap("fastprov", items));
    // Both parsers read the same `<item><provider>` entries from their own dictionary element, so
    // one set of checks covers both.
    for (const QList<ProviderOrder> &list :
         {parsers.ParseProvidersOrderDictionary(xml), parsers.ParseFavoriteProvidersDictionary(xml)}) {
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(0).ProviderID, 77);
        QCOMPARE(list.at(1).ProviderID, 5);
        // "abc" gives provider 0, but the entry is kept and still takes its position.
        QCOMPARE(list.at(2).ProviderID, 0);
        for (int i = 0; i < 3; ++i) {
            // SortOrder is the entry's index within its dictionary, starting at 0, so three
            // entries get 0, 1 and 2.
            QCOMPARE(list.at(i).SortOrder, i);
            QCOMPARE(list.at(i).ID, 0);
        }
    }
    // Each reads only its own dictionary.
    const QString onlyOrder = Reference(Wrap("firstprov", items));
    // A reply that carries only `firstprov` gives the favorites parser nothing, since each parser
    // looks up its own dictionary name.
    QCOMPARE(parsers.ParseFavoriteProvidersDictionary(onlyOrder).size(), 0);
    QCOMPARE(parsers.ParseProvidersOrderDictionary(onlyOrder).size(), 3);
}

// ---------------------------------------------------------------- taxes

void TestParsers::taxes_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("provider");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("type");
    QTest::addColumn<double>("value");
    // Type is true only for the text "1". Threshold is read as an integer and value as a number.
    QTest::newRow("percent step")
        << "<item><provider>12</provider><threshold>1000</threshold><type>1</type><value>2.5</value></item>"
        << 12 << 1000 << true << 2.5;
    QTest::newRow("fixed step of the default scale")
        << "<item><provider>0</provider><threshold>500</threshold><type>0</type><value>30</value></item>"
        << 0 << 500 << false << 30.0;
    // A threshold with a fraction gives 0, the same as any other text that is not a whole integer.
    QTest::newRow("threshold with decimal point")
        << "<item><provider>1</provider><threshold>150.5</threshold><type>1</type><value>1</value></item>"
        << 1 << 0 << true << 1.0;
    QTest::newRow("type true (word) is fixed")
        << "<item><provider>1</provider><type>true</type></item>" << 1 << 0 << false << 0.0;
    QTest::newRow("missing values") << "<item/>" << 0 << 0 << false << 0.0;
    // With a comma as the decimal sign the value reads as 0, because only '.' is a decimal point.
    QTest::newRow("value with comma") << "<item><value>2,5</value></item>" << 0 << 0 << false << 0.0;
}

void TestParsers::taxes()
{
    QFETCH(QString, item);
    QFETCH(int, provider);
    QFETCH(int, threshold);
    QFETCH(bool, type);
    QFETCH(double, value);
    ReplyParsers parsers;
    const QList<Tax> taxes = parsers.ParseTaxesDictionary(Reference(Wrap("commission", item)));
    QCOMPARE(taxes.size(), 1);
    QCOMPARE(taxes.first().ID, 0);
    QCOMPARE(taxes.first().ProviderID, provider);
    QCOMPARE(taxes.first().Threshold, threshold);
    QCOMPARE(taxes.first().Type, type);
    QCOMPARE(double(taxes.first().Value), value);
}

// ---------------------------------------------------------------- margins

void TestParsers::margins_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("provider");
    QTest::addColumn<bool>("nightMode");
    QTest::addColumn<double>("nightValue");
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("end");
    QTest::addColumn<bool>("holidayMode");
    QTest::addColumn<double>("holidayValue");

    // Night fields come from `<night>`, its `<time>` child and its `begin` and `end`. Holiday
    // fields come from `<holiday>`. Both use the same `enable` and `value` names.
    QTest::newRow("full entry")
        << "<item><provider>4</provider><night><enable>1</enable><value>1.5</value>"
           "<time><begin>22:00:00</begin><end>06:30:00</end></time></night>"
           "<holiday><enable>1</enable><value>2.25</value></holiday></item>"
        << 4 << true << 1.5 << QTime(22, 0) << QTime(6, 30) << true << 2.25;
    // "22:00" has no seconds, so StartTime is null, while the end time still reads. With no
    // `<enable>`, night mode stays off.
    QTest::newRow("begin without seconds is null")
        << "<item><provider>4</provider><night><time><begin>22:00</begin><end>06:00:00</end></time></night></item>"
        << 4 << false << 0.0 << QTime() << QTime(6, 0) << false << 0.0;
    QTest::newRow("no night element")
        << "<item><provider>0</provider><holiday><enable>1</enable><value>3</value></holiday></item>"
        << 0 << false << 0.0 << QTime() << QTime() << true << 3.0;
    // A `<time>` outside `<night>` is not used for the night hours. The `<enable>1` inside
    // `<night>` still turns night mode on.
    QTest::newRow("time outside night is not read")
        << "<item><time><begin>22:00:00</begin></time><night><enable>1</enable></night></item>"
        << 0 << true << 0.0 << QTime() << QTime() << false << 0.0;
    // Holiday values are read only from the entry's own `<holiday>` child, never from one nested
    // inside `<night>`.
    QTest::newRow("holiday value under night is not holiday")
        << "<item><night><holiday><value>9</value></holiday></night></item>"
        << 0 << false << 0.0 << QTime() << QTime() << false << 0.0;
    // The flag needs the exact text "1", so `<enable>true</enable>` leaves night mode off.
    QTest::newRow("enable word true is off")
        << "<item><night><enable>true</enable></night></item>"
        << 0 << false << 0.0 << QTime() << QTime() << false << 0.0;
}

void TestParsers::margins()
{
    QFETCH(QString, item);
    QFETCH(int, provider);
    QFETCH(bool, nightMode);
    QFETCH(double, nightValue);
    QFETCH(QTime, start);
    QFETCH(QTime, end);
    QFETCH(bool, holidayMode);
    QFETCH(double, holidayValue);
    ReplyParsers parsers;
    const QList<PaymentMargin> margins = parsers.ParsePaymentMarginsDictionary(Reference(Wrap("margin", item)));
    QCOMPARE(margins.size(), 1);
    const PaymentMargin &m = margins.first();
    QCOMPARE(m.ID, 0);
    QCOMPARE(m.ProviderID, provider);
    QCOMPARE(m.NightMode, nightMode);
    QCOMPARE(double(m.NightValue), nightValue);
    // Times are compared for nullness first, as in the conversion test. A null expected time
    // therefore demands a null parsed time.
    QCOMPARE(m.StartTime.isNull(), start.isNull());
    if (!start.isNull())
        QCOMPARE(m.StartTime, start);
    QCOMPARE(m.EndTime.isNull(), end.isNull());
    if (!end.isNull())
        QCOMPARE(m.EndTime, end);
    QCOMPARE(m.HolidayMode, holidayMode);
    QCOMPARE(double(m.HolidayValue), holidayValue);
}

// ---------------------------------------------------------------- accounts

void TestParsers::favoriteAccounts()
{
    ReplyParsers parsers;
    const QString items = QStringLiteral(
        "<item><provider>3</provider><account>00123 </account></item>"
        "<item><account>9161234567</account></item>");
    const QList<FavoriteAccount> accounts =
        parsers.ParseFavoriteAccountsDictionary(Reference(Wrap("mynumber", items)));
    QCOMPARE(accounts.size(), 2);
    QCOMPARE(accounts.at(0).ID, 0);
    QCOMPARE(accounts.at(0).ProviderID, 3);
    // Account numbers are text and are taken unchanged: the leading zeros and the trailing blank
    // stay.
    QCOMPARE(accounts.at(0).Account, QStringLiteral("00123 "));  // text taken unchanged
    QCOMPARE(accounts.at(1).ProviderID, 0);
    QCOMPARE(accounts.at(1).Account, QStringLiteral("9161234567"));
}

// ---------------------------------------------------------------- news

void TestParsers::news_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("articleId");
    QTest::addColumn<QDateTime>("created");
    QTest::addColumn<bool>("type");
    QTest::addColumn<bool>("status");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("imageVersion");

    // `<big>` fills Status. The escaped `&lt;` and `&gt;` in the text come back as the plain
    // characters.
    QTest::newRow("full entry")
        << "<item><id>44</id><created>2024-03-05 08:09:10</created><type>0</type><big>1</big>"
           "<deleted>0</deleted><title>Новые тарифы</title><text>Текст &lt;новости&gt;</text>"
           "<image_version>2</image_version></item>"
        << 44 << QDateTime(QDate(2024, 3, 5), QTime(8, 9, 10)) << false << true << false
        << QStringLiteral("Новые тарифы") << QStringLiteral("Текст <новости>") << 2;
    // Type, Status and Deleted are set unless the text is exactly "0", so missing elements make
    // all three true.
    QTest::newRow("missing flags are true")
        << "<item><id>1</id></item>" << 1 << QDateTime() << true << true << true << QString() << QString() << 0;
    // The word "false" is not "0", so this article counts as deleted.
    QTest::newRow("deleted false (word) is true")
        << "<item><deleted>false</deleted><type>0</type><big>0</big></item>"
        << 0 << QDateTime() << false << false << true << QString() << QString() << 0;
    // A date in any form other than "yyyy-MM-dd hh:mm:ss" gives a null Created and nothing is
    // logged.
    QTest::newRow("created in another form is null")
        << "<item><created>05.03.2024 08:09</created><deleted>0</deleted></item>"
        << 0 << QDateTime() << true << true << false << QString() << QString() << 0;
}

void TestParsers::news()
{
    QFETCH(QString, item);
    QFETCH(int, articleId);
    QFETCH(QDateTime, created);
    QFETCH(bool, type);
    QFETCH(bool, status);
    QFETCH(bool, deleted);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(int, imageVersion);
    ReplyParsers parsers;
    const QList<NewsArticle> news = parsers.ParseNewsDictionary(Reference(Wrap("news", item)));
    QCOMPARE(news.size(), 1);
    const NewsArticle &a = news.first();
    QCOMPARE(a.ID, 0);
    QCOMPARE(a.ArticleID, articleId);
    QCOMPARE(a.Created.isNull(), created.isNull());
    if (!created.isNull())
        QCOMPARE(a.Created, created);
    QCOMPARE(a.Type, type);
    QCOMPARE(a.Status, status);
    QCOMPARE(a.Deleted, deleted);
    QCOMPARE(a.Title, title);
    QCOMPARE(a.Body, body);
    QCOMPARE(a.ImageVersion, imageVersion);
}

// ---------------------------------------------------------------- versions

void TestParsers::versions_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("expected");  // "name=version;..."
    QTest::addColumn<QString>("log");

    // Versions come from the document element's attributes. The empty `news` attribute gives no
    // record at all, not one with version 0.
    QTest::newRow("providers 12, news empty")
        << Reference(QString(), "error=\"100\"", "providers=\"12\" news=\"\"") << "providers=12" << QString();
    // Records come out in the parser's fixed order of dictionary names, whatever order the
    // attributes have. The unknown attribute "other" is left out.
    QTest::newRow("fixed order whatever the attribute order")
        << Reference(QString(), "error=\"100\"",
                     "userinfo=\"8\" mynumber=\"7\" margin=\"6\" firstprov=\"5\" fastprov=\"4\" "
                     "commission=\"3\" news=\"2\" providers=\"1\" other=\"9\"")
        << "providers=1;news=2;commission=3;fastprov=4;firstprov=5;margin=6;mynumber=7;userinfo=8" << QString();
    // The result code is not checked for versions, so error 200 on the result element still gives
    // the versions.
    QTest::newRow("server error on the result element does not matter")
        << Reference(QString(), "error=\"200\"", "providers=\"12\"") << "providers=12" << QString();
    QTest::newRow("no result element needed")
        << "<corvane commission=\"5\"/>" << "commission=5" << QString();
    // A present attribute that is not an integer still gives a record, with version 0. A
    // blank-padded value is trimmed to 7.
    QTest::newRow("not an integer gives 0")
        << "<corvane news=\"abc\" margin=\" 7 \"/>" << "news=0;margin=7" << QString();
    QTest::newRow("no version attributes") << Reference(QString()) << "" << QString();
    QTest::newRow("empty text") << QString() << "" << QString();
    const QString broken = QStringLiteral("<corvane providers=\"1\"><reference>");
    // Only broken XML logs for versions: an empty text or a reply with no version attributes
    // returns an empty list without a message.
    QTest::newRow("broken XML") << broken << ""
                                << QStringLiteral("Error while parsing dictionaries versions: %1").arg(DomError(broken));
}

void TestParsers::versions()
{
    QFETCH(QString, xml);
    QFETCH(QString, expected);
    QFETCH(QString, log);
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    QStringList got;
    // Each record must have ID 0. The name=version pairs are joined with ';', so one string
    // comparison checks both content and order.
    for (const DictionaryVersion &v : parsers.ParseDictionariesVersions(xml)) {
        QCOMPARE(v.ID, 0);
        got.append(QStringLiteral("%1=%2").arg(v.Name).arg(v.Version));
    }
    QCOMPARE(got.join(QLatin1Char(';')), expected);
    QCOMPARE(probe.Texts(), log.isEmpty() ? QStringList() : QStringList{log});
}

// ---------------------------------------------------------------- agent

void TestParsers::agentInfo_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("expected");  // Name, Address, TaxCode, Phone, PhoneTime
    QTest::addColumn<QString>("log");

    const QString full = QStringLiteral(
        "<userinfo><title>ООО &quot;Агент&quot;</title><address>Москва, ул. Тверская, 1</address>"
        "<inn>7701234567</inn><support><phone>+7 495 000-00-00</phone><time>9:00-18:00</time></support></userinfo>");
    // The fields come from `title`, `address` and `inn` under userinfo, and from `phone` and
    // `time` under its `support` child.
    QTest::newRow("full details")
        << Reference(full)
        << QStringList{"ООО \"Агент\"", "Москва, ул. Тверская, 1", "7701234567", "+7 495 000-00-00", "9:00-18:00"}
        << QString();
    QTest::newRow("userinfo without support")
        << Reference("<userinfo><title>A</title><address>B</address><inn>C</inn></userinfo>")
        << QStringList{"A", "B", "C", "", ""} << QString();
    // Phone is read only from `support/phone`, so a `<phone>` straight under userinfo is ignored.
    QTest::newRow("phone outside support is not read")
        << Reference("<userinfo><title>A</title><phone>1</phone></userinfo>")
        << QStringList{"A", "", "", "", ""} << QString();
    // Only the first userinfo element is read. A second one does not override it.
    QTest::newRow("only the first userinfo")
        << Reference("<userinfo><title>First</title></userinfo><userinfo><title>Second</title></userinfo>")
        << QStringList{"First", "", "", "", ""} << QString();
    // A reply without userinfo gives empty details and, unlike a server error, logs nothing.
    QTest::newRow("no userinfo") << Reference("<providers/>") << QStringList{"", "", "", "", ""} << QString();
    QTest::newRow("server error")
        << Reference(full, "error=\"300\"") << QStringList{"", "", "", "", ""}
        << "Error while parsing agent info, server returned document error: 300";
    // A document element with no result element logs "document is empty" rather than an XML or
    // server error.
    QTest::newRow("no result element")
        << "<corvane/>" << QStringList{"", "", "", "", ""} << "Error while parsing agent info, document is empty";
    QTest::newRow("empty text") << QString() << QStringList{"", "", "", "", ""} << QString();
    QTest::newRow("broken XML") << "<corvane><reference error=\"100\">" << QStringList{"", "", "", "", ""}
                                << "Error while parsing agent info: " + DomError("<corvane><reference error=\"100\">");
}

void TestParsers::agentInfo()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, expected);
    QFETCH(QString, log);
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    const AgentInfo info = parsers.ParseAgentInfo(xml);
    QCOMPARE(info.ID, 0);
    QCOMPARE((QStringList{info.Name, info.Address, info.TaxCode, info.Phone, info.PhoneTime}), expected);
    QCOMPARE(probe.Texts(), log.isEmpty() ? QStringList() : QStringList{log});
}

// ---------------------------------------------------------------- balance

void TestParsers::balance_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<double>("expected");
    QTest::addColumn<QString>("log");

    // The balance is value plus overdraft, divided by 100: (1500 + 500) / 100 = 20.0.
    QTest::newRow("value and overdraft")
        << "<corvane><balance error=\"100\"><value>1500</value><overdraft>500</overdraft></balance></corvane>"
        << 20.0 << QString();
    QTest::newRow("without overdraft")
        << "<corvane><balance error=\"100\"><value>1234</value></balance></corvane>" << 12.34 << QString();
    QTest::newRow("minus 100 kopecks is a real balance")
        << "<corvane><balance error=\"100\"><value>-100</value></balance></corvane>" << -1.0 << QString();
    // A value that is not a number counts as 0, so only the overdraft is left: 250 / 100 = 2.5.
    QTest::newRow("value not a number counts as 0")
        << "<corvane><balance error=\"100\"><value>abc</value><overdraft>250</overdraft></balance></corvane>"
        << 2.5 << QString();
    QTest::newRow("infinite value counts as 0")
        << "<corvane><balance error=\"100\"><value>inf</value></balance></corvane>" << 0.0 << QString();
    QTest::newRow("code with blanks")
        << "<corvane><balance error=\" 100\"><value>100</value></balance></corvane>" << 1.0 << QString();
    // The balance element need not be the first child, but it must be a direct child of the
    // document element. The "nested deeper" row fails.
    QTest::newRow("balance not first child")
        << "<corvane><other/><balance error=\"100\"><value>300</value></balance></corvane>" << 3.0 << QString();
    // Only the first balance element counts: 100 / 100 = 1.0, and the 900 is ignored.
    QTest::newRow("first balance element only")
        << "<corvane><balance error=\"100\"><value>100</value></balance>"
           "<balance error=\"100\"><value>900</value></balance></corvane>"
        << 1.0 << QString();
    QTest::newRow("balance nested deeper")
        << "<corvane><reply><balance error=\"100\"><value>100</value></balance></reply></corvane>"
        << -1.0 << "Error while parsing agent balance, document is empty";
    QTest::newRow("no balance element")
        << "<corvane/>" << -1.0 << "Error while parsing agent balance, document is empty";
    // Server-error messages say "balance" while the other failures say "agent balance". Both texts
    // are checked exactly.
    QTest::newRow("server error")
        << "<corvane><balance error=\"204\"><value>100</value></balance></corvane>"
        << -1.0 << "Error while parsing balance, server returned document error: 204";
    QTest::newRow("error missing")
        << "<corvane><balance><value>100</value></balance></corvane>"
        << -1.0 << "Error while parsing balance, server returned document error: ";
    QTest::newRow("empty text") << QString() << -1.0 << QString();
    const QString broken = QStringLiteral("<corvane><balance error=\"100\"><value>1</value></corvane>");
    QTest::newRow("broken XML") << broken << -1.0
                                << "Error while parsing agent balance: " + DomError(broken);
    QTest::newRow("plain text") << "Internal Server Error" << -1.0
                                << "Error while parsing agent balance: " + DomError("Internal Server Error");
    // 1e308 + 1e308 overflows to infinity. The parser refuses a sum that is not finite rather than
    // return it.
    QTest::newRow("sum beyond double range")
        << "<corvane><balance error=\"100\"><value>1e308</value><overdraft>1e308</overdraft></balance></corvane>"
        << -1.0 << "Error while parsing agent balance: the balance is not a finite number";
    QTest::newRow("negative sum beyond double range")
        << "<corvane><balance error=\"100\"><value>-1e308</value><overdraft>-1e308</overdraft></balance></corvane>"
        << -1.0 << "Error while parsing agent balance: the balance is not a finite number";
}

void TestParsers::balance()
{
    QFETCH(QString, xml);
    QFETCH(double, expected);
    QFETCH(QString, log);
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    QCOMPARE(parsers.ParseBalance(xml), expected);
    QCOMPARE(probe.Texts(), log.isEmpty() ? QStringList() : QStringList{log});
    // A failure is told apart from a balance by its flag, never by the value.
    bool read = !xml.isEmpty();
    QCOMPARE(parsers.ParseBalance(xml, &read), expected);
    // Success means non-empty text and no log entry. This matters because −1.0 is both the failure
    // value and, for a value of −100, a real balance.
    QCOMPARE(read, !xml.isEmpty() && log.isEmpty());
}

void TestParsers::balanceIsDoublePrecision()
{
    // 1 234 567 890.12 roubles: a float would lose the kopecks (and more).
    ReplyParsers parsers;
    // 123456789000 + 12 = 123456789012 kopecks, so 1234567890.12 after dividing by 100.
    const double balance = parsers.ParseBalance(
        "<corvane><balance error=\"100\"><value>123456789000</value><overdraft>12</overdraft></balance></corvane>");
    QCOMPARE(balance, 123456789012.0 / 100.0);
    QVERIFY(std::fabs(balance - 1234567890.12) < 1e-6);
    // A float keeps about seven significant digits, so narrowing this balance changes it. The
    // inequality proves that the sum was kept in double.
    QVERIFY(double(float(balance)) != balance);
}

// ---------------------------------------------------------------- statistics

void TestParsers::statistics_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("log");
    // The hasmoney value is returned as an integer. The row below shows that −1 is the failure
    // value.
    QTest::newRow("has money") << "<corvane><statistics error=\"100\"><hasmoney>1</hasmoney></statistics></corvane>" << 1 << QString();
    QTest::newRow("no money") << "<corvane><statistics error=\"100\"><hasmoney>0</hasmoney></statistics></corvane>" << 0 << QString();
    // A value other than 0 or 1 is passed on as it is, after trimming the blanks.
    QTest::newRow("other value passes") << "<corvane><statistics error=\"100\"><hasmoney> 2 </hasmoney></statistics></corvane>" << 2 << QString();
    // A missing or non-numeric hasmoney gives 0 and no log, so 0 does not by itself mean the reply
    // was read.
    QTest::newRow("missing hasmoney") << "<corvane><statistics error=\"100\"/></corvane>" << 0 << QString();
    QTest::newRow("hasmoney not a number") << "<corvane><statistics error=\"100\"><hasmoney>yes</hasmoney></statistics></corvane>" << 0 << QString();
    QTest::newRow("server error")
        << "<corvane><statistics error=\"200\"><hasmoney>1</hasmoney></statistics></corvane>"
        << -1 << "Error while parsing statistics, server returned document error: 200";
    // As with the dictionaries, "100.0" does not count as success, and the code is logged as
    // written.
    QTest::newRow("error 100.0")
        << "<corvane><statistics error=\"100.0\"><hasmoney>1</hasmoney></statistics></corvane>"
        << -1 << "Error while parsing statistics, server returned document error: 100.0";
    // A statistics reply needs its statistics element directly under the document element. A
    // balance element does not stand in for it.
    QTest::newRow("no statistics element")
        << "<corvane><balance error=\"100\"/></corvane>" << -1 << "Error while parsing statistics, document is empty";
    QTest::newRow("empty text") << QString() << -1 << QString();
    const QString broken = QStringLiteral("<corvane><statistics error=\"100\">");
    // Broken XML here logs "statistics response", a different prefix from the "statistics" used
    // for server errors.
    QTest::newRow("broken XML") << broken << -1 << "Error while parsing statistics response: " + DomError(broken);
}

void TestParsers::statistics()
{
    QFETCH(QString, xml);
    QFETCH(int, expected);
    QFETCH(QString, log);
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    QCOMPARE(parsers.ParseStatisticsResponse(xml), expected);
    QCOMPARE(probe.Texts(), log.isEmpty() ? QStringList() : QStringList{log});
}

// ---------------------------------------------------------------- logging

void TestParsers::logLevelGating_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("logged");
    // Failures are logged at level 2, so they show for levels 0 to 2 and are dropped at level 3.
    QTest::newRow("level 0") << 0 << true;
    QTest::newRow("level 1") << 1 << true;
    QTest::newRow("level 2") << 2 << true;
    QTest::newRow("level 3") << 3 << false;
}

void TestParsers::logLevelGating()
{
    QFETCH(int, level);
    QFETCH(bool, logged);
    ReplyParsers parsers(&level);
    LogProbe probe(&parsers);

    // This providers reply is well formed but carries server error 200, so it fails at the result
    // code rather than in the XML.
    const QString serverError = Reference(Entries(Providers, 1), "error=\"200\"");
    QCOMPARE(parsers.ParseProvidersDictionary(serverError).size(), 0);
    // `<r/>` has no balance element, so the balance parser logs its "document is empty" message.
    QCOMPARE(parsers.ParseBalance("<r/>"), -1.0);
    // "<r" is not well formed, so statistics and versions both fail in the XML reading.
    QCOMPARE(parsers.ParseStatisticsResponse("<r"), -1);
    QCOMPARE(parsers.ParseDictionariesVersions("<r").size(), 0);
    // `<r/>` has no result element, so the agent parser logs "document is empty". Being the fifth
    // call, its entry is the last one checked below.
    QCOMPARE(parsers.ParseAgentInfo("<r/>").Name, QString());

    if (logged) {
        // Each of the five failing calls logs exactly once, all at level 2.
        QCOMPARE(probe.entries.size(), 5);
        for (const LogEntryContainer &entry : probe.entries)
            QCOMPARE(entry.level, 2);
        QCOMPARE(parsers.GetLastEntry().text, QStringLiteral("Error while parsing agent info, document is empty"));
    } else {
        QCOMPARE(probe.entries.size(), 0);
        // The gate stops an entry from being stored as well as from being emitted, so the last
        // entry stays empty.
        QCOMPARE(parsers.GetLastEntry().text, QString());  // the last entry is left alone
    }
}

void TestParsers::levelChangeSeenThroughPointer()
{
    ReplyParsers parsers;
    // Without a shared level the parser uses level 2, so the first failure below is logged.
    QCOMPARE(parsers.GetLogLevel(), 2);  // before a level is shared
    LogProbe probe(&parsers);
    parsers.ParseBalance("<r/>");
    QCOMPARE(probe.entries.size(), 1);

    int level = 3;
    // From here on the parser reads `level` through the pointer on each call. Changing the int is
    // enough; `SetLogLevel` is not called again.
    parsers.SetLogLevel(&level);
    parsers.ParseBalance("<r/>");
    QCOMPARE(probe.entries.size(), 1);
    level = 1;  // the plug-in object changes its member; seen at once
    parsers.ParseBalance("<r/>");
    QCOMPARE(probe.entries.size(), 2);
}

void TestParsers::entriesReachAnotherThreadQueued()
{
    // As the plug-in wires it: the log writer lives on the GUI thread, the
    // dictionary update parses on a pool worker.
    int level = 2;
    ReplyParsers parsers(&level);
    QObject writer;
    QList<LogEntryContainer> written;
    QList<QThread *> threads;
    // With the default connection type and `writer` living on this thread, an emission from a pool
    // thread is queued. The slot then runs here once the event loop runs.
    connect(&parsers, &ReplyParsers::OnLoggingNeeded, &writer, [&](LogEntryContainer entry) {
        written.append(entry);
        threads.append(QThread::currentThread());
    });
    QFuture<int> future = QtConcurrent::run([&parsers] {
        // Error 201 on a news reply gives an empty list and one server-error entry, emitted on the
        // pool thread.
        return int(parsers.ParseNewsDictionary(Reference(Entries(News, 2), "error=\"201\"")).size());
    });
    future.waitForFinished();
    QCOMPARE(future.result(), 0);
    // `QTRY_COMPARE` keeps processing events until the queued call is delivered or its timeout
    // passes, since the slot cannot have run yet.
    QTRY_COMPARE(written.size(), 1);
    QCOMPARE(written.first().text,
             QStringLiteral("Error while parsing news dictionary, server returned document error: 201"));
    // The slot ran on the test's own thread, not on the worker that emitted.
    QCOMPARE(threads.first(), QThread::currentThread());
}

// ---------------------------------------------------------------- DOM agreement

void TestParsers::textContentMatchesDom_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("plain") << "Name";
    QTest::newRow("blanks around") << "  Name  ";
    // Rows that are only blanks, references to blanks, or CDATA blanks check that the parser
    // neither trims nor drops such text where the DOM keeps it.
    QTest::newRow("blanks only") << "   ";
    QTest::newRow("newline only") << "\r\n";
    QTest::newRow("character reference blank") << "&#32;";
    QTest::newRow("two character reference blanks") << "&#x20;&#x20;";
    QTest::newRow("no-break space") << "&#160;";
    QTest::newRow("entity with blanks") << " a &amp; b ";
    QTest::newRow("mixed content") << "a<b>b</b>c";
    QTest::newRow("blank between children") << "<b>1</b> <b>2</b>";
    QTest::newRow("indented children") << "\n  <b>1</b>\n  <b>2</b>\n";
    // Comments and processing instructions add nothing to the text content. The blanks and the 'x'
    // around them stay.
    QTest::newRow("comment and instruction") << " <!-- c --> x <?pi y?> ";
    QTest::newRow("CDATA blank") << "<![CDATA[ ]]>";
    QTest::newRow("CDATA between blanks") << " <![CDATA[ x ]]> ";
    QTest::newRow("empty CDATA") << "<![CDATA[]]>";
    QTest::newRow("deep text") << "<a><b><c>deep</c></b></a>tail";
    QTest::newRow("nested element inside") << "x<entry><name>inner</name></entry>y";
    QTest::newRow("cyrillic") << "Связь";
}

void TestParsers::textContentMatchesDom()
{
    QFETCH(QString, content);
    // Each content string goes into the name field of one provider entry, so the parser's Name can
    // be compared with what the DOM reads for the same element.
    const QString xml = Reference(Wrap("providers", "<item><name>" + content + "</name></item>"));

    QDomDocument dom;
    QVERIFY(dom.setContent(xml));
    // The DOM path walks document element, first child element, providers, item and name, as the
    // parser does.
    const QString expected = dom.documentElement()
                                 .firstChildElement()
                                 .firstChildElement("providers")
                                 .firstChildElement("item")
                                 .firstChildElement("name")
                                 .text();
    ReplyParsers parsers;
    const QList<Provider> providers = parsers.ParseProvidersDictionary(xml);
    QVERIFY(!providers.isEmpty());
    QCOMPARE(providers.first().Name, expected);
}

void TestParsers::xmlErrorMatchesDom_data()
{
    QTest::addColumn<QString>("xml");
    QTest::newRow("open element") << "<corvane>";
    // Each row is some kind of broken text that QDomDocument refuses. The test checks that every
    // operation logs exactly the DOM's message.
    QTest::newRow("mismatched end") << "<corvane><reference></corvane>";
    QTest::newRow("plain text") << "HTTP 500";
    QTest::newRow("two document elements") << "<a/><b/>";
    QTest::newRow("duplicate attribute") << "<a x=\"1\" x=\"2\"/>";
    QTest::newRow("undeclared entity") << "<a>&nope;</a>";
    QTest::newRow("declaration only") << "<?xml version=\"1.0\"?>";
    // The dictionaries are complete before the broken tail, yet the whole reply is refused.
    // Nothing read before the fault is returned.
    QTest::newRow("broken after the dictionaries")
        << Reference(Entries(Providers, 2)) + "<tail>";
    QTest::newRow("bad character") << "<a>\x01</a>";
    QTest::newRow("unquoted attribute") << "<a x=1/>";
}

void TestParsers::xmlErrorMatchesDom()
{
    QFETCH(QString, xml);
    const QString domError = DomError(xml);
    QVERIFY(!domError.isEmpty());
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    // Every dictionary and agent operation has to return nothing for broken text. `RunCount`
    // counts the agent details as 0 when the name is empty.
    for (int w = 0; w < WhichCount; ++w)
        QCOMPARE(RunCount(parsers, Which(w), xml), 0);
    QCOMPARE(parsers.ParseDictionariesVersions(xml).size(), 0);
    QCOMPARE(parsers.ParseBalance(xml), -1.0);
    QCOMPARE(parsers.ParseStatisticsResponse(xml), -1);
    // One entry per call, in call order: the WhichCount dictionary and agent operations, then
    // versions, balance and statistics.
    QCOMPARE(probe.entries.size(), int(WhichCount) + 3);
    for (int w = 0; w < WhichCount; ++w)
        QCOMPARE(probe.entries.at(w).text, QString::fromLatin1(Info(Which(w)).xmlError).arg(domError));
    QCOMPARE(probe.entries.at(WhichCount).text, "Error while parsing dictionaries versions: " + domError);
    QCOMPARE(probe.entries.at(WhichCount + 1).text, "Error while parsing agent balance: " + domError);
    QCOMPARE(probe.entries.at(WhichCount + 2).text, "Error while parsing statistics response: " + domError);
}

void TestParsers::prefixedNamesAreComparedAsWritten()
{
    ReplyParsers parsers;
    // Any document and result element name, prefixes included; an undeclared
    // prefix is no error, as with a DOM parser without namespace processing.
    const QString xml = QStringLiteral(
        "<c:corvane providers=\"4\"><c:reference error=\"100\">"
        "<providers><item><id>1</id></item></providers>"
        "<c:firstprov><item><provider>1</provider></item></c:firstprov>"
        "</c:reference></c:corvane>");
    // QDomDocument without namespace processing accepts the undeclared prefix `c:`, so this text
    // is well formed for the parser as well.
    QCOMPARE(DomError(xml), QString());
    // The document and result elements are matched by position, so their prefixed names do not
    // matter. The single `providers` attribute gives one version.
    QCOMPARE(parsers.ParseDictionariesVersions(xml).size(), 1);
    QCOMPARE(parsers.ParseProvidersDictionary(xml).size(), 1);
    // Dictionary names are compared as written: `c:firstprov` is not `firstprov`, so the order
    // dictionary is not found.
    QCOMPARE(parsers.ParseProvidersOrderDictionary(xml).size(), 0);
}

void TestParsers::declaredEncodingDoesNotRedecodeText()
{
    // The transport has already decoded the KOI8-R reply; its declaration
    // still names KOI8-R and must not make the text be decoded twice.
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"koi8-r\"?>")
                        + Reference(Wrap("providers", "<item><name>Связь</name></item>")
                                        + "<userinfo><title>ООО Агент</title></userinfo>");
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    QCOMPARE(parsers.ParseProvidersDictionary(xml).value(0).Name, QStringLiteral("Связь"));
    QCOMPARE(parsers.ParseAgentInfo(xml).Name, QStringLiteral("ООО Агент"));
    // A declaration naming another encoding on a balance reply must not disturb reading the value
    // either: 250 / 100 = 2.5.
    QCOMPARE(parsers.ParseBalance(QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                                                 "<r><balance error=\"100\"><value>250</value></balance></r>")),
             2.5);
    QCOMPARE(probe.entries.size(), 0);
}

// ---------------------------------------------------------------- robustness

void TestParsers::truncatedRepliesNeverCrash()
{
    // The reply holds two full providers, a margin entry, agent details and two version
    // attributes, so each cut falls somewhere in a varied text.
    const QString full = Reference(Wrap("providers", FullProviderItem() + FullProviderItem())
                                       + Wrap("margin", "<item><night><time><begin>22:00:00</begin></time></night></item>")
                                       + "<userinfo><title>A</title></userinfo>",
                                   "error=\"100\"", "providers=\"3\" margin=\"2\"");
    int level = 2;
    ReplyParsers parsers(&level);
    LogProbe probe(&parsers);
    // Every third prefix of the reply is tried. Each one lacks at least the final closing tag, so
    // every operation has to return nothing.
    for (int length = 0; length < full.size(); length += 3) {
        const QString cut = full.left(length);
        QCOMPARE(parsers.ParseProvidersDictionary(cut).size(), 0);
        QCOMPARE(parsers.ParsePaymentMarginsDictionary(cut).size(), 0);
        QCOMPARE(parsers.ParseAgentInfo(cut).Name, QString());
        QCOMPARE(parsers.ParseDictionariesVersions(cut).size(), 0);
        QCOMPARE(parsers.ParseBalance(cut), -1.0);
        // The empty prefix logs nothing, so it is left out of this check. Balance is parsed last,
        // so its entry is the last one stored.
        if (length > 0)
            QVERIFY(parsers.GetLastEntry().text.startsWith("Error while parsing agent balance: "));
    }
    QCOMPARE(parsers.ParseProvidersDictionary(full).size(), 2);
    QCOMPARE(parsers.ParseAgentInfo(full).Name, QStringLiteral("A"));
}

void TestParsers::nestingLimit()
{
    const auto nested = [](int levels) {
        return QStringLiteral("<x>").repeated(levels) + "v" + QStringLiteral("</x>").repeated(levels);
    };
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    // corvane, reference, providers, item: 4 levels before the nest.
    const int room = ReplyReader::kMaxDepth - 4;
    QCOMPARE(parsers.ParseProvidersDictionary(
                 Reference(Wrap("providers", "<item><id>1</id>" + nested(room) + "</item>"))).size(), 1);
    QCOMPARE(probe.entries.size(), 0);
    QCOMPARE(parsers.ParseProvidersDictionary(
                 Reference(Wrap("providers", "<item><id>1</id>" + nested(room + 1) + "</item>"))).size(), 0);
    // The expected message comes from the reader's own message function, so the test does not fix
    // its wording here.
    const QString tooDeep = BoundedXmlReader::TooDeepMessage(ReplyReader::kMaxDepth);
    QCOMPARE(probe.Texts(), QStringList{"Error while parsing providers dictionary: " + tooDeep});

    // Entries inside entries, each copying the text below it, nested past the
    // bound: the whole reply is refused, every dictionary of it.
    const QString chain = QStringLiteral("<item><name>").repeated(200) + "x"
                          + QStringLiteral("</name></item>").repeated(200);
    const QString xml = Reference(Wrap("providers", chain) + Entries(Order, 2), "error=\"100\"",
                                  "providers=\"5\"");
    // Although the order dictionary in this reply is sound, every reading of the reply is refused
    // by depth.
    QCOMPARE(parsers.ParseProvidersDictionary(xml).size(), 0);
    // Two entries so far: one from the nest past the bound above and one from this chain.
    QCOMPARE(probe.entries.size(), 2);
    QCOMPARE(probe.entries.last().text, "Error while parsing providers dictionary: " + tooDeep);
    // The versions live on the document element, yet they too are refused because the depth fault
    // is in the same reply.
    QCOMPARE(parsers.ParseDictionariesVersions(xml).size(), 0);
    QCOMPARE(parsers.ParseProvidersOrderDictionary(xml).size(), 0);
    QCOMPARE(probe.entries.last().text, "Error while parsing providers order dictionary: " + tooDeep);

    // The same for the balance and statistics replies.
    const QString deepBalance = "<r><balance error=\"100\"><value>100</value>" + nested(80) + "</balance></r>";
    QCOMPARE(parsers.ParseBalance(deepBalance), -1.0);
    QCOMPARE(probe.entries.last().text, "Error while parsing agent balance: " + tooDeep);
    const QString deepStatistics = "<r><statistics error=\"100\"><hasmoney>1</hasmoney>" + nested(80) + "</statistics></r>";
    QCOMPARE(parsers.ParseStatisticsResponse(deepStatistics), -1);
    QCOMPARE(probe.entries.last().text, "Error while parsing statistics response: " + tooDeep);
}

void TestParsers::deepNestingOutsideReadPartsIsRefused()
{
    // Nesting is bounded in the whole reply, read or not: the reader stops
    // at the bound, so its cost stays that of the text.
    const int levels = 20000;
    // Twenty thousand nested elements, with no text.
    const QString deep = QStringLiteral("<x>").repeated(levels) + QStringLiteral("</x>").repeated(levels);
    // The deep part sits in an element that no operation reads, beside a sound providers
    // dictionary.
    const QString xml = Reference(Wrap("providers", "<item><id>5</id></item>") + Wrap("skipped", deep),
                                  "error=\"100\"", "providers=\"1\"");
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    const QString tooDeep = BoundedXmlReader::TooDeepMessage(ReplyReader::kMaxDepth);
    QCOMPARE(parsers.ParseProvidersDictionary(xml).size(), 0);
    QCOMPARE(parsers.ParseDictionariesVersions(xml).size(), 0);
    // `mid` starts after 15000 "<x>" tags (45000 characters) and takes 35000 characters: the last
    // 5000 opening tags and the first 5000 closing tags. That is a balanced nest 5000 deep.
    QCOMPARE(parsers.ParseBalance("<r>" + deep.mid(levels * 3 - 5000 * 3, 5000 * 7) + "</r>"), -1.0);
    QCOMPARE(probe.Texts(), (QStringList{"Error while parsing providers dictionary: " + tooDeep,
                                         "Error while parsing dictionaries versions: " + tooDeep,
                                         "Error while parsing agent balance: " + tooDeep}));
}

void TestParsers::hostileReplies_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("count");  // records returned; balance and statistics: 1 when read
    QTest::addColumn<QString>("log");

    // `kMaxEntries` limits the entries in the whole reply. The rows below show that one more entry
    // refuses the reply.
    const int cap = int(ReplyReader::kMaxEntries);
    const QString empty = QStringLiteral("<item/>");
    const QString tooMany = QStringLiteral("The reply holds more than %1 entries").arg(cap);
    QTest::newRow("empty entries at the cap")
        << "order" << Reference(Wrap("firstprov", empty.repeated(cap))) << cap << QString();
    QTest::newRow("empty entries one over the cap")
        << "order" << Reference(Wrap("firstprov", empty.repeated(cap + 1))) << 0
        << "Error while parsing providers order dictionary: " + tooMany;
    // The cap is the reply's, not one dictionary's: the whole reply goes.
    const QString split = Reference(Wrap("firstprov", empty.repeated(cap / 2))
                                    + Wrap("commission", empty.repeated(cap - cap / 2 + 1)));
    QTest::newRow("cap over two dictionaries, the first one asked")
        << "order" << split << 0 << "Error while parsing providers order dictionary: " + tooMany;
    QTest::newRow("cap over two dictionaries, the second one asked")
        << "taxes" << split << 0 << "Error while parsing taxes dictionary: " + tooMany;
    // The versions are refused as well, although they live on the document element, because the
    // entry cap belongs to the reply.
    QTest::newRow("cap over two dictionaries, the versions asked")
        << "versions" << split << 0 << "Error while parsing dictionaries versions: " + tooMany;

    // Entries inside entries: each would hand out the text below it again.
    const QString nested = QStringLiteral("An entry is nested inside another entry");
    QTest::newRow("entry inside an entry")
        << "providers"
        << Reference(Wrap("providers", "<item><id>1</id><name><item><id>2</id></item></name></item>"))
        << 0 << "Error while parsing providers dictionary: " + nested;
    // Thirty entries around one text of 100000 characters. If nesting were allowed, each entry
    // would copy that text again.
    const QString text = QStringLiteral("x").repeated(100000);
    QTest::newRow("entries 30 deep over a long text")
        << "providers"
        << Reference(Wrap("providers", QStringLiteral("<item><name>").repeated(30) + text
                                           + QStringLiteral("</name></item>").repeated(30)))
        << 0 << "Error while parsing providers dictionary: " + nested;
    // The nesting refusal covers only the dictionary being read: the order dictionary beside the
    // nested providers entries still gives its three entries.
    QTest::newRow("entry inside an entry, another dictionary still read")
        << "order"
        << Reference(Wrap("providers", "<item><item/></item>") + Entries(Order, 3)) << 3 << QString();

    // Attributes: Qt's reader slows down faster than their count grows.
    const auto attributes = [](int count) {
        QString list;
        for (int i = 0; i < count; ++i)
            list += QStringLiteral(" a%1=\"%1\"").arg(i);
        return list;
    };
    const int most = ReplyReader::kMaxAttributes;
    const QString tooManyAttributes
        = QStringLiteral("element <item> has %1 attributes (at most %2)").arg(most + 1).arg(most);
    // Exactly kMaxAttributes attributes on an entry are accepted, and one more refuses the reply.
    QTest::newRow("attributes on an entry at the bound")
        << "providers" << Reference(Wrap("providers", "<item" + attributes(most) + "><id>1</id></item>")) << 1
        << QString();
    QTest::newRow("attributes on an entry one over the bound")
        << "providers" << Reference(Wrap("providers", "<item" + attributes(most + 1) + "><id>1</id></item>"))
        << 0 << "Error while parsing providers dictionary: " + tooManyAttributes;
    // A tag of 100000 attributes in a part no operation reads is still refused, and as a long tag:
    // its length is checked before its attributes are counted.
    QTest::newRow("100k attributes in a part nobody reads")
        << "agent"
        << Reference(Wrap("skipped", "<item" + attributes(100000) + "/>") + Entries(Agent, 1)) << 0
        << "Error while parsing agent info: " + BoundedXmlReader::LongTagMessage(QStringLiteral("item"));
    // `providers="1"` plus kMaxAttributes more gives kMaxAttributes + 1 attributes on the document
    // element.
    QTest::newRow("attributes on the document element")
        << "versions" << Reference(Entries(Order, 1), "error=\"100\"", "providers=\"1\"" + attributes(most))
        << 0
        << QStringLiteral("Error while parsing dictionaries versions: element <corvane> has %1 attributes "
                          "(at most %2)").arg(most + 1).arg(most);
    QTest::newRow("attributes in a balance reply")
        << "balance"
        << "<corvane><balance error=\"100\"><value" + attributes(most + 1) + ">100</value></balance></corvane>"
        << 0
        << QStringLiteral("Error while parsing agent balance: element <value> has %1 attributes (at most %2)")
               .arg(most + 1).arg(most);
    QTest::newRow("attributes in a statistics reply")
        << "statistics" << "<corvane" + attributes(most + 1) + "><statistics error=\"100\"/></corvane>" << 0
        << QStringLiteral("Error while parsing statistics response: element <corvane> has %1 attributes "
                          "(at most %2)").arg(most + 1).arg(most);
    // Every shape no reply has, in the reference reply and the small ones.
    const QString reference = Reference(Wrap("providers", "<item><id>1</id><name>N</name></item>"));
    // `hostilexml::Shapes` turns the sound reply into refused variants around the marker element,
    // within the given limits. The log must hold each shape's own reason after the operation's
    // prefix.
    for (const hostilexml::Shape& shape : hostilexml::Shapes(reference, "<name>", ReplyLimits::Reference()))
        QTest::addRow("providers: %s", shape.name)
            << "providers" << shape.text << 0 << "Error while parsing providers dictionary: " + shape.reason;
    // The balance and statistics replies use the `Single` limits instead of the reference reply's
    // limits.
    const QString balance = "<corvane><balance error=\"100\"><value>100</value></balance></corvane>";
    for (const hostilexml::Shape& shape : hostilexml::Shapes(balance, "<value>", ReplyLimits::Single()))
        QTest::addRow("balance: %s", shape.name)
            << "balance" << shape.text << 0 << "Error while parsing agent balance: " + shape.reason;
    const QString statistics = "<corvane><statistics error=\"100\"><hasmoney>1</hasmoney></statistics></corvane>";
    for (const hostilexml::Shape& shape : hostilexml::Shapes(statistics, "<hasmoney>", ReplyLimits::Single()))
        QTest::addRow("statistics: %s", shape.name)
            << "statistics" << shape.text << 0 << "Error while parsing statistics response: " + shape.reason;

    // A quoted '>' or '=' in a value is no attribute of its own.
    QTest::newRow("quoted signs in values at the bound")
        << "balance"
        << "<corvane" + attributes(most - 1) + " q=\"a=b>c\"><balance error=\"100\"><value>100</value>"
           "</balance></corvane>"
        << 1 << QString();
}

void TestParsers::hostileReplies()
{
    QFETCH(QString, operation);
    QFETCH(QString, xml);
    QFETCH(int, count);
    QFETCH(QString, log);
    // Clears `ReferenceCache` before each row, so the outcome comes from this row's own text and
    // not from what earlier rows left there.
    ReferenceCache::Clear();
    ReplyParsers parsers;
    LogProbe probe(&parsers);
    int got = -1;
    if (operation == QLatin1String("versions")) {
        got = int(parsers.ParseDictionariesVersions(xml).size());
    } else if (operation == QLatin1String("balance")) {
        // The read flag gives the count, because −1.0 cannot tell a failed balance from a real
        // one.
        bool read = false;
        parsers.ParseBalance(xml, &read);
        got = read ? 1 : 0;
    } else if (operation == QLatin1String("statistics")) {
        // Any result of 0 or more counts as a read statistics reply; only −1 is a failure.
        got = parsers.ParseStatisticsResponse(xml) >= 0 ? 1 : 0;
    } else {
        // Only these four operations appear in the rows; the `QVERIFY` catches a misspelled
        // operation name.
        const QHash<QString, Which> which = {{"providers", Providers}, {"order", Order}, {"taxes", Taxes},
                                             {"agent", Agent}};
        QVERIFY(which.contains(operation));
        got = RunCount(parsers, which.value(operation), xml);
    }
    QCOMPARE(got, count);
    QCOMPARE(probe.Texts(), log.isEmpty() ? QStringList() : QStringList{log});
}

namespace {

// A row of the bounded reader's tables: the text, the limits it is read
// within, and what reading it gives.
struct BoundedRow {
    // Row name as bytes, ready for `QTest::newRow`, which takes a `const char *`.
    QByteArray name;
    QString text;
    int maxAttributes;
    int maxDepth;
    // The expected `errorString`; empty when the text is read to its end without error.
    QString error;  // empty: read whole
    // True for stops caused by a limit or a document type; false for faults that Qt's reader would
    // report in the whole text.
    bool refused;   // stopped at a limit rather than at a fault of the text
};

// The bounded reader's cases; `longChars` is the length of the long texts,
// comments and sections, `tagAttributes` the attributes of the tags that run on.
QList<BoundedRow> BoundedRows(int longChars, int tagAttributes)
{
    QList<BoundedRow> rows;
    const auto add = [&rows](const char* name, const QString& text, int maxAttributes, int maxDepth,
                             const QString& error, bool refused) {
        rows.append({name, text, maxAttributes, maxDepth, error, refused});
    };
    // The message for element `e` with 3 attributes when at most 2 are allowed, used by the two
    // rows over the bound.
    const QString two = BoundedXmlReader::TooManyAttributesMessage(QStringLiteral("e"), 3, 2);
    add("attributes at the bound", "<r><e a=\"1\" b='2'/></r>", 2, 8, QString(), false);
    add("attributes over the bound", "<r><e a=\"1\" b=\"2\" c=\"3\"/></r>", 2, 8, two, true);
    add("over the bound on an open tag", "<r><e a=\"1\" b=\"2\" c=\"3\">x</e></r>", 2, 8, two, true);
    // Each value holds '>' and '=' inside quotes, so the tag has two attributes and stays within
    // the bound of 2.
    add("quoted '>' and '=' count nothing", "<e a=\"x>y=z\" b='p=q>r'/>", 2, 8, QString(), false);
    add("attributes in a comment are not counted",
        "<r><!-- <e a=\"1\" b=\"2\" c=\"3\"/> --></r>", 2, 8, QString(), false);
    // The "]] >" inside the section, with a blank, does not end it. Only the final "]]>" does, so
    // the three attributes are never seen.
    add("attributes in CDATA are not counted",
        "<r><![CDATA[<e a=\"1\" b=\"2\" c=\"3\"/> ]] > ]]></r>", 2, 8, QString(), false);
    // The declaration's three pseudo-attributes are not counted against a bound of 2.
    add("pseudo-attributes of the declaration",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/>", 2, 8, QString(), false);
    add("name of the refused element",
        "<r><ns:item a='1' b='2' c='3'/></r>", 2, 8, BoundedXmlReader::TooManyAttributesMessage("ns:item", 3, 2), true);

    // A document type is refused wherever its subset would lead the reading.
    const QString doctype = BoundedXmlReader::DocumentTypeMessage();
    // The "[" inside the quoted system literal must not be taken as the start of an internal
    // subset. The document type is refused wherever it appears.
    add("external document type", "<!DOCTYPE r SYSTEM \"[\"><r><e a='1' b='2' c='3'/></r>", 2, 8, doctype, true);
    add("internal subset",
        "<!DOCTYPE r [<!ENTITY x \"a=b\"> <!ATTLIST e a CDATA #IMPLIED>]><r>&x;</r>", 2, 8, doctype, true);
    add("document type after the declaration and a comment",
        "<?xml version='1.0'?><!-- c --><!DOCTYPE r><r/>", 2, 8, doctype, true);
    add("internal subset longer than a piece",
        "<!DOCTYPE r [<!ENTITY x \"" + QString(longChars, 'a') + "\">]><r>&x;</r>", 2, 8, doctype, true);
    // An undeclared entity is a fault of the text, reported with Qt's message, so `refused` stays
    // false.
    add("undeclared entity", "<r>&x;</r>", 2, 8, "Entity 'x' not declared.", false);
    add("predefined entities and character references",
        "<r a='&lt;&#65;'>&amp;&quot;&apos;&gt;&#x41;</r>", 2, 8, QString(), false);

    // A start tag that runs on is refused before its attributes are compared.
    QString many;
    for (int i = 0; i < tagAttributes; ++i)
        many += QStringLiteral(" a%1=\"1\"").arg(i);
    const QString longTag = BoundedXmlReader::LongTagMessage(QStringLiteral("e"));
    // These rows place a tag of `tagAttributes` attributes after various kinds of content. Each is
    // refused as a long tag, never by its attribute count.
    add("long tag first", "<e" + many + "/>", 2, 8, longTag, true);
    add("long tag after the declaration", "<?xml version='1.0'?>\n<e" + many + "/>", 2, 8, longTag, true);
    add("long tag after text", "<r>text<e" + many + "/></r>", 2, 8, longTag, true);
    add("long tag after an end tag", "<r><a></a><e" + many + "/></r>", 2, 8, longTag, true);
    add("long tag after a comment", "<r><!-- c --><e" + many + "/></r>", 2, 8, longTag, true);
    // The tag is preceded by a byte order mark, an entity, a character reference and a surrogate
    // pair, so the position must be tracked past each of them.
    add("long tag after references and a surrogate pair",
        QString::fromUtf8("\xEF\xBB\xBF<r>a&amp;b&#x41;\xF0\x9F\x98\x80<e") + many + "/></r>", 2, 8, longTag, true);
    const QString longText(longChars, 'x');
    // Long text, CDATA and comments are read whole even when they hold '<'. Only tags have a
    // length bound.
    add("long text is read", "<r>" + longText + "</r>", 2, 8, QString(), false);
    add("long CDATA holding a '<' is read", "<r><![CDATA[<a " + longText + "]]></r>", 2, 8, QString(), false);
    add("long comment holding a '<' is read", "<r><!-- <a " + longText + "--></r>", 2, 8, QString(), false);

    const auto nested = [](int levels) {
        return QStringLiteral("<x>").repeated(levels) + QStringLiteral("</x>").repeated(levels);
    };
    const QString tooDeep = BoundedXmlReader::TooDeepMessage(4);
    // Four nested elements at a bound of 4 pass, and five fail with the depth message for 4.
    add("depth at the bound", nested(4), 16, 4, QString(), false);
    add("depth over the bound", nested(5), 16, 4, tooDeep, true);
    // Depth counts the elements open at once: a, b, c, d and a self-closing e are five, exactly
    // the bound.
    add("self-closing tags at the bound", "<a><b><c><d><e/><e/><e/></d></c></b></a>", 16, 5, QString(), false);
    // a, b, c and the self-closing e make four levels, over the bound of 3.
    add("a self-closing leaf is a level",
        "<a><b><c><e/></c></b></a>", 16, 3, BoundedXmlReader::TooDeepMessage(3), true);
    // Fifty sibling nests of three under `r` reach only depth 4, so their number adds no depth.
    add("siblings are not depth", QStringLiteral("<r>") + nested(3).repeated(50) + "</r>", 16, 4, QString(), false);
    // With a bound of 2, only a and b are elements; the tags inside the comment and the section
    // are not.
    add("comments and CDATA add no depth",
        "<a><b><!--<c><d><e>--><![CDATA[<c><d><e>]]></b></a>", 16, 2, QString(), false);
    // A text that breaks off is the text's own fault: Qt's message, with `refused` false.
    add("not well-formed", "<a b='1", 0, 0, "Premature end of document.", false);
    add("empty text", QString(), 0, 0, "Premature end of document.", false);
    return rows;
}

} // namespace

void TestParsers::boundedReader_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxAttributes");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<QString>("error");  // empty: read whole
    QTest::addColumn<bool>("refused");   // stopped at a limit rather than at a fault of the text
    // Long texts of 100000 characters and tags of 20000 attributes.
    for (const BoundedRow& row : BoundedRows(100000, 20000))
        QTest::newRow(row.name.constData()) << row.text << row.maxAttributes << row.maxDepth << row.error
                                            << row.refused;
}

void TestParsers::boundedReader()
{
    QFETCH(QString, text);
    QFETCH(int, maxAttributes);
    QFETCH(int, maxDepth);
    QFETCH(QString, error);
    QFETCH(bool, refused);
    XmlLimits limits;
    limits.maxAttributes = maxAttributes;
    limits.maxDepth = maxDepth;
    BoundedXmlReader reader(text, limits);
    // Reads to the end so that the error, if any, and the refusal flag are final before they are
    // checked.
    while (!reader.atEnd())
        reader.Next();
    QCOMPARE(reader.hasError() ? reader.errorString() : QString(), error);
    QCOMPARE(reader.Refused(), refused);
    // `Check` must give the same message as the reader, and `Refusal` only the messages that come
    // from limits.
    QCOMPARE(BoundedXml::Check(text, limits), error);
    QCOMPARE(BoundedXml::Refusal(text, limits), refused ? error : QString());
    // A document is built only from a text read whole, and then is the text's.
    QDomDocument document;
    QString message;
    // `ReadDocument` succeeds exactly when the text is read with no error, and hands back the same
    // message otherwise.
    QCOMPARE(BoundedXml::ReadDocument(text, limits, &document, &message), error.isEmpty());
    QCOMPARE(message, error);
    if (error.isEmpty()) {
        QDomDocument plain;
        QVERIFY(plain.setContent(text));
        // A document that was read has to match one built by a plain QDomDocument from the same
        // text.
        QCOMPARE(document.toString(), plain.toString());
    }
}

void TestParsers::boundedReaderCounts()
{
    XmlLimits limits;
    limits.maxElements = 10;
    // `r` plus nine `e` makes 10 elements, which passes. `r` plus ten `e` makes 11, which is
    // refused with the message for 10.
    QCOMPARE(BoundedXml::Check("<r>" + QStringLiteral("<e/>").repeated(9) + "</r>", limits), QString());
    QCOMPARE(BoundedXml::Check("<r>" + QStringLiteral("<e/>").repeated(10) + "</r>", limits),
             BoundedXmlReader::TooManyElementsMessage(10));
    limits.maxChars = 20;
    // "<r>" + 13 + "</r>" is 3 + 13 + 4 = 20 characters, which passes. With 14 it is 21, one over
    // `maxChars`.
    QCOMPARE(BoundedXml::Check("<r>" + QString(13, 'x') + "</r>", limits), QString());
    QCOMPARE(BoundedXml::Check("<r>" + QString(14, 'x') + "</r>", limits), BoundedXmlReader::TooLongMessage(20));
}

void TestParsers::boundedReaderAnyCut_data()
{
    using namespace hostilexml;
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("maxChars");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<int>("maxAttributes");
    QTest::addColumn<qsizetype>("maxElements");
    QTest::addColumn<QString>("refusal");  // empty: read as Qt's reader reads the whole text

    // Default limits, for rows that test only how the text is cut into pieces.
    const XmlLimits plain;
    const auto add = [&plain](const QByteArray& name, const QString& text, const QString& refusal = QString()) {
        QTest::newRow(name.constData()) << text << plain.maxChars << plain.maxDepth << plain.maxAttributes
                                        << plain.maxElements << refusal;
    };
    // The reader's own cases, long texts a little over a piece (a tag of 600
    // attributes runs past its bound).
    for (const BoundedRow& row : BoundedRows(5000, 600))
        QTest::newRow(row.name.constData()) << row.text << plain.maxChars << row.maxDepth << row.maxAttributes
                                            << plain.maxElements << (row.refused ? row.error : QString());

    // What follows the document element is read whatever piece it ends.
    const QString body = "<r>" + QString(5000, 'x') + "</r>";
    const QStringList tails = {"<r/>", "junk", QString(QChar(1)), "<!-- c -->junk", " \n<!-- c --><?pi x?>\n",
                               "<!-- c --><r/>", "</r>", "&amp;", "<r a='1' a='2'/>", "<!DOCTYPE r>",
                               "<!-- " + QString(5000, 'c') + " --> <?pi " + QString(5000, 'p') + "?>"};
    for (int i = 0; i < tails.size(); ++i) {
        // Of these tails only a document type is refused. Other junk after the element is a fault
        // of the text, or none, as Qt decides.
        const QString refusal = tails.at(i).startsWith("<!D") ? BoundedXmlReader::DocumentTypeMessage() : QString();
        add("after a short document " + QByteArray::number(i), "<r/>" + tails.at(i), refusal);
        add("after a long document " + QByteArray::number(i), body + tails.at(i), refusal);
    }

    // "]]>" is not text, wherever it is cut.
    add("']]>' in text", "<r>a]]>b</r>");
    add("']]>' after brackets", "<r>" + QString(5000, ']') + ">b</r>");
    add("']]' and '>' apart", "<r>a]]b>c]] ></r>");
    add("']]>' in a value", "<r a=']]>'/>");
    add("']]>' after a long text", "<r>" + QString(4094, 'x') + "]]>b</r>");
    // Qt's reader takes a NUL in "]]" NUL ">" for nothing when it sees the
    // three whole.
    const QChar nul(0);
    // Rows with "]]>" split by NULs check that a NUL inside the three characters gives the same
    // reading at every cut as when the text is whole.
    add("']]' NUL '>'", "<r>a]]" + QString(nul) + ">b</r>");
    add("']]' two NULs '>'", "<r>a]]" + QString(2, nul) + ">b</r>");
    add("']' NUL ']>'", "<r>a]" + QString(nul) + "]>b</r>");
    add("']]' NUL '>' after a long text", "<r>" + QString(4093, 'x') + "]]" + QString(nul) + ">b</r>");
    add("NUL in text", "<r>a" + QString(nul) + "b</r>");

    // Long comments, sections and instructions everywhere they may stand.
    const QString longChars(5000, 'c');
    add("long comment before the document", "<!--" + longChars + "--><r/>");
    add("long comment after the document", "<r/><!--" + longChars + "-->");
    add("long comment holding '--'", "<r><!--" + longChars + "-- --></r>");
    add("long comment not closed", "<r><!--" + longChars);
    add("long CDATA holding ']]'", "<r><![CDATA[" + longChars + "]]]]></r>");
    add("long CDATA not closed", "<r><![CDATA[" + longChars);
    add("long CDATA before the document", "<![CDATA[" + longChars + "]]><r/>");
    add("long instruction", "<r><?pi " + longChars + "?></r>");
    add("long instruction before the document", "<?xml version='1.0'?><?pi " + longChars + "?><r/>");
    add("long instruction not closed", "<r><?pi " + longChars);
    add("long declaration", "<?xml version='1.0' encoding='UTF-8' " + longChars + "?><r/>");
    add("declaration not first", "<r/><?xml version='1.0'?>");
    add("long end tag", "<r></" + longChars + ">");
    // A name of 5000 characters is refused as a long tag, and the message carries only the first
    // 64 characters of the name.
    add("long element name", "<r><" + longChars + "/></r>", BoundedXmlReader::LongTagMessage(longChars.left(64)));
    add("long entity name", "<r>&" + longChars + ";</r>");
    add("long character reference", "<r>&#" + QString(5000, '0') + "65;</r>");
    add("long value", "<r a='" + longChars + "'/>", BoundedXmlReader::LongTagMessage("r"));
    // "<r a='" is 6 characters and "'/>" is 3, so 4096 − 9 filler characters make a tag of exactly
    // 4096.
    const QString filler(4096 - 9, 'v');  // a tag of exactly the bound: <r a='...'/>
    add("tag at its bound", "<r><r a='" + filler + "'/></r>");
    add("tag one over its bound", "<r><r a='" + filler + "v'/></r>", BoundedXmlReader::LongTagMessage("r"));
    // Quoted '>' characters do not end the tag, so its full length of more than 6000 characters
    // counts.
    add("'>' quoted in a long tag", "<r><r a='" + QString(3000, '>') + "' b=\"" + QString(3000, '>') + "\"/></r>",
        BoundedXmlReader::LongTagMessage("r"));
    add("tag not closed", "<r><r a='1'");

    // Declarations other than comments and sections, anywhere.
    const QString doctype = BoundedXmlReader::DocumentTypeMessage();
    add("document type inside the element", "<r>t<!DOCTYPE r [<!ENTITY a 'x'>]>&a;</r>", doctype);
    add("document type after the element", "<r/><!DOCTYPE r [<!ENTITY a 'x'>]>", doctype);
    add("document type after a long comment", "<!--" + longChars + "--><!DOCTYPE r><r/>", doctype);
    add("other declaration", "<r><!ELEMENT r ANY></r>", doctype);
    add("declaration at the end", "<r/><!");
    // A document type inside an attribute value, comment, instruction or section is plain content
    // and is not refused.
    add("document type in a value", "<r a='<!DOCTYPE r>'/>");
    add("document type in a comment, a section and an instruction",
        "<!-- <!DOCTYPE r> --><?pi <!DOCTYPE r>?><r><![CDATA[<!DOCTYPE r>]]></r>");

    // Line ends, pairs and marks cut anywhere.
    add("line ends", "<?xml version='1.0'?>\r\n<r a='1\r\n2'>\r\n" + QString("a\r\nb\rc\n").repeated(600) + "</r>\r\n");
    add("line ends before a fault", "<?xml\r\n\t<r>\r\n\r" + QString("a\r\nb\rc\n").repeated(600) + "\r\n<r a='1\r\n'>");
    add("surrogate pairs", "<r a='" + QString::fromUtf8("\xF0\x9F\x98\x80") + "'>"
                               + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(3000) + "</r>");
    add("byte order mark", QString::fromUtf8("\xEF\xBB\xBF<r>") + longChars + "</r>");
    add("two byte order marks", QString(2, QChar(0xFEFF)) + "<r>" + longChars + "</r>");
    add("two byte order marks, short", QString(2, QChar(0xFEFF)) + "<r/>");
    add("three byte order marks", QString(3, QChar(0xFEFF)) + "<r/>");
    add("byte order mark after a blank", " " + QString(QChar(0xFEFF)) + "<r/>");
    add("byte order mark and a declaration",
        QString::fromUtf8("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<r>") + longChars + "</r>");
    add("invalid character after a long text", "<r>" + longChars + QChar(2) + "</r>");
    add("references cut anywhere", "<r>" + QStringLiteral("&amp;&#x41;&#66;&lt;").repeated(400) + "</r>");

    // The shapes every reader of outside text refuses, around a sound reply.
    XmlLimits limits;
    limits.maxChars = 64 * 1024;
    limits.maxDepth = 8;
    limits.maxAttributes = 4;
    limits.maxElements = 300;
    const QString reply = "<corvane><reference error=\"100\"><providers><item><id>1</id></item></providers>"
                          "</reference></corvane>";
    for (const hostilexml::Shape& shape : hostilexml::Shapes(reply, "<providers>", limits)) {
        // Of the hostile shapes, the undeclared entity is an ordinary fault of the text; all
        // others are expected as refusals with their reason.
        const bool refused = shape.reason != QStringLiteral("Entity 'c' not declared.");
        QTest::newRow(shape.name) << shape.text << limits.maxChars << limits.maxDepth << limits.maxAttributes
                                  << limits.maxElements << (refused ? shape.reason : QString());
    }
}

void TestParsers::boundedReaderAnyCut()
{
    using namespace hostilexml;
    QFETCH(QString, text);
    QFETCH(qsizetype, maxChars);
    QFETCH(int, maxDepth);
    QFETCH(int, maxAttributes);
    QFETCH(qsizetype, maxElements);
    QFETCH(QString, refusal);
    // Aggregate order is maxChars, maxDepth, maxAttributes, maxElements, matching the fetched
    // columns.
    const XmlLimits limits{maxChars, maxDepth, maxAttributes, maxElements};

    // The same reading whatever the size of the pieces (past the text's
    // length every piece size is one piece).
    const Reading first = ReadBounded(text, limits, 1);
    // Piece sizes run from 2 up to `kPieceChars`, stopping one past the text's length, since
    // larger pieces hold the whole text.
    for (qsizetype piece = 2; piece <= BoundedXmlReader::kPieceChars && piece <= text.size() + 1; ++piece) {
        const QString difference = Difference(ReadBounded(text, limits, piece), first);
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("pieces of %1: ").arg(piece) + difference));
    }
    // The largest piece size is always checked, even when the loop above stopped early on a short
    // text.
    QCOMPARE(Difference(ReadBounded(text, limits, BoundedXmlReader::kPieceChars), first), QString());

    // That reading is Qt's of the whole text, or its start and a refusal.
    QCOMPARE(AgainstWhole(first, ReadWhole(text)), QString());
    // Refusal is expected exactly when the row names one, and then its message must match.
    QCOMPARE(first.refused, !refusal.isEmpty());
    if (first.refused)
        QCOMPARE(first.error, refusal);
}

// ---------------------------------------------------------------- one reading per reply

void TestParsers::repeatedAndInterleavedReplies()
{
    ReplyParsers parsers;
    // Reply a has 2 providers, 3 order entries and 4 taxes; reply b has 5 providers, 1 order entry
    // and two version attributes.
    const QString a = Reference(Entries(Providers, 2) + Entries(Order, 3) + Entries(Taxes, 4),
                                "error=\"100\"", "providers=\"1\"");
    const QString b = Reference(Entries(Providers, 5) + Entries(Order, 1), "error=\"100\"",
                                "providers=\"2\" news=\"3\"");

    // Asked twice in a row: the second answer is as complete as the first.
    QCOMPARE(parsers.ParseProvidersDictionary(a).size(), 2);
    // A second call on the same reply returns the full list again, not a shorter or empty one.
    QCOMPARE(parsers.ParseProvidersDictionary(a).size(), 2);
    // Interleaved replies never mix.
    QCOMPARE(parsers.ParseProvidersDictionary(b).size(), 5);
    QCOMPARE(parsers.ParseProvidersOrderDictionary(a).size(), 3);
    QCOMPARE(parsers.ParseProvidersOrderDictionary(b).size(), 1);
    QCOMPARE(parsers.ParseTaxesDictionary(a).size(), 4);
    // Reply b has no taxes dictionary, so asking for it after reply a gives nothing from a.
    QCOMPARE(parsers.ParseTaxesDictionary(b).size(), 0);
    QCOMPARE(parsers.ParseDictionariesVersions(b).size(), 2);
    QCOMPARE(parsers.ParseDictionariesVersions(a).size(), 1);

    // A reply of the same length that differs in one character.
    QString c = a;
    // Changing "2" to "7" keeps the length, so only the characters themselves tell a and c apart.
    c.replace("<id>2</id>", "<id>7</id>");
    QCOMPARE(c.size(), a.size());
    QCOMPARE(parsers.ParseProvidersDictionary(a).at(1).ProviderID, 2);
    QCOMPARE(parsers.ParseProvidersDictionary(c).at(1).ProviderID, 7);

    // The same reply through another parser object on the same thread.
    ReplyParsers other;
    QCOMPARE(parsers.ParseProvidersOrderDictionary(a).size(), 3);
    QCOMPARE(other.ParseProvidersOrderDictionary(a).size(), 3);
    QCOMPARE(other.ParseProvidersDictionary(a).size(), 2);

    // Every part taken in turn, then all again.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(parsers.ParseDictionariesVersions(a).size(), 1);
        QCOMPARE(parsers.ParseProvidersDictionary(a).size(), 2);
        QCOMPARE(parsers.ParseProvidersOrderDictionary(a).size(), 3);
        QCOMPARE(parsers.ParseFavoriteProvidersDictionary(a).size(), 0);
        QCOMPARE(parsers.ParseTaxesDictionary(a).size(), 4);
        QCOMPARE(parsers.ParsePaymentMarginsDictionary(a).size(), 0);
        QCOMPARE(parsers.ParseFavoriteAccountsDictionary(a).size(), 0);
        QCOMPARE(parsers.ParseNewsDictionary(a).size(), 0);
        QCOMPARE(parsers.ParseAgentInfo(a).Name, QString());
    }
    // Clears `ReferenceCache` so that what this test left there does not reach the tests after it.
    ReferenceCache::Clear();
}

void TestParsers::rawDataReplyChangedAfterwards()
{
    // A caller may hand over text it does not own and change it in place
    // afterwards; what was kept of the first reading must not follow.
    const QString first = Reference(Entries(Providers, 2) + Entries(Order, 2));
    QString changed = first;
    changed.replace("<provider>2</provider>", "<provider>8</provider>");
    QCOMPARE(changed.size(), first.size());
    QVERIFY(changed != first);

    // The reply is copied into a buffer the test owns, and `fromRawData` makes a QString that
    // points into it without copying.
    QList<QChar> buffer(first.begin(), first.end());
    const QString raw = QString::fromRawData(buffer.data(), buffer.size());
    ReplyParsers parsers;
    QCOMPARE(parsers.ParseProvidersDictionary(raw).size(), 2);
    // Overwrites the same buffer in place with the changed reply, which has the same length, so
    // `raw` now reads as the changed text.
    std::copy(changed.begin(), changed.end(), buffer.begin());  // same buffer, new reply
    QCOMPARE(raw, changed);
    const QList<ProviderOrder> order = parsers.ParseProvidersOrderDictionary(raw);
    QCOMPARE(order.size(), 2);
    // `Entries` gave the second order entry provider 2; after the change it must read 8, proving
    // the parser reads the new text.
    QCOMPARE(order.at(1).ProviderID, 8);
    ReferenceCache::Clear();
}

void TestParsers::fullSequenceOnTwoThreads()
{
    // The dictionary update parses on a worker while the GUI thread parses
    // other replies with the same object.
    int level = 2;
    ReplyParsers parsers(&level);
    QAtomicInt emitted(0);
    // A direct connection runs the lambda on whichever thread emits, so the counter is atomic.
    connect(&parsers, &ReplyParsers::OnLoggingNeeded, this,
            [&emitted](LogEntryContainer) { emitted.fetchAndAddOrdered(1); }, Qt::DirectConnection);

    // A good reply gives two versions, 20 providers, 7 order entries, 9 taxes and agent name "T".
    const QString good = Reference(Wrap("providers", FullProviderItem().repeated(20)) + Entries(Order, 7)
                                       + Entries(Taxes, 9) + "<userinfo><title>T</title></userinfo>",
                                   "error=\"100\"", "providers=\"1\" news=\"2\"");
    // Server error 202 refuses every dictionary, but the `providers` attribute still gives one
    // version.
    const QString refused = Reference(Entries(Providers, 4), "error=\"202\"", "providers=\"9\"");
    const int rounds = 60;

    auto sequence = [&parsers, rounds](const QString &xml, bool ok) {
        int failures = 0;
        for (int i = 0; i < rounds; ++i) {
            // A round counts as failed if any result is wrong. When ok, the providers list is read
            // twice, and its first entry must be the full item's provider 501.
            const bool right =
                parsers.ParseDictionariesVersions(xml).size() == (ok ? 2 : 1)
                && parsers.ParseProvidersDictionary(xml).size() == (ok ? 20 : 0)
                && (!ok || parsers.ParseProvidersDictionary(xml).first().ProviderID == 501)
                && parsers.ParseProvidersOrderDictionary(xml).size() == (ok ? 7 : 0)
                && parsers.ParseFavoriteProvidersDictionary(xml).isEmpty()
                && parsers.ParseTaxesDictionary(xml).size() == (ok ? 9 : 0)
                && parsers.ParsePaymentMarginsDictionary(xml).isEmpty()
                && parsers.ParseFavoriteAccountsDictionary(xml).isEmpty()
                && parsers.ParseNewsDictionary(xml).isEmpty()
                && parsers.ParseAgentInfo(xml).Name == (ok ? QStringLiteral("T") : QString());
            if (!right)
                ++failures;
        }
        return failures;
    };

    // Two pool threads and this thread use the one parser object at the same time, one of them
    // with the refused reply.
    QFuture<int> worker = QtConcurrent::run(sequence, good, true);
    QFuture<int> second = QtConcurrent::run(sequence, refused, false);
    const int here = sequence(good, true);
    QCOMPARE(here, 0);
    QCOMPARE(worker.result(), 0);
    QCOMPARE(second.result(), 0);
    // The refused reply logs once per dictionary parser and agent details.
    QCOMPARE(emitted.loadAcquire(), rounds * 8);
    // The last stored entry has to come from the refused reply, the only one that logs.
    QVERIFY(parsers.GetLastEntry().text.contains("server returned document error: 202"));
}

QTEST_MAIN(TestParsers)
#include "tst_parsers.moc"
