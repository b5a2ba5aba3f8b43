#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QStringEncoder>
#include <QTest>
#include <QSignalSpy>

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "paymentstation.h"
#include "csvcell.h"
#include "paymentwindow.h"
#include "statisticsreader.h"
#include "statisticsreport.h"
#include "statisticsreportmodel.h"
#include "statisticswidget.h"
#include "keyboard.h"
#include "testclock.h"

namespace {

const QDateTime kStart(QDate(2026, 12, 14), QTime(9, 0));
const QDateTime kEnd(QDate(2026, 12, 14), QTime(12, 0));
const QString kAuthor = QStringLiteral("Кассир <1>");
const QString kLink = QStringLiteral("Связь <Юг>");
const QString kWater = QStringLiteral("Вода %1 & Ко");

const QString kPaymentsHeader = QStringLiteral(
    "<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
    "<td>Провайдер</td><td>Принято, руб.</td><td>Зачислено, руб.</td><td>Комиссия, руб.</td>"
    "<td>Дата/время платежа</td><td>Статус</td><td>Локальный ID платежа</td><td>ID платежа в системе</td>"
    "<td>Платежный идентификатор</td></tr>");
const QString kGroupedHeader = QStringLiteral(
    "<table width=\"100%\" border=\"1\" cellpadding=\"2\" cellspacing=\"0\"><tr bgcolor=\"gray\">"
    "<td>Провайдер</td><td>Принято, руб.</td><td>Зачислено, руб.</td><td>Комиссия, руб.</td></tr>");

QString Heading()
{
    return QStringLiteral("<p><h2>Отчет по платежам за период: 14.12.2026 09:00 - 14.12.2026 12:00</h2>"
                          "<h2>Автор: Кассир &lt;1&gt;</h2></p>");
}

QString Totals(const QStringList& values)
{
    return QStringLiteral("<p><b>Принято платежей на сумму: %1 руб.</b><br><b>Зачислено платежей на сумму: %2 руб.</b><br>"
                          "<b>Комиссия: %3 руб.</b><br><b>Стоимость платежей: %4 руб.</b><br>"
                          "<b>Отменено платежей на сумму: %5 руб.</b><br><b>Комиссия отмененных платежей: %6 руб.</b><br></p>")
        .arg(values.value(0), values.value(1), values.value(2), values.value(3), values.value(4), values.value(5));
}

// Holds every thread of the global pool until released: work handed to the
// pool meanwhile waits in its queue. Painting hands work to the pool and
// waits for it, so no window may be shown while the pool is held.
//
// A thread let through the gate is still inside its acquire for a while
// after Release returns (on a loaded machine, long after: it takes its token
// and counts itself out of the waiters only when it runs again). The gates
// are therefore the threads' own, shared with them, never the hold's; and
// the hold ends only once every thread it held has passed the gate, so the
// pool is whole again when it is gone.
class PoolHold
{
public:
    PoolHold() : threads(QThreadPool::globalInstance()->maxThreadCount()), gates(std::make_shared<Gates>())
    {
        for (int i = 0; i < threads; ++i) {
            QThreadPool::globalInstance()->start([gates = gates]() {
                gates->started.release();
                gates->gate.acquire();
                gates->passed.release();
            });
        }
        gates->started.acquire(threads);
    }
    ~PoolHold()
    {
        Release();
        gates->passed.acquire(threads);
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    void Release()
    {
        gates->gate.release(threads - released);
        released = threads;
    }

private:
    struct Gates
    {
        QSemaphore started;
        QSemaphore gate;
        QSemaphore passed;
    };
    const int threads;
    int released = 0;
    const std::shared_ptr<Gates> gates;
};

} // namespace

class TestStatistics : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void money_data();
    void money();
    void moneyAsTheCFormat();
    void exportBytesAreTheTextInUtf8_data();
    void exportBytesAreTheTextInUtf8();
    void reportPerPayment();
    void reportGrouped();
    void emptyPeriod();
    void reportReplacedAndFormReset();
    void reportByKeyboard();
    void exportBytes_data();
    void exportBytes();
    void csvCellText_data();
    void csvCellText();
    void exportNeutralisesOutsideText();
    void exportFileName_data();
    void exportFileName();
    void exportReplacesAndCancels();
    void exportToFullDisk();
    void readInPieces_data();
    void readInPieces();
    void rowsMovedToTheirHeap_data();
    void rowsMovedToTheirHeap();
    void closedWhileRead_data();
    void closedWhileRead();
    void turnEndsBeforeAPieceWouldOverrun_data();
    void turnEndsBeforeAPieceWouldOverrun();
    void newerReportReplaces();
    void newerReportReplacesOneBeingFormed();
    void cancelWhileFormed_data();
    void cancelWhileFormed();
    void exportOffTheThread();
    void exportCancelledWhileRead();
    void exportStoppedLeavesNoFile();
    void printing();
    void repeatPayment();
    void repeatPaymentRefused_data();
    void repeatPaymentRefused();

private:
    bool Start();
    int Store(int provider, double accepted, double accounted, int cost, const QDateTime& created, int status,
              int corvane, const QString& data, bool cancelled);
    void StoreFixture();
    QDateTime OpenDays(bool grouped);
    std::unique_ptr<PoolHold> FormApart(bool formedApart);
    StatisticsWidget* Open(bool grouped);
    QPushButton* ButtonOf(const QString& name);
    QString Pdf(const std::function<void()>& print, bool* printed);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<roadtest::PaymentStation> station;
    StatisticsWidget* widget = nullptr;
    int idA = 0, idB = 0, idC = 0, idE = 0;
};

void TestStatistics::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(Start());
}

void TestStatistics::cleanup()
{
    delete widget;
    widget = nullptr;
    station.reset();
    dir.reset();
}

bool TestStatistics::Start()
{
    station = std::make_unique<roadtest::PaymentStation>(dir->path());
    QString error;
    if (!station->Start(&error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    station->shell.user.Name = kAuthor;
    station->shell.SetPermissions({{QStringLiteral("Payments"), 3}, {QStringLiteral("Statistics"), 2}});
    return station->AddProvider(501, kLink) && station->AddProvider(502, kWater);
}

int TestStatistics::Store(int provider, double accepted, double accounted, int cost, const QDateTime& created,
                          int status, int corvane, const QString& data, bool cancelled)
{
    Payment payment(0, corvane, provider, QString(), float(accepted), float(accounted), data, 100, status, created,
                    created, cancelled);
    payment.Cost = cost;
    return station->core->AddPayment(payment);
}

// Four payments in the period (the last exactly at its end) and one just before it.
void TestStatistics::StoreFixture()
{
    const QDate day(2026, 12, 14);
    idA = Store(501, 10000, 9500, 200, QDateTime(day, QTime(10, 0)), 100, 7001, QStringLiteral("9161234567"), false);
    idB = Store(502, 505, 500, 0, QDateTime(day, QTime(11, 30)), 500, 7002, QStringLiteral("<b>x</b>&#x9;%2"), true);
    idC = Store(501, 1234.75, 1000.75, 0, QDateTime(day, QTime(11, 50)), 201, 0, QStringLiteral("1"), false);
    idE = Store(502, 100, 90, 0, QDateTime(day, QTime(12, 0)), 300, 0, QStringLiteral("e"), false);
    QVERIFY(Store(501, 777, 700, 0, QDateTime(day, QTime(8, 59)), 100, 7009, QStringLiteral("2"), true) > 0);
    QVERIFY(idA > 0 && idB > 0 && idC > 0 && idE > 0);
}

StatisticsWidget* TestStatistics::Open(bool grouped)
{
    widget = new StatisticsWidget(&station->shell);
    widget->setWindowFlags(Qt::Window);
    // A small period is read in the click's own turn however slow the
    // machine is (the window's budget is a time): the cases that are about
    // reading in turns set their own budget.
    widget->SetReadBudget(3600000, 3600000, 20000);
    widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(kStart);
    widget->findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->setDateTime(kEnd);
    widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(grouped);
    widget->show();
    return widget;
}

QPushButton* TestStatistics::ButtonOf(const QString& name)
{
    return widget->findChild<QPushButton*>(name);
}

void TestStatistics::money_data()
{
    QTest::addColumn<double>("kopecks");
    QTest::addColumn<QString>("text");
    QTest::newRow("505") << 505.0 << "5.05";
    QTest::newRow("zero") << 0.0 << "0.00";
    QTest::newRow("negative") << -250.0 << "-2.50";
    QTest::newRow("fraction up") << 1234.75 << "12.35";
    QTest::newRow("fraction down") << 1000.25 << "10.00";
    // 982512.5 / 100 lies just below the half: the C library rounds down.
    QTest::newRow("below the half") << 982512.5 << "9825.12";
    QTest::newRow("no grouping") << 123456789.0 << "1234567.89";
    QTest::newRow("negative below a rouble") << -5.0 << "-0.05";
    QTest::newRow("negative zero") << -0.0 << "-0.00";
    QTest::newRow("negative fraction") << -1234.75 << "-12.35";
    QTest::newRow("large whole") << 999999999999999.0 << "9999999999999.99";
    QTest::newRow("beyond whole") << 1e15 << "10000000000000.00";
    QTest::newRow("huge") << 1e20 << "1000000000000000000.00";
}

void TestStatistics::money()
{
    QFETCH(double, kopecks);
    QFETCH(QString, text);
    QCOMPARE(StatisticsReport::Money(kopecks), text);
}

// Whole kopecks are written from the integer: the digits are those of the
// general rule (the shortest exact decimal of the quotient cut to two places,
// as the C format gives it), for amounts of every size and sign.
void TestStatistics::moneyAsTheCFormat()
{
    QList<double> values;
    for (qint64 k = -100000; k <= 100000; k += 7)
        values << double(k) << double(k) + 0.5 << double(k) - 0.25;
    for (qint64 k = 1; k < qint64(4e18); k = k * 3 + 1)
        values << double(k) << -double(k) << double(k) + 0.5;
    for (const double kopecks : values) {
        char text[400];
        const auto end = std::to_chars(text, text + sizeof text, kopecks / 100.0, std::chars_format::fixed, 2).ptr;
        QCOMPARE(StatisticsReport::Money(kopecks), QString::fromLatin1(text, end - text));
        if (kopecks == std::trunc(kopecks))
            QCOMPARE(StatisticsReport::Money(kopecks), QString::asprintf("%.2f", kopecks / 100.0));
    }
}

// The export's bytes are its text as Qt encodes it in UTF-8: letters of every
// width, pairs of surrogates and halves of them alone included.
void TestStatistics::exportBytesAreTheTextInUtf8_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("ascii") << QStringLiteral("Water 42");
    QTest::newRow("cyrillic") << QStringLiteral("Связь Юг");
    QTest::newRow("three bytes") << QStringLiteral("€ 中文 ﻿x");
    QTest::newRow("pair") << QString::fromUtf8("emoji \xF0\x9F\x98\x80 end");
    QTest::newRow("lone high") << (QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"));
    QTest::newRow("lone low") << (QStringLiteral("a") + QChar(0xDE00));
    QTest::newRow("neutralised") << QStringLiteral("=Вода;\r\n€");
    QTest::newRow("empty") << QString();
}

void TestStatistics::exportBytesAreTheTextInUtf8()
{
    QFETCH(QString, value);
    PaymentStatisticsRow row;
    row.ProviderName = value;
    row.PaymentData = value + value;
    row.AcceptedAmount = 1234;
    row.AccountedAmount = 1200;
    row.Difference = 34;
    row.Cost = 5;
    row.DateCreated = QDateTime(QDate(2026, 12, 14), QTime(10, 0));
    row.Status = 300;
    // Each value encoded on its own by Qt's encoder, as a file of the
    // period's text would hold it.
    const auto encoded = [](const QString& text) {
        QStringEncoder utf8(QStringConverter::Utf8);
        return QByteArray(utf8.encode(text));
    };
    for (const bool grouped : {false, true}) {
        const StatisticsReport report(kStart, kEnd, grouped, value, {row, row}, {});
        QByteArray line = encoded(CsvCellText(value));
        line += grouped ? QByteArray(";12.34;12.00;0.34\r\n")
                        : ";12.34;12.00/[-0.05];0.34;14.12.2026 10:00;" + encoded(QStringLiteral("Обрабатывается"))
                              + ";0;0;" + encoded(CsvCellText(value + value)) + "\r\n";
        const QByteArray bytes = report.CsvBytes();
        QCOMPARE(bytes.count(line), qsizetype(2));
        QVERIFY(bytes.contains("\r\n" + encoded(CsvCellText(QStringLiteral("Автор: ") + value)) + "\r\n"));
        QByteArray rows;
        report.AppendCsvRows(&rows, 0, 2);
        QCOMPARE(rows, line + line);
        QCOMPARE(bytes, report.CsvHead() + rows + report.CsvTail());
    }
}

void TestStatistics::reportPerPayment()
{
    StoreFixture();
    Open(false);
    QVERIFY(!widget->ReportShown());
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QVERIFY(widget->ReportShown());

    const QString rows =
        QStringLiteral("<tr><td>Вода %1 &amp; Ко</td><td align=\"right\">1.00</td><td align=\"right\">0.90</td>"
                       "<td align=\"right\">0.10</td><td>14.12.2026 12:00</td><td>Обрабатывается</td>"
                       "<td><a href=\"%2\">%2</a></td><td>0</td><td>e</td></tr>").arg(QStringLiteral("%1"), QString::number(idE))
        + QStringLiteral("<tr><td>Связь &lt;Юг&gt;</td><td align=\"right\">12.35</td><td align=\"right\">10.01</td>"
                         "<td align=\"right\">2.34</td><td>14.12.2026 11:50</td><td>Отменен</td>"
                         "<td><a href=\"%1\">%1</a></td><td>0</td><td>1</td></tr>").arg(idC)
        + QStringLiteral("<tr><td>Вода %1 &amp; Ко</td><td align=\"right\">5.05</td><td align=\"right\">5.00</td>"
                         "<td align=\"right\">0.05</td><td>14.12.2026 11:30</td><td>Неизвестно/Возврат</td>"
                         "<td><a href=\"%2\">%2</a></td><td>7002</td><td>&lt;b&gt;x&lt;/b&gt; | %3</td></tr>")
              .arg(QStringLiteral("%1"), QString::number(idB), QStringLiteral("%2"))
        + QStringLiteral("<tr><td>Связь &lt;Юг&gt;</td><td align=\"right\">100.00</td><td align=\"right\">95.00<br/>-2.00</td>"
                         "<td align=\"right\">5.00</td><td>14.12.2026 10:00</td><td>Проведен</td>"
                         "<td><a href=\"%1\">%1</a></td><td>7001</td><td>9161234567</td></tr>").arg(idA);
    const QString totals = Totals({"118.39", "110.90", "7.49", "2.00", "5.05", "0.05"});
    const QString expected = QStringLiteral("<html><body>") + Heading() + kPaymentsHeader + rows
                             + QStringLiteral("</table>") + totals + QStringLiteral("</body></html>");
    QCOMPARE(widget->ShownReport().Html(), expected);

    // The table on screen: the same rows, columns and totals.
    QTableView* view = widget->findChild<QTableView*>(QStringLiteral("reportView"));
    QVERIFY(view);
    QAbstractItemModel* model = view->model();
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(model->columnCount(), 9);
    QCOMPARE(model->headerData(6, Qt::Horizontal).toString(), QStringLiteral("Локальный ID платежа"));
    const QStringList firstRow{kWater, "1.00", "0.90", "0.10", "14.12.2026 12:00", "Обрабатывается",
                               QString::number(idE), "0", "e"};
    for (int column = 0; column < 9; ++column)
        QCOMPARE(model->index(0, column).data().toString(), firstRow.at(column));
    QCOMPARE(model->index(2, 5).data().toString(), QStringLiteral("Неизвестно/Возврат"));
    QCOMPARE(model->index(2, 8).data().toString(), QStringLiteral("<b>x</b> | %2"));
    QCOMPARE(model->index(3, 2).data().toString(), QStringLiteral("95.00\n-2.00"));
    QCOMPARE(widget->findChild<QLabel*>(QStringLiteral("reportTotalsLabel"))->text(), totals);
    QCOMPARE(widget->findChild<QLabel*>(QStringLiteral("reportHeadingLabel"))->text(), Heading());
}

void TestStatistics::reportGrouped()
{
    StoreFixture();
    Open(true);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    const QString rows = QStringLiteral("<tr><td>Связь &lt;Юг&gt;</td><td>112.35</td><td>105.01</td><td>7.34</td></tr>"
                                        "<tr><td>Вода %1 &amp; Ко</td><td>6.05</td><td>5.90</td><td>0.15</td></tr>");
    // The cost total still counts although no cost column is shown.
    const QString expected = QStringLiteral("<html><body>") + Heading() + kGroupedHeader + rows
                             + QStringLiteral("</table>")
                             + Totals({"118.39", "110.90", "7.49", "2.00", "5.05", "0.05"})
                             + QStringLiteral("</body></html>");
    QCOMPARE(widget->ShownReport().Html(), expected);
    QAbstractItemModel* model = widget->ReportView()->model();
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->columnCount(), 4);
    QCOMPARE(model->index(1, 0).data().toString(), kWater);
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("105.01"));
    // No links in the grouped report.
    QCOMPARE(widget->ReportModel()->LinkedPayment(model->index(0, 0)), 0);
}

void TestStatistics::emptyPeriod()
{
    StoreFixture();
    Open(false);
    // A start after the end is not refused: the report is simply empty.
    widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(kEnd.addSecs(60));
    ButtonOf(QStringLiteral("createReportButton"))->click();
    const QString expected =
        QStringLiteral("<html><body><p><h2>Отчет по платежам за период: 14.12.2026 12:01 - 14.12.2026 12:00</h2>"
                       "<h2>Автор: Кассир &lt;1&gt;</h2></p>")
        + kPaymentsHeader + QStringLiteral("</table>") + Totals({"0.00", "0.00", "0.00", "0.00", "0.00", "0.00"})
        + QStringLiteral("</body></html>");
    QCOMPARE(widget->ShownReport().Html(), expected);
    QCOMPARE(widget->ReportView()->model()->rowCount(), 0);
    QVERIFY(widget->ReportShown());
}

void TestStatistics::reportReplacedAndFormReset()
{
    const QDateTime now(QDate(2026, 12, 14), QTime(15, 30));
    guitest::TestClock clock(now);
    StoreFixture();
    widget = new StatisticsWidget(&station->shell);
    // A new window: from this time yesterday to now, no grouping, nothing shown.
    QCOMPARE(widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->dateTime(), now.addDays(-1));
    QCOMPARE(widget->findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->dateTime(), now);
    QCOMPARE(widget->findChild<QDateTimeEdit*>(QStringLiteral("endDateBox"))->displayFormat(),
             QStringLiteral("dd.MM.yyyy hh:mm"));
    QVERIFY(!widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->isChecked());
    QCOMPARE(widget->ReportView()->model()->rowCount(), 0);
    const QStringList buttons{"exportReportButton", "printReportButton", "createReportButton", "closeButton"};
    const QStringList texts{"Экспорт", "Печать", "Показать", "Закрыть"};
    for (int i = 0; i < buttons.size(); ++i)
        QCOMPARE(ButtonOf(buttons.at(i))->text(), texts.at(i));

    ButtonOf(QStringLiteral("createReportButton"))->click();
    QCOMPARE(widget->ReportView()->model()->rowCount(), 5);  // the one before 09:00 too
    widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(true);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QCOMPARE(widget->ReportView()->model()->rowCount(), 2);
    QVERIFY(widget->ShownReport().Grouped());
    widget->show();
    ButtonOf(QStringLiteral("closeButton"))->click();
    QVERIFY(!widget->isVisible());
}

// By keyboard: "Показать" is three Tabs from the first field (a date box is
// left by one Tab, its parts reached by the arrows), marked as the default,
// and Enter in the parameters shows the report.
void TestStatistics::reportByKeyboard()
{
    StoreFixture();
    Open(false);
    widget->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(widget));
    auto* start = widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"));
    start->setFocus(Qt::TabFocusReason);
    QPushButton* show = ButtonOf(QStringLiteral("createReportButton"));
    QVERIFY(show->isDefault());
    guitest::Keyboard keys;
    QVERIFY(keys.TabTo(show, true, 3));
    QCOMPARE(keys.path, (QStringList{"endDateBox", "useGrouppingCheckBox", "createReportButton"}));
    keys.Press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), widget->findChild<QTableView*>(QStringLiteral("reportView")));
    QVERIFY(keys.TabTo(start, false, 4));
    QVERIFY(!widget->ReportShown());
    keys.Press(Qt::Key_Return);
    QVERIFY(widget->ReportShown());
    QCOMPARE(widget->ShownReport().Rows().size(), 4);
}

void TestStatistics::exportBytes_data()
{
    QTest::addColumn<bool>("grouped");
    QTest::newRow("one line per payment") << false;
    QTest::newRow("grouped") << true;
}

void TestStatistics::exportBytes()
{
    QFETCH(bool, grouped);
    StoreFixture();
    Open(grouped);
    const QString path = dir->filePath(QStringLiteral("report"));
    station->shell.dialogs.fileAnswer = path;
    // No report needs to have been shown.
    ButtonOf(QStringLiteral("exportReportButton"))->click();

    QCOMPARE(station->shell.dialogs.fileChoices.size(), 1);
    const guitest::FileChoice choice = station->shell.dialogs.fileChoices.first();
    QVERIFY(choice.save);
    QVERIFY(!choice.withParent);
    QVERIFY(choice.caption.isEmpty() && choice.folder.isEmpty());
    QCOMPARE(choice.filter, QStringLiteral("Текстовые файлы с разделителем (*.csv)"));
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Экспорт успешно завершен")});
    QCOMPARE(station->shell.dialogs.notices.first().level, 0);
    QVERIFY(!QFile::exists(path));

    QString expected = QStringLiteral("Отчет по платежам за период: 14.12.2026 09:00 - 14.12.2026 12:00\r\n"
                                      "Автор: Кассир <1>\r\n");
    if (grouped) {
        expected += QStringLiteral("Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.\r\n"
                                   "Связь <Юг>;112.35;105.01;7.34\r\n"
                                   "Вода %1 & Ко;6.05;5.90;0.15\r\n");
    } else {
        expected += QStringLiteral("Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.;Дата/время платежа;"
                                   "Статус;Локальный ID платежа;ID платежа в системе;Платежный идентификатор\r\n");
        expected += QStringLiteral("Вода %1 & Ко;1.00;0.90;0.10;14.12.2026 12:00;Обрабатывается;%2;0;e\r\n")
                        .arg(QStringLiteral("%1"), QString::number(idE));
        expected += QStringLiteral("Связь <Юг>;12.35;10.01;2.34;14.12.2026 11:50;Отменен;%1;0;1\r\n").arg(idC);
        // A cancelled payment carries no mark in the file.
        expected += QStringLiteral("Вода %1 & Ко;5.05;5.00;0.05;14.12.2026 11:30;Неизвестно;%2;7002;<b>x</b> | %3\r\n")
                        .arg(QStringLiteral("%1"), QString::number(idB), QStringLiteral("%2"));
        expected += QStringLiteral("Связь <Юг>;100.00;95.00/[-2.00];5.00;14.12.2026 10:00;Проведен;%1;7001;9161234567\r\n")
                        .arg(idA);
    }
    expected += QStringLiteral("Принято платежей на сумму: 118.39 руб.\r\nЗачислено платежей на сумму: 110.90 руб.\r\n"
                               "Комиссия: 7.49 руб.\r\nСтоимость платежей: 2.00 руб.\r\n"
                               "Отменено платежей на сумму: 5.05 руб.\r\n");
    QFile file(path + QStringLiteral(".csv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QCOMPARE(bytes, expected.toUtf8());
    QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("report*")}, QDir::Files),
             QStringList{QStringLiteral("report.csv")});
}

void TestStatistics::csvCellText_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("cell");
    QTest::newRow("ordinary") << "Связь <Юг>" << "Связь <Юг>";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("digits") << "9161234567" << "9161234567";
    QTest::newRow("sign inside") << "A=1+2-3@x" << "A=1+2-3@x";
    QTest::newRow("formula") << "=HYPERLINK(\"http://x\",\"y\")" << "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
    QTest::newRow("plus") << "+79161234567" << "'+79161234567";
    QTest::newRow("minus") << "-2+3+cmd|' /C calc'!A0" << "'-2+3+cmd|' /C calc'!A0";
    QTest::newRow("at") << "@SUM(A1:A9)" << "'@SUM(A1:A9)";
    QTest::newRow("apostrophe already") << "'=1" << "'=1";
    QTest::newRow("separator") << "a;b;c" << "a b c";
    QTest::newRow("line ends") << "a\r\nb\nc\rd" << "a  b c d";
    QTest::newRow("formula after a line end") << "x\n=1+1" << "x =1+1";
    QTest::newRow("line end first") << "\n=1+1" << " =1+1";
    QTest::newRow("separator first") << ";=1" << " =1";
    QTest::newRow("tab kept") << "a\tb" << "a\tb";
    QTest::newRow("sign alone") << "-" << "'-";
    QTest::newRow("quote first") << "\"=HYPERLINK(\"\"x\"\")\"" << "\"\"\"=HYPERLINK(\"\"\"\"x\"\"\"\")\"\"\"";
    QTest::newRow("lone quote") << "a\"b" << "\"a\"\"b\"";
    QTest::newRow("lone quote first") << "\"a" << "\"\"\"a\"";
    QTest::newRow("tab first") << "\t=1+1" << "'\t=1+1";
    QTest::newRow("CR first") << "\r=1+1" << "' =1+1";
}

// A strict RFC 4180 reader with ";" between cells and CR LF after lines: a
// quote inside an unquoted cell, anything between a closing quote and the
// separator, or an unclosed quote makes the text unreadable (false).
bool ReadStrictCsv(const QString& text, QList<QStringList>* lines)
{
    lines->clear();
    QStringList line;
    QString cell;
    bool quoted = false;      // inside a quoted cell
    bool wasQuoted = false;   // the cell was quoted and is closed
    bool cellStart = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c != u'"') {
                cell += c;
            } else if (i + 1 < text.size() && text.at(i + 1) == u'"') {
                cell += c;
                ++i;
            } else {
                quoted = false;
                wasQuoted = true;
            }
            continue;
        }
        if (c == u';' || c == u'\r') {
            if (c == u'\r' && (i + 1 >= text.size() || text.at(i + 1) != u'\n'))
                return false;
            line.append(cell);
            cell.clear();
            cellStart = true;
            wasQuoted = false;
            if (c == u'\r') {
                lines->append(line);
                line.clear();
                ++i;
            }
            continue;
        }
        if (c == u'\n' || wasQuoted)
            return false;
        if (c == u'"') {
            if (!cellStart)
                return false;
            quoted = true;
        } else {
            cell += c;
        }
        cellStart = false;
    }
    if (quoted)
        return false;
    if (!cellStart || !line.isEmpty()) {
        line.append(cell);
        lines->append(line);
    }
    return true;
}

void TestStatistics::csvCellText()
{
    QFETCH(QString, value);
    QFETCH(QString, cell);
    QCOMPARE(CsvCellText(value), cell);
    // Read back strictly, between two other cells, the cell is one cell on
    // one line and holds the value (a blank for each separator or line end,
    // an apostrophe before a formula).
    QList<QStringList> lines;
    QVERIFY(ReadStrictCsv(QStringLiteral("a;") + cell + QStringLiteral(";b\r\n"), &lines));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).size(), 3);
    QString unquoted = cell;
    if (unquoted.startsWith(u'"'))
        unquoted = unquoted.mid(1, unquoted.size() - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
    QCOMPARE(lines.at(0).at(1), unquoted);
    QVERIFY(!unquoted.contains(u';') && !unquoted.contains(u'\r') && !unquoted.contains(u'\n'));
    static const QString formulaStart = QStringLiteral("=+-@\t\r");
    if (!unquoted.isEmpty() && formulaStart.contains(unquoted.front()))
        QFAIL("the cell reads as a formula");
}

// Provider names, payment data and the login come from outside and are made
// safe in the file; amounts, dates, statuses and ids are the program's own
// and stay as they are, a negative commission included.
void TestStatistics::exportNeutralisesOutsideText()
{
    auto row = [](const QString& provider, double accepted, double accounted, qint64 cost, const QString& data) {
        PaymentStatisticsRow r;
        r.ProviderName = provider;
        r.AcceptedAmount = accepted;
        r.AccountedAmount = accounted;
        r.Difference = accepted - accounted;
        r.Cost = cost;
        r.DateCreated = QDateTime(QDate(2026, 12, 14), QTime(10, 0));
        r.Status = 100;
        r.ID = 7;
        r.CorvaneID = 7001;
        r.PaymentData = data;
        return r;
    };
    const QList<PaymentStatisticsRow> rows{
        row(QStringLiteral("=HYPERLINK(\"http://evil\";\"Связь\")"), 10000, 9500, 200, QStringLiteral("+7916;1\r\n2")),
        row(QStringLiteral("@Вода\nЮг"), 500, 550, 0, QStringLiteral("-1+1")),
        row(QStringLiteral("Газ"), 100, 90, 0, QStringLiteral("12345")),
        row(QStringLiteral("\"=HYPERLINK(\"\"http://evil\"\")\""), 100, 90, 0, QStringLiteral("\t=1+1")),
        row(QStringLiteral("ООО \"Свет"), 100, 90, 0, QStringLiteral("\"\r\n\"")),
    };
    for (const bool grouped : {false, true}) {
        const StatisticsReport report(kStart, kEnd, grouped, QStringLiteral("=cmd;x\r\n"), rows, {});
        QString expected = QStringLiteral("Отчет по платежам за период: 14.12.2026 09:00 - 14.12.2026 12:00\r\n"
                                          "Автор: =cmd x  \r\n");
        if (grouped) {
            expected += QStringLiteral("Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.\r\n"
                                       "\"'=HYPERLINK(\"\"http://evil\"\" \"\"Связь\"\")\";100.00;95.00;5.00\r\n"
                                       "'@Вода Юг;5.00;5.50;-0.50\r\n"
                                       "Газ;1.00;0.90;0.10\r\n"
                                       "\"\"\"=HYPERLINK(\"\"\"\"http://evil\"\"\"\")\"\"\";1.00;0.90;0.10\r\n"
                                       "\"ООО \"\"Свет\";1.00;0.90;0.10\r\n");
        } else {
            expected += QStringLiteral("Провайдер;Принято, руб.;Зачислено, руб.;Комиссия, руб.;Дата/время платежа;"
                                       "Статус;Локальный ID платежа;ID платежа в системе;Платежный идентификатор\r\n"
                                       "\"'=HYPERLINK(\"\"http://evil\"\" \"\"Связь\"\")\";100.00;95.00/[-2.00];5.00;"
                                       "14.12.2026 10:00;Проведен;7;7001;'+7916 1  2\r\n"
                                       "'@Вода Юг;5.00;5.50;-0.50;14.12.2026 10:00;Проведен;7;7001;'-1+1\r\n"
                                       "Газ;1.00;0.90;0.10;14.12.2026 10:00;Проведен;7;7001;12345\r\n"
                                       "\"\"\"=HYPERLINK(\"\"\"\"http://evil\"\"\"\")\"\"\";1.00;0.90;0.10;"
                                       "14.12.2026 10:00;Проведен;7;7001;'\t=1+1\r\n"
                                       "\"ООО \"\"Свет\";1.00;0.90;0.10;14.12.2026 10:00;Проведен;7;7001;\"\"\"  \"\"\"\r\n");
        }
        expected += QStringLiteral("Принято платежей на сумму: 108.00 руб.\r\nЗачислено платежей на сумму: 103.20 руб.\r\n"
                                   "Комиссия: 4.80 руб.\r\nСтоимость платежей: 2.00 руб.\r\n"
                                   "Отменено платежей на сумму: 0.00 руб.\r\n");
        QCOMPARE(report.CsvText(), expected);
        // Read strictly, every row is its own line with the columns of the
        // heading, and no outside cell reads as a formula.
        QList<QStringList> lines;
        QVERIFY(ReadStrictCsv(report.CsvText(), &lines));
        QCOMPARE(lines.size(), 2 + 1 + rows.size() + 5);
        for (int i = 2; i < 3 + rows.size(); ++i) {
            QCOMPARE(lines.at(i).size(), grouped ? 4 : 9);
            for (const QString& cell : lines.at(i))
                QVERIFY2(cell.isEmpty() || !QStringLiteral("=+@\t\r").contains(cell.front()), qPrintable(cell));
        }
        QCOMPARE(lines.at(3 + 3).at(0), QStringLiteral("\"=HYPERLINK(\"\"http://evil\"\")\""));
        QCOMPARE(lines.at(3 + 4).at(0), QStringLiteral("ООО \"Свет"));
    }
}

void TestStatistics::exportFileName_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("used");
    QTest::newRow("no extension") << "/tmp/report" << "/tmp/report.csv";
    QTest::newRow("csv") << "/tmp/report.csv" << "/tmp/report.csv";
    QTest::newRow("upper case") << "/tmp/REPORT.CSV" << "/tmp/REPORT.CSV.csv";
    QTest::newRow("csv inside") << "/tmp/a.csv.txt" << "/tmp/a.csv.txt";
}

void TestStatistics::exportFileName()
{
    QFETCH(QString, chosen);
    QFETCH(QString, used);
    QCOMPARE(StatisticsWidget::ExportFileName(chosen), used);
}

void TestStatistics::exportReplacesAndCancels()
{
    StoreFixture();
    Open(false);
    const QString path = dir->filePath(QStringLiteral("twice.csv"));
    station->shell.dialogs.fileAnswer = path;
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    const qint64 longer = QFileInfo(path).size();
    // The second export, grouped, is shorter and leaves only itself.
    widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(true);
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() < longer);
    QVERIFY(bytes.endsWith("Отменено платежей на сумму: 5.05 руб.\r\n"));
    QCOMPARE(bytes.count("\r\n"), 10);
    file.close();

    // Cancelled: nothing written, nothing said.
    station->shell.dialogs.Clear();
    station->shell.dialogs.fileAnswer.clear();
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("*.csv")}, QDir::Files), QStringList{"twice.csv"});

    // A folder in the way: the error, and the folder untouched.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("taken.csv")));
    station->shell.dialogs.fileAnswer = dir->filePath(QStringLiteral("taken.csv"));
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Ошибка при сохранении файла отчета")});
    QCOMPARE(station->shell.dialogs.notices.last().level, 2);
    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("taken.csv"))).isDir());
}

void TestStatistics::exportToFullDisk()
{
    StoreFixture();
    Open(false);
    struct stat before {};
    QCOMPARE(::stat("/dev/full", &before), 0);
    QVERIFY(S_ISCHR(before.st_mode));
    // The name the operator picks leads to a disk that is full.
    const QString path = dir->filePath(QStringLiteral("full.csv"));
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    const QStringList devBefore = QDir(QStringLiteral("/dev")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden);
    station->shell.dialogs.fileAnswer = path;
    ButtonOf(QStringLiteral("exportReportButton"))->click();

    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Ошибка при сохранении файла отчета")});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    QVERIFY(station->LogText().contains(QStringLiteral("No space left on device")));
    // No partial file anywhere, and the device is still the device.
    struct stat after {};
    QCOMPARE(::stat("/dev/full", &after), 0);
    QVERIFY(S_ISCHR(after.st_mode));
    QCOMPARE(after.st_rdev, before.st_rdev);
    QCOMPARE(QDir(QStringLiteral("/dev")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden), devBefore);
    QFileInfo link(path);
    QVERIFY(link.isSymLink());
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("full*")}, QDir::AllEntries | QDir::System | QDir::Hidden),
             QStringList{QStringLiteral("full.csv")});
}

// Payments over 40 days, of two providers, some cancelled, some with a cost;
// the window over them from October on, read a piece a turn.
QDateTime TestStatistics::OpenDays(bool grouped)
{
    for (int i = 0; i < 200; ++i) {
        const QDateTime created(QDate(2026, 12, 14).addDays(-(i % 40)), QTime(i % 24, (i * 7) % 60, i % 60));
        Store(i % 3 == 0 ? 502 : 501, 1000 + i * 13 + (i % 4) * 0.25, 900 + i * 11, i % 5 == 0 ? 50 : 0, created,
              i % 7 == 0 ? 201 : 100, 9000 + i, QStringLiteral("%1&#x9;x").arg(i), i % 17 == 0);
    }
    Open(grouped);
    const QDateTime start(QDate(2026, 10, 1), QTime(0, 0));
    widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(start);
    widget->SetReadBudget(0, 0, 20000);
    return start;
}

// With formedApart, the report is formed off the window's thread where the
// test can hold it: the window is hidden (painting waits for the pool) and
// the pool is held until the returned hold is released. Without, nothing is
// held.
std::unique_ptr<PoolHold> TestStatistics::FormApart(bool formedApart)
{
    if (!formedApart)
        return nullptr;
    widget->SetReadBudget(0, 0, 20000, 0);
    widget->hide();
    return std::make_unique<PoolHold>();
}

void TestStatistics::readInPieces_data()
{
    QTest::addColumn<bool>("grouped");
    QTest::addColumn<bool>("formedApart");
    QTest::newRow("one line per payment") << false << false;
    QTest::newRow("grouped") << true << false;
    QTest::newRow("one line per payment, formed off the thread") << false << true;
    QTest::newRow("grouped, formed off the thread") << true << true;
}

// A long period read a piece a turn shows, prints and exports what one read
// of the whole period gives: the same rows in the same order, the same totals;
// so does a report formed from its pieces off the window's thread. Its pieces
// were moved to a heap of their own meanwhile.
void TestStatistics::readInPieces()
{
    QFETCH(bool, grouped);
    QFETCH(bool, formedApart);
    const QDateTime start = OpenDays(grouped);
    std::unique_ptr<PoolHold> hold = FormApart(formedApart);
    QSignalSpy finished(widget, &StatisticsWidget::LoadFinished);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QVERIFY(widget->IsLoading());
    QVERIFY(widget->ProgressBar()->isVisibleTo(widget));
    QVERIFY(ButtonOf(QStringLiteral("cancelReportButton"))->isVisibleTo(widget));
    if (formedApart) {
        // Read whole, formed in the pool: the bar full, "Отмена" still there.
        QTRY_VERIFY_WITH_TIMEOUT(widget->IsForming(), 20000);
        QVERIFY(widget->IsLoading());
        QCOMPARE(widget->ProgressBar()->value(), widget->ProgressBar()->maximum());
        QVERIFY(widget->ProgressBar()->isVisibleTo(widget));
        QVERIFY(ButtonOf(QStringLiteral("cancelReportButton"))->isVisibleTo(widget));
        QCOMPARE(finished.count(), 0);
        QVERIFY(!widget->ReportShown());
        hold->Release();
        widget->show();
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(!widget->IsForming());
    QVERIFY(!widget->IsLoading());
    QVERIFY(!widget->ProgressBar()->isVisible());

    const StatisticsReport whole(start, kEnd, grouped, kAuthor, station->core->GetPaymentsStatistics(start, kEnd, grouped),
                                 station->core->GetCancelledPayments(start, kEnd));
    QVERIFY(whole.Rows().size() > (grouped ? 1 : 150));
    QCOMPARE(widget->ShownReport().Html(), whole.Html());
    QCOMPARE(widget->ShownReport().CsvBytes(), whole.CsvBytes());
    QCOMPARE(widget->ReportView()->model()->rowCount(), int(whole.Rows().size()));
    if (!grouped) {
        // Read over several turns, the rows hold a provider's name once a
        // piece, not once a row (a year's report holds a million rows of a
        // few thousand providers).
        QSet<const QChar*> names;
        int rows = 0;
        for (const PaymentStatisticsRow& row : widget->ShownReport().Rows()) {
            if (row.ProviderID == 501) {
                names.insert(row.ProviderName.constData());
                ++rows;
            }
        }
        QVERIFY(rows > 100);
        QVERIFY2(names.size() * 3 < rows, qPrintable(QStringLiteral("%1 names, %2 rows").arg(names.size()).arg(rows)));
    }

    const QString path = dir->filePath(QStringLiteral("pieces.csv"));
    station->shell.dialogs.fileAnswer = path;
    QSignalSpy exported(widget, &StatisticsWidget::ExportFinished);
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QVERIFY(widget->IsExporting());
    QTRY_COMPARE_WITH_TIMEOUT(exported.count(), 1, 20000);
    QCOMPARE(exported.first().first().toBool(), true);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), whole.CsvBytes());
}

void TestStatistics::rowsMovedToTheirHeap_data()
{
    QTest::addColumn<QList<int>>("providers");
    QTest::newRow("no rows") << QList<int>{};
    QTest::newRow("one row") << QList<int>{501};
    QTest::newRow("one provider") << QList<int>{501, 501, 501};
    QTest::newRow("providers mixed") << QList<int>{501, 502, 501, 503, 502, 501};
}

// A piece of rows moved to the heap of the thread that moves it: the same
// rows in the same order, no text shared with the rows as read (they are
// let go, whatever else holds them), and each provider's name held once.
void TestStatistics::rowsMovedToTheirHeap()
{
    QFETCH(QList<int>, providers);
    QList<PaymentStatisticsRow> read;
    for (int i = 0; i < providers.size(); ++i) {
        PaymentStatisticsRow row;
        row.ProviderID = providers.at(i);
        row.ProviderName = QStringLiteral("Провайдер %1").arg(providers.at(i));
        row.AcceptedAmount = 1000 + i;
        row.AccountedAmount = 900 + i;
        row.Difference = 100;
        row.Cost = i;
        row.DateCreated = QDateTime(QDate(2026, 12, 14), QTime(10, i));
        row.Status = 100 + i;
        row.ID = 10 + i;
        row.CorvaneID = 7000 + i;
        row.PaymentData = QStringLiteral("916%1&#x9;x").arg(i);
        row.Cancelled = i % 2;
        read.append(row);
    }
    const QList<PaymentStatisticsRow> kept = read;  // shares every text with `read`
    const QList<PaymentStatisticsRow> moved = StatisticsReader::Rehomed(read);
    QCOMPARE(moved.size(), kept.size());
    QHash<int, const QChar*> names;
    for (int i = 0; i < moved.size(); ++i) {
        const PaymentStatisticsRow& a = moved.at(i);
        const PaymentStatisticsRow& b = kept.at(i);
        QCOMPARE(a.ProviderID, b.ProviderID);
        QCOMPARE(a.ProviderName, b.ProviderName);
        QCOMPARE(a.AcceptedAmount, b.AcceptedAmount);
        QCOMPARE(a.AccountedAmount, b.AccountedAmount);
        QCOMPARE(a.Difference, b.Difference);
        QCOMPARE(a.Cost, b.Cost);
        QCOMPARE(a.DateCreated, b.DateCreated);
        QCOMPARE(a.Status, b.Status);
        QCOMPARE(a.ID, b.ID);
        QCOMPARE(a.CorvaneID, b.CorvaneID);
        QCOMPARE(a.PaymentData, b.PaymentData);
        QCOMPARE(a.Cancelled, b.Cancelled);
        QVERIFY(a.PaymentData.constData() != b.PaymentData.constData());
        QVERIFY(a.ProviderName.constData() != b.ProviderName.constData());
        if (names.contains(a.ProviderID))
            QCOMPARE(a.ProviderName.constData(), names.value(a.ProviderID));
        names.insert(a.ProviderID, a.ProviderName.constData());
    }
}

void TestStatistics::closedWhileRead_data()
{
    QTest::addColumn<int>("turns");
    QTest::addColumn<bool>("formedApart");
    QTest::newRow("half read") << 20 << false;
    QTest::newRow("while formed") << -1 << true;
}

// The window closed while its report is read, moved or formed ends cleanly:
// what was read is let go off the window's thread (waiting there for the
// pieces still being moved), and the store is read as before.
void TestStatistics::closedWhileRead()
{
    QFETCH(int, turns);
    QFETCH(bool, formedApart);
    const QDateTime start = OpenDays(false);
    std::unique_ptr<PoolHold> hold = FormApart(formedApart);
    QSignalSpy finished(widget, &StatisticsWidget::LoadFinished);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QVERIFY(widget->IsLoading());
    if (formedApart)
        QTRY_VERIFY_WITH_TIMEOUT(widget->IsForming(), 20000);
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
    QVERIFY(widget->IsLoading());
    QCOMPARE(finished.count(), 0);
    widget->close();
    delete widget;
    widget = nullptr;
    hold.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(finished.count(), 0);
    QVERIFY(station->core->GetPaymentsStatistics(start, kEnd, false).size() > 150);
    // A new window reads the same period whole.
    Open(false);
    widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(start);
    widget->SetReadBudget(0, 0, 20000);
    QSignalSpy again(widget, &StatisticsWidget::LoadFinished);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(again.count(), 1, 20000);
    QVERIFY(widget->ShownReport().Rows().size() > 150);
}

void TestStatistics::turnEndsBeforeAPieceWouldOverrun_data()
{
    QTest::addColumn<int>("budgetMs");
    QTest::addColumn<int>("pieces");
    // The reader's clock moves 10 ms at each reading: the first piece ends
    // 20 ms into the turn having taken 10, the next would end 20 ms later.
    QTest::newRow("no budget: one piece") << 0 << 1;
    QTest::newRow("25 ms: one piece") << 25 << 1;
    QTest::newRow("35 ms: two pieces") << 35 << 2;
    QTest::newRow("45 ms: two pieces") << 45 << 2;
    QTest::newRow("55 ms: three pieces") << 55 << 3;
}

// A turn of the report's read ends before a piece that would take it past
// its budget: it is never a budget's worth of pieces plus one more (a year's
// read turned 25 ms budgets into 50 ms blocks of the window, and more under
// load).
void TestStatistics::turnEndsBeforeAPieceWouldOverrun()
{
    QFETCH(int, budgetMs);
    QFETCH(int, pieces);
    const QDateTime start(QDate(2026, 10, 1), QTime(0, 0));
    // Each reading of the clock is 10 ms after the one before: the turn's
    // start, then each piece's start and end.
    const auto steppedClock = []() {
        auto now = std::make_shared<qint64>(0);
        return [now]() { return *now += 10; };
    };
    StatisticsReader turn(station->core.get(), start, kEnd, false);
    turn.SetClock(steppedClock());
    turn.Read(budgetMs);
    // The same read a piece at a time.
    StatisticsReader single(station->core.get(), start, kEnd, false);
    single.SetClock(steppedClock());
    for (int i = 0; i < pieces; ++i) {
        QVERIFY(!single.Done());
        single.Read(0);
    }
    QVERIFY(!turn.Done());
    QCOMPARE(turn.Progress(), single.Progress());
    single.Read(0);
    QVERIFY(single.Progress() > turn.Progress());
}

// "Показать" pressed again while a period is read: the newer report is the
// one shown, and the older one never tells it finished.
void TestStatistics::newerReportReplaces()
{
    OpenDays(false);
    QSignalSpy finished(widget, &StatisticsWidget::LoadFinished);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QVERIFY(widget->IsLoading());
    widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(true);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QVERIFY(widget->ShownReport().Grouped());
    QCOMPARE(widget->ReportView()->model()->rowCount(), 2);
}

// "Показать" pressed again while the report read is formed off the thread:
// the newer report is the one shown, and the older one never tells it
// finished.
void TestStatistics::newerReportReplacesOneBeingFormed()
{
    OpenDays(false);
    widget->SetReadBudget(0, 0, 20000, 0);
    QSignalSpy finished(widget, &StatisticsWidget::LoadFinished);
    widget->hide();
    PoolHold hold;
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(widget->IsForming(), 20000);
    widget->findChild<QCheckBox*>(QStringLiteral("useGrouppingCheckBox"))->setChecked(true);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QVERIFY(widget->IsLoading());
    hold.Release();
    widget->show();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!widget->IsLoading());
    QVERIFY(widget->ShownReport().Grouped());
    QCOMPARE(widget->ReportView()->model()->rowCount(), 2);
}

void TestStatistics::cancelWhileFormed_data()
{
    QTest::addColumn<bool>("exporting");
    QTest::newRow("report") << false;
    QTest::newRow("export") << true;
}

// "Отмена" while the report read is formed off the thread: nothing is shown,
// no file is written, and only the export says it ended (not done).
void TestStatistics::cancelWhileFormed()
{
    QFETCH(bool, exporting);
    OpenDays(false);
    widget->SetReadBudget(0, 0, 0, 0);
    const QString path = dir->filePath(QStringLiteral("formed.csv"));
    station->shell.dialogs.fileAnswer = path;
    QSignalSpy finished(widget, &StatisticsWidget::LoadFinished);
    QSignalSpy exported(widget, &StatisticsWidget::ExportFinished);
    widget->hide();
    PoolHold hold;
    ButtonOf(exporting ? QStringLiteral("exportReportButton") : QStringLiteral("createReportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(widget->IsForming(), 20000);
    ButtonOf(QStringLiteral("cancelReportButton"))->click();
    QVERIFY(!widget->IsLoading());
    QVERIFY(!widget->IsExporting());
    QVERIFY(!widget->ProgressBar()->isVisibleTo(widget));
    QCOMPARE(exported.count(), exporting ? 1 : 0);
    hold.Release();
    widget->show();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->IsForming(), 20000);
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!widget->ReportShown());
    QCOMPARE(widget->ReportView()->model()->rowCount(), 0);
    QCOMPARE(exported.count(), exporting ? 1 : 0);
    if (exporting) {
        QCOMPARE(exported.first().first().toBool(), false);
        QCOMPARE(station->shell.dialogs.Texts(), QStringList{StatisticsWidget::kExportCancelled});
    } else {
        QVERIFY(station->shell.dialogs.Texts().isEmpty());
    }
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("formed*")}, QDir::Files | QDir::Hidden), QStringList());
}

// An export written off the window's thread gives the same file and says so.
void TestStatistics::exportOffTheThread()
{
    StoreFixture();
    Open(false);
    widget->SetReadBudget(60, 40, 0);
    const QString path = dir->filePath(QStringLiteral("worker.csv"));
    station->shell.dialogs.fileAnswer = path;
    QSignalSpy exported(widget, &StatisticsWidget::ExportFinished);
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(exported.count(), 1, 20000);
    QCOMPARE(exported.first().first().toBool(), true);
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{StatisticsWidget::kExportDone});
    ButtonOf(QStringLiteral("createReportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->IsLoading(), 20000);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), widget->ShownReport().CsvBytes());
}

// "Отмена" while the export reads the period: no file, the operator is told,
// and the export ends as not done.
void TestStatistics::exportCancelledWhileRead()
{
    OpenDays(false);
    const QString path = dir->filePath(QStringLiteral("stopped.csv"));
    station->shell.dialogs.fileAnswer = path;
    QSignalSpy exported(widget, &StatisticsWidget::ExportFinished);
    ButtonOf(QStringLiteral("exportReportButton"))->click();
    QVERIFY(widget->IsExporting());
    QTest::qWait(5);
    QVERIFY(widget->IsExporting());
    ButtonOf(QStringLiteral("cancelReportButton"))->click();
    QCOMPARE(exported.count(), 1);
    QCOMPARE(exported.first().first().toBool(), false);
    QVERIFY(!widget->IsExporting());
    QVERIFY(!widget->ProgressBar()->isVisible());
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{StatisticsWidget::kExportCancelled});
    QTest::qWait(50);
    QCOMPARE(exported.count(), 1);
    QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("stopped*")}, QDir::Files | QDir::Hidden), QStringList());
}

// A write stopped between pieces leaves the file that was there, and no
// temporary file beside it.
void TestStatistics::exportStoppedLeavesNoFile()
{
    QList<PaymentStatisticsRow> rows;
    for (int i = 0; i < 10000; ++i) {
        PaymentStatisticsRow row;
        row.ProviderName = QStringLiteral("Провайдер %1").arg(i % 50);
        row.AcceptedAmount = 1000 + i;
        row.ID = i + 1;
        rows << row;
    }
    const StatisticsReport report(kStart, kEnd, false, kAuthor, rows, {});
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("kept.csv"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content");
    old.close();
    int asked = 0;
    QString error;
    QVERIFY(!StatisticsWidget::WriteExport(path, report, [&](int written) {
        ++asked;
        return written < 5000;
    }, &error));
    QCOMPARE(asked, 2);
    QVERIFY(!error.isEmpty());
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old content"));
    old.close();
    QCOMPARE(QDir(own.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kept.csv")});
    // Left to go on, the same routine writes the whole export.
    QVERIFY2(StatisticsWidget::WriteExport(path, report, [](int) { return true; }, &error), qPrintable(error));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), report.CsvBytes());
}

QString TestStatistics::Pdf(const std::function<void()>& print, bool* printed)
{
    const QString pdf = dir->filePath(QStringLiteral("report.pdf"));
    QFile::remove(pdf);
    station->shell.dialogs.exec = [&](QDialog* dialog) {
        auto* printDialog = qobject_cast<QPrintDialog*>(dialog);
        if (!printDialog)
            return 0;
        if (printDialog->windowTitle() != QStringLiteral("Печать отчета по платежам"))
            return 0;
        printDialog->printer()->setOutputFormat(QPrinter::PdfFormat);
        printDialog->printer()->setOutputFileName(pdf);
        return int(QDialog::Accepted);
    };
    print();
    station->shell.dialogs.exec = nullptr;
    *printed = QFile::exists(pdf);
    if (!*printed)
        return QString();
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
    if (!pdftotext.waitForFinished(30000))
        return QString();
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

void TestStatistics::printing()
{
    StoreFixture();
    Open(false);
    // Before "Показать": the warning, and no dialog.
    ButtonOf(QStringLiteral("printReportButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Пожалуйста, сформируйте отчет для печати")});
    QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    QVERIFY(station->shell.dialogs.dialogs.isEmpty());
    station->shell.dialogs.Clear();

    ButtonOf(QStringLiteral("createReportButton"))->click();
    // The period changes but the report is not built again: the earlier one prints.
    widget->findChild<QDateTimeEdit*>(QStringLiteral("startDateBox"))->setDateTime(kEnd.addDays(1));
    bool printed = false;
    const QString text = Pdf([&]() { ButtonOf(QStringLiteral("printReportButton"))->click(); }, &printed);
    QVERIFY(printed);
    QCOMPARE(station->shell.dialogs.dialogs, QStringList{QStringLiteral("reportPrintDialog")});
    QVERIFY2(text.contains(QStringLiteral("Автор: Кассир <1>")), qPrintable(text));
    // Narrow columns wrap the cells: compare without white space.
    QString packed = text;
    packed.remove(QRegularExpression(QStringLiteral("\\s")));
    QVERIFY2(packed.contains(QStringLiteral("<b>x</b>|%2")), qPrintable(text));
    QVERIFY2(packed.contains(QStringLiteral("Вода%1&Ко")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Принято платежей на сумму: 118.39 руб.")), qPrintable(text));
    QVERIFY(station->shell.dialogs.notices.isEmpty());

    // Cancelled: nothing printed, nothing said.
    station->shell.dialogs.execResult = 0;
    const QString pdf = dir->filePath(QStringLiteral("report.pdf"));
    QFile::remove(pdf);
    ButtonOf(QStringLiteral("printReportButton"))->click();
    QVERIFY(!QFile::exists(pdf));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
}

void TestStatistics::repeatPayment()
{
    StoreFixture();
    const int small = Store(501, 505, 505, 0, kStart.addSecs(60), 100, 7010, QStringLiteral("9990001122"), false);
    Open(false);
    ButtonOf(QStringLiteral("createReportButton"))->click();
    StatisticsReportModel* model = widget->ReportModel();
    int row = -1;
    for (int i = 0; i < model->rowCount(); ++i) {
        if (model->LinkedPayment(model->index(i, 6)) == small)
            row = i;
    }
    QVERIFY(row >= 0);
    // A click elsewhere in the row opens nothing.
    QTableView* view = widget->ReportView();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model->index(row, 0)).center());
    QVERIFY(widget->findChildren<PaymentWindow*>().isEmpty());
    view->scrollTo(model->index(row, 6));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model->index(row, 6)).center());

    const QList<PaymentWindow*> windows = widget->findChildren<PaymentWindow*>();
    QCOMPARE(windows.size(), 1);
    PaymentWindow* window = windows.first();
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Новый платеж - Связь <Юг>"));
    QCOMPARE(window->CurrentProvider().ProviderID, 501);
    QCOMPARE(window->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"))->text(), QStringLiteral("5.05"));
    bool found = false;
    for (QLineEdit* edit : window->findChild<QWidget*>(QStringLiteral("providerFieldsGroupBox"))->findChildren<QLineEdit*>())
        found = found || edit->text() == QStringLiteral("9990001122");
    QVERIFY(found);
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    // The old payment is not touched.
    QCOMPARE(station->core->GetPaymentByLocalID(small).AcceptedAmount, 505.0f);
    window->close();
}

void TestStatistics::repeatPaymentRefused_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("paymentsRight");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("deleteProvider");
    QTest::addColumn<QString>("warning");
    QTest::newRow("not a number") << "abc" << 3 << true << false << "";
    QTest::newRow("no such payment") << "99999" << 3 << true << false << "";
    QTest::newRow("no payments right") << "A" << 0 << true << false
                                       << "У Вас отсутствуют права доступа к данной операции";
    QTest::newRow("blocked provider") << "A" << 2 << true << true
                                      << "Данный провайдер заблокирован, проведение платежа в его пользу невозможно";
    // The core reads a payment together with its provider: a payment whose
    // provider left the dictionary is not found, and nothing happens.
    QTest::newRow("provider gone") << "G" << 3 << true << false << "";
    QTest::newRow("balance") << "A" << 3 << false << false
                             << "На балансе агента недостаточно средств для приема платежей";
}

void TestStatistics::repeatPaymentRefused()
{
    QFETCH(QString, link);
    QFETCH(int, paymentsRight);
    QFETCH(bool, allowed);
    QFETCH(bool, deleteProvider);
    QFETCH(QString, warning);
    StoreFixture();
    // A payment whose provider is not in the dictionary at all.
    const int gone = Store(777, 1000, 1000, 0, kStart.addSecs(120), 100, 0, QStringLiteral("x"), false);
    QVERIFY(gone > 0);
    if (link == QStringLiteral("A"))
        link = QString::number(idA);
    else if (link == QStringLiteral("G"))
        link = QString::number(gone);
    station->shell.SetPermissions({{QStringLiteral("Payments"), paymentsRight}, {QStringLiteral("Statistics"), 2}});
    station->shell.paymentsAllowed = allowed;
    if (deleteProvider) {
        Provider provider = station->core->GetProviderByID(501);
        provider.Deleted = true;
        QVERIFY(station->core->UpdateProvider(provider));
    }
    Open(false);
    QVERIFY(QMetaObject::invokeMethod(widget, "OnPaymentClicked", Q_ARG(QUrl, QUrl(link))));
    QVERIFY(widget->findChildren<PaymentWindow*>().isEmpty());
    if (warning.isEmpty()) {
        QVERIFY(station->shell.dialogs.notices.isEmpty());
    } else {
        QCOMPARE(station->shell.dialogs.Texts(), QStringList{warning});
        QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    }
}

QTEST_MAIN(TestStatistics)
#include "tst_statistics.moc"
