// The payments journal: its groups, texts, colours, order, period and search,
// and the abandon of a payment against the local test peer.
#include <algorithm>
#include <QTest>

#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QProgressBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTreeView>
#include <QTreeWidget>
#include <QTcpServer>
#include <QThread>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <memory>
#include <thread>
#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "apartwriter.h"
#include "letgo.h"
#include "paymentsjournalmodel.h"
#include "owedsaleswindow.h"
#include "paymentstablewidget.h"
#include "letgo.h"
#include "storeholder.h"
#include "journalfilterbar.h"
#include "periodslices.h"
#include "idtextwalk.h"
#include "journalpieces.h"
#include "paymentstation.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"

using namespace roadtest;

namespace {

const QDate kToday(2026, 12, 14);
const int kProvider = 501;         // allows abandon
const int kNoAbandonProvider = 502;

const QString kGreen = QColor(0, 255, 0).name();
const QString kRed = QColor(255, 0, 0).name();
const QString kGrey = QColor(200, 198, 198).name();
const QString kBlue = QColor(0, 116, 196).name();

// One stored payment.
struct Stored
{
    int stateCode = 100;
    int status = 100;
    QTime created = QTime(10, 0);
    int corvaneID = 0;
    QString data = QStringLiteral("1");
    double accepted = 10000;
    double accounted = 9800;
    int cost = 0;
    bool cancelled = false;
    int provider = kProvider;
    QDate day = kToday;
};

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void groupsTextsColours();
    void providerNamesAsGiven();
    void storedSeparatorsShownAsFields_data();
    void storedSeparatorsShownAsFields();
    void idsSortAsTheirTexts_data();
    void idsSortAsTheirTexts();
    void initialSort();
    void period();
    void periodEdges();
    void reloadsMerged();
    void search();
    void searchInPieces();
    void searchFollowsQueue();
    void searchWhileLoading();
    void filterWindow();
    void searchIndicatorAndItsKey();
    void owedSalesShown();

    void sameRowsAsOneRead_data();
    void sameRowsAsOneRead();
    void sortsAsText_data();
    void sortsAsText();
    void sortsLongJournalOffThread();
    void answerIntoLongGroup_data();
    void answerIntoLongGroup();
    void manyAnswersTakenTogether_data();
    void manyAnswersTakenTogether();
    void replyOfManyAnswersTakenTogether();
    void followsQueue_data();
    void followsQueue();
    void newerPeriodReplacesLoading();
    void heapGivenBackOnceALongPeriodIsGone();
    void threadHeapTopGivenBackWithTheHeap_data();
    void threadHeapTopGivenBackWithTheHeap();
    void noticeGoneAtTheFirstReadOnceTheFileIsFree_data();
    void noticeGoneAtTheFirstReadOnceTheFileIsFree();
    void answeredDuringALongReadListedAtOnce_data();
    void answeredDuringALongReadListedAtOnce();
    void queueAnsweredThroughoutLoad();
    void statusAnswerOfZeroStaysInProcessing();
    void cutTextTooltip();
    void groupCaptionAcrossTheRow();
    void idTextWalkFollowsText_data();
    void idTextWalkFollowsText();
    void piecesShowFirstRowsBelowEachOther();
    void piecesNotReadAreKept();
    void piecesHandedInBoundedBatches();
    void readAheadGivesTheRowsOfOneRead_data();
    void readAheadGivesTheRowsOfOneRead();
    void readAheadEndsWithItsPeriod_data();
    void readAheadEndsWithItsPeriod();
    void fileReplacedUnderTheProgram();
    void fileHeldByAnotherProgram_data();
    void fileHeldByAnotherProgram();
    void noDescriptorsForReaders();
    void sortOrSearchWhilePieces_data();
    void sortOrSearchWhilePieces();
    void answersWhilePieces_data();
    void answersWhilePieces();
    void slicesCoverEverySecond_data();
    void slicesCoverEverySecond();
    void slicesUnderASlowStore_data();
    void slicesUnderASlowStore();

    void abandonRefusals_data();
    void abandonRefusals();
    void abandonByRole_data();
    void abandonByRole();
    void abandonResults_data();
    void abandonResults();
    void abandonDeclined();
    void abandonUnknownTransaction();
    void abandonAnswerLostAfterTheServerCancelled_data();
    void abandonAnswerLostAfterTheServerCancelled();
    void abandonNotSent();
    void abandonStoreFails();
    void abandonWhileFileHeld_data();
    void abandonWhileFileHeld();
    void statusAnswersWhileFileHeld_data();
    void statusAnswersWhileFileHeld();

private:
    int Store(const Stored& payment);
    // `count` payments made over the 200 days before today, in one
    // transaction; their local ids.
    QList<int> StoreHistory(int count);
    // The processed rows shown, as texts, and those one read of the store's
    // own connection gives for the period shown (both sorted).
    QStringList ShownRows() const;
    QStringList StoreRows() const;
    // The file the server's answers not yet stored are kept in.
    QString KeptPath() const;
    void Open();  // the queue and the journal over what is stored
    QModelIndex Row(int localId) const;
    QModelIndex Group(int group) const;
    void Select(int localId);
    QString Text(int localId, int column) const;
    QString Colour(int localId) const;
    void Abandon();

    std::unique_ptr<guitest::TestClock> clock;
    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<QMainWindow> mainWindow;
    std::unique_ptr<RequestsManager> queue;
    PaymentsTableWidget* journal = nullptr;
};

void TestJournal::init()
{
    clock.reset(new guitest::TestClock(QDateTime(kToday, QTime(15, 0))));
    station.reset(new PaymentStation);
    QString error;
    QVERIFY2(station->Start(&error), qPrintable(error));
    QVERIFY(station->AddProvider(kProvider, QStringLiteral("Связь")));
    Provider provider = station->core->GetProviderByID(kProvider);
    provider.Abandon = true;
    QVERIFY(station->core->UpdateProvider(provider));
    QVERIFY(station->core->GetProviderByID(kProvider).Abandon);
    QVERIFY(station->AddProvider(kNoAbandonProvider, QStringLiteral("Вода")));
    station->shell.user.Name = QStringLiteral("kassir");
    station->shell.SetPermissions({{QStringLiteral("Payments"), 3}});
}

void TestJournal::cleanup()
{
    delete journal;
    journal = nullptr;
    mainWindow.reset();
    station->shell.requestQueue = nullptr;
    queue.reset();
    station.reset();
    clock.reset();
}

int TestJournal::Store(const Stored& s)
{
    Payment payment(0, s.corvaneID, s.provider, QString(), s.accepted, s.accounted, s.data, s.stateCode, s.status,
                    QDateTime(s.day, s.created), QDateTime(s.day, s.created.addSecs(60)), false);
    payment.Cost = s.cost;
    const int id = station->core->AddPayment(payment);
    if (s.cancelled && s.corvaneID != 0)
        station->core->AbandonPayment(s.corvaneID);
    return id;
}

QList<int> TestJournal::StoreHistory(int count)
{
    QList<int> ids;
    const bool stored = station->core->RunInTransaction([&]() {
        for (int i = 0; i < count; ++i) {
            Stored stored{i % 9 == 4 ? 512 : 100, i % 9 == 4 ? 0 : 100, QTime(i % 24, i % 60), 9000 + i};
            stored.day = kToday.addDays(-(count - 1 - i) * 200 / count);
            stored.data = QStringLiteral("%1&#x9;Абонент %2").arg(500 + i).arg(i % 7);
            const int id = Store(stored);
            if (id <= 0)
                return false;
            ids << id;
        }
        return true;
    });
    return stored ? ids : QList<int>();
}

void TestJournal::Open()
{
    queue.reset(new RequestsManager(3600000, 3600000, 10));
    station->shell.requestQueue = queue.get();
    mainWindow.reset(new QMainWindow);
    mainWindow->resize(1000, 800);
    journal = new PaymentsTableWidget(mainWindow.get());
    // The period is read in turns of a budgeted time: on a loaded machine its
    // first turn may end before every row is in.
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 20000);
}

QModelIndex TestJournal::Group(int group) const
{
    QAbstractItemModel* sorted = journal->SortedModel();
    for (int g = 0; g < sorted->rowCount(); ++g) {
        const QModelIndex index = sorted->index(g, 0);
        if (index.data().toString() == PaymentsJournalModel::GroupCaption(group))
            return index;
    }
    return QModelIndex();
}

QModelIndex TestJournal::Row(int localId) const
{
    QAbstractItemModel* sorted = journal->SortedModel();
    for (int g = 0; g < sorted->rowCount(); ++g) {
        const QModelIndex group = sorted->index(g, 0);
        for (int r = 0; r < sorted->rowCount(group); ++r) {
            const QModelIndex row = sorted->index(r, 0, group);
            if (PaymentsJournalModel::LocalId(row) == localId)
                return row;
        }
    }
    return QModelIndex();
}

void TestJournal::Select(int localId)
{
    const QModelIndex row = localId < 0 ? Group(PaymentsJournalModel::Processed) : Row(localId);
    journal->View()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QString TestJournal::Text(int localId, int column) const
{
    const QModelIndex row = Row(localId);
    return row.sibling(row.row(), column).data().toString();
}

QString TestJournal::Colour(int localId) const
{
    const QModelIndex row = Row(localId);
    for (int column = 1; column < PaymentsJournalModel::kColumns; ++column) {
        if (row.sibling(row.row(), column).data(Qt::BackgroundRole) != row.data(Qt::BackgroundRole))
            return QStringLiteral("mixed");
    }
    return row.data(Qt::BackgroundRole).value<QBrush>().color().name();
}

void TestJournal::Abandon()
{
    journal->findChild<QPushButton*>(QStringLiteral("cancelPaymentButton"))->click();
}

void TestJournal::groupsTextsColours()
{
    const int unsent = Store({-1, 0, QTime(9, 0)});
    const int pending = Store({100, 300, QTime(9, 5), 7001});
    Stored done{200, 100, QTime(9, 10), 7002, QStringLiteral("555&#x9;Иванов"), 10050, 10000, 250};
    const int green = Store(done);
    const int cancelledByProvider = Store({100, 201, QTime(9, 15), 7003});
    const int rejected = Store({512, 0, QTime(9, 20)});
    const int givenUp = Store({517, 201, QTime(9, 25)});
    const int abandoned = Store({100, 100, QTime(9, 30), 7004, "1", 100, 100, 0, true});
    const int lateToday = Store({100, 100, QTime(23, 59, 30), 7005});
    Stored yesterday{-1, 0, QTime(8, 0)};
    yesterday.day = kToday.addDays(-1);
    const int oldUnsent = Store(yesterday);
    Open();

    QAbstractItemModel* sorted = journal->SortedModel();
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::Unsent)), 2);  // whatever the creation time
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::InProcessing)), 1);
    // Processed: the finals of the period, the given-up one and the one made
    // in the day's last minute included; not the abandoned one.
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::Processed)), 5);
    QVERIFY(Row(oldUnsent).isValid());
    QVERIFY(Row(pending).parent() == Group(PaymentsJournalModel::InProcessing));
    QVERIFY(Row(givenUp).isValid());
    QVERIFY(!Row(abandoned).isValid());
    QVERIFY(Row(lateToday).parent() == Group(PaymentsJournalModel::Processed));

    // Texts.
    QCOMPARE(Text(green, 0), QString::number(green));
    QCOMPARE(Text(green, 1), QStringLiteral("7002"));
    QCOMPARE(Text(green, 2), QStringLiteral("Связь"));
    QCOMPARE(Text(green, 3), QStringLiteral("555 | Иванов"));
    QCOMPARE(Text(green, 4), QStringLiteral("100.50"));
    QCOMPARE(Text(green, 5), QStringLiteral("97.50"));
    QCOMPARE(Text(green, 6), QStringLiteral("Отправлен, заканчиваются деньги на счету агента"));
    QCOMPARE(Text(green, 7), QStringLiteral("Проведен"));
    QCOMPARE(Text(green, 8), QStringLiteral("14.12.2026 09:11"));
    QCOMPARE(Text(unsent, 1), QStringLiteral("0"));
    QCOMPARE(Text(unsent, 6), QStringLiteral("Неизвестно"));
    QCOMPARE(Text(unsent, 7), QStringLiteral("Неизвестно"));
    QCOMPARE(Text(pending, 7), QStringLiteral("Обрабатывается"));
    QCOMPARE(Text(rejected, 6), QStringLiteral("Сумма платежа меньше минимальной"));
    QCOMPARE(Text(givenUp, 6), QStringLiteral("Превышен лимит количества отправок платежа"));
    QCOMPARE(Text(givenUp, 7), QStringLiteral("Отменен"));

    // Colours, on every cell of a row.
    QCOMPARE(Colour(unsent), kGrey);
    QCOMPARE(Colour(pending), kBlue);
    QCOMPARE(Colour(green), kGreen);
    QCOMPARE(Colour(cancelledByProvider), kRed);
    QCOMPARE(Colour(rejected), kRed);
    QCOMPARE(Colour(givenUp), kRed);
    QVERIFY(!Group(PaymentsJournalModel::Processed).data(Qt::BackgroundRole).isValid());

    // Every row is expanded; the headers and the form.
    for (int g = 0; g < 3; ++g)
        QVERIFY(journal->View()->isExpanded(sorted->index(g, 0)));
    QStringList headers;
    for (int c = 0; c < PaymentsJournalModel::kColumns; ++c)
        headers << sorted->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers.join(';'), QStringLiteral("ID платежа;ID в системе;Провайдер;Реквизиты;Принято, руб.;"
                                               "Зачислено, руб.;Состояние;Статус;Обновлен"));
    QCOMPARE(journal->windowTitle(), QStringLiteral("Журнал платежей"));
    QCOMPARE(journal->View()->objectName(), QStringLiteral("PaymentsView"));

    // The state and status tables.
    QCOMPARE(PaymentsJournalModel::StateText(303), QStringLiteral("Не отправлен, недостаточно средств для платежа"));
    QCOMPARE(PaymentsJournalModel::StateText(515), QStringLiteral("Неизвестно"));
    QCOMPARE(PaymentsJournalModel::StatusText(400), QStringLiteral("Обрабатывается провайдером"));
    QCOMPARE(PaymentsJournalModel::StatusText(500), QStringLiteral("Неизвестно"));
}

// A row shows the provider's name it was made with, whether the name comes
// as a copy of a string seen before, as another string of the same text, or
// as raw text whose characters changed since.
// A read row's details: every stored separator of the fields shown as
// " | ", left to right as QString::replace puts them, and nothing else
// touched (a '&' alone, a separator cut short, text around and between).
void TestJournal::storedSeparatorsShownAsFields_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("empty") << QString();
    QTest::newRow("no fields") << QStringLiteral("Абонент 42");
    QTest::newRow("two fields") << QStringLiteral("555&#x9;Иванов");
    QTest::newRow("separators only") << QStringLiteral("&#x9;&#x9;&#x9;");
    QTest::newRow("around") << QStringLiteral("&#x9;a&#x9;");
    QTest::newRow("ampersands") << QStringLiteral("a&b&&#x9;c&");
    QTest::newRow("cut short") << QStringLiteral("x&#x9&#x&#x9;;&#");
    QTest::newRow("tab kept") << QStringLiteral("a\tb&#x9;c");
    QTest::newRow("letters both sides") << QStringLiteral("Иванов И.И.&#x9;Ж&#x9;&#x9;ё");
    QTest::newRow("one at the end") << QStringLiteral("79161234567&#x9;");
}

void TestJournal::storedSeparatorsShownAsFields()
{
    QFETCH(QString, stored);
    const QString expected = QString(stored).replace(QStringLiteral("&#x9;"), QStringLiteral(" | "));
    const QString kept(stored.constData(), stored.size());
    // Shared with the caller's string, and a string of its own as the store
    // reads it: the caller's text is left as it was.
    PaymentsCacheEntry shared;
    shared.PaymentData = stored;
    QCOMPARE(PaymentsJournalModel::MakeUnnamedRow(std::move(shared)).details, expected);
    QCOMPARE(stored, kept);
    PaymentsCacheEntry own;
    own.PaymentData = QString::fromUtf8(stored.toUtf8());
    QCOMPARE(PaymentsJournalModel::MakeUnnamedRow(std::move(own)).details, expected);
}

void TestJournal::idsSortAsTheirTexts_data()
{
    QTest::addColumn<int>("order");
    QTest::newRow("up") << int(Qt::AscendingOrder);
    QTest::newRow("down") << int(Qt::DescendingOrder);
}

// The first column sorts the ids as their texts sort (a stable sort), at
// the lengths' edges, with zero, negative ids and the largest ones.
void TestJournal::idsSortAsTheirTexts()
{
    QFETCH(int, order);
    const QList<int> ids{98,  980,   9800, 9,         99,         10,      100,   1,   0,          -1,
                         -10, -9,    -100, 2147483647, -2147483647 - 1, 214748364, 1000000, 999999, 1000000,
                         989, 98000, 981,  8,          2147483646, 98};
    QVector<PaymentsJournalModel::Row> rows;
    for (int i = 0; i < ids.size(); ++i) {
        PaymentsJournalModel::Row row;
        row.localId = ids.at(i);
        row.corvaneId = i;
        rows.append(row);
    }
    QVector<PaymentsJournalModel::Row> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        const QString first = QString::number(a.localId);
        const QString second = QString::number(b.localId);
        return order == Qt::AscendingOrder ? first < second : second < first;
    });
    PaymentsJournalModel::SortRows(rows, 0, Qt::SortOrder(order), {});
    QCOMPARE(rows, expected);
}

void TestJournal::providerNamesAsGiven()
{
    PaymentsJournalModel model;
    const auto entry = [](int id, const QString& name) {
        return PaymentsCacheEntry(id, id, 501, name, QStringLiteral("916"), 100, 100,
                                  QDateTime(kToday, QTime(10, 0)));
    };
    const QString alpha = QString::fromUtf8("Альфа");
    const QString copy = alpha;
    const QString again = QString::fromUtf8("Аль") + QString::fromUtf8("фа");
    const QString beta = QString::fromUtf8("Бета");
    char16_t raw[] = u"Гамма";
    const QString rawName = QString::fromRawData(reinterpret_cast<const QChar*>(raw), 5);
    const PaymentsJournalModel::Row first = model.MakeRow(entry(1, alpha));
    QCOMPARE(model.MakeRow(entry(2, copy)).providerName, first.providerName);
    QCOMPARE(model.MakeRow(entry(3, again)).providerName, first.providerName);
    const PaymentsJournalModel::Row other = model.MakeRow(entry(4, beta));
    QVERIFY(other.providerName != first.providerName);
    QCOMPARE(model.Text(other, 2), beta);
    QCOMPARE(model.Text(model.MakeRow(entry(5, rawName)), 2), QString::fromUtf8("Гамма"));
    std::copy_n(u"Дельт", 5, raw);
    QCOMPARE(model.Text(model.MakeRow(entry(6, rawName)), 2), QString::fromUtf8("Дельт"));
    QCOMPARE(model.Text(first, 2), alpha);
}

void TestJournal::initialSort()
{
    QList<int> ids;
    for (int i = 0; i < 10; ++i)
        ids << Store({100, 100, QTime(10, i), 8000 + i});
    Store({-1, 0});
    Store({100, 0, QTime(11, 0), 9000});
    Open();
    QAbstractItemModel* sorted = journal->SortedModel();
    // Captions compared as text, descending.
    QCOMPARE(sorted->index(0, 0).data().toString(), QStringLiteral("Обработанные"));
    QCOMPARE(sorted->index(1, 0).data().toString(), QStringLiteral("Неотправленные"));
    QCOMPARE(sorted->index(2, 0).data().toString(), QStringLiteral("В обработке"));
    // Ids as text, descending: 9 above 10.
    const QModelIndex processed = sorted->index(0, 0);
    QCOMPARE(sorted->index(0, 0, processed).data().toString(), QStringLiteral("9"));
    QCOMPARE(sorted->index(1, 0, processed).data().toString(), QStringLiteral("8"));
    QCOMPARE(sorted->index(8, 0, processed).data().toString(), QStringLiteral("10"));
    QCOMPARE(sorted->index(9, 0, processed).data().toString(), QStringLiteral("1"));
}

void TestJournal::period()
{
    Store({-1, 0});
    Store({100, 300, QTime(9, 0), 7001});
    Store({100, 100, QTime(9, 5), 7002});
    Open();
    QCOMPARE(journal->Filter()->startDateBox->dateTime(), QDateTime(kToday, QTime(0, 0)));
    QCOMPARE(journal->Filter()->endDateBox->dateTime(), QDateTime(kToday, QTime(23, 59)));
    QAbstractItemModel* sorted = journal->SortedModel();
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::Processed)), 1);

    // A start later than the end empties the processed group only.
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(1), QTime(0, 0)));
    QTRY_COMPARE(sorted->rowCount(Group(PaymentsJournalModel::Processed)), 0);
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::Unsent)), 1);
    QCOMPARE(sorted->rowCount(Group(PaymentsJournalModel::InProcessing)), 1);
}

// The period's end takes in its whole last minute; a period the operator
// has not touched is the calendar day, one the operator set stays as set.
void TestJournal::periodEdges()
{
    auto at = [](const QDate& day, const QTime& time) {
        Stored stored;
        stored.day = day;
        stored.created = time;
        return stored;
    };
    const QDate tomorrow = kToday.addDays(1);
    const int dayBefore = Store(at(kToday.addDays(-1), QTime(23, 59, 59)));
    const int dayStart = Store(at(kToday, QTime(0, 0)));
    const int lastMinute = Store(at(kToday, QTime(23, 59, 30)));
    const int lastSecond = Store(at(kToday, QTime(23, 59, 59)));
    const int nextDay = Store(at(tomorrow, QTime(0, 0)));
    Q_UNUSED(dayBefore);
    Open();
    auto processed = [&]() {
        QList<int> ids;
        for (const PaymentsJournalModel::Row& row : journal->Model()->Rows(PaymentsJournalModel::Processed))
            ids << row.localId;
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    QCOMPARE(processed(), (QList<int>{dayStart, lastMinute, lastSecond}));

    // Midnight passes with nothing else happening: the journal moves on to
    // the new day by itself.
    const int reloads = journal->ReloadCount();
    clock->AdvanceTo(QDateTime(tomorrow, QTime(0, 0, 5)));
    QVERIFY(journal->ReloadCount() > reloads);
    QCOMPARE(journal->Filter()->startDateBox->dateTime(), QDateTime(tomorrow, QTime(0, 0)));
    QCOMPARE(journal->Filter()->endDateBox->dateTime(), QDateTime(tomorrow, QTime(23, 59)));
    QCOMPARE(processed(), QList<int>{nextDay});
    QVERIFY(!journal->PeriodSetByOperator());

    // The operator picks the last minute of the day before.
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday, QTime(23, 59)));
    journal->Filter()->endDateBox->setDateTime(QDateTime(kToday, QTime(23, 59)));
    QVERIFY(journal->PeriodSetByOperator());
    QTRY_COMPARE(processed(), (QList<int>{lastMinute, lastSecond}));
    clock->AdvanceTo(QDateTime(tomorrow.addDays(1), QTime(0, 0, 5)));
    journal->ReloadNow();
    QCOMPARE(journal->Filter()->startDateBox->dateTime(), QDateTime(kToday, QTime(23, 59)));
    QCOMPARE(journal->Filter()->endDateBox->dateTime(), QDateTime(kToday, QTime(23, 59)));
    QCOMPARE(processed(), (QList<int>{lastMinute, lastSecond}));
}

void TestJournal::reloadsMerged()
{
    Store({100, 100});
    Open();
    QCOMPARE(journal->ReloadCount(), 1);
    emit queue->OnPaymentsSent();
    emit queue->OnPaymentsStatusChanged();
    journal->ReloadPayments();
    journal->Filter()->endDateBox->setDateTime(QDateTime(kToday, QTime(23, 58)));
    QCOMPARE(journal->ReloadCount(), 1);
    QTRY_COMPARE(journal->ReloadCount(), 2);
    QCoreApplication::processEvents();
    QCOMPARE(journal->ReloadCount(), 2);
    // A payment stored meanwhile shows after the reload.
    const int later = Store({100, 100, QTime(12, 0), 7100});
    journal->ReloadPayments();
    QTRY_VERIFY(Row(later).isValid());
}

namespace {

// The texts of a processed payment as the journal formed them when it built
// every text of a row at once (the rule the rows are checked against).
QStringList FormerTexts(const PaymentsCacheEntry& entry)
{
    return {QString::number(entry.ID),
            QString::number(entry.CorvaneID),
            entry.ProviderName,
            QString(entry.PaymentData).replace(QStringLiteral("&#x9;"), QStringLiteral(" | ")),
            QString::asprintf("%.2f", entry.AcceptedAmount / 100.0),
            QString::asprintf("%.2f", (entry.AccountedAmount - entry.Cost) / 100.0),
            PaymentsJournalModel::StateText(entry.StateCode),
            PaymentsJournalModel::StatusText(entry.Status),
            entry.DateUpdated.toString(QStringLiteral("dd.MM.yyyy hh:mm"))};
}

QStringList ShownTexts(const QAbstractItemModel* model, const QModelIndex& row)
{
    QStringList texts;
    for (int column = 0; column < PaymentsJournalModel::kColumns; ++column)
        texts << model->index(row.row(), column, row.parent()).data().toString();
    return texts;
}

} // namespace

// The orders the payments of a period may be stored in (their local ids
// against their dates).
const char* const kLayouts[] = {"dates in order", "dates in reverse order", "one out of order at each end",
                                "clock set back", "clock set back for the last one", "dates in no order"};

// A period read in pieces (one a turn) lists the very rows, with the very
// texts, that one read of the whole period gives, whatever order the ids and
// dates of its payments run in.
QStringList TestJournal::ShownRows() const
{
    QStringList shown;
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    for (int r = 0; r < journal->SortedModel()->rowCount(processed); ++r)
        shown << ShownTexts(journal->SortedModel(), journal->SortedModel()->index(r, 0, processed)).join(';');
    std::sort(shown.begin(), shown.end());
    return shown;
}

QStringList TestJournal::StoreRows() const
{
    PaymentsCache whole;
    if (!station->core->FillPaymentsCache(&whole, journal->PeriodStart(), journal->PeriodEnd()))
        return {QStringLiteral("the store could not be read")};
    QStringList rows;
    for (const PaymentsCacheEntry& entry : whole.processed)
        rows << FormerTexts(entry).join(QLatin1Char(';'));
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TestJournal::sameRowsAsOneRead_data()
{
    QTest::addColumn<bool>("pieces");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("days");
    // Threads reading ahead, each through a connection of its own (0: the
    // window reads the pieces itself).
    QTest::addColumn<int>("threads");
    QTest::newRow("read by dates, sorted whole") << false << QStringLiteral("dates in no order") << 50 << 2;
    // Over 50 days the 45 shown fill most ids: they are read over all of
    // them; over 200 days where they lie is learnt first.
    for (int days : {50, 200}) {
        for (const char* layout : kLayouts) {
            for (int threads : {0, 2})
                QTest::addRow("in pieces, %s, of %d days, %d threads", layout, days, threads)
                    << true << QString::fromLatin1(layout) << days << threads;
        }
    }
}

// Read by dates or in pieces, the journal lists the rows one read of the
// whole period gives, in the order shown; in pieces the rows show while the
// rest is read, each piece below those shown (none of them moves), however
// the ids and dates run.
void TestJournal::sameRowsAsOneRead()
{
    QFETCH(bool, pieces);
    QFETCH(QString, layout);
    QFETCH(int, days);
    QFETCH(int, threads);
    const int providers[] = {kProvider, kNoAbandonProvider};
    const int states[][2] = {{100, 100}, {200, 100}, {100, 201}, {512, 0}, {517, 201}, {100, 300}, {-1, 0},
                             {303, 0}, {200, 0}, {511, 0}, {100, 500}};
    constexpr int kCount = 240;
    // The day of the i-th payment stored, over the days of the history up
    // to today.
    const auto day = [&](int i) {
        const int ordered = -days + i * days / kCount;
        const int twoThirds = kCount * 2 / 3;
        if (layout == QLatin1String("dates in reverse order"))
            return kToday.addDays(-i * days / kCount);
        if (layout == QLatin1String("one out of order at each end"))
            return kToday.addDays(i == 0 ? 0 : i == kCount - 1 ? -44 : ordered);
        if (layout == QLatin1String("clock set back"))
            return kToday.addDays(i < twoThirds ? -days + i * (days - 10) / twoThirds
                                                : -days / 2 + (i - twoThirds) * (days / 2) / (kCount - twoThirds));
        if (layout == QLatin1String("clock set back for the last one"))
            return kToday.addDays(i == kCount - 1 ? -44 : ordered);
        if (layout == QLatin1String("dates in no order"))
            return kToday.addDays(-(i * 7 % days));
        return kToday.addDays(ordered);
    };
    // Stored in one transaction: one write of the file, not one a payment.
    QVERIFY(station->core->RunInTransaction([&]() {
        for (int i = 0; i < kCount; ++i) {
            Stored stored{states[i % 11][0], states[i % 11][1], QTime(i % 24, (i * 7) % 60, i % 60), 7000 + i};
            stored.day = day(i);
            stored.data = QStringLiteral("%1&#x9;Абонент %2").arg(900 + i).arg(i % 5);
            stored.accepted = 100 * i + i % 3;
            stored.accounted = 95 * i;
            stored.cost = i % 4 == 0 ? 150 : 0;
            stored.provider = providers[i % 2];
            stored.cancelled = i % 13 == 0;
            if (Store(stored) <= 0)
                return false;
        }
        return true;
    }));
    Open();
    journal->SetReadBudget(0, 0);
    journal->SetReadingThreads(threads);
    if (pieces)
        journal->SetPiecesFrom(10, 7);
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    int insertedWhileLoading = 0;
    int insertedAmong = 0;
    bool sawPieces = false;
    bool sawAhead = false;
    bool sawLearning = false;
    connect(journal->Model(), &QAbstractItemModel::rowsAboutToBeInserted, journal,
            [&](const QModelIndex& parent, int first) {
                // Read whole, the period's rows go in at once; in pieces,
                // each below the rows shown.
                if (journal->IsLoading()
                    && parent.data().toString() == PaymentsJournalModel::GroupCaption(PaymentsJournalModel::Processed)) {
                    ++insertedWhileLoading;
                    sawPieces = sawPieces || journal->IsLoadingPieces();
                    sawAhead = sawAhead || journal->IsReadingAhead();
                    if (first != journal->Model()->rowCount(parent))
                        ++insertedAmong;
                }
            });
    const QDateTime from(kToday.addDays(-45), QTime(0, 0));
    journal->Filter()->startDateBox->setDateTime(from);
    QTRY_VERIFY(journal->IsLoading());
    sawLearning = journal->IsLearningIds();
    QVERIFY(journal->LoadingBar()->isVisibleTo(journal));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(!journal->IsLoading());
    QCOMPARE(sawPieces, pieces);
    QCOMPARE(sawAhead, pieces && threads > 0);
    // Only a period among a longer history is learnt first.
    if (pieces)
        QCOMPARE(sawLearning, days > 50);
    QCOMPARE(insertedWhileLoading > 1, pieces);
    QCOMPARE(insertedAmong, 0);
    QVERIFY(!journal->LoadingBar()->isVisibleTo(journal));

    PaymentsCache whole;
    QVERIFY(station->core->FillPaymentsCache(&whole, journal->PeriodStart(), journal->PeriodEnd()));
    QVERIFY(whole.processed.size() > 25);
    QStringList expected;
    for (const PaymentsCacheEntry& entry : whole.processed)
        expected << FormerTexts(entry).join(QLatin1Char(';'));
    QStringList shown;
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    for (int r = 0; r < journal->SortedModel()->rowCount(processed); ++r)
        shown << ShownTexts(journal->SortedModel(), journal->SortedModel()->index(r, 0, processed)).join(';');
    // The order shown: the first column's text, going down.
    QStringList ids;
    for (const QString& row : std::as_const(shown))
        ids << row.section(QLatin1Char(';'), 0, 0);
    QStringList idsDown = ids;
    std::sort(idsDown.begin(), idsDown.end(), std::greater<QString>());
    QCOMPARE(ids, idsDown);
    std::sort(expected.begin(), expected.end());
    std::sort(shown.begin(), shown.end());
    QCOMPARE(shown, expected);
}

void TestJournal::sortsAsText_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    for (int column = 0; column < PaymentsJournalModel::kColumns; ++column) {
        for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            QTest::addRow("column %d %s", column, order == Qt::AscendingOrder ? "up" : "down")
                << column << int(order);
        }
    }
}

// Every column sorts as a view sorting its texts would: the texts of each
// group come in the same order as through a sorting proxy over the texts.
void TestJournal::sortsAsText()
{
    QFETCH(int, column);
    QFETCH(int, order);
    QVERIFY(station->AddProvider(503, QStringLiteral("связь")));
    QVERIFY(station->AddProvider(504, QStringLiteral("Связь-Мобайл")));
    const int providers[] = {kProvider, kNoAbandonProvider, 503, 504};
    const int states[][2] = {{100, 100}, {200, 100}, {100, 201}, {512, 0}, {517, 201}, {100, 300}, {-1, 0}, {100, 500}};
    const double amounts[] = {5, 99, 100, 1000, 105, 99999, 123456789, 10, 0.5, 1999};
    for (int i = 0; i < 40; ++i) {
        Stored stored{states[i % 8][0], states[i % 8][1], QTime(i % 24, (i * 17) % 60), i * 37 % 1000};
        stored.day = i % 3 == 0 ? kToday : kToday.addMonths(-(i % 14));
        stored.data = i % 5 == 0 ? QStringLiteral("abc&#x9;%1").arg(i) : QStringLiteral("%1 Abc").arg(i * 3);
        stored.accepted = amounts[i % 10] + i;
        stored.accounted = amounts[(i + 3) % 10];
        stored.cost = i % 3 == 0 ? 7 : 0;
        stored.provider = providers[i % 4];
        Store(stored);
    }
    Open();
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addYears(-2), QTime(0, 0)));
    QTRY_VERIFY(!journal->IsLoading() && journal->ReloadCount() == 2);
    QAbstractItemModel* model = journal->SortedModel();

    // The same texts in a plain model, sorted by a proxy.
    QStandardItemModel texts;
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        auto* caption = new QStandardItem(group.data().toString());
        for (int r = 0; r < model->rowCount(group); ++r) {
            QList<QStandardItem*> cells;
            for (int c = 0; c < PaymentsJournalModel::kColumns; ++c)
                cells << new QStandardItem(model->index(r, c, group).data().toString());
            caption->appendRow(cells);
        }
        QList<QStandardItem*> captionRow{caption};
        for (int c = 1; c < PaymentsJournalModel::kColumns; ++c)
            captionRow << new QStandardItem();
        texts.appendRow(captionRow);
    }
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&texts);
    proxy.sort(column, Qt::SortOrder(order));
    journal->View()->sortByColumn(column, Qt::SortOrder(order));

    auto sequence = [&](const QAbstractItemModel* m) {
        QStringList seen;
        for (int g = 0; g < m->rowCount(); ++g) {
            const QModelIndex group = m->index(g, 0);
            seen << QStringLiteral("[%1]").arg(group.data().toString());
            for (int r = 0; r < m->rowCount(group); ++r)
                seen << m->index(r, column, group).data().toString();
        }
        return seen;
    };
    QCOMPARE(sequence(model), sequence(&proxy));
}

namespace {

PaymentsCacheEntry Entry(int i)
{
    static const QStringList names{QStringLiteral("Связь"), QStringLiteral("Вода"), QStringLiteral("Свет")};
    PaymentsCacheEntry entry(1000 + i * 7 % 97, 5000 + i * 31 % 89, 501 + i % 3, names.at(i % 3),
                             QStringLiteral("%1&#x9;Абонент").arg(i * 13 % 50), i % 4 == 0 ? 512 : 100,
                             i % 5 == 0 ? 0 : 100, QDateTime(kToday, QTime(i % 24, i % 60)));
    entry.AcceptedAmount = 100 * (i % 17) + i;
    entry.AccountedAmount = 90 * (i % 17);
    return entry;
}

// The local ids of the processed rows in the order shown.
QList<int> ProcessedOrder(const PaymentsJournalModel& model)
{
    QList<int> ids;
    for (int g = 0; g < model.rowCount(); ++g) {
        const QModelIndex group = model.index(g, 0);
        if (group.data().toString() != PaymentsJournalModel::GroupCaption(PaymentsJournalModel::Processed))
            continue;
        for (int r = 0; r < model.rowCount(group); ++r)
            ids << PaymentsJournalModel::LocalId(model.index(r, 0, group));
    }
    return ids;
}

} // namespace

// A long journal is put in order off the window's thread: the rows stay as
// they are until the order is ready, a newer order replaces an older one,
// rows added meanwhile find their place, and the result is the order a
// sort within the call gives.
void TestJournal::sortsLongJournalOffThread()
{
    auto fill = [](PaymentsJournalModel& model, int count) {
        QVector<PaymentsJournalModel::Row> rows;
        for (int i = 0; i < count; ++i)
            rows << model.MakeRow(Entry(i));
        model.SetProcessed(rows, false);
    };
    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetSortedAtOnce(10);
    fill(model, 60);
    QSignalSpy finished(&model, &PaymentsJournalModel::SortFinished);
    const QList<int> before = ProcessedOrder(model);
    const QModelIndex group = model.index(2, 0);
    const QPersistentModelIndex held = model.index(17, 0, group);
    const int heldId = PaymentsJournalModel::LocalId(held);

    model.sort(1, Qt::AscendingOrder);
    QVERIFY(model.IsSorting());
    QCOMPARE(ProcessedOrder(model), before);
    model.sort(3, Qt::DescendingOrder);
    QCOMPARE(ProcessedOrder(model), before);
    QTRY_VERIFY(!model.IsSorting());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(model.SortColumn(), 3);
    QCOMPARE(model.SortOrder(), Qt::DescendingOrder);
    PaymentsJournalModel atOnce;
    fill(atOnce, 60);
    atOnce.sort(3, Qt::DescendingOrder);
    QVERIFY(!atOnce.IsSorting());
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(atOnce));
    QCOMPARE(PaymentsJournalModel::LocalId(held), heldId);

    // A row added while the order is worked out.
    model.sort(4, Qt::AscendingOrder);
    QVERIFY(model.IsSorting());
    PaymentsCacheEntry added = Entry(61);
    added.ID = 999;
    QVERIFY(model.AddProcessed(model.MakeRow(added)));
    QTRY_VERIFY(!model.IsSorting());
    QCOMPARE(finished.count(), 2);
    atOnce.sort(4, Qt::AscendingOrder);
    QVERIFY(atOnce.AddProcessed(atOnce.MakeRow(added)));
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(atOnce));
    QCOMPARE(ProcessedOrder(model).count(999), 1);
    QCOMPARE(PaymentsJournalModel::LocalId(held), heldId);
}

// ---- a period read in pieces in the order shown ------------------------------

namespace {

// The ids walked, piece by piece.
QList<QList<int>> WalkedPieces(IdTextWalk walk)
{
    QList<QList<int>> pieces;
    while (!walk.Done()) {
        QList<int> ids;
        for (const IdTextWalk::Range& range : walk.Next()) {
            for (int id = range.first; id <= range.second; ++id)
                ids << id;
        }
        pieces << ids;
    }
    return pieces;
}

void SortByText(QList<int>& ids, bool descending)
{
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        const QString x = QString::number(a);
        const QString y = QString::number(b);
        return descending ? y < x : x < y;
    });
}

QModelIndex ProcessedGroup(const PaymentsJournalModel& model)
{
    for (int position = 0; position < 3; ++position) {
        if (model.GroupAt(position) == PaymentsJournalModel::Processed)
            return model.index(position, 0);
    }
    return QModelIndex();
}

// The processed payments of a store: ids 1..count, every seventh one not
// final yet (not among them).
QList<PaymentsCacheEntry> PieceStore(int count)
{
    QList<PaymentsCacheEntry> store;
    for (int i = 1; i <= count; ++i) {
        if (i % 7 == 3)
            continue;
        PaymentsCacheEntry entry = Entry(i);
        entry.ID = i;
        store << entry;
    }
    return store;
}

// Reads the rows of a store among ranges, in the store's order backwards
// (the model orders each piece itself).
JournalPieces::Read ReadFrom(const QList<PaymentsCacheEntry>* store, int* reads = nullptr)
{
    return [store, reads](const QVector<IdTextWalk::Range>& ranges, PaymentsCache* cache) {
        if (reads)
            ++*reads;
        for (auto it = store->crbegin(); it != store->crend(); ++it) {
            for (const IdTextWalk::Range& range : ranges) {
                if (it->ID >= range.first && it->ID <= range.second)
                    cache->processed << *it;
            }
        }
        return true;
    };
}

// A model holding a store's rows at once, in the order given.
void FillWhole(PaymentsJournalModel& whole, const QList<PaymentsCacheEntry>& store, int column, Qt::SortOrder order,
               const QString& phrase)
{
    // Sorted as the pieces come (the first column's text, going down),
    // then in the order asked for: a stable sort of the rows as they came.
    whole.sort(0, Qt::DescendingOrder);
    QVector<PaymentsJournalModel::Row> rows;
    for (const PaymentsCacheEntry& entry : store)
        rows << whole.MakeRow(entry);
    whole.SetProcessed(rows, false);
    if (column >= 0)
        whole.sort(column, order);
    if (!phrase.isEmpty()) {
        whole.BeginFilter({phrase});
        whole.ContinueFilter(0);
    }
}

// A reader of a store of its own, as a reading thread has: it reads the
// rows among ranges as ReadFrom does, except the pieces it fails on.
class StoreReader : public IJournalReader
{
public:
    // `fails`: whether it fails on a piece (by its ranges); the thread it
    // read on last is noted, and its deletion. `openGate`: opening waits
    // for one of it; `opens`: whether opening succeeds.
    StoreReader(const QList<PaymentsCacheEntry>* store, std::function<bool(const QVector<IdTextWalk::Range>&)> fails,
                std::atomic<int>* deleted, QSemaphore* openGate = nullptr, bool opens = true)
        : store(store), fails(std::move(fails)), deleted(deleted), openGate(openGate), opens(opens)
    {
    }
    ~StoreReader() override
    {
        if (deleted && (readOn == nullptr || readOn == QThread::currentThread()))
            ++*deleted;
    }
    bool Open(QString* error) override
    {
        readOn = QThread::currentThread();
        if (openGate)
            openGate->acquire();
        if (!opens)
            *error = QStringLiteral("Unable to open database at [test]. Error: [no descriptors]");
        return opens;
    }
    bool FillPaymentsCacheByIds(PaymentsCache* cache, const QDateTime&, const QDateTime&,
                                const QVector<QPair<int, int>>& ranges, QString* error) override
    {
        readOn = QThread::currentThread();
        if (fails && fails(ranges)) {
            *error = QStringLiteral("Unable to open database at [test]. Error: [not here]");
            return false;
        }
        return ReadFrom(store)(ranges, cache);
    }

private:
    const QList<PaymentsCacheEntry>* store;
    std::function<bool(const QVector<IdTextWalk::Range>&)> fails;
    std::atomic<int>* deleted;
    QSemaphore* openGate;
    bool opens;
    QThread* readOn = nullptr;
};

} // namespace

void TestJournal::idTextWalkFollowsText_data()
{
    // The ranges walked: "from-to" each, by commas.
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<int>("pieceIds");
    QTest::newRow("1..1000 down") << "1-1000" << true << 50;
    QTest::newRow("1..1000 up") << "1-1000" << false << 50;
    QTest::newRow("37..12345 down") << "37-12345" << true << 100;
    QTest::newRow("37..12345 up") << "37-12345" << false << 333;
    QTest::newRow("across a length") << "999-1001" << false << 1;
    QTest::newRow("one id") << "5-5" << true << 10;
    QTest::newRow("none") << "100-99" << true << 10;
    QTest::newRow("from below 1") << "-20-30" << true << 4;
    QTest::newRow("a year's ids") << "1-120000" << true << 2000;
    QTest::newRow("one out of order at each end") << "1-1,20000-29000,120000-120000" << true << 500;
    QTest::newRow("clock set back") << "50000-60000,2-3000" << false << 700;
    QTest::newRow("overlapping, touching") << "10-500,400-900,901-1200" << true << 90;
    QTest::newRow("every other id") << "2-2,4-4,6-6,8-8,10-10,12-12,98-98,100-100,102-102,1002-1002" << true << 3;
    QTest::newRow("short and long") << "7-7,99990-100020,1234567-1234599" << false << 10;
}

// The pieces hold every id of the ranges once, and each piece sorted by its
// text follows the piece before: together they are the ids in the order of
// their text.
void TestJournal::idTextWalkFollowsText()
{
    QFETCH(QString, ranges);
    QFETCH(bool, descending);
    QFETCH(int, pieceIds);
    QVector<IdTextWalk::Range> given;
    QSet<int> ids;
    for (const QString& part : ranges.split(QLatin1Char(','))) {
        // "-20-30" begins below 0.
        const int dash = part.indexOf(QLatin1Char('-'), 1);
        const IdTextWalk::Range range{part.left(dash).toInt(), part.mid(dash + 1).toInt()};
        given << range;
        for (int id = qMax(1, range.first); id <= range.second; ++id)
            ids.insert(id);
    }
    IdTextWalk walk(given, descending, pieceIds);
    QCOMPARE(walk.Total(), qint64(ids.size()));
    QList<int> walked;
    const QList<QList<int>> pieces = WalkedPieces(walk);
    for (QList<int> piece : pieces) {
        QVERIFY(!piece.isEmpty());
        QVERIFY2(piece.size() <= 2 * pieceIds, qPrintable(QString::number(piece.size())));
        SortByText(piece, descending);
        walked += piece;
    }
    QList<int> expected(ids.cbegin(), ids.cend());
    SortByText(expected, descending);
    QCOMPARE(walked, expected);
    while (!walk.Done())
        walk.Next();
    QCOMPARE(walk.Progress(), 1.0);
    QVERIFY(walk.Next().isEmpty());
}

// The first piece read shows at once; each piece after goes in below the
// rows shown (rows inserted at the end only: none moves), the row held
// (the current one) stays where it is, and once the period is whole the
// rows are those of one read sorted whole.
void TestJournal::piecesShowFirstRowsBelowEachOther()
{
    const QList<PaymentsCacheEntry> store = PieceStore(3000);
    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.sort(0, Qt::DescendingOrder);
    model.BeginLoad(Qt::DescendingOrder);
    int reads = 0;
    JournalPieces pieces(&model, IdTextWalk(1, 3000, true, 100), ReadFrom(&store, &reads));
    QVERIFY(pieces.ReadNext() > 0);
    QVERIFY(pieces.HandDue());
    QVERIFY(pieces.Hand() > 0);
    QCOMPARE(reads, 1);

    PaymentsJournalModel whole;
    FillWhole(whole, store, -1, Qt::AscendingOrder, QString());
    const QList<int> all = ProcessedOrder(whole);
    const QList<int> first = ProcessedOrder(model);
    QVERIFY(!first.isEmpty());
    QVERIFY(first.size() < all.size());
    QCOMPARE(first, all.mid(0, first.size()));
    QCOMPARE(first.first(), 999);  // the first id going down by its text

    const QModelIndex group = ProcessedGroup(model);
    const QPersistentModelIndex current = model.index(5, 3, group);
    const int currentId = PaymentsJournalModel::LocalId(current);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    int rowsBefore = model.rowCount(group);
    int hands = 1;
    while (!pieces.Done()) {
        QVERIFY(pieces.ReadNext() >= 0);
        if (!pieces.HandDue())
            continue;
        pieces.Hand();
        ++hands;
        QCOMPARE(inserted.last().at(1).toInt(), rowsBefore);
        rowsBefore = model.rowCount(group);
        QCOMPARE(ProcessedOrder(model), all.mid(0, rowsBefore));
    }
    pieces.Hand();
    model.EndLoad();
    QVERIFY(!model.IsLoadingPieces());
    QVERIFY(hands > 2);
    // Handed over less often than read: the rows grow by a quarter at least.
    QVERIFY(hands < reads);
    QCOMPARE(layout.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(moved.count(), 0);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(current.row(), 5);
    QCOMPARE(PaymentsJournalModel::LocalId(current), currentId);
    QCOMPARE(ProcessedOrder(model), all);
}

// A piece the store fails on is never passed over in silence: its ranges are
// kept (Unread) while the walk goes on, and read again later they give the
// rows one read gives, in their places; a piece kept to be read first (the
// file held by another program) is read before any other.
void TestJournal::piecesNotReadAreKept()
{
    const QList<PaymentsCacheEntry> store = PieceStore(3000);
    PaymentsJournalModel whole;
    FillWhole(whole, store, -1, Qt::AscendingOrder, QString());

    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.sort(0, Qt::DescendingOrder);
    model.BeginLoad(Qt::DescendingOrder);
    int reads = 0;
    QSet<int> failing{2, 5, 6, 11};
    const JournalPieces::Read readAll = ReadFrom(&store);
    JournalPieces pieces(&model, IdTextWalk(1, 3000, true, 100),
                         [&](const QVector<IdTextWalk::Range>& ranges, PaymentsCache* cache) {
                             return !failing.contains(++reads) && readAll(ranges, cache);
                         });
    QVector<QVector<IdTextWalk::Range>> kept;
    int failed = 0;
    while (!pieces.Done()) {
        const int read = pieces.ReadNext();
        const QVector<QVector<IdTextWalk::Range>> unread = pieces.TakeUnread();
        QCOMPARE(unread.size(), read < 0 ? 1 : 0);
        if (read < 0) {
            ++failed;
            // The third failure waits for the file: read again first.
            if (failed == 3) {
                pieces.WaitWith(unread.first());
                QVERIFY(pieces.WaitsForFile());
                QVERIFY(!pieces.Done());
                continue;
            }
            kept += unread;
        }
        if (pieces.HandDue())
            pieces.Hand();
    }
    pieces.Hand();
    model.EndLoad();
    // Pieces 2, 5 and 11 kept; 6 (the one waited for) read at 7.
    QCOMPARE(failed, 4);
    QCOMPARE(kept.size(), 3);
    QVERIFY(ProcessedOrder(model).size() < ProcessedOrder(whole).size());
    QVector<PaymentsJournalModel::Row> again;
    for (const QVector<IdTextWalk::Range>& ranges : std::as_const(kept)) {
        PaymentsCache cache;
        QVERIFY(readAll(ranges, &cache));
        for (const PaymentsCacheEntry& entry : std::as_const(cache.processed))
            again << model.MakeRow(entry);
    }
    QCOMPARE(model.AddProcessed(again), int(again.size()));
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(whole));
}

// Rows read while another order is shown go in a bounded batch at a time
// (whole pieces, at least one), each merged into that order: the model ends
// with the rows and order one read sorted whole gives, however small the
// batches.
void TestJournal::piecesHandedInBoundedBatches()
{
    const QList<PaymentsCacheEntry> store = PieceStore(3000);
    PaymentsJournalModel whole;
    FillWhole(whole, store, 4, Qt::AscendingOrder, QString());
    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.sort(0, Qt::DescendingOrder);
    model.BeginLoad(Qt::DescendingOrder);
    JournalPieces pieces(&model, IdTextWalk(1, 3000, true, 100), ReadFrom(&store));
    QVERIFY(pieces.ReadNext() > 0);
    pieces.Hand();
    model.sort(4, Qt::AscendingOrder);
    QVERIFY(!model.PiecesGoInAsTheyAre());
    while (!pieces.Done())
        QVERIFY(pieces.ReadNext() >= 0);
    int hands = 0;
    while (pieces.Waiting() > 0) {
        const int before = pieces.Waiting();
        const int handed = pieces.Hand(150);
        QVERIFY(handed > 0);
        // Whole pieces up to the bound; a piece (at most 200 ids) over it
        // goes alone.
        QVERIFY2(handed <= 200, qPrintable(QString::number(handed)));
        QCOMPARE(pieces.Waiting(), before - handed);
        ++hands;
    }
    model.EndLoad();
    QVERIFY(hands > 5);
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(whole));
}

void TestJournal::readAheadGivesTheRowsOfOneRead_data()
{
    QTest::addColumn<bool>("descending");
    QTest::addColumn<int>("readers");
    // Which pieces a reader fails on: none, some (read here instead), all
    // (a file it cannot read), or whether it opens at all ("no open": no
    // descriptors left for its connection).
    QTest::addColumn<QString>("failing");
    for (const bool descending : {true, false}) {
        for (const int readers : {1, 3}) {
            for (const char* failing : {"none", "some", "all", "no open"})
                QTest::addRow("%s, %d readers, failing %s", descending ? "down" : "up", readers, failing)
                    << descending << readers << QString::fromLatin1(failing);
        }
    }
}

// Pieces read ahead on threads of their own go in in the walk's order: the
// model ends with the rows, order and names one read on the window's thread
// gives; until a reader has its connection open the window reads the pieces
// itself (the first screen does not wait for the readers), and once they are
// open only a piece a reader fails on is read through the window's store; a
// reader that cannot open leaves every piece to the window. Each reader is
// deleted on the thread it read on, once its thread ends by itself.
void TestJournal::readAheadGivesTheRowsOfOneRead()
{
    QFETCH(bool, descending);
    QFETCH(int, readers);
    QFETCH(QString, failing);
    const QList<PaymentsCacheEntry> store = PieceStore(3000);
    const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;

    PaymentsJournalModel here;
    here.sort(0, order);
    here.BeginLoad(order);
    int piecesInWalk = 0;
    JournalPieces readHere(&here, IdTextWalk(1, 3000, descending, 100), ReadFrom(&store, &piecesInWalk));
    while (!readHere.Done())
        QVERIFY(readHere.ReadNext() >= 0);
    readHere.Hand();
    here.EndLoad();

    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.sort(0, order);
    model.BeginLoad(order);
    int readThroughStore = 0;
    std::atomic<int> deleted{0};
    QSemaphore ready;
    QSemaphore openGate;
    const bool opens = failing != QLatin1String("no open");
    int readBeforeOpen = 0;
    {
        std::vector<std::unique_ptr<IJournalReader>> own;
        for (int i = 0; i < readers; ++i) {
            own.push_back(std::make_unique<StoreReader>(
                &store,
                [failing](const QVector<IdTextWalk::Range>& ranges) {
                    return failing == QLatin1String("all")
                           || (failing == QLatin1String("some") && ranges.first().first % 3 == 0);
                },
                &deleted, &openGate, opens));
        }
        JournalPieces pieces(&model, IdTextWalk(1, 3000, descending, 100), ReadFrom(&store, &readThroughStore),
                             std::move(own), QDateTime(), QDateTime(), [&ready]() { ready.release(); });
        QVERIFY(pieces.ReadAhead());
        // The readers still opening: the first pieces are the window's.
        for (int piece = 0; piece < 3; ++piece) {
            QVERIFY(pieces.ReadNext() >= 0);
            QCOMPARE(readThroughStore, piece + 1);
        }
        QVERIFY(pieces.HandDue());
        QVERIFY(pieces.Hand() > 0);
        openGate.release(readers);
        QElapsedTimer opening;
        opening.start();
        while ((opens ? pieces.ReadersOpen() < readers : pieces.ReadersRunning() > 0) && opening.elapsed() < 20000)
            QThread::msleep(1);
        QCOMPARE(pieces.ReadersOpen(), opens ? readers : 0);
        readBeforeOpen = readThroughStore;
        int waits = 0;
        while (!pieces.Done()) {
            const int read = pieces.ReadNext();
            if (read == JournalPieces::kNotReadYet) {
                QVERIFY(ready.tryAcquire(1, 10000));
                ++waits;
                continue;
            }
            QVERIFY(read >= 0);
            if (pieces.HandDue())
                pieces.Hand();
        }
        pieces.Hand();
        model.EndLoad();
        QCOMPARE(pieces.Progress(), 1.0);
        QCOMPARE(pieces.ReaderError().isEmpty(), failing == QLatin1String("none"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(deleted.load(), readers, 20000);
    // Once the readers are open, the window's store reads only what they
    // could not; without them, every piece.
    QCOMPARE(readThroughStore > readBeforeOpen, failing != QLatin1String("none"));
    if (!opens)
        QCOMPARE(readThroughStore, piecesInWalk);
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(here));
    const QModelIndex group = ProcessedGroup(model);
    const QModelIndex groupHere = ProcessedGroup(here);
    QCOMPARE(model.rowCount(group), here.rowCount(groupHere));
    for (int r = 0; r < model.rowCount(group); r += 97) {
        for (int column = 0; column < PaymentsJournalModel::kColumns; ++column)
            QCOMPARE(model.index(r, column, group).data().toString(),
                     here.index(r, column, groupHere).data().toString());
    }
}

void TestJournal::readAheadEndsWithItsPeriod_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("a newer period asked for") << QStringLiteral("newer");
    QTest::newRow("the window closed") << QStringLiteral("closed");
    QTest::newRow("a file its readers cannot open") << QStringLiteral("unreadable");
}

// A long period is read ahead through the store's readers of their own and
// ends with its window: a newer period asked for meanwhile shows its own
// rows alone, and no piece of the older one lands after; a window closed
// meanwhile goes with its readers. Readers that cannot open the file leave
// the window to read it through its own connection: the same rows.
void TestJournal::readAheadEndsWithItsPeriod()
{
    QFETCH(QString, end);
    QList<int> recent;
    QVERIFY(station->core->RunInTransaction([&]() {
        for (int i = 0; i < 600; ++i) {
            Stored stored{100, 100, QTime(i % 24, i % 60), 9000 + i};
            stored.day = kToday.addDays(-(599 - i) / 4);
            const int id = Store(stored);
            if (id <= 0)
                return false;
            if (stored.day >= kToday.addDays(-1))
                recent << id;
        }
        return true;
    }));
    Open();
    journal->SetReadBudget(0, 0);
    journal->SetPiecesFrom(10, 7);
    journal->SetReadingThreads(2);
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    const QString path = station->DatabasePath();
    const QString away = path + QStringLiteral(".away");
    if (end == QLatin1String("unreadable")) {
        // The store's connection keeps the file open; a new one finds none.
        QVERIFY(QFile::rename(path, away));
    }
    const auto fileBack = qScopeGuard([&]() {
        if (QFileInfo::exists(away))
            QFile::rename(away, path);
    });
    bool sawAhead = false;
    bool acted = false;
    connect(journal->Model(), &QAbstractItemModel::rowsAboutToBeInserted, this, [&]() {
        if (!journal || !journal->IsReadingAhead())
            return;
        sawAhead = true;
        if (acted)
            return;
        acted = true;
        // At the first piece shown, with the rest still to come.
        if (end == QLatin1String("newer")) {
            journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-1), QTime(0, 0)));
        } else if (end == QLatin1String("closed")) {
            QMetaObject::invokeMethod(
                this,
                [&]() {
                    delete journal;
                    journal = nullptr;
                },
                Qt::QueuedConnection);
        }
    });
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-200), QTime(0, 0)));
    if (end == QLatin1String("closed")) {
        QTRY_VERIFY_WITH_TIMEOUT(!journal, 20000);
        QVERIFY(sawAhead);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
    QVERIFY(sawAhead);
    QList<int> shown;
    for (const PaymentsJournalModel::Row& row : journal->Model()->Rows(PaymentsJournalModel::Processed))
        shown << row.localId;
    std::sort(shown.begin(), shown.end());
    if (end == QLatin1String("newer")) {
        std::sort(recent.begin(), recent.end());
        QCOMPARE(shown, recent);
    } else {
        QCOMPARE(shown.size(), 600);
    }
}

// The database file replaced under the running program (a copy of earlier
// brought back over it): the store's connection keeps the file it opened,
// and the journal lists that file's rows only. The readers of their own find
// another file at the path and read nothing of it; the window reads the
// period through the store's connection instead.
void TestJournal::fileReplacedUnderTheProgram()
{
    const QList<int> ids = StoreHistory(600);
    QCOMPARE(ids.size(), 600);
    Open();
    journal->SetPiecesFrom(10, 7);
    journal->SetReadingThreads(2);
    // The copy taken now, and the store moving on: answers, abandons, more.
    const QString path = station->DatabasePath();
    const QString copy = path + QStringLiteral(".copy");
    QVERIFY(QFile::copy(path, copy));
    QVERIFY(station->core->RunInTransaction([&]() {
        for (int i = 0; i < 600; i += 10) {
            if (!station->core->UpdatePaymentStatus(ids.at(i), 100, 201, 9000 + i, QDateTime(), 2))
                return false;
        }
        for (int i = 5; i < 600; i += 50) {
            if (!station->core->AbandonPayment(9000 + i))
                return false;
        }
        for (int i = 0; i < 40; ++i) {
            Stored stored{100, 100, QTime(12, i), 20000 + i};
            stored.day = kToday.addDays(-i * 4);
            if (Store(stored) <= 0)
                return false;
        }
        return true;
    }));
    QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0);

    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    bool sawAhead = false;
    connect(journal->Model(), &QAbstractItemModel::rowsAboutToBeInserted, this,
            [&]() { sawAhead = sawAhead || journal->IsReadingAhead(); });
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-201), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY(sawAhead);
    QVERIFY(journal->IsComplete());
    const QStringList store = StoreRows();
    QVERIFY(store.size() > 500);
    QCOMPARE(ShownRows(), store);
    QVERIFY2(station->LogText().contains(QStringLiteral("not the one the store holds")), qPrintable(station->LogText()));
}

void TestJournal::fileHeldByAnotherProgram_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("an SQLite program writing") << int(guitest::StoreHolder::Write);
    QTest::newRow("an SQLite program reading") << int(guitest::StoreHolder::Read);
}

// Another program holds the database file longer than any busy time-out
// while a long period is read: a program writing it (its write transaction
// open), or reading it. In the write-ahead log neither holds back the reads:
// the period is read whole while it holds the file, the window never waits
// on it, and the list never says it is incomplete.
void TestJournal::fileHeldByAnotherProgram()
{
    QFETCH(int, mode);
    StoreHistory(600);
    Open();
    journal->SetPiecesFrom(10, 7);
    journal->SetReadingThreads(2);
    guitest::StoreHolder holder;
    QVERIFY2(holder.Hold(guitest::StoreHolder::Mode(mode), station->DatabasePath(), roadtest::kDatabaseKey),
             qPrintable(holder.Error()));

    // The window's thread watched: a tick every 20 ms, and the longest gap.
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGap = 0;
    QTimer ticks;
    connect(&ticks, &QTimer::timeout, this, [&]() { longestGap = qMax(longestGap, sinceTick.restart()); });
    ticks.start(20);
    QSignalSpy completeness(journal, &PaymentsTableWidget::CompletenessChanged);
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-201), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QVERIFY(holder.Holding());
    QVERIFY(journal->IsComplete());
    QVERIFY(completeness.isEmpty());
    QVERIFY(!journal->IncompleteLabel()->isVisibleTo(journal));
    const QStringList store = StoreRows();
    QVERIFY(store.size() > 500);
    QCOMPARE(ShownRows(), store);
    holder.Release();
    // Never asleep on the file: a wait of the busy time-out (5 s) would show.
    QVERIFY2(longestGap < 4500, qPrintable(QString::number(longestGap)));
}

// No descriptors left to the program when a long period is asked for: its
// readers cannot open their connections (their threads need none to start)
// and leave the period to the window's connection: the same rows, and the
// program goes on.
void TestJournal::noDescriptorsForReaders()
{
    StoreHistory(600);
    Open();
    journal->SetPiecesFrom(10, 7);
    journal->SetReadingThreads(3);
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    // Every descriptor taken but two.
    QList<int> taken;
    for (;;) {
        const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (file < 0)
            break;
        taken << file;
    }
    for (int i = 0; i < 2 && !taken.isEmpty(); ++i)
        ::close(taken.takeLast());
    const auto giveBack = qScopeGuard([&]() {
        for (int file : std::as_const(taken))
            ::close(file);
    });
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-201), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    for (int file : std::as_const(taken))
        ::close(file);
    taken.clear();
    QVERIFY(journal->IsComplete());
    QCOMPARE(ShownRows(), StoreRows());
}

void TestJournal::sortOrSearchWhilePieces_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<bool>("offThread");
    QTest::addColumn<int>("atPiece");
    QTest::newRow("accepted up") << 4 << int(Qt::AscendingOrder) << QString() << false << 2;
    QTest::newRow("provider down, off the thread") << 2 << int(Qt::DescendingOrder) << QString() << true << 1;
    QTest::newRow("id up: against the pieces") << 0 << int(Qt::AscendingOrder) << QString() << false << 3;
    QTest::newRow("details down, off the thread") << 3 << int(Qt::DescendingOrder) << QString() << true << 4;
    QTest::newRow("search") << -1 << 0 << QStringLiteral("12") << false << 2;
    QTest::newRow("search in the details") << -1 << 0 << QStringLiteral("абонент") << false << 1;
    QTest::newRow("status up and a search") << 7 << int(Qt::AscendingOrder) << QStringLiteral("3") << false << 2;
    QTest::newRow("status down and a search, off the thread")
        << 7 << int(Qt::DescendingOrder) << QStringLiteral("4") << true << 2;
}

// A sort or a search asked for while the period is read applies to the rows
// there and to every piece after: once the period is whole the rows are
// those of the whole sorted or searched; the current row keeps its payment.
void TestJournal::sortOrSearchWhilePieces()
{
    QFETCH(int, column);
    QFETCH(int, order);
    QFETCH(QString, phrase);
    QFETCH(bool, offThread);
    QFETCH(int, atPiece);
    const QList<PaymentsCacheEntry> store = PieceStore(2500);
    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetSortedAtOnce(offThread ? 10 : 1000000);
    model.sort(0, Qt::DescendingOrder);
    model.BeginLoad(Qt::DescendingOrder);
    JournalPieces pieces(&model, IdTextWalk(1, 2500, true, 60), ReadFrom(&store));
    QPersistentModelIndex current;
    int currentId = -1;
    bool searching = false;
    for (int piece = 0; !pieces.Done(); ++piece) {
        pieces.ReadNext();
        // Every piece handed at once: the most changes under the sort.
        pieces.Hand();
        if (piece == atPiece) {
            current = model.index(2, 0, ProcessedGroup(model));
            currentId = PaymentsJournalModel::LocalId(current);
            QVERIFY(currentId > 0);
            if (column >= 0)
                model.sort(column, Qt::SortOrder(order));
            if (!phrase.isEmpty()) {
                model.BeginFilter({phrase});
                searching = true;
            }
        }
        // The search walks a stretch between pieces.
        if (searching && model.ContinueFilter(25))
            searching = false;
        if (piece % 3 == 0)
            QCoreApplication::processEvents();
    }
    pieces.Hand();
    model.EndLoad();
    while (searching && !model.ContinueFilter(25)) {
    }
    QTRY_VERIFY(!model.IsSorting());
    QVERIFY(!model.IsLoadingPieces());

    PaymentsJournalModel whole;
    FillWhole(whole, store, column, Qt::SortOrder(order), phrase);
    QCOMPARE(ProcessedOrder(model), ProcessedOrder(whole));
    // (A search may leave the current row out.)
    if (phrase.isEmpty())
        QCOMPARE(PaymentsJournalModel::LocalId(current), currentId);
}

void TestJournal::answersWhilePieces_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order");
    QTest::newRow("in the order the pieces come") << 0 << int(Qt::DescendingOrder);
    QTest::newRow("sorted by the amount") << 4 << int(Qt::AscendingOrder);
    QTest::newRow("against the pieces") << 0 << int(Qt::AscendingOrder);
}

// Payments answered while the period is read (they were not final when
// their pieces were read, or are in pieces still to come) land in their
// rows: one among the rows read at once, one still to come once the rows
// before it are in; each listed once, whatever the pieces read after hold.
void TestJournal::answersWhilePieces()
{
    QFETCH(int, column);
    QFETCH(int, order);
    QList<PaymentsCacheEntry> store = PieceStore(2000);
    PaymentsJournalModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.sort(column, Qt::SortOrder(order));
    model.BeginLoad(Qt::DescendingOrder);
    JournalPieces pieces(&model, IdTextWalk(1, 2000, true, 100), ReadFrom(&store));
    for (int i = 0; i < 3; ++i) {
        pieces.ReadNext();
        pieces.Hand();
    }
    // 997 was read while not final (its piece is behind); 1004 and 1998
    // come in pieces still to come, 1998 answered twice.
    const auto answer = [&](int id) {
        PaymentsCacheEntry entry = Entry(id);
        entry.ID = id;
        store << entry;
        return model.MakeRow(entry);
    };
    const QPersistentModelIndex current = model.index(1, 0, ProcessedGroup(model));
    const int currentId = PaymentsJournalModel::LocalId(current);
    QVERIFY(model.AddProcessed(answer(997)));
    QCOMPARE(model.FindGroup(997), int(PaymentsJournalModel::Processed));
    QCOMPARE(model.AddProcessed(QVector<PaymentsJournalModel::Row>{answer(1004), answer(1998)}), 2);
    QVERIFY(!model.AddProcessed(model.MakeRow(store.last())));
    QCOMPARE(PaymentsJournalModel::LocalId(current), currentId);
    while (!pieces.Done()) {
        pieces.ReadNext();
        if (pieces.HandDue())
            pieces.Hand();
    }
    pieces.Hand();
    model.EndLoad();
    QCOMPARE(PaymentsJournalModel::LocalId(current), currentId);

    PaymentsJournalModel whole;
    FillWhole(whole, store, column, Qt::SortOrder(order), QString());
    const QList<int> shown = ProcessedOrder(model);
    QCOMPARE(shown, ProcessedOrder(whole));
    QCOMPARE(shown.count(1998), 1);
    QCOMPARE(shown.count(1004), 1);
    QCOMPARE(shown.count(997), 1);
}

void TestJournal::answerIntoLongGroup_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("descending");
    for (int column = 0; column < PaymentsJournalModel::kColumns; ++column)
        QTest::addRow("column %d", column) << column << (column % 2 == 1);
}

// Payments answered one by one into a long sorted group: each row lands
// where a fresh read of every row places it, the rows it moves keep their
// texts, and the view's rows follow the model's.
void TestJournal::answerIntoLongGroup()
{
    QFETCH(int, column);
    QFETCH(bool, descending);
    const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    constexpr int kRows = 3000;
    constexpr int kAnswered = 8;
    auto entry = [](int i) {
        PaymentsCacheEntry made = Entry(i * 11);
        made.ID = 100000 + i;
        return made;
    };
    auto fill = [&](PaymentsJournalModel& model, int count) {
        model.SetSortedAtOnce(10 * kRows);
        QVector<PaymentsJournalModel::Row> rows;
        for (int i = 0; i < count; ++i)
            rows << model.MakeRow(entry(i));
        model.SetProcessed(rows, false);
        model.sort(column, order);
    };
    PaymentsJournalModel followed;
    fill(followed, kRows);
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setModel(&followed);
    view.expandAll();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy inserted(&followed, &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(&followed, &QAbstractItemModel::modelReset);
    QSignalSpy layouts(&followed, &QAbstractItemModel::layoutChanged);
    for (int i = kRows; i < kRows + kAnswered; ++i) {
        QVERIFY(followed.AddProcessed(followed.MakeRow(entry(i))));
        QVERIFY(!followed.AddProcessed(followed.MakeRow(entry(i))));
        QCoreApplication::processEvents();
    }
    // One row inserted an answer, nothing laid out again as a whole.
    QCOMPARE(inserted.count(), kAnswered);
    for (const QList<QVariant>& one : std::as_const(inserted))
        QCOMPARE(one.at(1).toInt(), one.at(2).toInt());
    QCOMPARE(resets.count(), 0);
    QCOMPARE(layouts.count(), 0);

    PaymentsJournalModel reloaded;
    fill(reloaded, kRows + kAnswered);
    const QList<int> order_ = ProcessedOrder(followed);
    QCOMPARE(order_, ProcessedOrder(reloaded));
    const QModelIndex group = followed.index(2, 0);
    const QModelIndex reloadedGroup = reloaded.index(2, 0);
    QCOMPARE(followed.rowCount(group), kRows + kAnswered);
    for (int row = 0; row < kRows + kAnswered; ++row)
        QCOMPARE(ShownTexts(&followed, followed.index(row, 0, group)),
                 ShownTexts(&reloaded, reloaded.index(row, 0, reloadedGroup)));
    // The view walks the same rows in the same order.
    QList<int> walked;
    for (QModelIndex at = view.indexBelow(group); at.isValid(); at = view.indexBelow(at))
        walked << PaymentsJournalModel::LocalId(at);
    QCOMPARE(walked, order_);
}

void TestJournal::manyAnswersTakenTogether_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QString>("search");
    for (int column = -1; column < PaymentsJournalModel::kColumns; ++column)
        QTest::addRow("column %d", column) << column << (column % 2 == 1) << QString();
    QTest::newRow("column 0 under a search") << 0 << true << QStringLiteral("1");
    QTest::newRow("column 8 under a search") << 8 << false << QStringLiteral("абонент");
}

// Many payments answered at once go into a long group together: the same
// rows, order, rows shown and selected row as when they go in one by one,
// but one change of the group for all of them instead of one each (each
// used to look through every row and shift the rows after it).
void TestJournal::manyAnswersTakenTogether()
{
    QFETCH(int, column);
    QFETCH(bool, descending);
    QFETCH(QString, search);
    constexpr int kRows = 2000;
    constexpr int kAnswered = 40;
    auto entry = [](int i) {
        PaymentsCacheEntry made = Entry(i * 7);
        made.ID = 100000 + i;
        return made;
    };
    auto fill = [&](PaymentsJournalModel& model) {
        model.SetSortedAtOnce(10 * kRows);
        QVector<PaymentsJournalModel::Row> rows;
        for (int i = 0; i < kRows; ++i)
            rows << model.MakeRow(entry(i));
        model.SetProcessed(rows, false);
        if (column >= 0)
            model.sort(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
        if (!search.isEmpty()) {
            model.BeginFilter({search});
            model.ContinueFilter(0);
        }
    };
    // The answers: new payments, one of them twice, and two listed already.
    auto answers = [&](PaymentsJournalModel& model) {
        QVector<PaymentsJournalModel::Row> rows;
        for (int i = kRows; i < kRows + kAnswered; ++i)
            rows << model.MakeRow(entry(i));
        rows.insert(5, model.MakeRow(entry(kRows + 3)));
        rows << model.MakeRow(entry(17)) << model.MakeRow(entry(kRows - 1));
        return rows;
    };
    PaymentsJournalModel oneByOne;
    PaymentsJournalModel together;
    fill(oneByOne);
    fill(together);
    QAbstractItemModelTester tester(&together, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setModel(&together);
    view.expandAll();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto processedGroup = [](const PaymentsJournalModel& model) {
        for (int g = 0; g < model.rowCount(); ++g) {
            if (model.GroupAt(g) == PaymentsJournalModel::Processed)
                return model.index(g, 0);
        }
        return QModelIndex();
    };
    const QModelIndex group = processedGroup(together);
    QVERIFY(together.rowCount(group) > 20);
    const int selectedId = PaymentsJournalModel::LocalId(together.index(together.rowCount(group) / 2, 0, group));
    view.setCurrentIndex(together.index(together.rowCount(group) / 2, 3, group));
    QCOMPARE(view.selectionModel()->selectedRows().size(), 1);
    QSignalSpy inserted(&together, &QAbstractItemModel::rowsInserted);
    QSignalSpy layouts(&together, &QAbstractItemModel::layoutChanged);
    QSignalSpy resets(&together, &QAbstractItemModel::modelReset);

    int added = 0;
    for (const PaymentsJournalModel::Row& row : answers(oneByOne))
        added += oneByOne.AddProcessed(row) ? 1 : 0;
    QCOMPARE(added, kAnswered);
    QCOMPARE(together.AddProcessed(answers(together)), kAnswered);
    QCOMPARE(inserted.count() + layouts.count() + resets.count(), 1);
    QCOMPARE(resets.count(), 0);
    QCoreApplication::processEvents();

    QCOMPARE(ProcessedOrder(together), ProcessedOrder(oneByOne));
    QCOMPARE(together.Rows(PaymentsJournalModel::Processed).size(), kRows + kAnswered);
    const QModelIndex oneGroup = processedGroup(oneByOne);
    QCOMPARE(together.rowCount(group), oneByOne.rowCount(oneGroup));
    for (int row = 0; row < together.rowCount(group); ++row)
        QCOMPARE(ShownTexts(&together, together.index(row, 0, group)),
                 ShownTexts(&oneByOne, oneByOne.index(row, 0, oneGroup)));
    // The selection stays on its payment; the view walks the rows shown.
    const QModelIndexList selected = view.selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(PaymentsJournalModel::LocalId(selected.first()), selectedId);
    QCOMPARE(PaymentsJournalModel::LocalId(view.currentIndex()), selectedId);
    QCOMPARE(view.currentIndex().column(), 3);
    QList<int> walked;
    for (QModelIndex at = view.indexBelow(group); at.isValid() && at.parent() == group; at = view.indexBelow(at))
        walked << PaymentsJournalModel::LocalId(at);
    QCOMPARE(walked, ProcessedOrder(together));
    // Nothing new: nothing changes.
    QCOMPARE(together.AddProcessed(answers(together)), 0);
    QCOMPARE(inserted.count() + layouts.count() + resets.count(), 1);
}

// One status reply answering many payments moves them all into the
// processed group with one change of it (not one a payment), as a reload
// lists them, the selected row kept.
void TestJournal::replyOfManyAnswersTakenTogether()
{
    constexpr int kPayments = 10;  // one status query carries them all
    const int earlier = Store({100, 100, QTime(0, 30), 6001});
    station->server->SetStatusStates(kProvider, {100});
    Open();
    QTRY_VERIFY(!journal->IsLoading());
    QList<int> ids;
    for (int i = 0; i < kPayments; ++i) {
        Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 1000 + i * 100, 980, QStringLiteral("7&#x9;Абонент"),
                        -1, 0, clock->Now(), clock->Now(), false);
        ids << queue->RegisterPayment(payment);
        QVERIFY(ids.last() > 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToSend().isEmpty() && queue->PaymentsInFlight().isEmpty(), 20000);
    QCOMPARE(queue->PaymentsToCheck().size(), kPayments);
    QTreeView* view = journal->View();
    view->setCurrentIndex(Row(earlier));
    QCOMPARE(PaymentsJournalModel::LocalId(view->currentIndex()), earlier);

    PaymentsJournalModel* model = journal->Model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy layouts(model, &QAbstractItemModel::layoutChanged);
    QSignalSpy answers(queue.get(), &RequestsManager::OnPaymentsStatusChanged);
    queue->OnPaymentsProcessingNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty() && queue->StatusQueriesInFlight().isEmpty(), 20000);
    QCOMPARE(answers.count(), 1);
    for (int id : std::as_const(ids))
        QCOMPARE(model->FindGroup(id), int(PaymentsJournalModel::Processed));
    // Rows went into the processed group once: one change for the reply.
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    int intoProcessed = layouts.count();
    for (const QList<QVariant>& one : std::as_const(inserted)) {
        if (one.at(0).value<QModelIndex>() == processed)
            ++intoProcessed;
    }
    QCOMPARE(intoProcessed, 1);
    QCOMPARE(PaymentsJournalModel::LocalId(view->currentIndex()), earlier);

    QStringList followed;
    for (int id : std::as_const(ids))
        followed << ShownTexts(journal->SortedModel(), Row(id)).join(QLatin1Char(';'));
    const QList<int> order = ProcessedOrder(*model);
    journal->ReloadNow();
    QTRY_VERIFY(!journal->IsLoading());
    QStringList reloaded;
    for (int id : std::as_const(ids))
        reloaded << ShownTexts(journal->SortedModel(), Row(id)).join(QLatin1Char(';'));
    QCOMPARE(followed, reloaded);
    QCOMPARE(ProcessedOrder(*model), order);
}

void TestJournal::followsQueue_data()
{
    QTest::addColumn<bool>("todayShown");
    QTest::newRow("today shown") << true;
    QTest::newRow("another day shown") << false;
}

// A payment registered, sent and answered moves from group to group by
// itself: the period is never read again, and the processed row is the one
// a reload gives.
void TestJournal::followsQueue()
{
    QFETCH(bool, todayShown);
    const int earlier = Store({100, 100, QTime(9, 0), 6001});
    station->server->SetStatusStates(kProvider, {100});
    Open();
    if (!todayShown) {
        journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-1), QTime(0, 0)));
        journal->Filter()->endDateBox->setDateTime(QDateTime(kToday.addDays(-1), QTime(23, 59)));
        QTRY_VERIFY(!journal->IsLoading() && journal->ReloadCount() == 2);
    }
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(journal->Model(), &QAbstractItemModel::modelReset);
    const int reloads = journal->ReloadCount();
    auto groupOf = [&](int localId) { return journal->Model()->FindGroup(localId); };

    Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 25000, 24500, QStringLiteral("77&#x9;Петров"), -1, 0,
                    clock->Now(), clock->Now(), false);
    const int id = queue->RegisterPayment(payment);
    QVERIFY(id > 0);
    QCOMPARE(groupOf(id), int(PaymentsJournalModel::Unsent));
    QCOMPARE(Text(id, 3), QStringLiteral("77 | Петров"));
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(id), int(PaymentsJournalModel::InProcessing), 20000);
    QCOMPARE(Colour(id), kBlue);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    queue->OnPaymentsProcessingNeeded();  // the status query
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    QCOMPARE(groupOf(id), todayShown ? int(PaymentsJournalModel::Processed) : -1);
    QCOMPARE(journal->ReloadCount(), reloads);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(groupOf(earlier), todayShown ? int(PaymentsJournalModel::Processed) : -1);
    if (!todayShown)
        return;
    QCOMPARE(Colour(id), kGreen);
    const QStringList followed = ShownTexts(journal->SortedModel(), Row(id));
    journal->ReloadNow();
    QCOMPARE(ShownTexts(journal->SortedModel(), Row(id)), followed);
    QCOMPARE(followed.at(7), QStringLiteral("Проведен"));
}

// Payments answered by the server, and new ones registered, sent and
// answered, between every two stretches of a long load: when the load ends
// the journal lists exactly what a fresh read of the period lists, each
// payment once, in its group, with the same texts.
void TestJournal::queueAnsweredThroughoutLoad()
{
    constexpr int kDays = 60;
    for (int day = 0; day < kDays; ++day) {
        for (int i = 0; i < 2; ++i) {
            Stored stored{100, 100, QTime(1 + i * 4, day % 60), 20000 + day * 10 + i};
            stored.day = kToday.addDays(-day);
            Store(stored);
        }
    }
    // Three payments a day sent and accepted, their status still to come
    // (the server first says it is still in processing).
    station->server->SetStatusStates(kProvider, {300, 100});
    Open();
    QTRY_VERIFY(!journal->IsLoading());
    for (int day = 0; day < kDays; ++day) {
        for (int i = 2; i < 5; ++i) {
            const QDateTime created(kToday.addDays(-day), QTime(1 + i * 4, day % 60));
            Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 5000 + day, 4900, QStringLiteral("4&#x9;Старый"),
                            -1, 0, created, created, false);
            QVERIFY(queue->RegisterPayment(payment) > 0);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToSend().isEmpty() && queue->PaymentsInFlight().isEmpty(), 60000);
    QCOMPARE(queue->PaymentsToCheck().size(), kDays * 3);
    journal->SetReadBudget(0, 0);

    // Between two stretches (the bar moves once a stretch): a new payment is
    // registered, the status queries due go out, and the turn waits for at
    // least one more answer while any is outstanding.
    QSignalSpy answers(queue.get(), &RequestsManager::OnPaymentsStatusChanged);
    int turns = 0;
    int answeredWhileLoading = 0;
    QList<int> registered;
    connect(journal->LoadingBar(), &QProgressBar::valueChanged, this, [&]() {
        if (!journal->IsLoading())
            return;
        ++turns;
        if (registered.size() < 15) {
            Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 1000 + turns, 980, QStringLiteral("5&#x9;Новый"),
                            -1, 0, clock->Now(), clock->Now(), false);
            registered << queue->RegisterPayment(payment);
        }
        queue->OnPaymentsProcessingNeeded();
        const int before = answers.count();
        QElapsedTimer waited;
        waited.start();
        while (answers.count() == before && !queue->StatusQueriesInFlight().isEmpty() && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        answeredWhileLoading += answers.count() - before;
    });
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-(kDays - 1)), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    disconnect(journal->LoadingBar(), nullptr, this, nullptr);
    QVERIFY2(turns >= 20, qPrintable(QString::number(turns)));
    QVERIFY2(answeredWhileLoading >= 10, qPrintable(QString::number(answeredWhileLoading)));
    QVERIFY(!registered.contains(-1));
    // What is still out lands after the load, as the journal follows it.
    for (int pass = 0; pass < 10 && !queue->PaymentsToCheck().isEmpty(); ++pass) {
        QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty() && queue->StatusQueriesInFlight().isEmpty(),
                                 20000);
        clock->Set(clock->Now().addSecs(3600));
        queue->OnPaymentsProcessingNeeded();
        QTRY_VERIFY_WITH_TIMEOUT(queue->StatusQueriesInFlight().isEmpty(), 20000);
    }
    QVERIFY(queue->PaymentsToSend().isEmpty());
    QVERIFY(queue->PaymentsToCheck().isEmpty());

    auto listed = [&]() {
        QMap<int, QString> rows;
        QAbstractItemModel* sorted = journal->SortedModel();
        for (int g = 0; g < sorted->rowCount(); ++g) {
            const QModelIndex group = sorted->index(g, 0);
            for (int r = 0; r < sorted->rowCount(group); ++r) {
                const QModelIndex row = sorted->index(r, 0, group);
                const int localId = PaymentsJournalModel::LocalId(row);
                // Each payment once.
                if (rows.contains(localId))
                    return QMap<int, QString>{{-localId, QStringLiteral("twice")}};
                rows.insert(localId, group.data().toString() + QLatin1Char('|') + ShownTexts(sorted, row).join(';'));
            }
        }
        return rows;
    };
    const QMap<int, QString> followed = listed();
    QCOMPARE(followed.size(), kDays * 5 + registered.size());
    for (auto it = followed.constBegin(); it != followed.constEnd(); ++it)
        QVERIFY2(it.value().startsWith(PaymentsJournalModel::GroupCaption(PaymentsJournalModel::Processed)),
                 qPrintable(it.value()));
    journal->ReloadNow();
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 60000);
    QCOMPARE(followed, listed());
}

// A status answer of 0 tells nothing: the payment stays in the group "В
// обработке", where a reload lists it too, until a real status comes.
void TestJournal::statusAnswerOfZeroStaysInProcessing()
{
    station->server->SetStatusStates(kProvider, {0, 100});
    Open();
    auto groupOf = [&](int localId) { return journal->Model()->FindGroup(localId); };
    Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 25000, 24500, QStringLiteral("78&#x9;Сидоров"), -1, 0,
                    clock->Now(), clock->Now(), false);
    const int id = queue->RegisterPayment(payment);
    QVERIFY(id > 0);
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(id), int(PaymentsJournalModel::InProcessing), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    QSignalSpy answered(queue.get(), &RequestsManager::OnPaymentsStatusChanged);
    queue->OnPaymentsProcessingNeeded();  // the status query, answered 0
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->StatusQueriesInFlight().isEmpty(), 20000);
    QCOMPARE(groupOf(id), int(PaymentsJournalModel::InProcessing));
    QCOMPARE(Colour(id), kBlue);
    const QStringList followed = ShownTexts(journal->SortedModel(), Row(id));
    journal->ReloadNow();
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 20000);
    QCOMPARE(groupOf(id), int(PaymentsJournalModel::InProcessing));
    QCOMPARE(ShownTexts(journal->SortedModel(), Row(id)), followed);

    // Asked again when due: the real status settles it.
    clock->Set(clock->Now().addSecs(3600));
    queue->OnPaymentsProcessingNeeded();
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->StatusQueriesInFlight().isEmpty(), 20000);
    QCOMPARE(groupOf(id), int(PaymentsJournalModel::Processed));
    QCOMPARE(Colour(id), kGreen);
}

// A period asked for while another is read replaces it: the older one never
// lands and says nothing.
void TestJournal::newerPeriodReplacesLoading()
{
    QList<int> old, recent;
    for (int day = 0; day < 30; ++day) {
        Stored stored{100, 100, QTime(12, 0), 8000 + day};
        stored.day = kToday.addDays(-day);
        (day < 2 ? recent : old) << Store(stored);
    }
    Open();
    journal->SetReadBudget(0, 0);
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-40), QTime(0, 0)));
    QTRY_VERIFY(journal->IsLoading());
    QCOMPARE(finished.count(), 0);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-1), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QList<int> shown;
    for (const PaymentsJournalModel::Row& row : journal->Model()->Rows(PaymentsJournalModel::Processed))
        shown << row.localId;
    std::sort(shown.begin(), shown.end());
    std::sort(recent.begin(), recent.end());
    QCOMPARE(shown, recent);
}

// The file held so that even reads fail (as another program that locks it
// for itself holds it) while a long period is read: the list says it is
// incomplete, and what could not be read is read again at waits that grow
// to half a second and no further; the file freed, the first read after it
// lists the period whole and the notice goes (so within a second of the
// file freed).
void TestJournal::noticeGoneAtTheFirstReadOnceTheFileIsFree_data()
{
    QTest::addColumn<int>("heldAfterReads");
    QTest::newRow("held before the period is learnt") << 0;
    QTest::newRow("held once pieces were read") << 3;
}

void TestJournal::noticeGoneAtTheFirstReadOnceTheFileIsFree()
{
    QFETCH(int, heldAfterReads);
    StoreHistory(300);
    Open();
    journal->SetPiecesFrom(10, 7);
    journal->SetReadingThreads(0);
    journal->SetReadBudget(0, 0);
    int reads = 0;
    bool held = true;
    journal->SetFileHeldHook([&]() { return ++reads > heldAfterReads && held; });
    QSignalSpy completeness(journal, &PaymentsTableWidget::CompletenessChanged);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-201), QTime(0, 0)));
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsComplete(), 20000);
    QTRY_VERIFY(journal->IncompleteLabel()->isVisibleTo(journal));
    // Tried again and again while it is held, never more than half a second
    // apart.
    QTRY_VERIFY_WITH_TIMEOUT(journal->RereadsTried() >= 4, 30000);
    QVERIFY(!journal->IsComplete());
    QCOMPARE(journal->LongestRereadWaitMs(), 500);
    held = false;
    const int triedWhileHeld = journal->RereadsTried();
    QTRY_VERIFY_WITH_TIMEOUT(journal->IsComplete() && !journal->IsLoading(), 20000);
    QCOMPARE(journal->RereadsTried(), triedWhileHeld + 1);
    QCOMPARE(journal->LongestRereadWaitMs(), 500);
    QVERIFY(!journal->IncompleteLabel()->isVisibleTo(journal));
    QCOMPARE(completeness.last().first().toBool(), true);
    QCOMPARE(ShownRows(), StoreRows());
}

void TestJournal::answeredDuringALongReadListedAtOnce_data()
{
    QTest::addColumn<int>("piecesFrom");
    QTest::newRow("read in pieces") << 10;
    QTest::newRow("read by its dates") << 100000;
}

// A payment whose final status comes while a long period is being read is
// listed among the processed at once, before the read ends, and once.
void TestJournal::answeredDuringALongReadListedAtOnce()
{
    QFETCH(int, piecesFrom);
    StoreHistory(600);
    station->server->SetStatusStates(kProvider, {300, 100});
    Open();
    const QDateTime created = clock->Now();
    Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 5000, 4900, QStringLiteral("4&#x9;Ответ"), -1, 0,
                    created, created, false);
    const int id = queue->RegisterPayment(payment);
    QVERIFY(id > 0);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToSend().isEmpty() && queue->PaymentsInFlight().isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->StatusQueriesInFlight().isEmpty(), 20000);
    QVERIFY(queue->PaymentsToCheck().contains(id));
    journal->SetPiecesFrom(piecesFrom, 7);
    journal->SetReadBudget(0, 0);

    bool asked = false;
    bool listedWhileLoading = false;
    connect(journal->LoadingBar(), &QProgressBar::valueChanged, this, [&]() {
        if (!journal->IsLoading() || asked)
            return;
        asked = true;
        // Its status asked until the server tells it final, the read under way.
        QElapsedTimer waited;
        waited.start();
        while (queue->PaymentsToCheck().contains(id) && waited.elapsed() < 20000) {
            clock->Set(clock->Now().addSecs(600));
            queue->OnPaymentsProcessingNeeded();
            while (!queue->StatusQueriesInFlight().isEmpty() && waited.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        for (int turn = 0; turn < 5 && Row(id).parent() != Group(PaymentsJournalModel::Processed); ++turn)
            QCoreApplication::processEvents();
        listedWhileLoading = journal->IsLoading() && Row(id).parent() == Group(PaymentsJournalModel::Processed);
    });
    QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-201), QTime(0, 0)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    disconnect(journal->LoadingBar(), nullptr, this, nullptr);
    QVERIFY(asked);
    QVERIFY(!queue->PaymentsToCheck().contains(id));
    QVERIFY(listedWhileLoading);
    QCOMPARE(Row(id).parent(), Group(PaymentsJournalModel::Processed));
    QCOMPARE(ShownRows(), StoreRows());
}

namespace {
std::atomic<int> heapGivenBack{0};
void CountHeapGivenBack()
{
    ++heapGivenBack;
}
// The threads' heaps' tops given back with the heap: counted, and the heap
// given back through its own hook, as the real one does.
std::atomic<int> topsGivenBack{0};
void CountTopsGivenBack()
{
    ++topsGivenBack;
    letgo::giveBack.load()();
}
} // namespace

// The heap a long period's rows took is given back once a much shorter
// period is shown in their place, and only then: a period read again, or
// one not much shorter, keeps it for the rows that follow. The view that
// listed the long period goes too (Qt keeps the room it had for each row as
// long as the view lives), once, after which the heap is given back; the new
// view shows the columns as the operator left them.
void TestJournal::heapGivenBackOnceALongPeriodIsGone()
{
    const QList<int> stored = StoreHistory(80);
    QCOMPARE(stored.size(), 80);
    Open();
    journal->SetHeapBackFrom(40);
    void (*const before)() = letgo::giveBack.exchange(&CountHeapGivenBack);
    void (*const topsBefore)() = letgo::giveTopsBack.exchange(&CountTopsGivenBack);
    heapGivenBack = 0;
    topsGivenBack = 0;
    const auto showFrom = [&](int daysBack) -> int {
        QSignalSpy finished(journal, &PaymentsTableWidget::LoadFinished);
        journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-daysBack), QTime(0, 0)));
        if (!QTest::qWaitFor([&]() { return finished.count() == 1; }, 20000))
            return -1;
        QThreadPool::globalInstance()->waitForDone();
        return int(journal->Model()->Rows(PaymentsJournalModel::Processed).size());
    };
    QCOMPARE(showFrom(300), 80);
    QCOMPARE(heapGivenBack.load(), 0);
    // The operator's columns: one moved and widened, the rows sorted by the
    // provider's name.
    QPointer<QTreeView> first = journal->View();
    first->header()->moveSection(first->header()->visualIndex(3), 0);
    first->header()->resizeSection(3, 211);
    first->sortByColumn(2, Qt::AscendingOrder);
    QTRY_VERIFY(!journal->Model()->IsSorting());
    // A period of more than a quarter of the rows: kept, the threads'
    // heaps' tops too (a long period read again takes them again).
    QVERIFY(showFrom(150) > 20);
    QCOMPARE(heapGivenBack.load(), 0);
    QCOMPARE(showFrom(300), 80);
    QCOMPARE(journal->View(), first.data());
    QCOMPARE(topsGivenBack.load(), 0);
    // Where Tab reaches the view: after the widget before it that takes the
    // keyboard, and on to the first such widget after it that is not its own.
    const auto tabNeighbours = [](QWidget* view) {
        QWidget* before = view->previousInFocusChain();
        while (before && before != view && before->focusPolicy() == Qt::NoFocus)
            before = before->previousInFocusChain();
        QWidget* after = view->nextInFocusChain();
        while (after && after != view && (view->isAncestorOf(after) || after->focusPolicy() == Qt::NoFocus))
            after = after->nextInFocusChain();
        return qMakePair(before, after);
    };
    const auto neighbours = tabNeighbours(first);
    QVERIFY(neighbours.first && neighbours.first != first.data());
    QVERIFY(neighbours.second && neighbours.second != first.data());
    // Today's few rows in place of all of them: given back, once, after the
    // view that listed them is gone.
    QVERIFY(showFrom(0) < 20);
    QTRY_VERIFY(!first);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(heapGivenBack.load(), 1);
    QCOMPARE(topsGivenBack.load(), 1);
    QTreeView* view = journal->View();
    QVERIFY(view && view->isVisibleTo(journal));
    QCOMPARE(view->model(), static_cast<QAbstractItemModel*>(journal->Model()));
    QCOMPARE(tabNeighbours(view), neighbours);
    QCOMPARE(view->header()->visualIndex(3), 0);
    QCOMPARE(view->header()->sectionSize(3), 211);
    QCOMPARE(view->header()->sortIndicatorSection(), 2);
    QCOMPARE(view->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(journal->Model()->SortColumn(), 2);
    QVERIFY(view->isSortingEnabled());
    for (int g = 0; g < journal->Model()->rowCount(); ++g)
        QVERIFY(view->isExpanded(journal->Model()->index(g, 0)));
    // The bar over the rows goes with the view.
    QCOMPARE(journal->LoadingBar()->parentWidget(), static_cast<QWidget*>(view));
    journal->ReloadNow();
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 20000);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(heapGivenBack.load(), 1);
    QCOMPARE(topsGivenBack.load(), 1);
    QCOMPARE(journal->View(), view);
    letgo::giveBack = before;
    letgo::giveTopsBack = topsBefore;
}

namespace {
// The process's resident memory, read without a block of the heap (one
// freed above the blocks of a thread's heap would keep them from its top).
qint64 ResidentBytes()
{
    char text[128] = {};
    const int file = ::open("/proc/self/statm", O_RDONLY);
    if (file < 0)
        return -1;
    const ssize_t read = ::read(file, text, sizeof text - 1);
    ::close(file);
    long long size = 0;
    long long resident = 0;
    if (read <= 0 || std::sscanf(text, "%lld %lld", &size, &resident) != 2)
        return -1;
    return resident * sysconf(_SC_PAGESIZE);
}
// Blocks of `size` bytes, `bytes` in all, made and freed on a thread of the
// global pool (in its heap, as a piece read or sorted there), or on a
// thread of their own that ends then (its heap left for the next thread
// started, as a reading thread's): the resident memory while they were
// held.
qint64 MadeAndFreedOnAThread(qint64 bytes, int size, bool pool)
{
    // The list itself is made here: only the blocks are in the thread's
    // heap.
    std::vector<void*> blocks;
    blocks.reserve(size_t(bytes / size + 1));
    qint64 made = 0;
    const auto makeAndFree = [&]() {
        for (qint64 taken = 0; taken < bytes; taken += size)
            blocks.push_back(malloc(size_t(size)));
        made = ResidentBytes();
        for (void* block : blocks)
            free(block);
    };
    if (pool) {
        // Started and waited for (a future waited for may run here).
        QThreadPool::globalInstance()->start(makeAndFree);
        QThreadPool::globalInstance()->waitForDone();
    } else {
        std::thread maker(makeAndFree);
        maker.join();
    }
    return made;
}
} // namespace

void TestJournal::threadHeapTopGivenBackWithTheHeap_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("pool");
    QTest::newRow("texts of rows, a pool thread") << 48 << true;
    QTest::newRow("larger blocks, a pool thread") << 1024 << true;
    QTest::newRow("larger blocks, a thread that ended") << 1024 << false;
}

// What a thread's heap holds free at its top once a read's rows are freed
// stays resident when only the heap is given back (malloc_trim shrinks the
// window's heap's top alone, and a top under the trim threshold is kept);
// given back with the threads' tops (letgo::TrimThreadTops), it goes,
// whether the thread is one of the pool's or one that has ended.
void TestJournal::threadHeapTopGivenBackWithTheHeap()
{
    QFETCH(int, size);
    QFETCH(bool, pool);
    constexpr qint64 kMade = 24 * 1024 * 1024;
    // The trim threshold as a long read leaves it: raised by a large block
    // freed, to its highest (a block mapped apart of 32 MB at most; through
    // a pointer the compiler does not see through, which would leave out
    // both).
    void* volatile large = malloc(32 * 1024 * 1024 - 64 * 1024);
    free(large);
    QThreadPool::globalInstance()->waitForDone();
    const qint64 made = MadeAndFreedOnAThread(kMade, size, pool);
    QVERIFY(made > kMade);
    QThreadPool::globalInstance()->start(&letgo::TrimHeap);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY2(made - ResidentBytes() < kMade / 4, "the heap alone given back");
    QThreadPool::globalInstance()->start(&letgo::TrimThreadTops);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY2(made - ResidentBytes() > kMade / 2, "given back with the threads' tops");
}

// A refused payment's reason cut by a narrow column can be read whole in
// its tooltip; so can every other cell.
void TestJournal::cutTextTooltip()
{
    const int rejected = Store({512, 0, QTime(9, 20), 0, QStringLiteral("4242&#x9;Очень длинная фамилия плательщика")});
    Open();
    mainWindow->addDockWidget(Qt::BottomDockWidgetArea, journal);
    mainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(mainWindow.get()));
    journal->View()->header()->resizeSection(6, 120);
    journal->View()->header()->resizeSection(3, 80);
    const QModelIndex row = Row(rejected);
    for (int column : {3, 6}) {
        const QModelIndex cell = row.sibling(row.row(), column);
        const QString whole = cell.data().toString();
        QVERIFY(journal->View()->fontMetrics().horizontalAdvance(whole) > journal->View()->columnWidth(column));
        QCOMPARE(cell.data(Qt::ToolTipRole).toString(), whole);
    }
    QCOMPARE(row.sibling(row.row(), 6).data(Qt::ToolTipRole).toString(),
             QStringLiteral("Сумма платежа меньше минимальной"));
    QCOMPARE(row.sibling(row.row(), 3).data(Qt::ToolTipRole).toString(),
             QStringLiteral("4242 | Очень длинная фамилия плательщика"));
}

// A group's caption is drawn on past a narrow first column, to the end of
// the row; the group's other cells hold nothing of their own.
void TestJournal::groupCaptionAcrossTheRow()
{
    Store({200, 100, QTime(9, 10), 7002});
    Open();
    mainWindow->addDockWidget(Qt::BottomDockWidgetArea, journal);
    mainWindow->resize(900, 500);
    mainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(mainWindow.get()));
    QTreeView* view = journal->View();
    view->header()->resizeSection(0, 60);
    const QModelIndex group = Group(PaymentsJournalModel::Processed);
    QVERIFY(group.isValid());
    for (int column = 1; column < PaymentsJournalModel::kColumns; ++column)
        QVERIFY(!group.sibling(group.row(), column).data().isValid());
    const QString caption = group.data().toString();
    const QRect first = view->visualRect(group);
    const int captionEnd = first.left() + view->indentation() + view->fontMetrics().horizontalAdvance(caption);
    QVERIFY(captionEnd > view->columnViewportPosition(0) + view->columnWidth(0) + 40);
    const int from = view->columnViewportPosition(0) + view->columnWidth(0) + 4;
    QTRY_VERIFY([&]() {
        const QImage shown = view->viewport()->grab().toImage();
        int dark = 0;
        for (int y = first.top(); y <= first.bottom(); ++y) {
            for (int x = from; x < qMin(captionEnd, shown.width()); ++x) {
                if (qGray(shown.pixel(x, y)) < 128)
                    ++dark;
            }
        }
        return dark > 0;
    }());
}

void TestJournal::slicesCoverEverySecond_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");
    QTest::addColumn<bool>("latestFirst");
    const QDateTime day(kToday, QTime(0, 0));
    for (bool latestFirst : {false, true}) {
        const char* way = latestFirst ? "latest first" : "earliest first";
        QTest::addRow("one second, %s", way) << day << day << latestFirst;
        QTest::addRow("a minute to its last millisecond, %s", way)
            << day << day.addSecs(60).addMSecs(-1) << latestFirst;
        QTest::addRow("parts of seconds, %s", way) << day.addMSecs(400) << day.addSecs(7).addMSecs(900) << latestFirst;
        QTest::addRow("three days, %s", way) << day.addDays(-3) << day.addSecs(3599) << latestFirst;
        QTest::addRow("end before start, %s", way) << day << day.addSecs(-1) << latestFirst;
    }
}

// The stretches of a period cover each of its whole seconds once, in order,
// whatever lengths the reading times give them.
void TestJournal::slicesCoverEverySecond()
{
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    QFETCH(bool, latestFirst);
    PeriodSlices slices(start, end, latestFirst);
    const QDateTime first = PeriodSlices::WholeSecond(start);
    const QDateTime last = PeriodSlices::WholeSecond(end);
    QDateTime expected = latestFirst ? last : first;
    const int rows[] = {0, 3, 500, 20, 0, 0, 7000, 1};
    const qint64 times[] = {1, 2, 80, 10, 1, 3, 200, 24};
    int step = 0;
    while (!slices.Done()) {
        QVERIFY(slices.From() <= slices.To());
        QCOMPARE(slices.From().time().msec(), 0);
        QCOMPARE(latestFirst ? slices.To() : slices.From(), expected);
        expected = latestFirst ? slices.From().addSecs(-1) : slices.To().addSecs(1);
        const double before = slices.Progress();
        slices.Advance(rows[step % 8], times[step % 8]);
        QVERIFY(slices.Progress() >= before);
        QVERIFY(++step < 100000);
    }
    if (last < first) {
        QCOMPARE(step, 0);
        return;
    }
    QCOMPARE(expected, latestFirst ? first.addSecs(-1) : last.addSecs(1));
    QCOMPARE(slices.Progress(), 1.0);
}

void TestJournal::slicesUnderASlowStore_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("latestFirst");
    for (bool latestFirst : {false, true}) {
        const char* way = latestFirst ? "latest first" : "earliest first";
        QTest::addRow("empty stretches just over the goal, %s", way) << 0 << 26 << latestFirst;
        QTest::addRow("a few rows, far over the goal, %s", way) << 3 << 500 << latestFirst;
        QTest::addRow("many rows, far over the goal, %s", way) << 5000 << 900 << latestFirst;
    }
}

// However slowly the store reads each stretch, a year is walked in a bounded
// number of stretches (every slow stretch once shortened the next, to a
// second at the least: a year of single seconds).
void TestJournal::slicesUnderASlowStore()
{
    QFETCH(int, rows);
    QFETCH(int, ms);
    QFETCH(bool, latestFirst);
    const QDateTime end(QDate(2026, 3, 1), QTime(10, 0, 0, 400));
    PeriodSlices slices(end.addDays(-400), end, latestFirst);
    int steps = 0;
    while (!slices.Done() && steps < 100000) {
        slices.Advance(rows, ms);
        ++steps;
    }
    QVERIFY2(slices.Done(), "the period was not walked in 100000 stretches");
    QVERIFY2(steps <= 1100, qPrintable(QString::number(steps)));
}

void TestJournal::search()
{
    // Local ids 1 to 13; server ids 7001...; details hold "12" only in one.
    QList<int> ids;
    for (int i = 0; i < 13; ++i)
        ids << Store({100, 100, QTime(10, i), 7000 + i, i == 4 ? QStringLiteral("A12b&#x9;x") : QStringLiteral("z")});
    Store({100, 300, QTime(11, 0), 5555});  // in processing
    Open();
    QTreeView* view = journal->View();
    QLineEdit* box = journal->Filter()->findPaymentBox;
    journal->Filter()->show();

    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A payment row the search leaves out is not in the model the view
    // shows (Row() finds none); a group row is hidden in the view.
    auto hidden = [&](const QModelIndex& index) {
        return !index.isValid() || view->isRowHidden(index.row(), index.parent());
    };
    QTest::keyClicks(box, QStringLiteral("12"));
    // Local id 12, server id 7012 and details "A12b" match; so does local id 1?
    // No: "1" lacks "12". The group without payments goes, the others stay.
    for (int i = 0; i < 13; ++i) {
        const bool kept = ids[i] == 12 || 7000 + i == 7012 || i == 4;
        QCOMPARE(!hidden(Row(ids[i])), kept);
    }
    QVERIFY(hidden(Row(14)));
    QVERIFY(hidden(Group(PaymentsJournalModel::Unsent)));
    QVERIFY(!hidden(Group(PaymentsJournalModel::InProcessing)));
    QVERIFY(!hidden(Group(PaymentsJournalModel::Processed)));

    // Shortening shows nothing new.
    QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(box->text(), QStringLiteral("1"));
    QVERIFY(hidden(Row(ids[0])));
    QVERIFY(hidden(Row(14)));

    // Emptied by the operator: every row shows again; the details compare
    // without case.
    QTest::keyClick(box, Qt::Key_Backspace);
    QVERIFY(!hidden(Row(ids[0])));
    QTest::keyClicks(box, QStringLiteral("a"));
    QVERIFY(!hidden(Row(ids[4])));
    QVERIFY(hidden(Row(ids[5])));

    // Clearing shows every row again.
    QTest::keyClick(box, Qt::Key_Backspace);
    for (int id : ids)
        QVERIFY(!hidden(Row(id)));
    QVERIFY(!hidden(Group(PaymentsJournalModel::Unsent)));

    // A reload shows every row while the phrase stays in the box.
    QTest::keyClicks(box, QStringLiteral("7012"));
    QVERIFY(hidden(Row(ids[0])));
    journal->ReloadNow();
    QCOMPARE(box->text(), QStringLiteral("7012"));
    QVERIFY(!hidden(Row(ids[0])));
}

// A search walks the rows a stretch a turn; the rows end shown and hidden
// as the texts on screen say (the row-by-row rule), a newer search replacing
// one still walking ends as if each had been walked to the end, and a reload
// cuts a search off.
void TestJournal::searchInPieces()
{
    QList<int> ids;
    for (int i = 0; i < 300; ++i) {
        Stored stored;
        stored.created = QTime(9, 0).addSecs(i * 10);
        stored.corvaneID = 7000 + i;
        stored.data = i % 7 == 0 ? QStringLiteral("Abc12&#x9;x") : QStringLiteral("z%1").arg(i % 10);
        ids << Store(stored);
    }
    Open();
    QTRY_VERIFY(!journal->IsLoading());
    QCOMPARE(journal->Model()->Rows(PaymentsJournalModel::Processed).size(), 300);
    journal->SetReadBudget(0, 0);
    QTreeView* view = journal->View();
    QAbstractItemModel* shown = journal->SortedModel();
    QLineEdit* box = journal->Filter()->findPaymentBox;
    journal->Filter()->show();
    QSignalSpy finished(journal, &PaymentsTableWidget::SearchFinished);

    // The rule the journal always had, on the texts of the cells.
    const auto holds = [&](const QModelIndex& row, const QString& phrase) {
        return row.sibling(row.row(), 0).data().toString().contains(phrase, Qt::CaseSensitive)
               || row.sibling(row.row(), 1).data().toString().contains(phrase, Qt::CaseSensitive)
               || row.sibling(row.row(), 3).data().toString().contains(phrase, Qt::CaseInsensitive);
    };
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The rows shown (those the model hands the view, none hidden there)
    // are exactly the rows whose texts hold every phrase.
    const PaymentsJournalModel* all = journal->Model();
    const auto check = [&](const QStringList& phrases) {
        QSet<int> expected;
        for (const PaymentsJournalModel::Row& row : all->Rows(PaymentsJournalModel::Processed)) {
            const bool kept = std::all_of(phrases.cbegin(), phrases.cend(), [&](const QString& phrase) {
                return all->Text(row, 0).contains(phrase, Qt::CaseSensitive)
                       || all->Text(row, 1).contains(phrase, Qt::CaseSensitive)
                       || all->Text(row, 3).contains(phrase, Qt::CaseInsensitive);
            });
            if (kept)
                expected.insert(row.localId);
        }
        QSet<int> seen;
        for (int r = 0; r < shown->rowCount(processed); ++r) {
            const QModelIndex row = shown->index(r, 0, processed);
            const bool kept = std::all_of(phrases.cbegin(), phrases.cend(),
                                          [&](const QString& phrase) { return holds(row, phrase); });
            if (view->isRowHidden(r, processed) || !kept)
                return false;
            seen.insert(PaymentsJournalModel::LocalId(row));
        }
        return seen == expected && seen.size() == shown->rowCount(processed) && !seen.isEmpty()
               && seen.size() < 300;
    };

    // "1" then "12" typed before the first has walked every row: one end.
    QTest::keyClicks(box, QStringLiteral("12"));
    QVERIFY(journal->IsSearching());
    QTRY_VERIFY(!journal->IsSearching());
    QCOMPARE(finished.count(), 1);
    QVERIFY(check({QStringLiteral("12")}));
    QVERIFY(view->isRowHidden(Group(PaymentsJournalModel::Unsent).row(), QModelIndex()));

    // Emptied, and "5" typed while every row is being shown again: rows
    // "12" hid and "5" keeps come back.
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClick(box, Qt::Key_Backspace);
    QVERIFY(journal->IsSearching());
    QTest::keyClicks(box, QStringLiteral("5"));
    QTRY_VERIFY(!journal->IsSearching());
    QCOMPARE(finished.count(), 2);
    QVERIFY(check({QStringLiteral("5")}));
    QVERIFY(!view->isRowHidden(Row(ids[5]).row(), processed));  // server id 7005, hidden by "12"
    QVERIFY(view->isRowHidden(Group(PaymentsJournalModel::Unsent).row(), QModelIndex()));

    // Another phrase put in while "5" still walks: the rows hold both.
    QTest::keyClick(box, Qt::Key_Backspace);
    QTRY_VERIFY(!journal->IsSearching());
    QTest::keyClicks(box, QStringLiteral("5"));
    QVERIFY(journal->IsSearching());
    box->setText(QStringLiteral("0"));
    emit box->textEdited(box->text());
    QTRY_VERIFY(!journal->IsSearching());
    QCOMPARE(finished.count(), 4);
    QVERIFY(check({QStringLiteral("5"), QStringLiteral("0")}));

    // A reload cuts a search off: every row read again shows.
    QTest::keyClick(box, Qt::Key_Backspace);
    QTRY_VERIFY(!journal->IsSearching());
    QTest::keyClicks(box, QStringLiteral("7"));
    QVERIFY(journal->IsSearching());
    const int ended = finished.count();
    journal->ReloadNow();
    QTRY_VERIFY(!journal->IsLoading());
    QVERIFY(!journal->IsSearching());
    QTest::qWait(50);
    QCOMPARE(finished.count(), ended);
    QCOMPARE(shown->rowCount(processed), 300);
    for (int r = 0; r < shown->rowCount(processed); ++r)
        QVERIFY(!view->isRowHidden(r, processed));
}

// Under a search, rows the queue adds or changes show only when they hold
// the phrases, in every group they pass through; a sort keeps the rows shown
// and orders them; emptying the box shows every row.
void TestJournal::searchFollowsQueue()
{
    QList<int> matching, other;
    for (int i = 0; i < 6; ++i) {
        matching << Store({100, 100, QTime(9, i), 6100 + (i * 7) % 6, QStringLiteral("Петров&#x9;%1").arg(i)});
        other << Store({100, 100, QTime(9, 30 + i), 6200 + i, QStringLiteral("Сидоров")});
    }
    station->server->SetStatusStates(kProvider, {100});
    Open();
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModel* shown = journal->SortedModel();
    QLineEdit* box = journal->Filter()->findPaymentBox;
    journal->Filter()->show();
    box->setText(QStringLiteral("петров"));
    emit box->textEdited(box->text());
    QTRY_VERIFY(!journal->IsSearching());
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    const auto shownIds = [&]() {
        QList<int> ids;
        for (int r = 0; r < shown->rowCount(processed); ++r)
            ids << PaymentsJournalModel::LocalId(shown->index(r, 0, processed));
        return ids;
    };
    const QList<int> first = shownIds();
    QCOMPARE(QSet<int>(first.cbegin(), first.cend()), QSet<int>(matching.cbegin(), matching.cend()));

    const auto registered = [&](const QString& details) {
        Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 25000, 24500, details, -1, 0, clock->Now(),
                        clock->Now(), false);
        return queue->RegisterPayment(payment);
    };
    const int holds = registered(QStringLiteral("77&#x9;Петров"));
    const int lacks = registered(QStringLiteral("88&#x9;Иванов"));
    QVERIFY(holds > 0 && lacks > 0);
    auto groupOf = [&](int localId) { return journal->Model()->FindGroup(localId); };
    QCOMPARE(groupOf(holds), int(PaymentsJournalModel::Unsent));
    QCOMPARE(groupOf(lacks), int(PaymentsJournalModel::Unsent));
    QCOMPARE(Row(holds).parent(), Group(PaymentsJournalModel::Unsent));
    QVERIFY(!Row(lacks).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(holds), int(PaymentsJournalModel::InProcessing), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(lacks), int(PaymentsJournalModel::InProcessing), 20000);
    QCOMPARE(Row(holds).parent(), Group(PaymentsJournalModel::InProcessing));
    QVERIFY(!Row(lacks).isValid());
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    queue->OnPaymentsProcessingNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsInFlight().isEmpty(), 20000);
    QCOMPARE(groupOf(holds), int(PaymentsJournalModel::Processed));
    QCOMPARE(groupOf(lacks), int(PaymentsJournalModel::Processed));
    QCOMPARE(Row(holds).parent(), processed);
    QVERIFY(!Row(lacks).isValid());
    matching << holds;

    // Sorted by the server id both ways: the same rows, in the order of
    // their texts.
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        journal->View()->sortByColumn(1, order);
        const QList<int> ids = shownIds();
        QCOMPARE(QSet<int>(ids.cbegin(), ids.cend()), QSet<int>(matching.cbegin(), matching.cend()));
        QCOMPARE(ids.size(), matching.size());
        for (int r = 1; r < ids.size(); ++r) {
            const QString above = shown->index(r - 1, 1, processed).data().toString();
            const QString below = shown->index(r, 1, processed).data().toString();
            QVERIFY(order == Qt::AscendingOrder ? above <= below : above >= below);
        }
    }

    // Emptied: every row again.
    box->clear();
    emit box->textEdited(box->text());
    QTRY_VERIFY(!journal->IsSearching());
    for (int id : matching + other + QList<int>{lacks})
        QCOMPARE(Row(id).parent(), processed);
    QCOMPARE(shown->rowCount(processed), journal->Model()->Rows(PaymentsJournalModel::Processed).size());
}

// A phrase typed while a long period is read: the rows read show only when
// they hold it.
void TestJournal::searchWhileLoading()
{
    QList<int> holding, all;
    for (int day = 0; day < 30; ++day) {
        Stored stored{100, 100, QTime(12, 0), 8000 + day};
        stored.day = kToday.addDays(-day);
        stored.data = day % 3 == 0 ? QStringLiteral("Петров&#x9;%1").arg(day) : QStringLiteral("z");
        all << Store(stored);
        if (day % 3 == 0)
            holding << all.last();
    }
    Open();
    journal->SetReadBudget(0, 0);
    QAbstractItemModelTester tester(journal->Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy loaded(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-40), QTime(0, 0)));
    QTRY_VERIFY(journal->IsLoading());
    QLineEdit* box = journal->Filter()->findPaymentBox;
    box->setText(QStringLiteral("петров"));
    emit box->textEdited(box->text());
    QVERIFY(journal->IsLoading());
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 20000);
    QTRY_VERIFY(!journal->IsSearching());
    QCOMPARE(journal->Model()->Rows(PaymentsJournalModel::Processed).size(), all.size());
    QAbstractItemModel* shown = journal->SortedModel();
    const QModelIndex processed = Group(PaymentsJournalModel::Processed);
    QList<int> ids;
    for (int r = 0; r < shown->rowCount(processed); ++r)
        ids << PaymentsJournalModel::LocalId(shown->index(r, 0, processed));
    std::sort(ids.begin(), ids.end());
    std::sort(holding.begin(), holding.end());
    QCOMPARE(ids, holding);
}

void TestJournal::filterWindow()
{
    Open();
    PaymentsTableFilterWidget* filter = journal->Filter();
    QCOMPARE(filter->parentWidget(), mainWindow.get());
    QCOMPARE(filter->windowTitle(), QStringLiteral("Фильтр платежей"));
    QVERIFY(filter->windowFlags() & Qt::Tool);
    QVERIFY(!filter->isVisible());
    const QSize size = filter->size();
    journal->findChild<QPushButton*>(QStringLiteral("showFilterButton"))->click();
    QVERIFY(filter->isVisible());
    QCOMPARE(filter->size(), size);
    QCOMPARE(filter->pos(), QPoint(1000 / 2 - size.width() / 2, 800 / 2 - size.height() / 2));
    filter->close();
    journal->findChild<QPushButton*>(QStringLiteral("showFilterButton"))->click();
    QVERIFY(filter->isVisible());
    QCOMPARE(filter->pos(), QPoint(1000 / 2 - size.width() / 2, 800 / 2 - size.height() / 2));
    // Its label is read whole, to its closing bracket.
    auto* label = filter->findChild<QLabel*>(QStringLiteral("findPaymentLabel"));
    QVERIFY(label);
    QVERIFY(label->text().endsWith(QLatin1Char(')')));
    QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text())
                 || (label->wordWrap() && label->height() >= label->heightForWidth(label->width())),
             qPrintable(QStringLiteral("%1 px for %2").arg(label->width()).arg(label->fontMetrics().horizontalAdvance(label->text()))));
    // Escape where the cursor is closes it, as it closes a dialog.
    QTest::keyClick(filter->findPaymentBox, Qt::Key_Escape);
    QVERIFY(!filter->isVisible());
}

// A search left on after the filter window is closed hides payments: the
// journal says so above its rows, naming the phrase, and Escape there (or
// the bar's button) shows every row again; a period of the operator's is
// told and cleared the same way.
void TestJournal::searchIndicatorAndItsKey()
{
    QList<int> ids;
    for (int i = 0; i < 6; ++i)
        ids << Store({100, 100, QTime(10, i), 7000 + i, QStringLiteral("z")});
    Open();
    mainWindow->show();
    mainWindow->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(mainWindow.get()));
    QTreeView* view = journal->View();
    JournalFilterBar* bar = journal->FilterBar();
    QVERIFY(bar);
    QVERIFY(!bar->isVisibleTo(journal));
    auto shown = [&]() {
        int n = 0;
        for (int id : ids)
            n += Row(id).isValid() && !view->isRowHidden(Row(id).row(), Row(id).parent()) ? 1 : 0;
        return n;
    };
    QCOMPARE(shown(), 6);

    journal->findChild<QPushButton*>(QStringLiteral("showFilterButton"))->click();
    // Opened with the cursor in its box.
    QCOMPARE(journal->Filter()->focusWidget(), static_cast<QWidget*>(journal->Filter()->findPaymentBox));
    QTest::keyClicks(journal->Filter()->findPaymentBox, QStringLiteral("7003"));
    journal->Filter()->close();
    QVERIFY(!journal->Filter()->isVisible());
    QCOMPARE(shown(), 1);
    QVERIFY(bar->isVisibleTo(journal));
    QVERIFY2(bar->Label()->text().contains(QStringLiteral("«7003»")), qPrintable(bar->Label()->text()));
    // The bar is where the rows are: just above them, in the same frame.
    QCOMPARE(bar->parentWidget(), view->parentWidget());
    QVERIFY(bar->geometry().bottom() <= view->geometry().top());

    // One key in the journal clears it.
    mainWindow->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(mainWindow.get()));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Escape);
    QCOMPARE(journal->Filter()->findPaymentBox->text(), QString());
    QCOMPARE(shown(), 6);
    QVERIFY(!bar->isVisibleTo(journal));

    // A period of the operator's: told, and the button brings back today.
    QSignalSpy loaded(journal, &PaymentsTableWidget::LoadFinished);
    journal->Filter()->startDateBox->setDateTime(QDateTime(kToday.addDays(-3), QTime(0, 0)));
    QTRY_COMPARE(loaded.size(), 1);
    QVERIFY(bar->isVisibleTo(journal));
    QVERIFY2(bar->Label()->text().startsWith(QStringLiteral("Период с 11.12.2026 00:00")),
             qPrintable(bar->Label()->text()));
    bar->ClearButton()->click();
    QTRY_COMPARE(loaded.size(), 2);
    QVERIFY(!journal->PeriodSetByOperator());
    QCOMPARE(journal->PeriodStart(), QDateTime(kToday, QTime(0, 0)));
    QVERIFY(!bar->isVisibleTo(journal));
    QCOMPARE(shown(), 6);
}

void TestJournal::owedSalesShown()
{
    // A payment whose fiscal sale is owed (the program stopped before it):
    // the journal's button tells how many, the list opens at start.
    const int owed = Store({});
    Store({});
    QVERIFY(station->core->ChangeFiscalSale(owed, SaleState::None, SaleState::Owed));
    Open();
    QPushButton* button = journal->OwedSalesButton();
    QVERIFY(!button->isHidden());
    QCOMPARE(button->text(), QStringLiteral("Продажи: 1"));
    OwedSalesWindow* window = journal->OwedSales();
    QVERIFY(!window->isVisible());
    journal->ShowOwedSalesIfAny();
    QVERIFY(window->isVisible());
    QCOMPARE(window->View()->topLevelItemCount(), 1);
    QCOMPARE(window->View()->topLevelItem(0)->text(0), QString::number(owed));
    QCOMPARE(window->View()->topLevelItem(0)->text(5), QStringLiteral("Не проведена"));
    window->close();

    // With the register in use a payment registered while it cannot sell
    // (no driver) stays owed and joins the list.
    station->shell.settings.UseIskraDevice = true;
    const QDateTime now = QDateTime::currentDateTime();
    const int registered = queue->RegisterPayment(Payment(-1, 0, kProvider, QString(), 5000, 4900,
                                                          QStringLiteral("77"), -1, 0, now, now, false));
    QVERIFY(registered > 0);
    QCOMPARE(station->shell.dialogs.Texts(),
             QStringList{QStringLiteral("Печать чека невозможна, драйвер устройства не загружен")});
    QCOMPARE(station->core->GetPaymentByLocalID(registered).FiscalSale, SaleState::Owed);
    QCOMPARE(button->text(), QStringLiteral("Продажи: 2"));
    QCOMPARE(window->Count(), 2);

    // Without the register no sale is owed.
    station->shell.settings.UseIskraDevice = false;
    const int plain = queue->RegisterPayment(Payment(-1, 0, kProvider, QString(), 5000, 4900, QStringLiteral("78"), -1,
                                                     0, now, now, false));
    QCOMPARE(station->core->GetPaymentByLocalID(plain).FiscalSale, SaleState::None);
    QCOMPARE(window->Count(), 2);
}

void TestJournal::abandonRefusals_data()
{
    QTest::addColumn<int>("rights");
    QTest::addColumn<QString>("select");  // "none", "group", "unsent", "other provider", "accepted"
    QTest::addColumn<QString>("notice");

    QTest::newRow("no right") << 0 << "accepted" << "У Вас отсутствуют права доступа к данной операции";
    QTest::newRow("nothing selected") << 3 << "none" << PaymentsTableWidget::kSelectPayment;
    QTest::newRow("group row") << 3 << "group" << PaymentsTableWidget::kSelectPayment;
    QTest::newRow("provider without abandon") << 3 << "other provider" << PaymentsTableWidget::kNoAbandon;
    QTest::newRow("not registered") << 3 << "unsent" << PaymentsTableWidget::kNotRegistered;
    // The provider's rule comes before the registration's.
    QTest::newRow("unsent of a provider without abandon") << 3 << "other unsent" << PaymentsTableWidget::kNoAbandon;
}

void TestJournal::abandonRefusals()
{
    QFETCH(int, rights);
    QFETCH(QString, select);
    QFETCH(QString, notice);

    const int accepted = Store({100, 100, QTime(10, 0), 7001});
    const int unsent = Store({-1, 0});
    Stored other{100, 100, QTime(10, 5), 7002};
    other.provider = kNoAbandonProvider;
    const int otherAccepted = Store(other);
    other.stateCode = -1;
    other.corvaneID = 0;
    const int otherUnsent = Store(other);
    station->shell.SetPermissions({{QStringLiteral("Payments"), rights}});
    Open();

    const QHash<QString, int> rows{{"accepted", accepted}, {"unsent", unsent}, {"other provider", otherAccepted},
                                   {"other unsent", otherUnsent}, {"group", -1}};
    if (select != QLatin1String("none"))
        Select(rows.value(select));
    Abandon();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{notice});
    QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    QTest::qWait(50);
    QVERIFY(station->server->Abandons().isEmpty());
    QVERIFY(!station->shell.waitBox.isVisible());
}

// Whose role may abandon: a role made as the roles tab makes it, given the
// read right of "Платежи" (all that tab can give of it), takes payments and
// abandons them; a role without "Платежи" is refused, whatever else it has.
void TestJournal::abandonByRole_data()
{
    QTest::addColumn<QStringList>("rights");  // object=flags of the role
    QTest::addColumn<bool>("abandons");
    QTest::newRow("cashier: Платежи, read") << QStringList{"Payments=2", "Statistics=2"} << true;
    QTest::newRow("Платежи, read and write") << QStringList{"Payments=3"} << true;
    QTest::newRow("without Платежи") << QStringList{"Statistics=2", "Encashment=3", "Balance=2"} << false;
    QTest::newRow("Платежи, none") << QStringList{"Payments=0", "Settings=3"} << false;
}

void TestJournal::abandonByRole()
{
    QFETCH(QStringList, rights);
    QFETCH(bool, abandons);
    ITavCore* core = station->core.get();
    const int roleId = core->AddRole(Role(0, QStringLiteral("Кассир"), QStringLiteral("Касса"), false));
    QVERIFY(roleId > 1);
    QList<Permission> stored;
    for (const QString& right : rights)
        stored << Permission(0, roleId, right.section(QLatin1Char('='), 0, 0), right.section(QLatin1Char('='), 1).toInt());
    QVERIFY(core->AddPermissions(stored));
    // The signed-in cashier's rights are the role's, as the sign-in reads them.
    station->shell.permissions = core->GetPermissions(roleId);
    station->shell.user.Name = QStringLiteral("kassa");

    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    Select(id);
    Abandon();
    if (!abandons) {
        QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("У Вас отсутствуют права доступа к данной операции")});
        QTest::qWait(50);
        QVERIFY(station->server->Abandons().isEmpty());
        QVERIFY(!core->GetPaymentByLocalID(id).Cancelled);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(core->GetPaymentByLocalID(id).Cancelled, 20000);
    QCOMPARE(station->server->Abandons().size(), 2);
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    // Told once the store has it.
    QTRY_COMPARE_WITH_TIMEOUT(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно отменен")},
                              20000);
    QVERIFY(station->LogText().contains(QStringLiteral("abandoned on the server by operator kassa")));
}

void TestJournal::abandonResults_data()
{
    QTest::addColumn<QString>("checkReply");    // empty: the peer's own answer with checkCode
    QTest::addColumn<int>("checkCode");
    QTest::addColumn<QString>("performReply");  // empty: the peer's own answer
    QTest::addColumn<QStringList>("notices");   // level:text
    QTest::addColumn<int>("requests");          // abandon requests the peer received
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("log");           // a line the log holds

    const QString abandon = QStringLiteral("<corvane><abandon error=\"%1\"><transid>%2</transid></abandon></corvane>");
    const QString accepted = abandon.arg(100).arg(7001);
    QTest::newRow("abandoned") << "" << 100 << "" << QStringList{"0:Платеж успешно отменен"} << 2 << true
                               << "Payment with transaction 7001 abandoned on the server by operator kassir";
    QTest::newRow("check 214") << "" << 214 << ""
                               << QStringList{"1:Платеж в требуемом состоянии на сервере не найден"} << 1 << false
                               << "Operator kassir asks whether";
    QTest::newRow("check 215") << "" << 215 << "" << QStringList{"1:Платеж уже отменен"} << 1 << false << "";
    QTest::newRow("check 300") << "" << 300 << ""
                               << QStringList{"1:Технические проблемы на сервере, отмена платежа в данный момент невозможна"}
                               << 1 << false << "";
    QTest::newRow("check other code") << "" << 999 << ""
                                      << QStringList{"1:Неизвестный статус операции отмены платежа"} << 1 << false << "";
    QTest::newRow("check without error attribute") << "<corvane><abandon><transid>7001</transid></abandon></corvane>"
                                                   << 0 << "" << QStringList{"1:Неизвестный статус операции отмены платежа"}
                                                   << 1 << false << "";
    QTest::newRow("check transaction -5") << abandon.arg(100).arg(-5) << 0 << ""
                                          << QStringList{"2:Ошибка при отмене платежа, некорректный номер транзакции"}
                                          << 1 << false << "";
    QTest::newRow("check unreadable") << "<corvane><abandon" << 0 << ""
                                      << QStringList{"2:Ошибка при проверке возможности возврата платежа"} << 1 << false
                                      << "Error while parsing payment abandon check result: ";
    QTest::newRow("check without abandon") << "<corvane><other/></corvane>" << 0 << ""
                                           << QStringList{"2:Ошибка при проверке возможности отмены платежа, "
                                                          "некорректный ответ от сервера"}
                                           << 1 << false << "";
    QTest::newRow("check no answer") << "lost" << 0 << ""
                                     << QStringList{"2:Ошибка при проверке возможности отмены платежа, сервер не вернул ответ"}
                                     << 1 << false << "Server returned empty response for payment abandon check request";
    QTest::newRow("perform 215") << accepted << 0 << abandon.arg(215).arg(7001) << QStringList{"1:Платеж уже отменен"}
                                 << 2 << false << "";
    QTest::newRow("perform 214") << accepted << 0 << abandon.arg(214).arg(7001)
                                 << QStringList{"1:Платеж в требуемом состоянии на сервере не найден"} << 2 << false << "";
    QTest::newRow("perform 300") << accepted << 0 << abandon.arg(300).arg(7001)
                                 << QStringList{"1:Технические проблемы на сервере, отмена платежа в данный момент невозможна"}
                                 << 2 << false << "";
    // The abandon itself sent and answered with nothing that says what
    // became of it: the server may have cancelled the payment. Told so, with
    // the way to learn it, never as a failure; the local record is left as
    // it was.
    const auto unknown = [](const QString& what) {
        return QStringList{"1:" + PaymentsTableWidget::kAbandonUnknown.arg(what)};
    };
    const QString unknownLog = QStringLiteral("Payment abandon outcome is unknown (");
    QTest::newRow("perform other code") << accepted << 0 << abandon.arg(1).arg(7001)
                                        << unknown("Неизвестный статус операции отмены платежа (код 1)") << 2 << false
                                        << unknownLog + "the code 1 does not say that nothing was done";
    QTest::newRow("perform undocumented 5xx") << accepted << 0 << abandon.arg(500).arg(7001)
                                              << unknown("Неизвестный статус операции отмены платежа (код 500)") << 2
                                              << false << unknownLog;
    QTest::newRow("perform without error attribute")
        << accepted << 0 << "<corvane><abandon><transid>7001</transid></abandon></corvane>"
        << unknown("Неизвестный статус операции отмены платежа") << 2 << false
        << unknownLog + "its result code is absent or not a plain number";
    QTest::newRow("perform transaction 0")
        << accepted << 0 << abandon.arg(100).arg(0)
        << unknown("Сервер ответил на отмену платежа успехом, но с некорректным номером транзакции") << 2 << false
        << unknownLog + "its success carries no transaction above 0";
    QTest::newRow("perform unreadable") << accepted << 0 << "<corvane"
                                        << unknown("Ответ сервера на отмену платежа не распознан") << 2 << false
                                        << "Error while parsing payment abandon result: ";
    QTest::newRow("perform without abandon") << accepted << 0 << "<corvane/>"
                                             << unknown("Некорректный ответ сервера на отмену платежа") << 2 << false
                                             << unknownLog + "the reply holds no \"abandon\" element";
    QTest::newRow("perform no answer") << accepted << 0 << "lost"
                                       << unknown("Ответ сервера на отмену платежа не получен") << 2 << false
                                       << "Server returned empty response for payment abandon request";
    // Every shape no reply has, in either answer.
    for (const hostilexml::Shape& shape : hostilexml::Shapes(accepted, QStringLiteral("<transid>"), ReplyLimits::Single())) {
        QTest::addRow("check %s", shape.name)
            << shape.text << 0 << "" << QStringList{"2:Ошибка при проверке возможности возврата платежа"} << 1 << false
            << "Error while parsing payment abandon check result: " + shape.reason;
        QTest::addRow("perform %s", shape.name)
            << accepted << 0 << shape.text << unknown("Ответ сервера на отмену платежа не распознан") << 2 << false
            << "Error while parsing payment abandon result: " + shape.reason;
    }
}

void TestJournal::abandonResults()
{
    QFETCH(QString, checkReply);
    QFETCH(int, checkCode);
    QFETCH(QString, performReply);
    QFETCH(QStringList, notices);
    QFETCH(int, requests);
    QFETCH(bool, cancelled);
    QFETCH(QString, log);

    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    station->server->SetAbandonCode(7001, checkCode);
    const QByteArray path("/fcgixmld");
    auto scripted = [](const QString& text) {
        // "lost": an answer without a document.
        return peer::Reply::Envelope(text == QLatin1String("lost") ? QString() : text);
    };
    if (!checkReply.isEmpty())
        station->peer.Enqueue(path, scripted(checkReply));
    if (!performReply.isEmpty())
        station->peer.Enqueue(path, scripted(performReply));

    Select(id);
    Abandon();
    QVERIFY(station->shell.waitBox.isVisible());
    QCOMPARE(station->shell.waitBox.text(), QStringLiteral("Проверка возможности отмены платежа"));
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QTest::qWait(50);
    QStringList shown;
    for (const guitest::Notice& notice : station->shell.dialogs.notices)
        shown << QStringLiteral("%1:%2").arg(notice.level).arg(notice.text);
    QCOMPARE(shown, notices);
    QVERIFY(!station->shell.waitBox.isVisible());
    QCOMPARE(station->peer.ReceivedCount(), requests);
    if (requests == 2)
        QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QCOMPARE(station->core->GetPaymentByLocalID(id).Cancelled, cancelled);
    QCOMPARE(station->core->GetCancelledPayments(QDateTime(kToday, QTime(0, 0)), QDateTime(kToday, QTime(23, 59)))
                 .size(),
             cancelled ? 1 : 0);
    if (!log.isEmpty())
        QVERIFY2(station->LogText().contains(log), qPrintable(station->LogText()));
    // An abandoned payment leaves the processed payments at once, without a
    // reload; one not abandoned stays. A reload lists it as the row showed.
    const int reloads = journal->ReloadCount();
    QCOMPARE(Row(id).isValid(), !cancelled);
    QCOMPARE(journal->ReloadCount(), reloads);
    journal->ReloadNow();
    QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 20000);
    QCOMPARE(Row(id).isValid(), !cancelled);
}

void TestJournal::abandonDeclined()
{
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = false;
    Select(id);
    Abandon();
    QTRY_COMPARE_WITH_TIMEOUT(station->shell.dialogs.questions.size(), 1, 20000);
    QTest::qWait(100);
    // The question names the payment the server would cancel and its sum.
    QCOMPARE(station->shell.dialogs.questions.first(),
             QStringLiteral("Подтверждение отмены платежа: Выполнить отмену платежа ID %1 (ID в системе 7001, «Связь») на "
                            "сумму 100.00 руб.? Деньги будут возвращены клиенту, отмену нельзя будет отозвать.")
                 .arg(id));
    // The confirmation carries the information icon, not the question icon;
    // its "Да" abandons: one Enter says "Нет".
    QCOMPARE(station->shell.dialogs.questionIcons, QList<int>{int(QMessageBox::Information)});
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(station->server->Abandons().size(), 1);
    QCOMPARE(station->server->Abandons().first(), qMakePair(7001, 1));
}

void TestJournal::abandonUnknownTransaction()
{
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    station->peer.Enqueue("/fcgixmld", peer::Reply::Envelope(
                                           "<corvane><abandon error=\"100\"><transid>99999</transid></abandon></corvane>"));
    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QCOMPARE(station->shell.dialogs.Texts(),
             QStringList{"Ошибка при поиске платежа по номеру транзакции, отмена платежа не выполнена"});
    QTest::qWait(50);
    QCOMPARE(station->peer.ReceivedCount(), 1);
}

// The server cancels the payment and its answer is lost on the way back (the
// connection closed, an HTTP error): the operator is told it may have been
// cancelled, and asking again shows it was ("Платеж уже отменен").
void TestJournal::abandonAnswerLostAfterTheServerCancelled_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("what");
    QTest::newRow("connection closed") << int(peer::Fault::CloseSocket)
                                       << QStringLiteral("Ответ сервера на отмену платежа не получен");
    QTest::newRow("HTTP 500") << int(peer::Fault::Http500) << QStringLiteral("Ответ сервера на отмену платежа не получен");
    QTest::newRow("signature broken") << int(peer::Fault::CorruptSignature)
                                      << QStringLiteral("Ответ сервера на отмену платежа не получен");
}

void TestJournal::abandonAnswerLostAfterTheServerCancelled()
{
    QFETCH(int, fault);
    QFETCH(QString, what);
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    connect(&station->peer, &peer::TestPeer::RequestReceived, this, [this, fault](const peer::Received& request) {
        if (request.decodedText.contains(QLatin1String("<check>0</check>")))
            station->server->FailNextRepliesTo(QStringLiteral("abandon"), peer::Faults(peer::Fault(fault)));
    });
    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsTableWidget::kAbandonUnknown.arg(what)});
    QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    QCOMPARE(station->server->Abandons(), (QList<QPair<int, int>>{{7001, 1}, {7001, 0}}));
    // Nothing here says it was cancelled: the record stays as it was.
    QVERIFY(!station->core->GetPaymentByLocalID(id).Cancelled);
    QVERIFY(station->LogText().contains(QStringLiteral("Payment abandon outcome is unknown")));

    // Asked again, as the notice says: the check answers it was cancelled,
    // and nothing more is sent.
    station->shell.dialogs.Clear();
    station->shell.dialogs.questions.clear();
    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QTest::qWait(50);
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Платеж уже отменен")});
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    QCOMPARE(station->server->Abandons(), (QList<QPair<int, int>>{{7001, 1}, {7001, 0}, {7001, 1}}));
}

// The abandon cannot leave (no connection to the server): nothing was
// cancelled, and that is a failure.
void TestJournal::abandonNotSent()
{
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // The check goes to the server; the abandon after it finds no one there.
    connect(&station->peer, &peer::TestPeer::RequestReceived, this, [this, port](const peer::Received& request) {
        if (request.decodedText.contains(QLatin1String("<check>1</check>")))
            station->shell.processingAddressFormat = QStringLiteral("http://%1:%2/fcgixmld").arg(QStringLiteral("%1")).arg(port);
    });
    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsTableWidget::kAbandonNotSent});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QCOMPARE(station->server->Abandons(), (QList<QPair<int, int>>{{7001, 1}}));
    QVERIFY(!station->core->GetPaymentByLocalID(id).Cancelled);
}

void TestJournal::abandonStoreFails()
{
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    station->shell.dialogs.answer = true;
    // The database goes away while the server performs the abandon.
    connect(&station->peer, &peer::TestPeer::RequestReceived, this, [this](const peer::Received& request) {
        if (request.decodedText.contains(QLatin1String("<check>0</check>")))
            station->core->CloseDatabase();
    });
    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    // Never told as done: the server cancelled it, the store does not have it yet.
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsTableWidget::kAbandonNotSaved});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    QVERIFY(Row(id).isValid());
    // Kept on disk until the store has it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile(KeptPath()).size() > 0, 20000);
}

QString TestJournal::KeptPath() const
{
    return ApartWriter::KeptPath(station->shell.GetDataPath());
}

void TestJournal::abandonWhileFileHeld_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("an SQLite program writing") << int(guitest::StoreHolder::Write);
    QTest::newRow("an SQLite program reading") << int(guitest::StoreHolder::Read);
}

// The server cancels a payment while another program holds the database
// file. A program that reads it holds back nothing: stored at once, told
// done. One that writes it: the operator hears that the cancellation is not
// saved yet (never that it is done); the payment stays listed, stored
// uncancelled and counted, and the cancellation is kept on disk; once the
// file is free it is stored, the payment leaves the list and the operator is
// told.
void TestJournal::abandonWhileFileHeld()
{
    QFETCH(int, mode);
    const bool writer = mode == guitest::StoreHolder::Write;
    const int id = Store({100, 100, QTime(10, 0), 7001});
    Open();
    queue->Apart()->SetPauses(20, 100);
    station->shell.dialogs.answer = true;
    station->server->SetAbandonCode(7001, 100);
    guitest::StoreHolder holder;
    QVERIFY2(holder.Hold(guitest::StoreHolder::Mode(mode), station->DatabasePath(), roadtest::kDatabaseKey),
             qPrintable(holder.Error()));
    const auto cancelledToday = [this]() {
        return station->core->GetCancelledPayments(QDateTime(kToday, QTime(0, 0)), QDateTime(kToday, QTime(23, 59)))
            .size();
    };

    Select(id);
    Abandon();
    QTRY_VERIFY_WITH_TIMEOUT(!station->shell.dialogs.notices.isEmpty(), 20000);
    QCOMPARE(station->server->Abandons(), (QList<QPair<int, int>>{{7001, 1}, {7001, 0}}));
    if (!writer) {
        QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Платеж успешно отменен")});
        QVERIFY(station->core->GetPaymentByLocalID(id).Cancelled);
        QVERIFY(!Row(id).isValid());
        return;
    }
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsTableWidget::kAbandonHeld});
    // Held for a while: nothing counted as done that the store does not have.
    QTest::qWait(500);
    QCOMPARE(station->shell.dialogs.notices.size(), 1);
    QVERIFY(Row(id).isValid());
    QVERIFY(!station->core->GetPaymentByLocalID(id).Cancelled);
    QCOMPARE(cancelledToday(), 0);
    QVERIFY(QFile(KeptPath()).size() > 0);

    holder.Release();
    QTRY_VERIFY_WITH_TIMEOUT(station->core->GetPaymentByLocalID(id).Cancelled, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!Row(id).isValid(), 20000);
    QCOMPARE(cancelledToday(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(station->shell.dialogs.notices.size(), 2, 20000);
    QCOMPARE(station->shell.dialogs.notices.last().text, PaymentsTableWidget::kAbandonSavedLater.arg(7001));
    QVERIFY(!QFile::exists(KeptPath()));
    // Stored once, and the server asked once.
    QCOMPARE(station->server->Abandons().size(), 2);
}

void TestJournal::statusAnswersWhileFileHeld_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("restart");
    QTest::newRow("an SQLite program writing") << int(guitest::StoreHolder::Write) << false;
    QTest::newRow("an SQLite program writing, the program restarted meanwhile")
        << int(guitest::StoreHolder::Write) << true;
    QTest::newRow("an SQLite program reading") << int(guitest::StoreHolder::Read) << false;
}

// Final status answers arrive while another program holds the database
// file. A reader holds back nothing. A writer: the payments stay "В
// обработке" (neither lost nor listed done), neither asked nor counted
// again, their answers kept on disk and the line over the rows says they are
// not saved; once the file is free they are stored and the payments are
// listed as processed. A program ended meanwhile stores the answers it kept
// at its next start, before it asks anything.
void TestJournal::statusAnswersWhileFileHeld()
{
    QFETCH(int, mode);
    QFETCH(bool, restart);
    const bool writer = mode == guitest::StoreHolder::Write;
    station->server->SetStatusStates(kProvider, {100});
    Open();
    queue->Apart()->SetPauses(20, 100);
    auto groupOf = [&](int localId) { return journal->Model()->FindGroup(localId); };
    // Accepted by the server, their statuses not asked yet.
    QList<int> ids;
    for (int i = 0; i < 5; ++i) {
        Payment payment(0, 0, kProvider, QStringLiteral("Связь"), 25000 + i, 24500 + i,
                        QStringLiteral("7%1&#x9;Сидоров").arg(i), -1, 0, clock->Now(), clock->Now(), false);
        const int id = queue->RegisterPayment(payment);
        QVERIFY(id > 0);
        ids << id;
    }
    QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToSend().isEmpty() && queue->PaymentsInFlight().isEmpty(), 20000);
    QCOMPARE(queue->PaymentsToCheck().size(), ids.size());
    for (int id : std::as_const(ids))
        QCOMPARE(groupOf(id), int(PaymentsJournalModel::InProcessing));
    guitest::StoreHolder holder;
    QVERIFY2(holder.Hold(guitest::StoreHolder::Mode(mode), station->DatabasePath(), roadtest::kDatabaseKey),
             qPrintable(holder.Error()));

    queue->OnPaymentsProcessingNeeded();
    QTRY_COMPARE_WITH_TIMEOUT(station->server->StatusQueries().size(), ids.size(), 20000);
    const auto storedStatus = [this](int localId) { return station->core->GetPaymentByLocalID(localId).Status; };
    if (!writer) {
        QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty(), 20000);
        for (int id : std::as_const(ids)) {
            QCOMPARE(storedStatus(id), 100);
            QCOMPARE(groupOf(id), int(PaymentsJournalModel::Processed));
        }
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(queue->Apart()->Held(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(journal->UnsavedLabel()->isVisibleTo(journal), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile(KeptPath()).size() > 0, 20000);
    QTest::qWait(300);
    // Still where they were, not stored, not asked again.
    QCOMPARE(queue->AnswersNotStored(), int(ids.size()));
    for (int id : std::as_const(ids)) {
        QVERIFY(queue->PaymentsToCheck().contains(id));
        QCOMPARE(groupOf(id), int(PaymentsJournalModel::InProcessing));
        QCOMPARE(storedStatus(id), 0);
    }
    clock->Set(clock->Now().addSecs(3600));
    queue->OnPaymentsProcessingNeeded();
    QTest::qWait(200);
    QCOMPARE(station->server->StatusQueries().size(), ids.size());
    QVERIFY(journal->UnsavedLabel()->text().contains(QString::number(ids.size())));

    if (restart) {
        // The program ends with the answers kept; the next start stores them.
        delete journal;
        journal = nullptr;
        station->shell.requestQueue = nullptr;
        queue.reset();
        QVERIFY(QFile(KeptPath()).size() > 0);
        for (int id : std::as_const(ids))
            QCOMPARE(storedStatus(id), 0);
        holder.Release();
        queue.reset(new RequestsManager(3600000, 3600000, 10));
        station->shell.requestQueue = queue.get();
        QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty(), 20000);
        journal = new PaymentsTableWidget(mainWindow.get());
        QTRY_VERIFY_WITH_TIMEOUT(!journal->IsLoading(), 20000);
    } else {
        holder.Release();
        QTRY_VERIFY_WITH_TIMEOUT(queue->PaymentsToCheck().isEmpty(), 20000);
    }
    for (int id : std::as_const(ids)) {
        QCOMPARE(storedStatus(id), 100);
        QTRY_COMPARE_WITH_TIMEOUT(groupOf(id), int(PaymentsJournalModel::Processed), 20000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!journal->UnsavedLabel()->isVisibleTo(journal), 20000);
    QVERIFY(!QFile::exists(KeptPath()));
    // Each asked once: the answers kept were stored, not asked for again.
    QCOMPARE(station->server->StatusQueries().size(), ids.size());
}

QTEST_MAIN(TestJournal)
#include "tst_journal.moc"
