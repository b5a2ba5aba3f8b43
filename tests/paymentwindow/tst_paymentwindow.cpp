// The payment window against the real core and the local test peer: the
// checks in their order, duplicates, the stored payment and the encashment,
// the online check, the headless registration, and a payment from the grid
// to the journal.
#include <QTest>
#include <QSignalSpy>

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTcpServer>
#include <QTimer>

#include <memory>

#include "commission.h"
#include "paymentfield.h"
#include "operatordialogs.h"
#include "paymentchecks.h"
#include "paymentsjournalmodel.h"
#include "paymentstablewidget.h"
#include "paymentstation.h"
#include "paymentwindow.h"
#include "storeholder.h"
#include "providerstablewidget.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "typing.h"
#include "unconfirmedpayments.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"

using namespace roadtest;
using namespace PaymentChecks;

namespace {

const QDateTime kNow(QDate(2026, 12, 14), QTime(15, 0));
const int kProvider = 501;

QString Line(const QString& caption, const QString& expression, const QString& list = QString(),
             const QString& prefix = QString())
{
    QStringList parts{"1", "2", "3", caption, expression};
    if (!list.isEmpty() || !prefix.isEmpty())
        parts << list;
    if (!prefix.isEmpty())
        parts << prefix;
    return parts.join('\t');
}

using guitest::Type;

} // namespace

using RatesAdjust = std::function<void(Provider&)>;
Q_DECLARE_METATYPE(RatesAdjust)

class TestPaymentWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void form();
    void refusals_data();
    void refusals();
    void manyThresholdRows();
    void favouriteRecomputed();
    void questions_data();
    void questions();
    void duplicates_data();
    void duplicates();
    void storedPayment();
    void commissionLimitsTruncate_data();
    void commissionLimitsTruncate();
    void storeFailure();
    void paymentWhileFileHeld_data();
    void paymentWhileFileHeld();
    void ratesNotReadTakeNoPayment();
    void unconfirmedUntilItsOutcomeIsTold();
    void refill();
    void onlineCheck_data();
    void onlineCheck();
    void onlineCheckNoAnswer_data();
    void onlineCheckNoAnswer();
    void onlineCheckLateReply_data();
    void onlineCheckLateReply();
    void onlineCheckLateReplyKeepsTheWaitBox();
    void onlineCheckEscapesDetails();
    void outsideTextShownPlain_data();
    void outsideTextShownPlain();
    void validateAndRegister_data();
    void validateAndRegister();
    void fromGridToJournal();

private:
    // A provider of the given shape, stored, with two fields: an account of
    // digits and a name.
    Provider Store(const std::function<void(Provider&)>& adjust = {});
    PaymentWindow* Open(const Provider& provider);
    void Fill(const QStringList& values, const QString& amount);
    void Apply();
    QStringList Notices() const;
    int StoredCount() const;

    std::unique_ptr<guitest::TestClock> clock;
    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<RequestsManager> queue;
    PaymentWindow* window = nullptr;
};

void TestPaymentWindow::init()
{
    clock.reset(new guitest::TestClock(kNow));
    station.reset(new PaymentStation);
    QString error;
    QVERIFY2(station->Start(&error), qPrintable(error));
    station->shell.settings.ConfirmPayments = false;
    station->shell.SetPermissions({{QStringLiteral("Payments"), 3}});
    queue.reset(new RequestsManager(3600000, 60000, 10));
    station->shell.requestQueue = queue.get();
}

void TestPaymentWindow::cleanup()
{
    delete window;
    window = nullptr;
    station->shell.requestQueue = nullptr;
    queue.reset();
    station.reset();
    clock.reset();
}

Provider TestPaymentWindow::Store(const std::function<void(Provider&)>& adjust)
{
    Provider p;
    p.ProviderID = kProvider;
    p.Name = QStringLiteral("Связь");
    p.Group = 1;
    p.SupportPhone = p.Message = p.ReceiptMessage = QString("");
    p.Message = QStringLiteral("Оплата услуг связи");
    p.MinAmount = 100;
    p.MaxAmount = 1500000;
    p.MaxTaxPercents = 100;
    p.DefaultTax = 2;
    p.PaymentFields = Line("Номер счета", "\\d{5}") + "\r" + Line("ФИО", ".*");
    if (adjust)
        adjust(p);
    station->core->UpdateProvider(p);
    return station->core->GetProviderByID(p.ProviderID);
}

PaymentWindow* TestPaymentWindow::Open(const Provider& provider)
{
    delete window;
    window = new PaymentWindow(provider, &station->shell);
    window->show();
    return window;
}

void TestPaymentWindow::Fill(const QStringList& values, const QString& amount)
{
    for (int i = 0; i < values.size() && i < window->Fields().size(); ++i) {
        window->Fields()[i]->Clear();
        Type(window->Fields()[i]->Input(), values[i]);
    }
    auto* box = window->findChild<QLineEdit*>("enteredAmountBox");
    box->clear();
    Type(box, amount);
}

void TestPaymentWindow::Apply()
{
    window->findChild<QPushButton*>("applyPaymentButton")->click();
}

QStringList TestPaymentWindow::Notices() const
{
    return station->shell.dialogs.Texts();
}

int TestPaymentWindow::StoredCount() const
{
    return station->core->GetNextPaymentID();
}

void TestPaymentWindow::form()
{
    const Provider provider = Store([](Provider& p) {
        p.RoundAmount = 1;
        p.CheckPayData = true;
        p.MinAmount = 1050;
        p.MaxAmount = 1500099;
    });
    Open(provider);
    QCOMPARE(window->Fields().size(), 2);
    QCOMPARE(window->Fields()[0]->FieldName(), QStringLiteral("Номер счета"));
    QCOMPARE(window->findChild<QLabel*>("_providerMessageLabel")->text(), QStringLiteral("Оплата услуг связи"));
    QCOMPARE(window->findChild<QLabel*>("paymentRangesLabel")->text(),
             QStringLiteral("Минимальная сумма: 10 руб. Максимальная сумма: 15000 руб."
                            "<br/>Сумма платежа будет округлена до большего целого"
                            "<br/>Для введенных реквизитов будет произведена дополнительная проверка"));
    QCOMPARE(window->findChild<QLabel*>("taxesValuesLabel")->text(), QStringLiteral("До 15000 руб. - 2 %<br/>"));
    // A short information shows whole, without scrolling.
    QCOMPARE(window->findChild<QScrollArea*>("taxesScrollArea")->verticalScrollBar()->maximum(), 0);
    QVERIFY(window->findChild<QLineEdit*>("accountedAmountBox")->isReadOnly());
    QCOMPARE(window->findChild<QLabel*>("taxLabel")->text(), QStringLiteral("Комиссия:"));
    QVERIFY(window->Fields()[0]->Input()->hasFocus() || !QApplication::focusWidget());

    // The amount is worked out as it is typed: 2 % of 100.50 = 201; 9849 -> 98.
    Type(window->findChild<QLineEdit*>("enteredAmountBox"), "100,50");
    QCOMPARE(window->findChild<QLineEdit*>("accountedAmountBox")->text(), QStringLiteral("98"));
    QCOMPARE(window->findChild<QLabel*>("taxLabel")->text(), QStringLiteral("Комиссия: 2.5 руб."));
    // Keys the amount pattern cannot take are refused.
    Type(window->findChild<QLineEdit*>("enteredAmountBox"), "5x");
    QCOMPARE(window->findChild<QLineEdit*>("enteredAmountBox")->text(), QStringLiteral("100,50"));

    // Refilled for another provider whose fields are defined alike: the
    // fields are the same inputs, emptied, and the amounts start again.
    window->Fields()[0]->SetText(QStringLiteral("12345"));
    window->Fields()[1]->SetText(QStringLiteral("Иванов"));
    Provider twin = provider;
    twin.ProviderID = provider.ProviderID + 1;
    twin.Name = QStringLiteral("Двойник");
    const QList<PaymentField*> before = window->Fields();
    window->SetProvider(twin);
    QCOMPARE(window->CurrentProvider().ProviderID, twin.ProviderID);
    QCOMPARE(window->Fields(), before);
    QCOMPARE(window->Fields()[0]->Text(), QString());
    QCOMPARE(window->Fields()[1]->Text(), QString());
    QCOMPARE(window->findChild<QLineEdit*>("enteredAmountBox")->text(), QString());
    QCOMPARE(window->findChild<QLineEdit*>("accountedAmountBox")->text(), QString());
    window->SetProvider(provider);

    // Refilled for a provider without fields: no field, nothing focused, and
    // the window built without a provider computes all the same.
    Provider bare = provider;
    bare.PaymentFields.clear();
    bare.RoundAmount = 0;
    window->SetProvider(bare);
    QVERIFY(window->Fields().isEmpty());
    QCOMPARE(window->findChild<QLineEdit*>("enteredAmountBox")->text(), QString());
    QCOMPARE(window->BuildPaymentData(), QString());

    PaymentWindow empty(&station->shell);
    QVERIFY(empty.Fields().isEmpty());
    empty.SetProvider(provider);
    Type(empty.findChild<QLineEdit*>("enteredAmountBox"), "100");
    QCOMPARE(empty.findChild<QLineEdit*>("accountedAmountBox")->text(), QStringLiteral("98"));
}

void TestPaymentWindow::refusals_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<int>("variant");  // 0 plain, 1 fine provider, 2 minimum 10 roubles, 3 negative commission
    QTest::addColumn<QString>("refusal");

    QTest::newRow("first invalid field") << QStringList{"123", ""} << "100" << 0
                                         << kFieldInvalid.arg("Номер счета");
    QTest::newRow("fields before amounts") << QStringList{"123", ""} << "" << 0 << kFieldInvalid.arg("Номер счета");
    QTest::newRow("entered amount") << QStringList{"12345", ""} << "" << 0 << kEnteredInvalid;
    // Texts the amount pattern takes (its "." is any character) that are no
    // amount typed: refused at the entered box, as the import refuses them.
    QTest::newRow("entered amount in exponent form") << QStringList{"12345", ""} << "1e3" << 0 << kEnteredInvalid;
    QTest::newRow("entered amount with another separator") << QStringList{"12345", ""} << "12x50" << 0
                                                           << kEnteredInvalid;
    QTest::newRow("entered amount with a blank") << QStringList{"12345", ""} << "10 5" << 0 << kEnteredInvalid;
    // 10.00 is below the minimum amount of 10.50: the computation gives nothing.
    QTest::newRow("accounted amount") << QStringList{"12345", "И"} << "10" << 2 << kAccountedInvalid;
    // 10.50 entered, 2 %: 10.29 to credit, below the minimum of 10.50.
    QTest::newRow("below the minimum") << QStringList{"12345", ""} << "10.50" << 2 << kBelowMinimum;
    QTest::newRow("above the maximum") << QStringList{"12345", ""} << "15400" << 0 << kAboveMaximum;
    QTest::newRow("accounted above entered") << QStringList{"12345", ""} << "100" << 3 << kAccountedAboveEntered;
    // The fine provider: 153.07 entered, 2 %: 150.01 to credit; fine 150,00.
    QTest::newRow("fine differs") << QStringList{"12345", "150,00"} << "153.07" << 1 << kFineDiffers;
    QTest::newRow("hard threshold") << QStringList{"12345", ""} << "50" << 0 << kHardThreshold;
}

void TestPaymentWindow::refusals()
{
    QFETCH(QStringList, values);
    QFETCH(QString, amount);
    QFETCH(int, variant);
    QFETCH(QString, refusal);

    const Provider provider = Store([variant](Provider& p) {
        if (variant == 1)
            p.ProviderID = kFineProviderID;
        if (variant == 2)
            p.MinAmount = 1050;
        if (variant == 3) {
            // A negative commission above a negative minimum: 2 % back, at
            // least 1 % back; 100.00 entered credits 101.00.
            p.DefaultTax = -2;
            p.MinTax = -200;
            p.MinTaxPercents = -1;
        }
    });
    station->shell.settings.UseHardTreshold = true;
    station->shell.settings.HardTreshold = 5000;
    Open(provider);
    Fill(values, amount);
    Apply();
    QCOMPARE(Notices(), QStringList{refusal});
    QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    QVERIFY(window->isVisible());
    QCOMPARE(StoredCount(), 0);
    // The inputs stay for a correction.
    QCOMPARE(window->Fields()[0]->Text(), values[0]);
}

// Ten thousand threshold rows: the commission information scrolls inside
// the window, which stays within the screen with "Провести" in reach.
void TestPaymentWindow::manyThresholdRows()
{
    const Provider provider = Store();
    const bool local = station->shell.settings.UseLocalDictionaries;
    QVERIFY(station->core->RunInTransaction([&]() {
        for (int threshold = 1; threshold <= 10000; ++threshold) {
            Tax tax;
            tax.ProviderID = kProvider;
            tax.Threshold = threshold;
            tax.Type = true;
            tax.Value = 1.5f;
            if (!station->core->AddTax(tax, local))
                return false;
        }
        return true;
    }));
    Open(provider);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QString information = window->findChild<QLabel*>("taxesValuesLabel")->text();
    QVERIFY(information.startsWith(QStringLiteral("До 1 руб. - 1.5 %<br/>До 2 руб. - 1.5 %<br/>")));
    QVERIFY(information.endsWith(QStringLiteral("До 10000 руб. - 1.5 %<br/>До 15000 руб. - 2 %<br/>")));

    const QRect screen = window->screen()->availableGeometry();
    QVERIFY2(window->frameGeometry().height() <= screen.height(), qPrintable(QString::number(window->height())));
    auto* apply = window->findChild<QPushButton*>("applyPaymentButton");
    QVERIFY(apply->isVisible());
    const QRect applyArea(apply->mapTo(window, QPoint(0, 0)), apply->size());
    QVERIFY(window->rect().contains(applyArea));
    auto* area = window->findChild<QScrollArea*>("taxesScrollArea");
    QVERIFY(area);
    QVERIFY(area->verticalScrollBar()->maximum() > 0);
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());

    // 100 roubles: the row up to 100 roubles, 1.5 %.
    Fill({"12345", "Иванов"}, "100");
    QCOMPARE(window->findChild<QLineEdit*>("accountedAmountBox")->text(), QStringLiteral("98.50"));
    QTest::mouseClick(apply, Qt::LeftButton);
    QCOMPARE(Notices(), QStringList{kRegistered});
    QCOMPARE(StoredCount(), 1);
}

void TestPaymentWindow::favouriteRecomputed()
{
    const Provider provider = Store([](Provider& p) { p.PayCost = 100; });
    FavoriteAccount favourite;
    favourite.ProviderID = kProvider;
    favourite.Account = QStringLiteral("55555");
    QVERIFY(station->core->AddFavoriteAccount(favourite));
    Open(provider);
    // The amount first, then the favourite account: the commission was
    // worked out for another account.
    Fill({"", ""}, "100");
    Type(window->Fields()[0]->Input(), "55555");
    QCOMPARE(window->Amounts().accounted, 9700);  // 2 % and the cost
    Apply();
    QCOMPARE(Notices(), QStringList{kFavouriteChanged});
    QCOMPARE(window->Amounts().accounted, 9900);  // the favourite pays the cost only
    QCOMPARE(window->FavouriteAccount(), QStringLiteral("55555"));
    QCOMPARE(StoredCount(), 0);
    Apply();
    QCOMPARE(Notices().last(), kRegistered);
    QCOMPARE(StoredCount(), 1);
}

void TestPaymentWindow::questions_data()
{
    // How the operator pays: "Провести" with the mouse, or Enter (the main or
    // the keypad key) in the amount box or in a details field.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<int>("stored");
    for (const char* how : {"click", "Enter in the amount", "keypad Enter in the amount", "Enter in a field"}) {
        QTest::addRow("%s, yes to both", how) << QString::fromLatin1(how) << true
                                             << QStringList{kConfirm, kSoftThreshold} << 1;
        QTest::addRow("%s, no to the first", how) << QString::fromLatin1(how) << false << QStringList{kConfirm} << 0;
    }
}

void TestPaymentWindow::questions()
{
    QFETCH(QString, how);
    QFETCH(bool, answer);
    QFETCH(QStringList, asked);
    QFETCH(int, stored);
    station->shell.settings.ConfirmPayments = true;
    station->shell.settings.UseSoftTreshold = true;
    station->shell.settings.SoftTreshold = 3000;
    station->shell.dialogs.answer = answer;
    Open(Store());
    Fill({"12345", "Иванов"}, "30");
    auto* amount = window->findChild<QLineEdit*>("enteredAmountBox");
    if (how == QLatin1String("click"))
        Apply();
    else if (how == QLatin1String("Enter in the amount"))
        QTest::keyClick(amount, Qt::Key_Return);
    else if (how == QLatin1String("keypad Enter in the amount"))
        QTest::keyClick(amount, Qt::Key_Enter, Qt::KeypadModifier);
    else
        QTest::keyClick(window->Fields()[1]->Input(), Qt::Key_Return);
    QStringList expected;
    for (const QString& text : asked)
        expected << kQuestionTitle + ": " + text;
    QCOMPARE(station->shell.dialogs.questions, expected);
    // Each one's "Да" pays: one Enter says "Нет".
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>(expected.size(), true));
    QCOMPARE(StoredCount(), stored);
    QCOMPARE(window->isVisible(), stored == 0);
}

void TestPaymentWindow::duplicates_data()
{
    QTest::addColumn<int>("checkType");
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("ageMinutes");    // how long ago the earlier payment was made
    QTest::addColumn<QString>("earlierData");
    QTest::addColumn<int>("earlierAccepted");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("duplicate");

    const QString data = QStringLiteral("12345&#x9;Иванов");
    QTest::newRow("type 0") << 0 << 0 << 10 << data << 10000 << false << false;
    QTest::newRow("type 1, same data") << 1 << 0 << 10 << data << 20000 << false << true;
    QTest::newRow("type 1, other data") << 1 << 0 << 10 << "12346&#x9;Иванов" << 10000 << false << false;
    QTest::newRow("type 2, same amounts") << 2 << 0 << 10 << data << 10000 << false << true;
    QTest::newRow("type 2, other amount") << 2 << 0 << 10 << data << 20000 << false << false;
    QTest::newRow("period 0, just inside a day") << 1 << 0 << 24 * 60 - 1 << data << 10000 << false << true;
    QTest::newRow("period 0, just outside a day") << 1 << 0 << 24 * 60 + 1 << data << 10000 << false << false;
    QTest::newRow("period 2, inside three days") << 1 << 2 << 3 * 24 * 60 - 1 << data << 10000 << false << true;
    QTest::newRow("period 2, outside three days") << 1 << 2 << 3 * 24 * 60 + 1 << data << 10000 << false << false;
    QTest::newRow("cancelled left out") << 1 << 0 << 10 << data << 10000 << true << false;
}

void TestPaymentWindow::duplicates()
{
    QFETCH(int, checkType);
    QFETCH(int, period);
    QFETCH(int, ageMinutes);
    QFETCH(QString, earlierData);
    QFETCH(int, earlierAccepted);
    QFETCH(bool, cancelled);
    QFETCH(bool, duplicate);

    // The provider has an operator's cost: the accounted amount compared is
    // the stored one, the cost included (2 %: 200; cost 100: 9700 + 100).
    const Provider provider = Store([](Provider& p) { p.PayCost = 100; });
    const QDateTime created = kNow.addSecs(-60 * ageMinutes);
    Payment earlier(0, cancelled ? 9001 : 0, kProvider, QString(), earlierAccepted, 9800, earlierData, 100, 100,
                    created, created, false);
    earlier.Cost = 100;
    QVERIFY(station->core->AddPayment(earlier) > 0);
    if (cancelled)
        QVERIFY(station->core->AbandonPayment(9001));

    station->shell.settings.PaymentCheckType = checkType;
    station->shell.settings.PaymentCheckPeriod = period;

    // Refused when duplicates are discarded...
    station->shell.settings.DiscardDuplicatePayments = true;
    Open(provider);
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QCOMPARE(Notices().contains(kDuplicateRefused), duplicate);
    QCOMPARE(StoredCount(), duplicate ? 1 : 2);
    if (!duplicate)
        return;
    // ... asked about otherwise.
    station->shell.settings.DiscardDuplicatePayments = false;
    station->shell.dialogs.answer = true;
    Apply();
    QCOMPARE(station->shell.dialogs.questions, QStringList{kQuestionTitle + ": " + kDuplicateQuestion});
    // Its "Да" pays a second time: one Enter must not say it.
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    QCOMPARE(StoredCount(), 2);
}

void TestPaymentWindow::storedPayment()
{
    // 2 % of 100.00 = 200; cost 450, capped at the fixed 300 when stored.
    const Provider provider = Store([](Provider& p) { p.PayCost = 450; p.FixedTax = 300; });
    Open(provider);
    QSignalSpy added(window, &PaymentWindow::OnPaymentAdded);
    Fill({"12345", "Иванов"}, "100");
    const PaymentAmounts amounts = window->Amounts();
    Apply();
    QCOMPARE(Notices(), QStringList{kRegistered});
    QCOMPARE(station->shell.dialogs.notices.first().level, 0);
    QCOMPARE(added.count(), 1);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->Amounts().entered, 0);

    const Payment stored = station->core->GetPaymentByLocalID(1);
    QCOMPARE(stored.ProviderID, kProvider);
    QCOMPARE(stored.AcceptedAmount, 10000.0);
    QCOMPARE(stored.AccountedAmount, double(amounts.accounted + 300));
    QCOMPARE(stored.Cost, 300);
    QCOMPARE(stored.PaymentData, QStringLiteral("12345&#x9;Иванов"));
    QCOMPARE(stored.DateCreated, kNow);
    QVERIFY(!stored.Cancelled);

    const Encashment period = station->core->GetCurrentEncashmentPeriod();
    QVERIFY(period.ID >= 0);
    QCOMPARE(period.Amount, 10000.0);
    QCOMPARE(period.Profit, double(10000 - 300 - amounts.accounted));
}

void TestPaymentWindow::commissionLimitsTruncate_data()
{
    // The minimum and maximum percentages drop the fraction of a kopeck:
    // where rounding would take one kopeck more, the window and the stored
    // payment show none.
    QTest::addColumn<RatesAdjust>("rates");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("accountedText");
    QTest::addColumn<QString>("taxText");
    QTest::addColumn<int>("storedAccounted");
    QTest::addColumn<int>("cost");
    QTest::addColumn<int>("profit");
    // 0.5 % of 150 is 0.75 -> 0: no commission, the cost 0.50 goes too.
    QTest::newRow("maximum 0.5 % of 1.50")
        << RatesAdjust([](Provider& p) { p.PayCost = 50; p.MaxTaxPercents = 0.5f; })
        << "1.50" << "1.50" << "Комиссия: 0.00 руб." << 150 << 0 << 0;
    // 1.5 % of 999 is 14.985 -> 14; the 5 % default is lowered to it.
    QTest::newRow("maximum 1.5 % of 9.99")
        << RatesAdjust([](Provider& p) { p.DefaultTax = 5; p.MaxTaxPercents = 1.5f; })
        << "9.99" << "9.85" << "Комиссия: 0.14 руб." << 985 << 0 << 14;
    // 2.5 % of 999 is 24.975 -> 24.
    QTest::newRow("minimum 2.5 % of 9.99")
        << RatesAdjust([](Provider& p) { p.DefaultTax = 0; p.MinTaxPercents = 2.5f; })
        << "9.99" << "9.75" << "Комиссия: 0.24 руб." << 975 << 0 << 24;
    QTest::newRow("minimum 2.5 % of 9.99 by the cost")
        << RatesAdjust([](Provider& p) {
               p.DefaultTax = 0; p.PayCost = 10; p.MinTaxPercents = 2.5f;
           })
        << "9.99" << "9.75" << "Комиссия: 0.24 руб." << 999 << 24 << 0;
}

void TestPaymentWindow::commissionLimitsTruncate()
{
    QFETCH(RatesAdjust, rates);
    QFETCH(QString, amount);
    QFETCH(QString, accountedText);
    QFETCH(QString, taxText);
    QFETCH(int, storedAccounted);
    QFETCH(int, cost);
    QFETCH(int, profit);
    Open(Store(rates));
    Fill({"12345", "Иванов"}, amount);
    QCOMPARE(window->findChild<QLineEdit*>("accountedAmountBox")->text(), accountedText);
    QCOMPARE(window->findChild<QLabel*>("taxLabel")->text(), taxText);
    Apply();
    QCOMPARE(Notices(), QStringList{kRegistered});
    const Payment stored = station->core->GetPaymentByLocalID(1);
    int entered = 0;
    QVERIFY(CommissionCalculator::ParseAmount(amount, &entered));
    QCOMPARE(stored.AcceptedAmount, double(entered));
    QCOMPARE(stored.AccountedAmount, double(storedAccounted));
    QCOMPARE(stored.Cost, cost);
    QCOMPARE(station->core->GetCurrentEncashmentPeriod().Profit, double(profit));
}

void TestPaymentWindow::storeFailure()
{
    Open(Store());
    Fill({"12345", "Иванов"}, "100");
    station->core->CloseDatabase();
    Apply();
    QCOMPARE(Notices(), QStringList{PaymentWindow::kStoreFailed});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    QVERIFY(window->isVisible());
    QCOMPARE(window->Amounts().entered, 10000);
    QCOMPARE(window->Fields()[0]->Text(), QStringLiteral("12345"));
    QString error;
    QVERIFY(station->RestartCore(&error));
    QCOMPARE(station->core->GetCurrentEncashmentPeriod().ID, -1);
    QCOMPARE(station->core->GetNextPaymentID(), 0);
}

void TestPaymentWindow::paymentWhileFileHeld_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("freedDuringTheWait");
    QTest::newRow("an SQLite program reading") << int(guitest::StoreHolder::Read) << false;
    QTest::newRow("an SQLite program writing, done within the wait")
        << int(guitest::StoreHolder::Write) << true;
    QTest::newRow("an SQLite program writing past the wait") << int(guitest::StoreHolder::Write) << false;
}

// Another program holds the database file while the window opens and a
// payment is saved. The window opens on rates read at once. A program that
// reads the file holds nothing back: saved at once. One that writes it:
// the payment waits for the file apart, the window's events running, the
// window saying so and taking no press; it is saved once the file is free
// within the wait, or refused with its cause (nothing stored, the window as
// it was) and saved when tried again.
void TestPaymentWindow::paymentWhileFileHeld()
{
    QFETCH(int, mode);
    QFETCH(bool, freedDuringTheWait);
    const bool writer = mode == guitest::StoreHolder::Write;
    const Provider provider = Store();
    guitest::StoreHolder holder;
    QVERIFY2(holder.Hold(guitest::StoreHolder::Mode(mode), station->DatabasePath(), roadtest::kDatabaseKey),
             qPrintable(holder.Error()));
    Open(provider);
    QVERIFY(window->RatesRead());
    Fill({"12345", "Иванов"}, "100");
    QCOMPARE(window->Amounts().accounted, 9800);
    queue->SetPaymentWaitMs(freedDuringTheWait ? 20000 : 1000);

    // The window's own timer, and what the window shows while it waits.
    int ticks = 0;
    bool toldWaiting = false;
    bool pressesTaken = false;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, this, [&]() {
        ++ticks;
        if (window->StoreWaiting()) {
            toldWaiting = toldWaiting || window->StoreWaitLabel()->isVisible();
            pressesTaken = pressesTaken || window->findChild<QPushButton*>("applyPaymentButton")->isEnabled();
            if (freedDuringTheWait && ticks > 10)
                holder.Release();
        }
    });
    watch.start();
    QSignalSpy waits(queue.get(), &RequestsManager::PaymentWaitsForFile);
    Apply();
    watch.stop();
    QVERIFY(!window->StoreWaiting());
    if (!writer) {
        QCOMPARE(Notices(), QStringList{kRegistered});
        QCOMPARE(waits.count(), 0);
        QCOMPARE(StoredCount(), 1);
        return;
    }
    QCOMPARE(waits.count(), 2);
    QVERIFY(toldWaiting);
    QVERIFY(!pressesTaken);
    QVERIFY2(ticks > 10, qPrintable(QString::number(ticks)));
    if (freedDuringTheWait) {
        QCOMPARE(Notices(), QStringList{kRegistered});
        QCOMPARE(StoredCount(), 1);
        QVERIFY(!window->isVisible());
        return;
    }
    QCOMPARE(Notices(), QStringList{PaymentWindow::kStoreHeld.arg(1)});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    QCOMPARE(StoredCount(), 0);
    QCOMPARE(station->core->GetCurrentEncashmentPeriod().ID, -1);
    QVERIFY(window->isVisible());
    QCOMPARE(window->Amounts().entered, 10000);
    QCOMPARE(window->Fields()[0]->Text(), QStringLiteral("12345"));
    holder.Release();
    Apply();
    QCOMPARE(Notices().last(), kRegistered);
    QCOMPARE(StoredCount(), 1);
}

// The provider's rates cannot be read (the store closed): the window takes
// no payment on a scale it does not have, and says why.
void TestPaymentWindow::ratesNotReadTakeNoPayment()
{
    const Provider provider = Store();
    station->core->CloseDatabase();
    Open(provider);
    QVERIFY(!window->RatesRead());
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QCOMPARE(Notices(), QStringList{PaymentWindow::kRatesFailed});
    QCOMPARE(window->ValidateAndRegister(), PaymentWindow::kRatesFailed);
}

// A payment is noted in the data folder from the operator's "Да" until the
// notice of its outcome is closed: a stop meanwhile leaves it for the next
// start to name. Told, it is let go; so is one that could not be stored.
void TestPaymentWindow::unconfirmedUntilItsOutcomeIsTold()
{
    const Provider provider = Store();
    const UnconfirmedPayments unconfirmed(station->shell.dataPath);
    const QString file = station->shell.dataPath + QLatin1Char('/') + UnconfirmedPayments::kFileName;
    QList<UnconfirmedPayments::Entry> whileShown;
    station->shell.dialogs.onNotice = [&](const guitest::Notice&) { QVERIFY(unconfirmed.Left(&whileShown)); };
    Open(provider);
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QCOMPARE(Notices(), QStringList{kRegistered});
    QCOMPARE(whileShown.size(), 1);
    const UnconfirmedPayments::Entry noted = whileShown.first();
    const Payment stored = station->core->GetPaymentByLocalID(1);
    QCOMPARE(noted.expectedId, 1);
    QCOMPARE(noted.providerId, kProvider);
    QCOMPARE(noted.providerName, QStringLiteral("Связь"));
    QCOMPARE(noted.paymentData, stored.PaymentData);
    QCOMPARE(noted.amount, qint64(10000));
    QVERIFY(!QFileInfo::exists(file));
    // Had the program stopped while the notice was on screen, the next start
    // would name the payment registered, with its id.
    const QString named = UnconfirmedPayments::Notice(station->core.get(), whileShown, clock->Now());
    QVERIFY2(named.startsWith(UnconfirmedPayments::kNotice.left(40)), qPrintable(named));
    QVERIFY2(named.contains(QStringLiteral("— платеж №1 (Связь, 12345, Иванов, 100.00 руб.) зарегистрирован в ")),
             qPrintable(named));

    // A payment the store refuses: noted, then let go once the failure is told.
    Open(provider);
    Fill({"12346", "Петров"}, "100");
    station->core->CloseDatabase();
    whileShown.clear();
    Apply();
    QCOMPARE(Notices().last(), PaymentWindow::kStoreFailed);
    QCOMPARE(whileShown.size(), 1);
    QVERIFY(!QFileInfo::exists(file));
    station->shell.dialogs.onNotice = nullptr;
}

void TestPaymentWindow::refill()
{
    const Provider provider = Store([](Provider& p) {
        p.PaymentFields = Line("Телефон", "\\d{2}", "", "+3;1") + "\r" + Line("ФИО", ".*");
    });
    Open(provider);
    // A count that differs changes nothing, not even the amount.
    QVERIFY(!window->SetPaymentData("+391&#x9;a&#x9;b", "100"));
    QCOMPARE(window->Fields()[0]->Text(), QString());
    QCOMPARE(window->findChild<QLineEdit*>("enteredAmountBox")->text(), QString());
    // The prefix comes off where the value starts with it.
    QVERIFY(window->SetPaymentData("+391&#x9;Иванов", "100"));
    QCOMPARE(window->Fields()[0]->Text(), QStringLiteral("91"));
    QCOMPARE(window->Fields()[1]->Text(), QStringLiteral("Иванов"));
    QCOMPARE(window->Amounts().accounted, 9800);
    QCOMPARE(window->BuildPaymentData(), QStringLiteral("+391&#x9;Иванов"));
    // A single value goes to the first field.
    QVERIFY(window->SetPaymentData("+377", "50"));
    QCOMPARE(window->Fields()[0]->Text(), QStringLiteral("77"));
    QVERIFY(!window->SetPaymentData("", "50"));
    QVERIFY(!window->SetPaymentData("+377", ""));

    // A provider without fields refuses a refill.
    Provider bare = provider;
    bare.PaymentFields.clear();
    window->SetProvider(bare);
    QVERIFY(!window->SetPaymentData("12345", "100"));
    QCOMPARE(window->findChild<QLineEdit*>("enteredAmountBox")->text(), QString());
}

void TestPaymentWindow::onlineCheck_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("okPressed");
    QTest::addColumn<QString>("rawReply");   // a reply of our own instead of the peer's
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<bool>("registered");

    const QString refused =
        QStringLiteral("Введены некорректные реквизиты платежа, проверьте введенные данные и повторите попытку");
    QTest::newRow("accepted") << 100 << 100 << "" << false << "" << QStringList{kRegistered} << true;
    QTest::newRow("accepted with a comment, OK") << 100 << 100 << "Абонент найден" << true << ""
                                                 << QStringList{kRegistered} << true;
    QTest::newRow("accepted with a comment, cancelled") << 100 << 100 << "Абонент найден" << false << ""
                                                        << QStringList() << false;
    QTest::newRow("state 200") << 100 << 200 << "" << false << "" << QStringList{refused} << false;
    QTest::newRow("refused with a comment") << 211 << 0 << "Счет не найден" << false << ""
                                            << QStringList{"Счет не найден"} << false;
    QTest::newRow("no check element") << 0 << 0 << "" << false << "<corvane><other/></corvane>"
                                      << QStringList{refused} << false;
    QTest::newRow("unreadable") << 0 << 0 << "" << false << "<corvane><check"
                                << QStringList{"Ошибка при проверке реквизитов платежа, повторите попытку позже или "
                                               "обратитесь в поддержку"}
                                << false;
    // Every shape no reply has is a reply that cannot be read, even around
    // an answer that would register the payment.
    const QString accepted = QStringLiteral("<corvane><check error=\"100\"><state>100</state><comment></comment>"
                                            "<print>ЧЕК 1</print></check></corvane>");
    for (const hostilexml::Shape& shape : hostilexml::Shapes(accepted, QStringLiteral("<print>"), ReplyLimits::Single()))
        QTest::addRow("%s", shape.name) << 0 << 0 << "" << false << shape.text
                                        << QStringList{"Ошибка при проверке реквизитов платежа, повторите попытку "
                                                       "позже или обратитесь в поддержку"}
                                        << false;
}

void TestPaymentWindow::onlineCheck()
{
    QFETCH(int, error);
    QFETCH(int, state);
    QFETCH(QString, comment);
    QFETCH(bool, okPressed);
    QFETCH(QString, rawReply);
    QFETCH(QStringList, notices);
    QFETCH(bool, registered);

    const Provider provider = Store([](Provider& p) { p.CheckPayData = true; });
    station->server->SetCheckAnswer(kProvider, peer::CheckAnswer{error, state, comment, QStringLiteral("ЧЕК 1")});
    if (!rawReply.isEmpty())
        station->peer.Enqueue("/fcgixmld", peer::Reply::Envelope(rawReply));
    // The comment asks with "Отмена" and "ОК" ("ОК" pays: "Отмена" the default).
    station->shell.dialogs.answer = okPressed;
    Open(provider);
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QVERIFY(window->WaitBox().isVisible());
    QCOMPARE(window->WaitBox().text(), QStringLiteral("Идет проверка введенных реквизитов..."));
    QVERIFY(window->isVisible());
    // The reply is handled whole (box hidden, questions answered) before the
    // waiting mark is cleared.
    QTRY_VERIFY_WITH_TIMEOUT(!window->CheckPending(), 20000);
    QVERIFY(!window->WaitBox().isVisible());
    QCOMPARE(Notices(), notices);
    QCOMPARE(station->shell.dialogs.questions, comment.isEmpty() || error != 100 || state != 100
                                                   ? QStringList()
                                                   : QStringList{"Сообщение: " + comment});
    if (!station->shell.dialogs.questions.isEmpty()) {
        QCOMPARE(station->shell.dialogs.questionButtons, QStringList{QStringLiteral("Отмена|ОК")});
        QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    }
    QCOMPARE(StoredCount(), registered ? 1 : 0);
    QCOMPARE(window->isVisible(), !registered);
    if (registered) {
        QCOMPARE(station->shell.checkPrintTexts.value(1), QStringLiteral("ЧЕК 1"));
        QCOMPARE(station->core->GetPaymentByLocalID(1).PaymentData, QStringLiteral("12345&#x9;Иванов"));
    } else {
        QVERIFY(station->shell.checkPrintTexts.isEmpty());
        QCOMPARE(window->Fields()[0]->Text(), QStringLiteral("12345"));
    }
    if (rawReply.isEmpty())
        QCOMPARE(station->server->Checks(), QStringList{"12345\tИванов"});
}

void TestPaymentWindow::onlineCheckNoAnswer_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("Да") << true;
    QTest::newRow("Нет") << false;
}

void TestPaymentWindow::onlineCheckNoAnswer()
{
    QFETCH(bool, answer);
    // Nobody listens on the processing address.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    station->shell.processingAddressFormat = QStringLiteral("http://%1:") + QString::number(port) + "/fcgixmld";
    station->shell.dialogs.answer = answer;

    Open(Store([](Provider& p) { p.CheckPayData = true; }));
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QTRY_VERIFY_WITH_TIMEOUT(!window->CheckPending(), 30000);
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QVERIFY(station->shell.dialogs.questions.first().startsWith("Проверка реквизитов: Внимание!"));
    // "Да" pays on a doubt: one Enter says "Нет".
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    QCOMPARE(StoredCount(), answer ? 1 : 0);
    // The request's failure is one line, the transport's.
    QCOMPARE(station->LogText().count(QStringLiteral("Request check to [127.0.0.1] failed: ")), 1);
    QVERIFY2(station->LogText().contains(QStringLiteral("; the group's only host; it did not reach the server")),
             qPrintable(station->LogText()));
    if (answer) {
        QVERIFY(station->shell.checkPrintTexts.contains(1));
        QCOMPARE(station->shell.checkPrintTexts.value(1), QString());
        QCOMPARE(Notices(), QStringList{kRegistered});
    } else {
        QVERIFY(Notices().isEmpty());
        QVERIFY(window->isVisible());
    }
}

void TestPaymentWindow::onlineCheckLateReply_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("cleared") << "clear";
    QTest::newRow("cancelled") << "cancel";
    QTest::newRow("details changed") << "details";
    QTest::newRow("amount changed") << "amount";
    QTest::newRow("another provider") << "provider";
    QTest::newRow("checked again") << "again";
}

void TestPaymentWindow::onlineCheckLateReply()
{
    QFETCH(QString, meanwhile);
    const Provider provider = Store([](Provider& p) { p.CheckPayData = true; });
    // The peer holds the first answer back a while (long enough, when the
    // check is sent again, for the second check to be sent and answered).
    station->peer.Enqueue("/fcgixmld",
                          [&meanwhile] {
                              peer::Reply reply = peer::Reply::Envelope(
                                  "<corvane><check error=\"100\"><state>100</state><comment/><print>A</print></check>"
                                  "</corvane>");
                              reply.delayMs = meanwhile == "again" ? 3000 : 400;
                              return reply;
                          }());
    Open(provider);
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QVERIFY(window->CheckPending());
    if (meanwhile == "clear") {
        // "Да" to the question over the typed details.
        station->shell.dialogs.answer = true;
        window->findChild<QPushButton*>("clearFieldsButton")->click();
        QVERIFY(!station->shell.dialogs.questions.isEmpty());
        QCOMPARE(station->shell.dialogs.questions.last(),
                 PaymentField::kClearTitle + QStringLiteral(": ") + PaymentField::kClearQuestion);
        QVERIFY(window->Fields()[0]->Text().isEmpty());
    }
    else if (meanwhile == "cancel")
        window->findChild<QPushButton*>("cancelPaymentButton")->click();
    else if (meanwhile == "details")
        Type(window->Fields()[1]->Input(), "а");
    else if (meanwhile == "amount")
        Fill({"12345", "Иванов"}, "200");
    else if (meanwhile == "provider")
        window->SetProvider(Store([](Provider& p) { p.CheckPayData = true; p.DefaultTax = 3; }));
    else if (meanwhile == "again") {
        // A second check: the first reply is no longer the one waited for.
        // The first check reaches the peer first, so the held-back answer is
        // the first one's whatever order the two connections take.
        QTRY_COMPARE_WITH_TIMEOUT(station->peer.ReceivedCount(), 1, 20000);
        Apply();
    }
    if (meanwhile == "again") {
        // Both checks reach the server; the answer of the second registers
        // once, the late first one (held back) registers nothing.
        QTRY_COMPARE_WITH_TIMEOUT(StoredCount(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            station->LogText().contains("Payment data check reply for a check no longer waited for ignored"), 20000);
        int checks = 0;
        for (const peer::Received& request : station->peer.ReceivedRequests())
            checks += request.decodedText.contains(QLatin1String("<check>")) ? 1 : 0;
        QCOMPARE(checks, 2);
        QCOMPARE(StoredCount(), 1);
        QCOMPARE(Notices(), QStringList{kRegistered});
        QCOMPARE(station->shell.checkPrintTexts.value(1), QString());  // not the late answer's "A"
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        station->LogText().contains("Payment data check reply for a check no longer waited for ignored"), 20000);
    QCOMPARE(station->peer.ReceivedCount(), 1);
    QCOMPARE(StoredCount(), 0);
    QVERIFY(Notices().isEmpty());
}

void TestPaymentWindow::onlineCheckLateReplyKeepsTheWaitBox()
{
    // The operator checks again before the first answer came; the first
    // answer arrives while the second check is still pending, and leaves the
    // wait box of that check up.
    const Provider provider = Store([](Provider& p) { p.CheckPayData = true; });
    for (int delayMs : {500, 2500}) {
        peer::Reply reply = peer::Reply::Envelope(
            "<corvane><check error=\"100\"><state>100</state><comment/><print/></check></corvane>");
        reply.delayMs = delayMs;
        station->peer.Enqueue("/fcgixmld", reply);
    }
    Open(provider);
    Fill({"12345", "Иванов"}, "100");
    Apply();
    QTRY_COMPARE_WITH_TIMEOUT(station->peer.ReceivedCount(), 1, 20000);
    Apply();
    QTRY_VERIFY_WITH_TIMEOUT(
        station->LogText().contains("Payment data check reply for a check no longer waited for ignored"), 20000);
    QVERIFY(window->CheckPending());
    QVERIFY(window->WaitBox().isVisible());
    QCOMPARE(StoredCount(), 0);
    // The second answer registers and takes the box down.
    QTRY_COMPARE_WITH_TIMEOUT(StoredCount(), 1, 20000);
    QVERIFY(!window->WaitBox().isVisible());
    QCOMPARE(Notices(), QStringList{kRegistered});
}

void TestPaymentWindow::onlineCheckEscapesDetails()
{
    Open(Store([](Provider& p) { p.CheckPayData = true; }));
    Fill({"12345", "<b>&"}, "100");
    Apply();
    QTRY_COMPARE_WITH_TIMEOUT(StoredCount(), 1, 20000);
    // The peer read the value back whole: it went as character references.
    QCOMPARE(station->server->Checks(), QStringList{"12345\t<b>&"});
    bool escaped = false;
    for (const peer::Received& request : station->peer.ReceivedRequests())
        escaped = escaped || request.decodedText.contains("<paydata>12345&#x9;&lt;b&gt;&amp;</paydata>");
    QVERIFY(escaped);
    QVERIFY(station->peer.ReceivedRequests().first().decodedText.contains("<localid>1</localid>"));
}

void TestPaymentWindow::outsideTextShownPlain_data()
{
    // Texts of the provider dictionary and of the server reach the operator
    // through the real dialogs service, as the characters they are.
    const QString rich = QStringLiteral("<h1>Счет</h1><img src=\"file:///etc/hostname\">");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("checkError");   // -1: no online check
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("shown");
    QTest::newRow("field caption") << rich << -1 << QString()
                                   << QStringLiteral("Поле [%1] заполнено некорректно").arg(rich);
    QTest::newRow("refusal comment") << QStringLiteral("Номер счета") << 211 << rich << rich;
    QTest::newRow("comment of an accepted check") << QStringLiteral("Номер счета") << 100 << rich << rich;
}

void TestPaymentWindow::outsideTextShownPlain()
{
    QFETCH(QString, caption);
    QFETCH(int, checkError);
    QFETCH(QString, comment);
    QFETCH(QString, shown);
    OperatorDialogs real;
    station->shell.dialogsService = &real;
    const Provider provider = Store([&](Provider& p) {
        p.PaymentFields = Line(caption, "\\d{5}");
        p.CheckPayData = checkError >= 0;
    });
    if (checkError >= 0)
        station->server->SetCheckAnswer(kProvider, peer::CheckAnswer{checkError, 100, comment, QString()});
    Open(provider);
    QStringList texts;
    QList<int> formats;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == &window->WaitBox())
            return;
        texts << box->text();
        formats << int(box->textFormat());
        box->done(QDialog::Rejected);
    });
    probe.start(10);
    Fill({checkError >= 0 ? "12345" : "12"}, "100");
    Apply();
    QTRY_VERIFY_WITH_TIMEOUT(!texts.isEmpty(), 20000);
    probe.stop();
    station->shell.dialogsService = &station->shell.dialogs;
    QCOMPARE(texts, QStringList{shown});
    QCOMPARE(formats, QList<int>{int(Qt::PlainText)});
    QCOMPARE(StoredCount(), 0);
}

void TestPaymentWindow::validateAndRegister_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("discard");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("stored");

    QTest::newRow("registered") << "12345&#x9;Иванов" << "100" << false << "OK" << 2;
    QTest::newRow("field refused") << "123&#x9;Иванов" << "100" << false << kFieldInvalid.arg("Номер счета") << 1;
    QTest::newRow("amount refused") << "12345&#x9;Иванов" << "1x" << false << kEnteredInvalid << 1;
    QTest::newRow("amount in exponent form") << "12345&#x9;Иванов" << "1e3" << false << kEnteredInvalid << 1;
    QTest::newRow("hard threshold") << "12345&#x9;Иванов" << "500" << false << kHardThreshold << 1;
    QTest::newRow("duplicate refused") << "11111&#x9;Петров" << "100" << true << kDuplicateRefused << 1;
    QTest::newRow("duplicate registered without asking") << "11111&#x9;Петров" << "100" << false << "OK" << 2;
}

void TestPaymentWindow::validateAndRegister()
{
    QFETCH(QString, data);
    QFETCH(QString, amount);
    QFETCH(bool, discard);
    QFETCH(QString, result);
    QFETCH(int, stored);

    // The online check and the questions are never asked.
    const Provider provider = Store([](Provider& p) { p.CheckPayData = true; });
    Payment earlier(0, 0, kProvider, QString(), 10000, 9800, "11111&#x9;Петров", -1, 0, kNow, kNow, false);
    QVERIFY(station->core->AddPayment(earlier) > 0);
    station->shell.settings.ConfirmPayments = true;
    station->shell.settings.UseSoftTreshold = true;
    station->shell.settings.UseHardTreshold = true;
    station->shell.settings.HardTreshold = 50000;
    station->shell.settings.PaymentCheckType = 1;
    station->shell.settings.DiscardDuplicatePayments = discard;

    window = new PaymentWindow(&station->shell);
    window->SetProvider(provider);
    QSignalSpy added(window, &PaymentWindow::OnPaymentAdded);
    window->SetPaymentData(data, amount);
    QCOMPARE(window->ValidateAndRegister(), result);
    QCOMPARE(StoredCount(), stored);
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(added.count(), 0);
    QTest::qWait(50);
    QVERIFY(station->server->Checks().isEmpty());
    if (result == QLatin1String("OK")) {
        QCOMPARE(window->Amounts().entered, 0);
        QCOMPARE(station->core->GetPaymentByLocalID(2).PaymentData, data);
        QCOMPARE(station->core->GetCurrentEncashmentPeriod().Amount, 10000.0);
    }
}

void TestPaymentWindow::fromGridToJournal()
{
    const Provider provider = Store([](Provider& p) { p.DefaultTax = 2.5f; });
    station->server->SetStatusStates(kProvider, {300, 100});
    // The grid shows favourites without pictures.
    ProvidersCache cache;
    ProvidersCacheEntry entry;
    entry.ProviderID = kProvider;
    entry.Name = provider.Name;
    cache.favorites = {entry};
    ProvidersTableWidget grid(station->shell.dataPath);
    grid.SetProviders(cache);
    auto* journal = new PaymentsTableWidget(nullptr);
    const int reloads = journal->ReloadCount();
    // What the main window does with a chosen provider.
    connect(&grid, &ProvidersTableWidget::OnProviderSelected, this, [this](int id) {
        Open(station->core->GetProviderByID(id));
        window->setWindowTitle(QStringLiteral("Новый платеж - %1").arg(window->CurrentProvider().Name));
    });

    emit grid.Table()->itemActivated(grid.Table()->item(0, 0));
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Новый платеж - Связь"));
    station->shell.settings.ConfirmPayments = true;
    station->shell.dialogs.answer = true;
    Type(window->Fields()[0]->Input(), "12345");
    Type(window->Fields()[1]->Input(), "Иванов Иван");
    Type(window->findChild<QLineEdit*>("enteredAmountBox"), "100");
    QCOMPARE(window->findChild<QLineEdit*>("accountedAmountBox")->text(), QStringLiteral("97.50"));
    Apply();
    QCOMPARE(Notices(), QStringList{kRegistered});

    // Sent at once; the peer accepts it.
    QTRY_VERIFY_WITH_TIMEOUT(station->server->Payment(1).acceptedCount == 1, 20000);
    QCOMPARE(station->server->Payment(1).accepted, 10000);
    QCOMPARE(station->server->Payment(1).accounted, 9750);
    QCOMPARE(station->server->Payment(1).payData, QStringLiteral("12345\tИванов Иван"));
    QTRY_COMPARE_WITH_TIMEOUT(station->core->GetPaymentByLocalID(1).StateCode, 100, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    // Status 300, then 100: final after two ticks of the payments timer.
    // Each answer is handled before the next tick: a tick that finds the
    // payment's query still in flight asks nothing.
    QSignalSpy statusHandled(queue.get(), &RequestsManager::OnPaymentsStatusChanged);
    for (int tick = 0; tick < 2; ++tick) {
        clock->Advance(60000);
        QTRY_COMPARE_WITH_TIMEOUT(station->server->StatusQueries().size(), tick + 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(statusHandled.count(), tick + 1, 20000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(station->core->GetPaymentByLocalID(1).Status, 100, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(journal->Model()->Rows(PaymentsJournalModel::Processed).size() == 1, 20000);
    const PaymentsJournalModel::Row row = journal->Model()->Rows(PaymentsJournalModel::Processed).first();
    QCOMPARE(row.localId, 1);
    QCOMPARE(journal->Model()->Text(row, 3), QStringLiteral("12345 | Иванов Иван"));
    QCOMPARE(journal->Model()->Text(row, 7), QStringLiteral("Проведен"));
    QCOMPARE(journal->Model()->Background(PaymentsJournalModel::Processed, 0), QColor(0, 255, 0));
    // The journal followed the payment row by row: it never read the period again.
    QCOMPARE(journal->ReloadCount(), reloads);
    QVERIFY(journal->Model()->Rows(PaymentsJournalModel::Unsent).isEmpty());
    QVERIFY(journal->Model()->Rows(PaymentsJournalModel::InProcessing).isEmpty());
    delete journal;
}

QTEST_MAIN(TestPaymentWindow)
#include "tst_paymentwindow.moc"
