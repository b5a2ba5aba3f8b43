/*
 * Data-driven Qt Test cases for the PaymentChecks rules and the PaymentData text helpers. Each
 * *_data slot fills a table, and the slot of the same name reads it back with QFETCH and compares
 * one function's result per row. The rows cover joining field values and escaping them for XML,
 * refusing amounts, the soft and hard thresholds, finding a duplicate among recent payments, the
 * look-back start for that search, and building a new Payment record. Fine() and Stored() build
 * the provider and stored payments that the rows share; no state carries over between rows.
 */
#include <QTest>

#include "paymentchecks.h"
#include "common/paymentdata.h"

using namespace PaymentChecks;

namespace {

// Builds the provider with kFineProviderID. Only for this ID is the last field read and compared
// with the accounted amount. Its limits are 100 to 1500000 kopecks.
Provider Fine()
{
    Provider p;
    p.ProviderID = kFineProviderID;
    p.Name = QStringLiteral("ГИБДД");
    p.MinAmount = 100;
    p.MaxAmount = 1500000;
    return p;
}

// Builds a stored payment with the given data, accepted and accounted amounts and cancel flag.
// Every other argument is fixed, so rows differ only in what FindDuplicate compares.
Payment Stored(const QString& data, double accepted, double accounted, bool cancelled = false)
{
    Payment p(1, 0, 7, QStringLiteral("Alpha"), accepted, accounted, data, 100, 100, QDateTime(), QDateTime(),
              cancelled);
    return p;
}

} // namespace

class TestPaymentChecks : public QObject
{
    Q_OBJECT

private slots:
    void paymentData_data();
    void paymentData();
    void amounts_data();
    void amounts();
    void thresholds_data();
    void thresholds();
    void duplicates_data();
    void duplicates();
    void duplicatePeriod();
    void record();
};

// The values column is what Join takes. The data column is what Join must return, and the xml
// column is what ForXml must make of that joined text.
void TestPaymentChecks::paymentData_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("xml");

    // Join puts "&#x9;" between fields and writes an empty value as a single space. So {"A", "",
    // "C"} gives "A&#x9; &#x9;C", and ForXml leaves the separators as they are.
    QTest::newRow("three fields, the middle one empty") << QStringList{"A", "", "C"} << "A&#x9; &#x9;C"
                                                       << "A&#x9; &#x9;C";
    QTest::newRow("one field") << QStringList{"555"} << "555" << "555";
    // With no values, both Join and ForXml give an empty string.
    QTest::newRow("no field") << QStringList() << "" << "";
    // ForXml escapes the markup inside a value but not the "&" of the separators that Join already
    // wrote.
    QTest::newRow("markup in a value") << QStringList{"a<b>&c", "Иванов"} << "a<b>&c&#x9;Иванов"
                                       << "a&lt;b&gt;&amp;c&#x9;Иванов";
    // A tab inside a value becomes the same "&#x9;" text as a field boundary, so the result cannot
    // be told apart from two fields "a" and "b".
    QTest::newRow("a tab in a value") << QStringList{"a\tb"} << "a&#x9;b" << "a&#x9;b";
}

void TestPaymentChecks::paymentData()
{
    QFETCH(QStringList, values);
    QFETCH(QString, data);
    QFETCH(QString, xml);
    // ForXml is fed Join's output, so escaping is checked on the joined text.
    QCOMPARE(PaymentData::Join(values), data);
    QCOMPARE(PaymentData::ForXml(data), xml);
}

void TestPaymentChecks::amounts_data()
{
    QTest::addColumn<Provider>("provider");
    QTest::addColumn<QString>("enteredText");
    QTest::addColumn<QString>("accountedText");
    QTest::addColumn<int>("entered");
    QTest::addColumn<int>("accounted");
    QTest::addColumn<QString>("lastField");
    QTest::addColumn<QString>("refusal");

    // The plain provider allows 1000 to 100000 kopecks, which is 10.00 to 1000.00. The rounding
    // copy differs only in RoundAmount 1, which demands a whole-rouble accounted amount.
    Provider plain;
    plain.ProviderID = 7;
    plain.MinAmount = 1000;
    plain.MaxAmount = 100000;
    Provider rounding = plain;
    rounding.RoundAmount = 1;

    // Each row gives both the texts as typed and their kopeck values. The refusal column holds the
    // expected refusal text, and a null QString means the amounts pass.
    QTest::newRow("passes") << plain << "100" << "98.00" << 10000 << 9800 << "" << QString();
    // A leading zero makes the entered text unacceptable even though it reads as 100.
    QTest::newRow("entered not acceptable") << plain << "0100" << "98.00" << 10000 << 9800 << "" << kEnteredInvalid;
    // The pattern's "." takes any character, but the text must still read as an amount.
    QTest::newRow("entered in exponent form") << plain << "1e3" << "98.00" << 10000 << 9800 << "" << kEnteredInvalid;
    QTest::newRow("entered with another separator") << plain << "12x50" << "98.00" << 10000 << 9800 << ""
                                                    << kEnteredInvalid;
    // The accounted text is checked in its own right: it is refused when empty even though the
    // kopeck value 9800 is filled in.
    QTest::newRow("accounted empty (a reset)") << plain << "100" << "" << 10000 << 9800 << "" << kAccountedInvalid;
    QTest::newRow("accounted negative") << plain << "3" << "-1.00" << 300 << -100 << "" << kAccountedInvalid;
    // With RoundAmount set, 97.50 is refused and 97 passes.
    QTest::newRow("not whole roubles") << rounding << "100" << "97.50" << 10000 << 9750 << "" << kNotWholeRoubles;
    QTest::newRow("whole roubles") << rounding << "100" << "97" << 10000 << 9700 << "" << QString();
    // The limits bound the accounted amount: 10.00 entered, 9.50 credited.
    QTest::newRow("below the minimum") << plain << "10" << "9.50" << 1000 << 950 << "" << kBelowMinimum;
    // The minimum is inclusive: an accounted 1000 against MinAmount 1000 passes.
    QTest::newRow("at the minimum") << plain << "10.50" << "10.00" << 1050 << 1000 << "" << QString();
    // The maximum is exceeded by one kopeck: 100001 against 100000.
    QTest::newRow("above the maximum") << plain << "1001" << "1000.01" << 100100 << 100001 << "" << kAboveMaximum;
    // The accounted amount may not exceed the entered amount, even by one kopeck.
    QTest::newRow("accounted above entered") << plain << "100" << "100.01" << 10000 << 10001 << ""
                                             << kAccountedAboveEntered;
    // For the fine provider, "150,00" with a comma reads as 150 roubles and matches the accounted
    // 15000. 149 differs, and unreadable text such as "сто" gives the same kFineDiffers.
    QTest::newRow("fine equal") << Fine() << "152" << "150" << 15200 << 15000 << "150,00" << QString();
    QTest::newRow("fine differs") << Fine() << "152" << "149" << 15200 << 14900 << "150,00" << kFineDiffers;
    QTest::newRow("fine unreadable") << Fine() << "152" << "150" << 15200 << 15000 << "сто" << kFineDiffers;
    // The same last field against a non-fine provider is not compared at all.
    QTest::newRow("fine only for its provider") << plain << "152" << "150" << 15200 << 15000 << "1" << QString();
}

void TestPaymentChecks::amounts()
{
    QFETCH(Provider, provider);
    QFETCH(QString, enteredText);
    QFETCH(QString, accountedText);
    QFETCH(int, entered);
    QFETCH(int, accounted);
    QFETCH(QString, lastField);
    QFETCH(QString, refusal);
    // The third member is the cost, which is zero here.
    PaymentAmounts amounts{entered, accounted, 0};
    QCOMPARE(AmountsRefusal(provider, enteredText, accountedText, amounts, lastField), refusal);
}

void TestPaymentChecks::thresholds_data()
{
    QTest::addColumn<bool>("useSoft");
    QTest::addColumn<bool>("useHard");
    QTest::addColumn<int>("entered");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("refused");

    // Soft 3000, hard 5000 kopecks.
    QTest::newRow("below both") << true << true << 2999 << false << false;
    // The soft threshold is inclusive: at 3000 the operator is asked.
    QTest::newRow("at the soft one") << true << true << 3000 << true << false;
    QTest::newRow("just below the hard one") << true << true << 4999 << true << false;
    // With both thresholds on, the hard refusal takes over at 5000, and the soft question is asked
    // only from 3000 up to 4999.
    QTest::newRow("at the hard one") << true << true << 5000 << false << true;
    // With the hard threshold off, the soft one keeps asking above the hard value.
    QTest::newRow("soft alone above the hard value") << true << false << 6000 << true << false;
    QTest::newRow("hard alone") << false << true << 5000 << false << true;
    QTest::newRow("neither") << false << false << 9000 << false << false;
}

void TestPaymentChecks::thresholds()
{
    QFETCH(bool, useSoft);
    QFETCH(bool, useHard);
    QFETCH(int, entered);
    QFETCH(bool, asks);
    QFETCH(bool, refused);
    PaymentCheckSettings settings;
    settings.useSoftThreshold = useSoft;
    settings.softThreshold = 3000;
    settings.useHardThreshold = useHard;
    settings.hardThreshold = 5000;
    QCOMPARE(AsksSoftThreshold(settings, entered), asks);
    // A refusal gives kHardThreshold; otherwise an empty QString.
    QCOMPARE(HardThresholdRefusal(settings, entered), refused ? kHardThreshold : QString());
}

void TestPaymentChecks::duplicates_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<QList<Payment>>("recent");
    QTest::addColumn<int>("found");

    // The new payment: data "555&#x9;Иванов", entered 10000, accounted 9700
    // with a cost of 100: stored accounted 9800.
    const QString data = QStringLiteral("555&#x9;Иванов");
    const Payment same = Stored(data, 10000, 9800);
    const Payment otherAmount = Stored(data, 20000, 19800);
    const Payment otherAccounted = Stored(data, 10000, 9700);
    const Payment otherData = Stored(QStringLiteral("556&#x9;Иванов"), 10000, 9800);
    const Payment cancelled = Stored(data, 10000, 9800, true);

    // found is the index in recent of the first matching payment, or -1 when there is none. Type 0
    // turns the search off.
    QTest::newRow("type 0: never") << 0 << QList<Payment>{same} << -1;
    // Type 1 compares only the data, so otherAmount at index 1 matches despite its different
    // amounts.
    QTest::newRow("type 1: same data") << 1 << QList<Payment>{otherData, otherAmount} << 1;
    QTest::newRow("type 1: other data") << 1 << QList<Payment>{otherData} << -1;
    // Type 2, and any type other than 0 or 1, also compares the entered amount and the stored
    // accounted amount.
    QTest::newRow("type 2: same data and amounts") << 2 << QList<Payment>{otherAmount, same} << 1;
    QTest::newRow("type 2: other entered amount") << 2 << QList<Payment>{otherAmount} << -1;
    // 9700 equals the new accounted amount without the cost. The stored comparison uses 9700 + 100
    // = 9800, so this payment does not match.
    QTest::newRow("type 2: accounted without the cost") << 2 << QList<Payment>{otherAccounted} << -1;
    QTest::newRow("any other type: as 2") << 5 << QList<Payment>{otherAmount, same} << 1;
    // Cancelled payments are skipped even when only the data is compared.
    QTest::newRow("cancelled payments left out") << 1 << QList<Payment>{cancelled} << -1;
    QTest::newRow("nothing stored") << 2 << QList<Payment>() << -1;
}

void TestPaymentChecks::duplicates()
{
    QFETCH(int, checkType);
    QFETCH(QList<Payment>, recent);
    QFETCH(int, found);
    PaymentCheckSettings settings;
    settings.checkType = checkType;
    Provider provider;
    provider.ProviderID = 7;
    // Entered 10000, accounted 9700, cost 100.
    const PaymentAmounts amounts{10000, 9700, 100};
    QCOMPARE(FindDuplicate(settings, recent, QStringLiteral("555&#x9;Иванов"), provider, amounts), found);
}

void TestPaymentChecks::duplicatePeriod()
{
    const QDateTime now(QDate(2026, 12, 14), QTime(15, 30));
    PaymentCheckSettings settings;
    settings.checkPeriod = 0;
    // checkPeriod 0 looks back exactly 24 hours from now.
    QCOMPARE(DuplicatesFrom(settings, now), now.addSecs(-24 * 3600));
    settings.checkPeriod = 2;
    // checkPeriod 2 reaches back three days to the same time of day: from 14 December 15:30 to 11
    // December 15:30.
    QCOMPARE(DuplicatesFrom(settings, now), QDateTime(QDate(2026, 12, 11), QTime(15, 30)));
}

void TestPaymentChecks::record()
{
    Provider provider;
    provider.ProviderID = 7;
    provider.Name = QStringLiteral("Alpha");
    provider.FixedTax = 300;
    const QDateTime now(QDate(2026, 12, 14), QTime(15, 30));
    // A cost above the fixed sum is registered at the fixed sum, and so is
    // the accounted amount stored with it.
    const Payment payment = MakePayment(provider, PaymentAmounts{10000, 9500, 450}, QStringLiteral("1"), now);
    // A new record has ID 0, CorvaneID 0, StateCode -1 and Status 0. Both of its dates are the
    // given time.
    QCOMPARE(payment.ID, 0);
    QCOMPARE(payment.CorvaneID, 0);
    QCOMPARE(payment.ProviderID, 7);
    QCOMPARE(payment.ProviderName, QStringLiteral("Alpha"));
    QCOMPARE(payment.AcceptedAmount, 10000.0);
    // The stored accounted amount includes the capped cost: 9500 + 300 = 9800.
    QCOMPARE(payment.AccountedAmount, 9800.0);
    QCOMPARE(payment.Cost, 300);
    QCOMPARE(payment.PaymentData, QStringLiteral("1"));
    QCOMPARE(payment.StateCode, -1);
    QCOMPARE(payment.Status, 0);
    QCOMPARE(payment.DateCreated, now);
    QCOMPARE(payment.DateUpdated, now);
    QVERIFY(!payment.Cancelled);
    // A FixedTax of 0 sets no cap, so the cost of 450 is kept as given.
    provider.FixedTax = 0;
    QCOMPARE(MakePayment(provider, PaymentAmounts{10000, 9500, 450}, QString(), now).Cost, 450);
}

QTEST_MAIN(TestPaymentChecks)
#include "tst_paymentchecks.moc"
