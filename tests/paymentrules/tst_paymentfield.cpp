/*
 * Tests for how a tab-separated definition line is parsed into a PaymentFieldDefinition, and for
 * how a PaymentField built from the same line behaves. Line() builds definition lines with three
 * placeholder parts in front, and Type() feeds text to a widget key by key. The rows check the
 * parsed caption, expression, allow or deny list and prefix. They then check how the widget uses
 * these: whole-input validity, the list check on the start of the input, a prefix added to Value
 * and stripped by SetValue, and key filtering while typing. The last slots cover characters that
 * cannot reach the server, whether pasted or set by the program, and the widget's fixed form.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "paymentfield.h"
#include "paymentfieldvalidator.h"

namespace {

// A definition line from its parts 3 onwards; parts 0 to 2 are the server's.
QString Line(const QStringList& fromCaption)
{
    // Line({"Номер", "\\d{10}"}) gives "1\t2\t3\tНомер\t\\d{10}", so the caption lands in part 3,
    // the expression in part 4, the list in part 5 and the prefix in part 6.
    return (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")} + fromCaption)
        .join(QLatin1Char('\t'));
}

// Types a text key by key, as the operator would (any alphabet).
void Type(QWidget* widget, const QString& text)
{
    // Each character is sent as a press and a release with Key_unknown and the character as text.
    // Input then goes through the line edit's validator as real typing does, whatever the
    // alphabet.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace

class TestPaymentField : public QObject
{
    Q_OBJECT

private slots:
    void definition_data();
    void definition();
    void lines();
    void lists_data();
    void lists();
    void prefix_data();
    void prefix();
    void typing_data();
    void typing();
    void characters_data();
    void characters();
    void form();
};

void TestPaymentField::definition_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("allowList");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("prepend");

    // A line without an expression part, whether empty or only four parts, is unconfigured. The
    // caption falls back to "FieldName", the list is an empty allow list, and there is no prefix.
    QTest::newRow("empty line") << QString() << false << "FieldName" << QString() << true << QStringList()
                                << QString() << false;
    QTest::newRow("four parts") << "a\tb\tc\tНомер" << false << "FieldName" << QString() << true
                                << QStringList() << QString() << false;
    QTest::newRow("caption and expression") << Line({"Номер", "\\d{10}"}) << true << "Номер" << "\\d{10}"
                                            << true << QStringList() << QString() << false;
    // An empty expression part still configures the field. Such a field then accepts only empty
    // input.
    QTest::newRow("empty expression") << Line({"Номер", ""}) << true << "Номер" << "" << true << QStringList()
                                      << QString() << false;
    // A leading "!" makes the list a deny list, and its entries split on ";". In "+3;1", the text
    // before ";" is the prefix and 1 means it is prepended.
    QTest::newRow("deny list and prefix") << Line({"Телефон", "\\d{2}", "!8;7", "+3;1"}) << true << "Телефон"
                                          << "\\d{2}" << false << QStringList{"8", "7"} << "+3" << true;
    // Without "!" the list is an allow list, and empty entries between semicolons are dropped.
    QTest::newRow("allow list, empty entries dropped")
        << Line({"Счет", "\\d{3}", ";90;;91;"}) << true << "Счет" << "\\d{3}" << true << QStringList{"90", "91"}
        << QString() << false;
    QTest::newRow("empty list part") << Line({"Счет", "\\d+", "", "+7;1"}) << true << "Счет" << "\\d+" << true
                                     << QStringList() << "+7" << true;
    // A prefix with no flag after it is dropped entirely, not even shown.
    QTest::newRow("prefix without flag is ignored") << Line({"Счет", "\\d+", "", "+3"}) << true << "Счет"
                                                    << "\\d+" << true << QStringList() << QString() << false;
    // Flag 0 shows the prefix in the label without adding it to the value.
    QTest::newRow("prefix shown, not prepended") << Line({"Счет", "\\d+", "", "+3;0"}) << true << "Счет"
                                                 << "\\d+" << true << QStringList() << "+3" << false;
    // Empty entries in the prefix part are skipped, so ";+3;;1" reads as prefix "+3" with flag 1.
    QTest::newRow("prefix with empty entries") << Line({"Счет", "\\d+", "", ";+3;;1"}) << true << "Счет" << "\\d+"
                                               << true << QStringList() << "+3" << true;
    // A lone "!" gives an empty deny list.
    QTest::newRow("lone deny mark") << Line({"Счет", "\\d+", "!"}) << true << "Счет" << "\\d+" << false
                                    << QStringList() << QString() << false;
}

void TestPaymentField::definition()
{
    QFETCH(QString, line);
    QFETCH(bool, configured);
    QFETCH(QString, caption);
    QFETCH(QString, expression);
    QFETCH(bool, allowList);
    QFETCH(QStringList, list);
    QFETCH(QString, prefix);
    QFETCH(bool, prepend);

    const PaymentFieldDefinition definition = PaymentFieldDefinition::Parse(line);
    QCOMPARE(definition.configured, configured);
    QCOMPARE(definition.caption, caption);
    // In every row hasExpression equals configured.
    QCOMPARE(definition.hasExpression, configured);
    QCOMPARE(definition.expression, expression);
    QCOMPARE(definition.allowList, allowList);
    QCOMPARE(definition.prefixList, list);
    QCOMPARE(definition.prefix, prefix);
    QCOMPARE(definition.prepend, prepend);

    PaymentField field(line);
    QCOMPARE(field.FieldName(), caption);
    // The fieldPrefix label shows any parsed prefix, but Prefix() returns it only when it is
    // prepended.
    QCOMPARE(field.findChild<QLabel*>(QStringLiteral("fieldPrefix"))->text(), prefix);
    QCOMPARE(field.Prefix(), prepend ? prefix : QString());
}

void TestPaymentField::lines()
{
    const QString first = Line({"Номер", "\\d+"});
    const QString second = Line({"ФИО", ".*"});
    // Lines are split on "\r", and the empty pieces from "\r\r" and the trailing "\r" are dropped.
    const QString description = first + "\r\r" + second + "\r";
    QCOMPARE(PaymentFieldDefinition::Lines(description), (QStringList{first, second}));
    QCOMPARE(PaymentFieldDefinition::Captions(description), (QStringList{"Номер", "ФИО"}));
    QCOMPARE(PaymentFieldDefinition::Lines(QString()), QStringList());
}

void TestPaymentField::lists_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("valid");

    const QString deny = Line({"Телефон", "\\d{2}", "!8;7", "+3;1"});
    // A deny list refuses input starting with 8 or 7. The expression must still match the whole
    // input.
    QTest::newRow("deny: other start") << deny << "91" << true;
    QTest::newRow("deny: denied start") << deny << "81" << false;
    QTest::newRow("deny: other denied start") << deny << "70" << false;
    QTest::newRow("deny: expression still rules") << deny << "9" << false;

    const QString allow = Line({"Счет", "\\d{3}", "90;91"});
    // An allow list needs both a listed start and a matching expression. Empty input fails.
    QTest::newRow("allow: unlisted start") << allow << "931" << false;
    QTest::newRow("allow: listed start") << allow << "912" << true;
    QTest::newRow("allow: listed start, bad expression") << allow << "90x" << false;
    QTest::newRow("allow: empty input") << allow << "" << false;

    // Only entries as long as the first one compare: a shorter entry matches
    // only an input that is itself that short.
    const QString mixed = Line({"Счет", "\\d{1,3}", "90;7"});
    QTest::newRow("mixed: short entry, short input") << mixed << "7" << true;
    QTest::newRow("mixed: short entry, longer input") << mixed << "71" << false;
    QTest::newRow("mixed: long entry") << mixed << "901" << true;

    const QString denyLong = Line({"Счет", "\\d{4}", "!123;45"});
    QTest::newRow("deny long: denied") << denyLong << "1234" << false;
    // "4567" is compared by its first three characters, "456", which never equals "45".
    QTest::newRow("deny long: short entry never equals a long start") << denyLong << "4567" << true;

    const QString unconfigured = "a\tb\tc\tНомер";
    // An unconfigured field accepts any text, including an empty one.
    QTest::newRow("unconfigured: anything") << unconfigured << "что угодно 123" << true;
    QTest::newRow("unconfigured: empty") << unconfigured << "" << true;

    const QString withExpression = Line({"Номер", "\\d{2}"});
    // The expression must match the whole input, and empty input fails a non-empty pattern.
    QTest::newRow("expression: empty input is not valid") << withExpression << "" << false;
    QTest::newRow("expression: whole match only") << withExpression << "123" << false;

    const QString emptyExpression = Line({"Номер", ""});
    // An empty expression matches only empty input.
    QTest::newRow("empty expression: empty") << emptyExpression << "" << true;
    QTest::newRow("empty expression: any text") << emptyExpression << "1" << false;
}

void TestPaymentField::lists()
{
    QFETCH(QString, line);
    QFETCH(QString, input);
    QFETCH(bool, valid);

    PaymentField field(line);
    // SetText stores the text unchanged, and IsValid judges that stored text.
    field.SetText(input);
    QCOMPARE(field.Text(), input);
    QCOMPARE(field.IsValid(), valid);
}

void TestPaymentField::prefix_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("storedValue");
    QTest::addColumn<QString>("refilledText");

    const QString prepended = Line({"Телефон", "\\d{2}", "!8;7", "+3;1"});
    // Value puts the prepended "+3" before the typed "91", giving "+391". SetValue strips it
    // again, so the text becomes "91".
    QTest::newRow("prepended") << prepended << "91" << "+391" << "+391" << "91";
    // A stored value without the prefix keeps every character.
    QTest::newRow("stored without the prefix") << prepended << "91" << "+391" << "391" << "391";
    // A stored value shorter than the prefix is kept as it is.
    QTest::newRow("stored shorter than the prefix") << prepended << "91" << "+391" << "+" << "+";
    const QString shown = Line({"Счет", "\\d+", "", "+3;0"});
    // A shown-only prefix is never added to Value or stripped by SetValue.
    QTest::newRow("shown only") << shown << "91" << "91" << "+391" << "+391";
    const QString flagOnly = Line({"Счет", "\\d+", "", "+3"});
    QTest::newRow("flag missing") << flagOnly << "91" << "91" << "91" << "91";
    const QString none = Line({"Счет", "\\d+"});
    QTest::newRow("no prefix part") << none << "91" << "91" << "91" << "91";
}

void TestPaymentField::prefix()
{
    QFETCH(QString, line);
    QFETCH(QString, input);
    QFETCH(QString, value);
    QFETCH(QString, storedValue);
    QFETCH(QString, refilledText);

    PaymentField field(line);
    field.SetText(input);
    QCOMPARE(field.Value(), value);
    QCOMPARE(field.Text(), input);
    field.SetValue(storedValue);
    QCOMPARE(field.Text(), refilledText);
    // Clear empties the text whatever the prefix.
    field.Clear();
    QCOMPARE(field.Text(), QString());
}

void TestPaymentField::typing_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("valid");

    // Keys that cannot lead to a match are refused. "a" is dropped, and "3" would exceed two
    // digits, leaving "12".
    QTest::newRow("two digits") << "\\d{2}" << "1a23" << "12" << true;
    // An unfinished input is kept but not valid.
    QTest::newRow("still growing") << "\\d{3}" << "12" << "12" << false;
    // "-" is refused until three digits are in place. Keys 1,2,-,3,-,4,5 give "123-45".
    QTest::newRow("separator must come in place") << "\\d{3}-\\d{2}" << "12-3-45" << "123-45" << true;
    // "x" can complete neither alternative, so "ab" stays and is not valid.
    QTest::newRow("alternatives") << "(abc|abd)" << "abx" << "ab" << false;
    QTest::newRow("alternatives completed") << "(abc|abd)" << "abd" << "abd" << true;
    // Matching is case-sensitive, so "B" is refused by [a-z].
    QTest::newRow("case matters") << "[a-z]+" << "aBc" << "ac" << true;
    // The digit is refused while Cyrillic letters and the space are kept.
    QTest::newRow("cyrillic") << "[А-Яа-я ]+" << "Иван 1Ив" << "Иван Ив" << true;
    // An empty expression refuses every key, and the empty text left is valid.
    QTest::newRow("empty expression refuses every key") << "" << "abc" << "" << true;
    // The anchors in the pattern still work: "8" is refused and "712" is kept.
    QTest::newRow("anchors in the pattern") << "^7\\d{2}$" << "8712" << "712" << true;
    // The optional tail allows two decimals, so the final "5" is refused.
    QTest::newRow("optional tail") << "\\d+(\\.\\d{1,2})?" << "12.345" << "12.34" << true;
}

void TestPaymentField::typing()
{
    QFETCH(QString, expression);
    QFETCH(QString, keys);
    QFETCH(QString, kept);
    QFETCH(bool, valid);

    PaymentField field(Line({"Поле", expression}));
    field.show();
    QLineEdit* input = field.Input();
    QVERIFY(input);
    Type(input, keys);
    QCOMPARE(input->text(), kept);
    QCOMPARE(field.IsValid(), valid);
}

void TestPaymentField::characters_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("problem");

    const QString any = Line({"ФИО", ".*"});
    const QString unconfigured = "a\tb\tc\tФИО";
    // A tab is refused even by a field with no expression.
    QTest::newRow("tab") << any << "Иванов\tИван" << "Символ табуляции в реквизитах недопустим";
    QTest::newRow("tab, no expression") << unconfigured << "a\tb" << "Символ табуляции в реквизитах недопустим";
    // The literal text "&#x9;" is refused because it is the text Join puts between fields.
    QTest::newRow("separator text") << any << "a&#x9;b" << "Текст \"&#x9;\" в реквизитах недопустим";
    // A character that KOI8-R cannot encode is named in the message.
    QTest::newRow("not in KOI8-R") << any << "№ 5" << "Символ \"№\" не может быть передан на сервер";
    // A character outside the basic plane is quoted whole in the message, not as half of a pair.
    QTest::newRow("outside the basic plane") << unconfigured << QString::fromUtf8("a\xF0\x9F\x98\x80")
                                             << QString::fromUtf8("Символ \"\xF0\x9F\x98\x80\" не может быть передан на сервер");
    // Ё, ё and the characters <, & and > pass this check.
    QTest::newRow("KOI8-R letters are fine") << any << "Ёжиков ёж <&>" << QString();
}

void TestPaymentField::characters()
{
    QFETCH(QString, line);
    QFETCH(QString, pasted);
    QFETCH(QString, problem);

    QCOMPARE(PaymentFieldValidator::CharacterProblem(pasted), problem);

    // Pasted into the input: a text with such a character never gets in,
    // and the field says why.
    PaymentField field(line);
    field.show();
    QSignalSpy rejected(field.Input(), &QLineEdit::inputRejected);
    // insert goes through the validator as a paste would. A refused text leaves the field empty,
    // emits inputRejected once, and LastRejection gives the reason.
    field.Input()->insert(pasted);
    if (problem.isEmpty()) {
        QCOMPARE(field.Text(), pasted);
        QVERIFY(field.IsValid());
        QCOMPARE(rejected.count(), 0);
    } else {
        QCOMPARE(field.Text(), QString());
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(field.LastRejection(), problem);
    }

    // Put in by the program (a refill, an import): kept, but never valid.
    field.SetText(pasted);
    QCOMPARE(field.Text(), pasted);
    QCOMPARE(field.IsValid(), problem.isEmpty());
    QCOMPARE(field.CharacterProblem(), problem);
}

void TestPaymentField::form()
{
    PaymentField field(Line({"Номер", "\\d+", "", "+7;1"}));
    // The form's object names, title, 503x78 size and maximum height are checked as they stand.
    QCOMPARE(field.objectName(), QStringLiteral("PaymentField"));
    QCOMPARE(field.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(field.size(), QSize(503, 78));
    QCOMPARE(field.maximumHeight(), 78);
    QVERIFY(field.findChild<QLineEdit*>(QStringLiteral("fieldBox")));
    QCOMPARE(field.findChild<QLabel*>(QStringLiteral("fieldName"))->text(), QStringLiteral("Номер"));

    field.show();
    field.SetText(QStringLiteral("123"));
    // FocusInput puts the cursor at the start even when text is already present.
    field.FocusInput();
    QCOMPARE(field.Input()->cursorPosition(), 0);
    // SetEnabled disables only the input; the field widget itself stays enabled.
    field.SetEnabled(false);
    QVERIFY(!field.Input()->isEnabled());
    QVERIFY(field.isEnabled());

    // A field built from an empty definition shows "FieldName" and is valid while empty.
    PaymentField bare(QString{});
    QCOMPARE(bare.FieldName(), QStringLiteral("FieldName"));
    QVERIFY(bare.IsValid());
}

QTEST_MAIN(TestPaymentField)
#include "tst_paymentfield.moc"
