#include <QTest>

#include <functional>

#include "commission.h"

// Every figure below is worked out by hand from the rules of the commission:
//  rate rule   P = p x 100 in single precision, rounded half to even;
//              share = a x P / 10000, truncated;
//  float rule  p x a / 100 in single precision, truncated toward zero
//              (minimum and maximum only).
// Amounts are kopecks; "c" is the entered amount, "u" the agent's commission.

namespace {

const QDateTime kMonday(QDate(2026, 12, 14), QTime(12, 0));
const QDateTime kSaturday(QDate(2026, 12, 19), QTime(12, 0));

QDateTime At(const QDateTime& day, int h, int m, int s = 0, int ms = 0)
{
    return QDateTime(day.date(), QTime(h, m, s, ms));
}

// A provider that takes a commission but no particular one: no scale entry
// of its own, a maximum of 100 % (so the maximum never bites) and nothing else.
Provider Rates(const std::function<void(Provider&)>& adjust = {})
{
    Provider p;
    p.ProviderID = 7;
    p.MaxAmount = 1500000;
    p.MaxTaxPercents = 100;
    if (adjust)
        adjust(p);
    return p;
}

Tax Row(int threshold, bool percent, float value)
{
    Tax tax;
    tax.Threshold = threshold;
    tax.Type = percent;
    tax.Value = value;
    return tax;
}

PaymentMargin NoMargin()
{
    return PaymentMargin(0, -1, false, 0, QTime(), QTime(), false, 0);
}

PaymentMargin Margin(bool night, float nightValue, QTime start, QTime end, bool holiday, float holidayValue)
{
    return PaymentMargin(1, 7, night, nightValue, start, end, holiday, holidayValue);
}

const PaymentMargin kNight = Margin(true, 1.5f, QTime(22, 0), QTime(6, 0), false, 0);
const PaymentMargin kNightAndWeekend = Margin(true, 1.5f, QTime(22, 0), QTime(6, 0), true, 3.0f);

} // namespace

class TestCommission : public QObject
{
    Q_OBJECT

private slots:
    void compute_data();
    void compute();
    void percentages_data();
    void percentages();
    void amounts_data();
    void amounts();
    void thresholdSignals();
    void operatorCostForLowerAmount();
    void information_data();
    void information();

private:
    static void Add(const char* name, const Provider& provider, const QList<Tax>& scale,
                    const PaymentMargin& margin, bool favourite, const QDateTime& now, const QString& text,
                    int accounted, int cost, int total, const QString& accountedText, const QString& taxText);
    static void Refused(const char* name, const Provider& provider, const QList<Tax>& scale,
                        const PaymentMargin& margin, bool favourite, const QDateTime& now, const QString& text);
};

void TestCommission::Add(const char* name, const Provider& provider, const QList<Tax>& scale,
                         const PaymentMargin& margin, bool favourite, const QDateTime& now, const QString& text,
                         int accounted, int cost, int total, const QString& accountedText, const QString& taxText)
{
    QTest::newRow(name) << provider << scale << margin << favourite << now << text << true << accounted << cost
                        << total << accountedText << taxText;
}

void TestCommission::Refused(const char* name, const Provider& provider, const QList<Tax>& scale,
                             const PaymentMargin& margin, bool favourite, const QDateTime& now, const QString& text)
{
    QTest::newRow(name) << provider << scale << margin << favourite << now << text << false << 0 << 0 << 0
                        << QString() << QString();
}

void TestCommission::compute_data()
{
    QTest::addColumn<Provider>("provider");
    QTest::addColumn<QList<Tax>>("scale");
    QTest::addColumn<PaymentMargin>("margin");
    QTest::addColumn<bool>("favourite");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("served");
    QTest::addColumn<int>("accounted");
    QTest::addColumn<int>("cost");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("accountedText");
    QTest::addColumn<QString>("taxText");

    const QList<Tax> none;
    const PaymentMargin noMargin = NoMargin();
    const Provider plain = Rates();

    // --- The threshold scale: 2.5 % up to 5 roubles, 0.30 roubles up to 10,
    // the default 3 % above.
    const QList<Tax> scale{Row(5, true, 2.5f), Row(10, false, 0.3f)};
    const Provider scaled = Rates([](Provider& p) { p.DefaultTax = 3; });
    // 500 <= 5 x 100: first row; P = 250; 500 x 250 / 10000 = 12.5 -> 12; 500 - 12 = 488.
    Add("threshold: at the first edge", scaled, scale, noMargin, false, kMonday, "5.00", 488, 0, 12, "4.88",
        "Комиссия: 0.12 руб.");
    // 501 > 500: second row, fixed 0.30 x 100 = 30; 501 - 30 = 471.
    Add("threshold: just above the first", scaled, scale, noMargin, false, kMonday, "5.01", 471, 0, 30, "4.71",
        "Комиссия: 0.30 руб.");
    // 1000 <= 1000: second row; 1000 - 30 = 970.
    Add("threshold: at the second edge", scaled, scale, noMargin, false, kMonday, "10.00", 970, 0, 30, "9.70",
        "Комиссия: 0.30 руб.");
    // 1001 above every row: default 3 %, P = 300; 1001 x 300 / 10000 = 30.03 -> 30; 971.
    Add("threshold: above every row, default", scaled, scale, noMargin, false, kMonday, "10.01", 971, 0, 30,
        "9.71", "Комиссия: 0.30 руб.");
    // Unsorted rows are taken in ascending order all the same.
    Add("threshold: rows in any order", scaled, QList<Tax>{Row(10, false, 0.3f), Row(5, true, 2.5f)}, noMargin,
        false, kMonday, "5.00", 488, 0, 12, "4.88", "Комиссия: 0.12 руб.");
    // A row that takes nothing: the whole amount is credited, the default 3 % is not used.
    Add("threshold: row takes nothing", scaled, QList<Tax>{Row(10, true, 0)}, noMargin, false, kMonday, "5.00",
        500, 0, 0, "5.00", "Комиссия: 0.00 руб.");
    // 0.01 % of 500: 500 x 1 / 10000 = 0.05 -> 0: the row takes nothing.
    Add("threshold: share truncates to nothing", scaled, QList<Tax>{Row(10, true, 0.01f)}, noMargin, false,
        kMonday, "5.00", 500, 0, 0, "5.00", "Комиссия: 0.00 руб.");
    // A fixed row of 5 roubles on 5 roubles takes everything: nothing to credit.
    Refused("threshold: fixed row equal to the amount", scaled, QList<Tax>{Row(10, false, 5)}, noMargin, false,
            kMonday, "5.00");
    Refused("threshold: percent row of 100 %", scaled, QList<Tax>{Row(10, true, 100)}, noMargin, false, kMonday,
            "5.00");
    Refused("threshold: fixed row above the amount", scaled, QList<Tax>{Row(10, false, 6)}, noMargin, false,
            kMonday, "5.00");

    // --- The default percentage and the rate rule's rounding.
    // 999 x 250 / 10000 = 24.975 -> 24; 999 - 24 = 975.
    Add("default: 2.5 % of 9.99", Rates([](Provider& p) { p.DefaultTax = 2.5f; }), none, noMargin, false, kMonday,
        "9.99", 975, 0, 24, "9.75", "Комиссия: 0.24 руб.");
    // 0.125 x 100 = 12.5 -> 12 (to even); 10000 x 12 / 10000 = 12.
    Add("default: half goes down to even", Rates([](Provider& p) { p.DefaultTax = 0.125f; }), none, noMargin, false,
        kMonday, "100.00", 9988, 0, 12, "99.88", "Комиссия: 0.12 руб.");
    // 0.375 x 100 = 37.5 -> 38 (to even); 38.
    Add("default: half goes up to even", Rates([](Provider& p) { p.DefaultTax = 0.375f; }), none, noMargin, false,
        kMonday, "100.00", 9962, 0, 38, "99.62", "Комиссия: 0.38 руб.");
    // 0.015 as a float is 0.01499999966; times 100 in single precision is
    // exactly 1.5 -> 2 (in double it would be 1.4999999 -> 1).
    // 1000000 x 2 / 10000 = 200.
    Add("default: product kept in single precision", Rates([](Provider& p) { p.DefaultTax = 0.015f; }), none,
        noMargin, false, kMonday, "10000.00", 999800, 0, 200, "9998.00", "Комиссия: 2.00 руб.");
    // "12,5" and "12.5" are both 1250 kopecks; 2 %: 25.
    Add("default: comma as the separator", Rates([](Provider& p) { p.DefaultTax = 2; }), none, noMargin, false,
        kMonday, "12,5", 1225, 0, 25, "12.25", "Комиссия: 0.25 руб.");
    Add("default: point as the separator", Rates([](Provider& p) { p.DefaultTax = 2; }), none, noMargin, false,
        kMonday, "12.5", 1225, 0, 25, "12.25", "Комиссия: 0.25 руб.");

    // --- The operator's cost: the larger of PayCost and PayCostAppend plus its percentage.
    // 2 % of 10000 = 200; cost max(50, 20 + 10000 x 100 / 10000 = 120) = 120; 10000 - 120 - 200 = 9680.
    Add("cost: append and percent", Rates([](Provider& p) {
            p.DefaultTax = 2; p.PayCost = 50; p.PayCostPercents = 1; p.PayCostAppend = 20;
        }), none, noMargin, false, kMonday, "100.00", 9680, 120, 320, "96.80", "Комиссия: 3.20 руб.");
    // 2 % of 1000 = 20; cost max(50, 0 + 1000 x 100 / 10000 = 10) = 50; 1000 - 50 - 20 = 930.
    Add("cost: the floor wins", Rates([](Provider& p) {
            p.DefaultTax = 2; p.PayCost = 50; p.PayCostPercents = 1;
        }), none, noMargin, false, kMonday, "10.00", 930, 50, 70, "9.30", "Комиссия: 0.70 руб.");
    // Cost 50 alone; 10000 - 50 - 200 = 9750.
    Add("cost: PayCost alone", Rates([](Provider& p) { p.DefaultTax = 2; p.PayCost = 50; }), none, noMargin, false,
        kMonday, "100.00", 9750, 50, 250, "97.50", "Комиссия: 2.50 руб.");
    // The cost takes what the agent left: 10000 - 200 = 9800, 9800 - 9800 is not positive.
    Refused("cost: leaves nothing", Rates([](Provider& p) { p.DefaultTax = 2; p.PayCost = 9800; }), none, noMargin,
            false, kMonday, "100.00");
    // No maximum at all: no commission of any kind (the maximum 0 clears u and cost).
    Add("no maximum: nothing taken", Rates([](Provider& p) {
            p.DefaultTax = 2; p.PayCost = 50; p.MaxTaxPercents = 0; p.MaxTax = 0;
        }), none, noMargin, false, kMonday, "100.00", 10000, 0, 0, "100.00", "Комиссия: 0.00 руб.");

    // --- Minimum.
    // u = 2 % of 1000 = 20; no cost: u raised to MinTax 100; 900.
    Add("minimum: fixed", Rates([](Provider& p) { p.DefaultTax = 2; p.MinTax = 100; }), none, noMargin, false,
        kMonday, "10.00", 900, 0, 100, "9.00", "Комиссия: 1.00 руб.");
    // u = 123457 x 0 = 0; minimum 19.54 % by the float rule: 19.54f x 123457 =
    // 2412349.8 in single precision -> 2412350; / 100 = 24123.5 -> 24123 (truncated).
    // 123457 - 24123 = 99334.
    Add("minimum: percent, float rule", Rates([](Provider& p) { p.MinTaxPercents = 19.54f; }), none, noMargin,
        false, kMonday, "1234.57", 99334, 0, 24123, "993.34", "Комиссия: 241.23 руб.");
    // With a cost the cost makes up the minimum: u 20, cost 50, 70 < 100: cost 80; 1000 - 80 - 20 = 900.
    Add("minimum: made up by the cost", Rates([](Provider& p) {
            p.DefaultTax = 2; p.PayCost = 50; p.MinTax = 100;
        }), none, noMargin, false, kMonday, "10.00", 900, 80, 100, "9.00", "Комиссия: 1.00 руб.");

    // --- Maximum.
    // u = 5 % = 500; maximum max(150, 0) = 150: u 150; 9850.
    Add("maximum: fixed", Rates([](Provider& p) { p.DefaultTax = 5; p.MaxTax = 150; p.MaxTaxPercents = 0; }), none,
        noMargin, false, kMonday, "100.00", 9850, 0, 150, "98.50", "Комиссия: 1.50 руб.");
    // u 500, cost 100: 600 > 150: u = 150 - 100 = 50; 10000 - 100 - 50 = 9850.
    Add("maximum: with a cost", Rates([](Provider& p) {
            p.DefaultTax = 5; p.MaxTax = 150; p.MaxTaxPercents = 0; p.PayCost = 100;
        }), none, noMargin, false, kMonday, "100.00", 9850, 100, 150, "98.50", "Комиссия: 1.50 руб.");
    // The cost alone is above the maximum: u = 80 - 100 = -20; 10000 - 100 + 20 = 9920.
    Add("maximum: below the cost", Rates([](Provider& p) {
            p.DefaultTax = 5; p.MaxTax = 80; p.MaxTaxPercents = 0; p.PayCost = 100;
        }), none, noMargin, false, kMonday, "100.00", 9920, 100, 80, "99.20", "Комиссия: 0.80 руб.");
    // Maximum 1 % by the float rule: 1 x 10000 / 100 = 100; u 500 -> 100; 9900.
    Add("maximum: percent", Rates([](Provider& p) { p.DefaultTax = 5; p.MaxTaxPercents = 1; }), none, noMargin,
        false, kMonday, "100.00", 9900, 0, 100, "99.00", "Комиссия: 1.00 руб.");

    // --- The float rule truncates toward zero, where rounding would take a kopeck.
    // Maximum 0.5 % of 150: 0.75 -> 0: no commission at all, the cost 50 goes too
    // (rounded it would be 1: u = 1 - 50, accounted 149, commission 0.01).
    Add("maximum: 0.5 % of 1.50 is nothing", Rates([](Provider& p) {
            p.DefaultTax = 2; p.PayCost = 50; p.MaxTaxPercents = 0.5f;
        }), none, noMargin, false, kMonday, "1.50", 150, 0, 0, "1.50", "Комиссия: 0.00 руб.");
    // Maximum 1.5 % of 999: 14.985 -> 14 (not 15); u 5 % = 49 lowered to 14; 985.
    Add("maximum: 1.5 % of 9.99 truncated", Rates([](Provider& p) { p.DefaultTax = 5; p.MaxTaxPercents = 1.5f; }),
        none, noMargin, false, kMonday, "9.99", 985, 0, 14, "9.85", "Комиссия: 0.14 руб.");
    // Minimum 2.5 % of 999: 24.975 -> 24 (not 25); u 0 raised to 24; 975.
    Add("minimum: 2.5 % of 9.99 truncated", Rates([](Provider& p) { p.MinTaxPercents = 2.5f; }), none, noMargin,
        false, kMonday, "9.99", 975, 0, 24, "9.75", "Комиссия: 0.24 руб.");
    // The same minimum made up by the cost: cost 10 raised to 24 (not 25); 975.
    Add("minimum: 2.5 % of 9.99 by the cost", Rates([](Provider& p) { p.MinTaxPercents = 2.5f; p.PayCost = 10; }),
        none, noMargin, false, kMonday, "9.99", 975, 24, 24, "9.75", "Комиссия: 0.24 руб.");
    // A favourite pair: cost 500 lowered to 0.5 % of 15190 = 75.95 -> 75 (not 76).
    Add("favourite: maximum truncated", Rates([](Provider& p) { p.PayCost = 500; p.MaxTaxPercents = 0.5f; }), none,
        noMargin, true, kMonday, "151.90", 15115, 75, 75, "151.15", "Комиссия: 0.75 руб.");
    // A favourite pair: cost 10 raised to 2.5 % of 999 = 24 (not 25).
    Add("favourite: minimum truncated", Rates([](Provider& p) { p.PayCost = 10; p.MinTaxPercents = 2.5f; }), none,
        noMargin, true, kMonday, "9.99", 975, 24, 24, "9.75", "Комиссия: 0.24 руб.");

    // --- Fixed sum (only with an operator's cost).
    // u 1 % = 100, cost 100: 200 < 300: cost 200; 10000 - 200 - 100 = 9700.
    Add("fixed: cost raised", Rates([](Provider& p) { p.DefaultTax = 1; p.PayCost = 100; p.FixedTax = 300; }),
        none, noMargin, false, kMonday, "100.00", 9700, 200, 300, "97.00", "Комиссия: 3.00 руб.");
    // u 5 % = 500, cost 100: 600 > 300: u = 200; 9700.
    Add("fixed: agent lowered", Rates([](Provider& p) { p.DefaultTax = 5; p.PayCost = 100; p.FixedTax = 300; }),
        none, noMargin, false, kMonday, "100.00", 9700, 100, 300, "97.00", "Комиссия: 3.00 руб.");
    // No cost: the fixed step does not run; u = 500; 9500.
    Add("fixed: without a cost", Rates([](Provider& p) { p.DefaultTax = 5; p.FixedTax = 300; }), none, noMargin,
        false, kMonday, "100.00", 9500, 0, 500, "95.00", "Комиссия: 5.00 руб.");
    // After the fixed step (cost 200, u 100) the minimum 400 still runs: cost 300; 9600.
    Add("fixed: then the minimum", Rates([](Provider& p) {
            p.DefaultTax = 1; p.PayCost = 100; p.FixedTax = 300; p.MinTax = 400;
        }), none, noMargin, false, kMonday, "100.00", 9600, 300, 400, "96.00", "Комиссия: 4.00 руб.");
    // After the fixed step (cost 200, u 100) the maximum 250 still runs: u 50; 9750.
    Add("fixed: then the maximum", Rates([](Provider& p) {
            p.DefaultTax = 1; p.PayCost = 100; p.FixedTax = 300; p.MaxTax = 250; p.MaxTaxPercents = 0;
        }), none, noMargin, false, kMonday, "100.00", 9750, 200, 250, "97.50", "Комиссия: 2.50 руб.");

    // --- The no-commission gate.
    // No agent commission: no cost either.
    Add("gate: no agent commission, no cost", Rates([](Provider& p) {
            p.HasNoCommissionGate = true; p.PayCost = 100;
        }), QList<Tax>{Row(1000, true, 0)}, noMargin, false, kMonday, "100.00", 10000, 0, 0, "100.00",
        "Комиссия: 0.00 руб.");
    // An agent commission: the cost comes as usual; 10000 - 100 - 200 = 9700.
    Add("gate: agent commission, cost as usual", Rates([](Provider& p) {
            p.HasNoCommissionGate = true; p.PayCost = 100; p.DefaultTax = 2;
        }), none, noMargin, false, kMonday, "100.00", 9700, 100, 300, "97.00", "Комиссия: 3.00 руб.");

    // --- Night and weekend margins: 2 % agent commission, night 1.5 % from
    // 22:00 to 06:00, weekend 3 %. Night: 10000 x 150 / 10000 = 150.
    const Provider margined = Rates([](Provider& p) { p.DefaultTax = 2; });
    Add("night: 23:30", margined, none, kNight, false, At(kMonday, 23, 30), "100.00", 9650, 0, 350, "96.50",
        "Комиссия: 3.50 руб.");
    Add("night: 02:00", margined, none, kNight, false, At(kMonday, 2, 0), "100.00", 9650, 0, 350, "96.50",
        "Комиссия: 3.50 руб.");
    Add("night: at its start", margined, none, kNight, false, At(kMonday, 22, 0), "100.00", 9800, 0, 200, "98.00",
        "Комиссия: 2.00 руб.");
    Add("night: a millisecond after its start", margined, none, kNight, false, At(kMonday, 22, 0, 0, 1), "100.00",
        9650, 0, 350, "96.50", "Комиссия: 3.50 руб.");
    Add("night: a millisecond before its end", margined, none, kNight, false, At(kMonday, 5, 59, 59, 999),
        "100.00", 9650, 0, 350, "96.50", "Комиссия: 3.50 руб.");
    Add("night: at its end", margined, none, kNight, false, At(kMonday, 6, 0), "100.00", 9800, 0, 200, "98.00",
        "Комиссия: 2.00 руб.");
    Add("night: daytime", margined, none, kNight, false, kMonday, "100.00", 9800, 0, 200, "98.00",
        "Комиссия: 2.00 руб.");
    Add("night: a window within the day", margined, none,
        Margin(true, 1.5f, QTime(9, 0), QTime(18, 0), false, 0), false, kMonday, "100.00", 9650, 0, 350, "96.50",
        "Комиссия: 3.50 руб.");
    Add("night: start equal to end is empty", margined, none,
        Margin(true, 1.5f, QTime(22, 0), QTime(22, 0), false, 0), false, At(kMonday, 23, 0), "100.00", 9800, 0,
        200, "98.00", "Комиссия: 2.00 руб.");
    Add("night: off", margined, none, Margin(false, 1.5f, QTime(22, 0), QTime(6, 0), false, 0), false,
        At(kMonday, 23, 30), "100.00", 9800, 0, 200, "98.00", "Комиссия: 2.00 руб.");
    // Weekend: 10000 x 300 / 10000 = 300; 9500, whatever the time.
    Add("weekend: noon", margined, none, kNightAndWeekend, false, kSaturday, "100.00", 9500, 0, 500, "95.00",
        "Комиссия: 5.00 руб.");
    Add("weekend: replaces the night", margined, none, kNightAndWeekend, false, At(kSaturday, 23, 30), "100.00",
        9500, 0, 500, "95.00", "Комиссия: 5.00 руб.");
    Add("weekend: Sunday", margined, none, kNightAndWeekend, false, kSaturday.addDays(1), "100.00", 9500, 0, 500,
        "95.00", "Комиссия: 5.00 руб.");
    Add("weekend: not set, the night applies", margined, none, kNight, false, At(kSaturday, 23, 30), "100.00", 9650,
        0, 350, "96.50", "Комиссия: 3.50 руб.");
    Add("weekend: not on a Friday", margined, none, kNightAndWeekend, false, kSaturday.addDays(-1), "100.00", 9800,
        0, 200, "98.00", "Комиссия: 2.00 руб.");
    Add("margin: none stored", margined, none,
        PaymentMargin(0, -1, true, 1.5f, QTime(22, 0), QTime(6, 0), true, 3.0f), false, At(kSaturday, 23, 30),
        "100.00", 9800, 0, 200, "98.00", "Комиссия: 2.00 руб.");
    // A fixed sum switches the margin off: u 2 % = 200 (no cost, so no fixed step).
    Add("margin: not with a fixed sum", Rates([](Provider& p) { p.DefaultTax = 2; p.FixedTax = 300; }), none, kNight,
        false, At(kMonday, 23, 30), "100.00", 9800, 0, 200, "98.00", "Комиссия: 2.00 руб.");
    // Margin 100 %: 10000 - 200 - 10000 is not positive.
    Refused("margin: takes everything", margined, none, Margin(true, 100, QTime(22, 0), QTime(6, 0), false, 0),
            false, At(kMonday, 23, 30), "100.00");

    // --- Favourite accounts pay only the operator's cost.
    Add("favourite: gate pays nothing", Rates([](Provider& p) {
            p.HasNoCommissionGate = true; p.DefaultTax = 5; p.PayCost = 100;
        }), none, noMargin, true, kMonday, "100.00", 10000, 0, 0, "100.00", "Комиссия: 0.00 руб.");
    // m = 100; min max(0, 0) keeps 100; max max(0, 100 % = 10000) keeps 100; 9900.
    Add("favourite: the cost only", Rates([](Provider& p) { p.DefaultTax = 5; p.PayCost = 100; }), none, kNight,
        true, At(kMonday, 23, 30), "100.00", 9900, 100, 100, "99.00", "Комиссия: 1.00 руб.");
    Add("favourite: no cost", Rates([](Provider& p) { p.DefaultTax = 5; }), none, noMargin, true, kMonday, "100.00",
        10000, 0, 0, "100.00", "Комиссия: 0.00 руб.");
    // m = 100 differs from the fixed 300: cost 300; 9700.
    Add("favourite: fixed sum", Rates([](Provider& p) { p.PayCost = 100; p.FixedTax = 300; }), none, noMargin, true,
        kMonday, "100.00", 9700, 300, 300, "97.00", "Комиссия: 3.00 руб.");
    // c 300, m 100: 300 - 300 = 0, shown as it is (the registration refuses it).
    Add("favourite: fixed sum not below the amount", Rates([](Provider& p) { p.PayCost = 100; p.FixedTax = 300; }),
        none, noMargin, true, kMonday, "3.00", 0, 300, 300, "0.00", "Комиссия: 3.00 руб.");
    // m = 100 equals the fixed sum: the minimum 150 raises it; 9850.
    Add("favourite: fixed equal to the cost, minimum", Rates([](Provider& p) {
            p.PayCost = 100; p.FixedTax = 100; p.MinTax = 150;
        }), none, noMargin, true, kMonday, "100.00", 9850, 150, 150, "98.50", "Комиссия: 1.50 руб.");
    // m = 500 lowered to the maximum 200; 9800.
    Add("favourite: maximum", Rates([](Provider& p) { p.PayCost = 500; p.MaxTax = 200; p.MaxTaxPercents = 0; }),
        none, noMargin, true, kMonday, "100.00", 9800, 200, 200, "98.00", "Комиссия: 2.00 руб.");
    Refused("favourite: cost takes everything", Rates([](Provider& p) { p.PayCost = 1000; }), none, noMargin, true,
            kMonday, "10.00");

    // --- Rounding rules (the remainder goes to the agent, the cost stays).
    const auto rounded = [](int rule) {
        return Rates([rule](Provider& p) { p.DefaultTax = 2.5f; p.RoundAmount = rule; });
    };
    // 2.5 % of 10000 = 250: 97.50 -> 97 roubles; total 10000 - 9700 = 300.
    Add("round: whole roubles", rounded(1), none, noMargin, false, kMonday, "100.00", 9700, 0, 300, "97",
        "Комиссия: 3 руб.");
    // 97.50 -> 90 roubles; total 1000.
    Add("round: tens of roubles", rounded(2), none, noMargin, false, kMonday, "100.00", 9000, 0, 1000, "90",
        "Комиссия: 10 руб.");
    // 2.5 % of 10050 = 251.25 -> 251; 9799 -> 97 roubles; total 350 = 3.5 roubles.
    Add("round: total in shortest form", rounded(1), none, noMargin, false, kMonday, "100.50", 9700, 0, 350, "97",
        "Комиссия: 3.5 руб.");
    // The cost is left as computed: cost 100, u 250: 9650 -> 96 roubles; total 400.
    Add("round: cost kept", Rates([](Provider& p) { p.DefaultTax = 2.5f; p.PayCost = 100; p.RoundAmount = 1; }),
        none, noMargin, false, kMonday, "100.00", 9600, 100, 400, "96", "Комиссия: 4 руб.");
    // Favourite, fixed 300 on 2.50: accounted -50 = -0.50 roubles, rounded down
    // to -1 rouble; total 250 + 100 = 350.
    Add("round: negative rounds down", Rates([](Provider& p) {
            p.PayCost = 100; p.FixedTax = 300; p.RoundAmount = 1;
        }), none, noMargin, true, kMonday, "2.50", -100, 300, 350, "-1", "Комиссия: 3.5 руб.");
    Add("round: other rules keep kopecks", rounded(3), none, noMargin, false, kMonday, "100.00", 9750, 0, 250,
        "97.50", "Комиссия: 2.50 руб.");

    // --- The minimum amount and the amount's form.
    const Provider withMinimum = Rates([](Provider& p) { p.MinAmount = 1000; });
    Refused("minimum amount: below", withMinimum, none, noMargin, false, kMonday, "9.99");
    Add("minimum amount: at", withMinimum, none, noMargin, false, kMonday, "10.00", 1000, 0, 0, "10.00",
        "Комиссия: 0.00 руб.");
    // 2147483647 kopecks is the largest amount.
    Add("amount: the largest", plain, none, noMargin, false, kMonday, "21474836.47", 2147483647, 0, 0,
        "21474836.47", "Комиссия: 0.00 руб.");
    Refused("amount: too large", plain, none, noMargin, false, kMonday, "21474836.48");
    Refused("amount: far too large", plain, none, noMargin, false, kMonday, "99999999999999999999");
    Refused("amount: leading zero", plain, none, noMargin, false, kMonday, "012");
    Refused("amount: three decimals", plain, none, noMargin, false, kMonday, "12.345");
    Refused("amount: empty", plain, none, noMargin, false, kMonday, "");
    Refused("amount: any separator but no number", plain, none, noMargin, false, kMonday, "12x5");
}

void TestCommission::compute()
{
    QFETCH(Provider, provider);
    QFETCH(QList<Tax>, scale);
    QFETCH(PaymentMargin, margin);
    QFETCH(bool, favourite);
    QFETCH(QDateTime, now);
    QFETCH(QString, text);
    QFETCH(bool, served);
    QFETCH(int, accounted);
    QFETCH(int, cost);
    QFETCH(int, total);
    QFETCH(QString, accountedText);
    QFETCH(QString, taxText);

    const CommissionCalculator calculator(provider, scale, margin);
    const CommissionResult result = calculator.Compute(text, favourite, now);
    QCOMPARE(result.served, served);
    if (!served)
        return;
    int entered = 0;
    QVERIFY(CommissionCalculator::ParseAmount(text, &entered));
    QCOMPARE(result.entered, entered);
    QCOMPARE(result.accounted, accounted);
    QCOMPARE(result.operatorCost, cost);
    QCOMPARE(result.total, total);
    QCOMPARE(result.entered - result.accounted, result.total);
    QCOMPARE(result.favourite, favourite);
    QCOMPARE(result.accountedText, accountedText);
    QCOMPARE(result.taxText, taxText);
}

void TestCommission::percentages_data()
{
    QTest::addColumn<float>("percent");
    QTest::addColumn<qint64>("amount");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("rateShare");
    QTest::addColumn<qint64>("floatShare");

    // Rate rule: 12.5 -> 12 and 37.5 -> 38, halves go to the even neighbour;
    // float rule: 37.5 -> 37, truncated.
    QTest::newRow("0.125") << 0.125f << qint64(10000) << qint64(12) << qint64(12) << qint64(12);
    QTest::newRow("0.375") << 0.375f << qint64(10000) << qint64(38) << qint64(38) << qint64(37);
    // 0.015f x 100 is 1.5 in single precision -> 2.
    QTest::newRow("0.015") << 0.015f << qint64(1000000) << qint64(2) << qint64(200) << qint64(150);
    // 0.055f x 100 is 5.5 in single precision -> 6; float rule 5.5 -> 5.
    QTest::newRow("0.055") << 0.055f << qint64(10000) << qint64(6) << qint64(6) << qint64(5);
    // 2.5 % of 999: 999 x 250 / 10000 = 24 (truncated); float rule 24.975 -> 24.
    QTest::newRow("2.5 of 999") << 2.5f << qint64(999) << qint64(250) << qint64(24) << qint64(24);
    // float rule: 19.54f x 123457 / 100 is 24123.5 in single precision -> 24123.
    QTest::newRow("19.54 of 123457") << 19.54f << qint64(123457) << qint64(1954) << qint64(24123) << qint64(24123);
    // float rule: 15.23f x 123457 / 100 is 18802.5 -> 18802.
    QTest::newRow("15.23 of 123457") << 15.23f << qint64(123457) << qint64(1523) << qint64(18802) << qint64(18802);
    // float rule: 0.5f x 150 / 100 is 0.75 -> 0.
    QTest::newRow("0.5 of 150") << 0.5f << qint64(150) << qint64(50) << qint64(0) << qint64(0);
    // float rule: 2.5f x 998 / 100 is 24.95 -> 24.
    QTest::newRow("2.5 of 998") << 2.5f << qint64(998) << qint64(250) << qint64(24) << qint64(24);
    QTest::newRow("zero") << 0.0f << qint64(123457) << qint64(0) << qint64(0) << qint64(0);
}

void TestCommission::percentages()
{
    QFETCH(float, percent);
    QFETCH(qint64, amount);
    QFETCH(qint64, rate);
    QFETCH(qint64, rateShare);
    QFETCH(qint64, floatShare);

    QCOMPARE(CommissionCalculator::RatePercent(percent), rate);
    QCOMPARE(CommissionCalculator::RateShare(amount, percent), rateShare);
    QCOMPARE(CommissionCalculator::FloatShare(amount, percent), floatShare);
}

void TestCommission::amounts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("kopecks");

    QTest::newRow("whole") << "12" << true << true << 1200;
    QTest::newRow("point") << "12.5" << true << true << 1250;
    QTest::newRow("comma") << "12,50" << true << true << 1250;
    QTest::newRow("0.29 is 29 kopecks") << "1.29" << true << true << 129;
    QTest::newRow("largest") << "21474836.47" << true << true << 2147483647;
    QTest::newRow("too large") << "21474836.48" << true << false << 0;
    QTest::newRow("other separator") << "12x50" << true << false << 0;
    QTest::newRow("exponent form") << "1e3" << true << false << 0;
    QTest::newRow("exponent after decimals") << "1.5e3" << false << false << 0;
    QTest::newRow("space before") << " 12" << false << false << 0;
    QTest::newRow("two separators") << "1.2.3" << false << false << 0;
    QTest::newRow("leading zero") << "05" << false << true << 500;
    QTest::newRow("three decimals") << "1.234" << false << true << 123;
    QTest::newRow("trailing separator") << "12." << false << true << 1200;
    QTest::newRow("negative") << "-12" << false << true << -1200;
    QTest::newRow("empty") << "" << false << false << 0;
}

void TestCommission::amounts()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);
    QFETCH(bool, parsed);
    QFETCH(int, kopecks);

    QCOMPARE(CommissionCalculator::IsAcceptableAmount(text), acceptable);
    int value = 0;
    QCOMPARE(CommissionCalculator::ParseAmount(text, &value), parsed);
    if (parsed)
        QCOMPARE(value, kopecks);
}

void TestCommission::thresholdSignals()
{
    CommissionCalculator calculator(Rates(), {Row(5, true, 0), Row(10, false, 8), Row(20, false, 20)},
                                    NoMargin());
    // No row: the amount itself.
    QCOMPARE(calculator.TaxByThreshold(2001), 2001);
    QCOMPARE(int(calculator.ThresholdFor(2001).kind), int(ThresholdOutcome::NoRow));
    // A row that takes nothing: 0.
    QCOMPARE(calculator.TaxByThreshold(500), 0);
    QCOMPARE(int(calculator.ThresholdFor(500).kind), int(ThresholdOutcome::NoCommission));
    // A row that leaves something: what it leaves.
    QCOMPARE(calculator.TaxByThreshold(1000), 200);
    // A row that takes everything is never the "nothing taken" 0.
    QCOMPARE(calculator.TaxByThreshold(800), -1);
    QCOMPARE(int(calculator.ThresholdFor(800).kind), int(ThresholdOutcome::Commission));
    QCOMPARE(calculator.ThresholdFor(800).accounted, 0);
    // More than everything: negative.
    QCOMPARE(calculator.TaxByThreshold(1500), -500);

    CommissionCalculator empty(Rates([](Provider& p) { p.DefaultTax = 2; }), {}, NoMargin());
    QCOMPARE(empty.TaxByThreshold(1000), 1000);
    QCOMPARE(empty.TaxByDefault(1000), 980);
}

void TestCommission::operatorCostForLowerAmount()
{
    const Provider provider = Rates([](Provider& p) { p.PayCostPercents = 0.5f; p.DefaultTax = 2; });
    const CommissionCalculator calculator(provider, {}, NoMargin());
    // 0.5 % of 10000 = 50; of 100 it is 0.5 -> 0: the next computation has no cost.
    QCOMPARE(calculator.Compute("100", false, kMonday).operatorCost, 50);
    const CommissionResult lower = calculator.Compute("1", false, kMonday);
    QVERIFY(lower.served);
    QCOMPARE(lower.operatorCost, 0);
    QCOMPARE(calculator.OperatorCost(0), 0);
    QCOMPARE(calculator.OperatorCost(-5), 0);
}

void TestCommission::information_data()
{
    QTest::addColumn<Provider>("provider");
    QTest::addColumn<QList<Tax>>("scale");
    QTest::addColumn<PaymentMargin>("margin");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("info");

    QTest::newRow("no maximum: nothing") << Rates([](Provider& p) {
        p.MaxTaxPercents = 0; p.DefaultTax = 2; p.PayCost = 100;
    }) << QList<Tax>() << NoMargin() << kMonday << QString();
    QTest::newRow("operator: percent, append and floor")
        << Rates([](Provider& p) { p.PayCostPercents = 1.5f; p.PayCostAppend = 20; p.PayCost = 50; })
        << QList<Tax>() << NoMargin() << kMonday
        << "<b>Комиссия оператора: 1.5% + 0.2 руб., но не менее 0.5 руб., если взимается комиссия агента</b><br/>";
    QTest::newRow("operator: append above the floor")
        << Rates([](Provider& p) { p.PayCostAppend = 70; p.PayCost = 50; }) << QList<Tax>() << NoMargin() << kMonday
        << "<b>Комиссия оператора: 0.7 руб., если взимается комиссия агента</b><br/>";
    QTest::newRow("operator: floor above the append")
        << Rates([](Provider& p) { p.PayCostAppend = 30; p.PayCost = 50; }) << QList<Tax>() << NoMargin() << kMonday
        << "<b>Комиссия оператора: 0.5 руб., если взимается комиссия агента</b><br/>";
    QTest::newRow("fixed stops the rest")
        << Rates([](Provider& p) { p.FixedTax = 300; p.MinTax = 100; p.DefaultTax = 2; }) << QList<Tax>()
        << NoMargin() << kMonday << "Фиксированная сумма комиссии: 3 руб.<br/>";
    QTest::newRow("limits, scale, default, night")
        << Rates([](Provider& p) {
               p.MinTax = 100; p.MinTaxPercents = 0.5f; p.MaxTax = 5000; p.MaxTaxPercents = 10; p.DefaultTax = 3;
           })
        << QList<Tax>{Row(5, true, 2.5f), Row(10, false, 0.3f)} << kNight << At(kMonday, 23, 0)
        << "Минимальная сумма комиссии: 1 руб.<br/>Минимальная сумма комиссии: 0.5%<br/>"
           "Максимальная сумма комиссии: 10%<br/>Максимальная сумма комиссии: 50 руб.<br/>"
           "До 5 руб. - 2.5 %<br/>До 10 руб. - 0.3 руб.<br/>До 15000 руб. - 3 %<br/>Ночная наценка: 1.5%<br/>";
    QTest::newRow("maximum of 100 % not shown, weekend")
        << Rates([](Provider& p) { p.DefaultTax = 3; }) << QList<Tax>{Row(15000, true, 2)} << kNightAndWeekend
        << At(kSaturday, 23, 0) << "До 15000 руб. - 2 %<br/>Наценка выходного дня: 3%<br/>";
}

void TestCommission::information()
{
    QFETCH(Provider, provider);
    QFETCH(QList<Tax>, scale);
    QFETCH(PaymentMargin, margin);
    QFETCH(QDateTime, now);
    QFETCH(QString, info);

    QCOMPARE(CommissionCalculator(provider, scale, margin).Information(now), info);
}

QTEST_MAIN(TestCommission)
#include "tst_commission.moc"
