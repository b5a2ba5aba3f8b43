// The payments import against the real core and the local test peer: the
// file read in its code pages, the lines skipped and refused, the run
// registering the good lines one at a time while the window stays
// responsive, and the operator's own payment window left alone; records
// registered before known whatever the file's form, a run killed half-way
// continued with an exact count, and a run stopped by the register.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSysInfo>
#include <QTcpServer>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>
#include <QTest>

#include <memory>

#include "DataFolderLock.h"
#include "common/workinhand.h"
#include "fiscalsale.h"
#include "iskrawindriver.h"
#include "paymentchecks.h"
#include "paymentfield.h"
#include "processinganswer.h"
#include "paymentsimport.h"
#include "paymentsimportwidget.h"
#include "paymentstation.h"
#include "paymentwindow.h"
#include "requestsmanager.h"

using namespace roadtest;

namespace {

QString Line(const QString& caption, const QString& expression)
{
    return QStringList{"1", "2", "3", caption, expression}.join('\t');
}

QByteArray Encoded(const QString& text, const char* codec)
{
    return QTextCodec::codecForName(codec)->fromUnicode(text);
}

} // namespace

class TestPaymentsImport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reader_data();
    void reader();
    void loading();
    void refusedFiles_data();
    void refusedFiles();
    void run();
    void runWithoutRights();
    void runAllGood();
    void repeatedRecordsRegisterOnlyNew_data();
    void repeatedRecordsRegisterOnlyNew();
    void repeatedRecordsOtherAnswers_data();
    void repeatedRecordsOtherAnswers();
    void partPaidBeforeTheCollectionPartAfter();
    void spellingVariantsAsk_data();
    void spellingVariantsAsk();
    void prefixedSpellingsAreOneRecord_data();
    void prefixedSpellingsAreOneRecord();
    void refusedBeforeCountedApart_data();
    void refusedBeforeCountedApart();
    void cutRunNamesRecordsLeftOut();
    void identity_data();
    void identity();
    void killedRunContinuesWithExactCount_data();
    void killedRunContinuesWithExactCount();
    void cutRunClosedOnlyOnTheOperatorsWord();
    void cutRunFinishedByAReloadIsClosed();
    void cutRunContinuedAfterACollectionPaysNothingTwice();
#ifdef AZIMUTH_LIBRARY
    void runStopsAtASaleTheRegisterRefuses_data();
    void runStopsAtASaleTheRegisterRefuses();
    void noSectionToldOncePerRun();
#endif
    void nothingRunOnceTheLockIsLost();
    void saleStop_data();
    void saleStop();
    void runOwner();
    void amountsRefused_data();
    void amountsRefused();
    void cancelDuringRun();

private:
    void StoreProvider(int id, const std::function<void(Provider&)>& adjust = {});
    QString WriteFile(const QString& name, const QByteArray& bytes);
    PaymentsImportWidget* Open();
    void Load(const QString& path, const QString& delimiter = QStringLiteral(";"), int encoding = 0);
    QPushButton* ButtonOf(const QString& name) const;
    // Presses "Выполнить" and waits for the run's end; the last message then.
    QString RunToEnd();
    // How the question about records registered before is answered: "Enter"
    // (its default button), "Escape" (no button) or a button's text.
    void AnswerRepeat(const QString& answer);
    // The stored payments' details and amounts, with how often each is there.
    QMap<QString, int> StoredDetails() const;

    // The questions about records registered before that were asked, and
    // the button Enter takes in each (ReadRepeatQuestions).
    void ReadRepeatQuestions();
    // Forgets the questions asked so far.
    void ForgetQuestions();
    // A window running a file of 20 good lines, two of them taken (`path`:
    // the file).
    void StartLongRun(QString* path = nullptr);
#ifdef AZIMUTH_LIBRARY
    // The stand-in register in use, with this section; and its sale made
    // for each payment registered, as the journal makes it.
    bool UseRegister(IskraWinDriver& driver, const QString& section);
    QMetaObject::Connection SellWhenRegistered();
#endif
    QStringList repeatTexts;
    QStringList repeatDefaults;

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<RequestsManager> queue;
    PaymentsImportWidget* widget = nullptr;
};

void TestPaymentsImport::init()
{
    repeatTexts.clear();
    repeatDefaults.clear();
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    station.reset(new PaymentStation(dir->path()));
    QString error;
    QVERIFY2(station->Start(&error), qPrintable(error));
    station->shell.settings.ConfirmPayments = true;   // the import never asks
    station->shell.settings.PaymentCheckType = 0;
    station->shell.SetPermissions({{QStringLiteral("Payments"), 3}});
    station->shell.user.Name = QStringLiteral("cashier");
    queue.reset(new RequestsManager(3600000, 3600000, 10));
    station->shell.requestQueue = queue.get();
    StoreProvider(501);
    StoreProvider(502, [](Provider& p) { p.Deleted = true; });
    StoreProvider(503, [](Provider& p) { p.Group = 13; });
    StoreProvider(43);
}

void TestPaymentsImport::cleanup()
{
    delete widget;
    widget = nullptr;
    delete station->shell.paymentWindow;
    station->shell.paymentWindow = nullptr;
    station->shell.requestQueue = nullptr;
    queue.reset();
    station.reset();
    dir.reset();
}

void TestPaymentsImport::StoreProvider(int id, const std::function<void(Provider&)>& adjust)
{
    Provider p;
    p.ProviderID = id;
    p.Name = QStringLiteral("Связь %1").arg(id);
    p.Group = 1;
    p.SupportPhone = p.Message = p.ReceiptMessage = QString("");
    p.MinAmount = 100;
    p.MaxAmount = 1500000;
    p.MaxTaxPercents = 100;
    p.DefaultTax = 2;
    p.PaymentFields = Line("Номер счета", "\\d{5}") + "\r" + Line("ФИО", ".*");
    if (adjust)
        adjust(p);
    QVERIFY(station->core->UpdateProvider(p));
}

QString TestPaymentsImport::WriteFile(const QString& name, const QByteArray& bytes)
{
    const QString path = dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

PaymentsImportWidget* TestPaymentsImport::Open()
{
    widget = new PaymentsImportWidget(&station->shell);
    widget->setWindowFlags(Qt::Window);
    widget->show();
    return widget;
}

void TestPaymentsImport::Load(const QString& path, const QString& delimiter, int encoding)
{
    station->shell.dialogs.fileAnswer = path;
    ButtonOf(QStringLiteral("browseButton"))->click();
    widget->findChild<QLineEdit*>(QStringLiteral("delimiterBox"))->setText(delimiter);
    widget->findChild<QComboBox*>(QStringLiteral("encodingBox"))->setCurrentIndex(encoding);
    ButtonOf(QStringLiteral("importButton"))->click();
}

QPushButton* TestPaymentsImport::ButtonOf(const QString& name) const
{
    return widget->findChild<QPushButton*>(name);
}

void TestPaymentsImport::reader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QString>("failure");   // the start of the refusal, empty when read
    QTest::addColumn<int>("entries");
    QTest::addColumn<QList<int>>("badLines");
    QTest::addColumn<QStringList>("first");   // number, provider, details, amount of the first entry

    const QString text = QStringLiteral("1;501;12345|Иванов Иван;100\n2;501;12346|Петров;50,5\n");
    const QStringList first{"1", "501", "12345|Иванов Иван", "100"};
    QTest::newRow("utf-8") << text.toUtf8() << "UTF-8" << ";" << "" << 2 << QList<int>{} << first;
    QTest::newRow("utf-8 with byte-order mark, CR LF")
        << QByteArray("\xEF\xBB\xBF") + QString(text).replace("\n", "\r\n").toUtf8() << "UTF-8" << ";" << "" << 2
        << QList<int>{} << first;
    QTest::newRow("KOI8-R") << Encoded(text, "KOI8-R") << "KOI8-R" << ";" << "" << 2 << QList<int>{} << first;
    QTest::newRow("Windows-1251") << Encoded(text, "Windows-1251") << "Windows-1251" << ";" << "" << 2
                                  << QList<int>{} << first;
    QTest::newRow("no line end after the last line") << text.chopped(1).toUtf8() << "UTF-8" << ";" << "" << 2
                                                     << QList<int>{} << first;
    QTest::newRow("empty line in the middle, short and long lines")
        << QByteArray("1;501;a|b;10\n\n2;501;c;10;x\n3;501;d\n4;501;e;20\n") << "UTF-8" << ";" << "" << 2
        << QList<int>{2, 3, 4} << QStringList{"1", "501", "a|b", "10"};
    QTest::newRow("comma delimiter splits a decimal comma") << QByteArray("1,501,a|b,10,50\n7,501,a|b,10\n")
                                                            << "UTF-8" << "," << "" << 1 << QList<int>{1}
                                                            << QStringList{"7", "501", "a|b", "10"};
    QTest::newRow("delimiter of two characters, empty fields kept") << QByteArray("5::501::::10\n") << "UTF-8"
                                                                    << "::" << "" << 1 << QList<int>{}
                                                                    << QStringList{"5", "501", "", "10"};
    QTest::newRow("header line and a provider that is no number")
        << QStringLiteral("№;Провайдер;Реквизиты;Сумма\n").toUtf8() << "UTF-8" << ";" << "" << 1 << QList<int>{}
        << QStringList{"0", "0", "Реквизиты", "Сумма"};
    QTest::newRow("empty file") << QByteArray() << "UTF-8" << ";" << "" << 0 << QList<int>{} << QStringList{};
    QTest::newRow("binary") << QByteArray("1;501;a\0b;10\n", 13) << "UTF-8" << ";"
                            << "Файл импорта не является текстовым" << 0 << QList<int>{} << QStringList{};
    QTest::newRow("broken UTF-8") << QByteArray("1;501;\xFF\xFE;10\n") << "UTF-8" << ";"
                                  << "Файл импорта не является текстовым" << 0 << QList<int>{} << QStringList{};
    QTest::newRow("line too long") << QByteArray("1;501;a;10\n2;501;") + QByteArray(5000, '7') + ";10\n"
                                   << "UTF-8" << ";" << "Строка 2 файла импорта длиннее 4096 символов" << 0
                                   << QList<int>{} << QStringList{};
    // A byte-order mark is dropped whatever the code page: the first number stays 1.
    QTest::newRow("byte-order mark under KOI8-R")
        << QByteArray("\xEF\xBB\xBF") + Encoded(text, "KOI8-R") << "KOI8-R" << ";" << "" << 2 << QList<int>{} << first;
    QTest::newRow("byte-order mark under Windows-1251")
        << QByteArray("\xEF\xBB\xBF") + Encoded(text, "Windows-1251") << "Windows-1251" << ";" << "" << 2
        << QList<int>{} << first;
    // The last line ends in the first byte of "И": the file is no UTF-8 text,
    // rather than a file whose last line silently disappears.
    QTest::newRow("UTF-8 sequence cut at the end")
        << text.toUtf8() + QByteArray("3;501;1|\xD0") << "UTF-8" << ";"
        << "Файл импорта не является текстовым файлом в кодировке UTF-8, он не загружен" << 0 << QList<int>{}
        << QStringList{};
    QByteArray atCap;
    for (int i = 0; i < PaymentsImportReader::kMaxLines; ++i)
        atCap += ";;;\n";
    QTest::newRow("as many lines as allowed") << atCap << "UTF-8" << ";" << "" << PaymentsImportReader::kMaxLines
                                              << QList<int>{} << QStringList{"0", "0", "", ""};
    QTest::newRow("one line more than allowed, without a last line end")
        << atCap + ";;;" << "UTF-8" << ";" << "Файл импорта содержит больше 100000 строк, он не загружен" << 0
        << QList<int>{} << QStringList{};
    QTest::newRow("millions of empty fields") << QByteArray(8 * 1024 * 1024, ';').replace(";;;;", ";;;\n") << "UTF-8"
                                              << ";" << "Файл импорта содержит больше 100000 строк, он не загружен"
                                              << 0 << QList<int>{} << QStringList{};
}

void TestPaymentsImport::reader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    QFETCH(QString, delimiter);
    QFETCH(QString, failure);
    QFETCH(int, entries);
    QFETCH(QList<int>, badLines);
    QFETCH(QStringList, first);
    const PaymentsImportReader::Result result = PaymentsImportReader::Read(bytes, encoding, delimiter);
    if (failure.isEmpty())
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
    else
        QVERIFY2(result.failure.startsWith(failure), qPrintable(result.failure));
    QCOMPARE(result.entries.size(), entries);
    QCOMPARE(result.rows.size(), entries);
    QCOMPARE(result.badLines, badLines);
    if (!first.isEmpty()) {
        const PaymentsImportEntry& entry = result.entries.first();
        QCOMPARE(QString::number(entry.Number), first.at(0));
        QCOMPARE(QString::number(entry.ProviderID), first.at(1));
        QCOMPARE(entry.PaymentData, first.at(2));
        QCOMPARE(entry.Amount, first.at(3));
    }
}

void TestPaymentsImport::loading()
{
    Open();
    QCOMPARE(widget->findChild<QComboBox*>(QStringLiteral("encodingBox"))->count(), 3);
    QCOMPARE(widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"))->columnCount(), 4);
    QVERIFY(widget->findChild<QLabel*>(QStringLiteral("progressLabel"))->text().isEmpty());

    // Nothing chosen: no file.
    ButtonOf(QStringLiteral("importButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kNoFile});
    station->shell.dialogs.Clear();

    // A path typed by hand is the file loaded: typed, the delimiter typed,
    // and Enter in a field of the file presses "Импорт".
    {
        QVERIFY(QTest::qWaitForWindowActive(widget));
        const QString typed = WriteFile("typed.csv", QByteArray("7;501;11111|Петров;50\n"));
        auto* pathBox = widget->findChild<QLineEdit*>(QStringLiteral("importFilePathBox"));
        auto* delimiterBox = widget->findChild<QLineEdit*>(QStringLiteral("delimiterBox"));
        pathBox->setFocus();
        QTest::keyClicks(pathBox, typed);
        QTest::keyClick(pathBox, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), delimiterBox);
        QTest::keyClicks(delimiterBox, QStringLiteral(";"));
        QTest::keyClick(delimiterBox, Qt::Key_Return);
        QVERIFY(station->shell.dialogs.Texts().isEmpty());
        QCOMPARE(widget->FilePath(), typed);
        QCOMPARE(widget->Entries().size(), 1);
        QCOMPARE(widget->Entries().first().Number, 7);
        // Enter on the records' table starts no run.
        auto* records = widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"));
        records->setFocus();
        QTest::keyClick(records, Qt::Key_Return);
        QVERIFY(!widget->Running());
        QVERIFY(station->shell.dialogs.Texts().isEmpty());
        delimiterBox->clear();
    }

    // The browse dialog, then an empty delimiter: ";", the default, without a word.
    const QString path = WriteFile("pay.csv", QByteArray("1;501;12345|Иванов;100\n\n2;501;x;1;2\n3;999;1|2;5\n"));
    Load(path, QString());
    const guitest::FileChoice choice = station->shell.dialogs.fileChoices.last();
    QVERIFY(!choice.save);
    QCOMPARE(choice.caption, QStringLiteral("Выберите файл импорта"));
    QCOMPARE(choice.filter, QStringLiteral("CSV-файлы (*.csv)"));
    QCOMPARE(widget->FilePath(), path);
    QCOMPARE(widget->findChild<QLineEdit*>(QStringLiteral("importFilePathBox"))->text(), path);
    QCOMPARE(widget->Entries().size(), 2);
    // The two bad lines: counted and named in one warning.
    QCOMPARE(station->shell.dialogs.Texts(),
             (QStringList{PaymentsImportWidget::kBadLines + QStringLiteral("\nПропущено строк: 2 (2, 3)")}));
    QCOMPARE(station->shell.dialogs.notices.last().level, 1);
    auto* view = widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"));
    QCOMPARE(view->topLevelItemCount(), 2);
    QStringList firstRow;
    for (int column = 0; column < 4; ++column)
        firstRow << view->topLevelItem(0)->text(column);
    QCOMPARE(firstRow, (QStringList{"1", "501", "12345|Иванов", "100"}));

    // The records sort as numbers by their number, and by their amount: 2,
    // 9, 10, not 10, 2, 9.
    const auto column = [view](int at) {
        QStringList texts;
        for (int row = 0; row < view->topLevelItemCount(); ++row)
            texts << view->topLevelItem(row)->text(at);
        return texts;
    };
    station->shell.dialogs.Clear();
    Load(WriteFile("numbered.csv", QByteArray("10;501;1;5\n9;501;2;70,50\n2;501;3;100\n")));
    QCOMPARE(column(0), (QStringList{"2", "9", "10"}));
    view->sortByColumn(3, Qt::AscendingOrder);
    QCOMPARE(column(3), (QStringList{"5", "70,50", "100"}));
    view->sortByColumn(0, Qt::DescendingOrder);
    QCOMPARE(column(0), (QStringList{"10", "9", "2"}));

    // Loading again replaces the records; a file that cannot be opened loads nothing.
    station->shell.dialogs.Clear();
    Load(dir->filePath("missing.csv"));
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Ошибка открытия файла импорта")});
    QCOMPARE(station->shell.dialogs.notices.last().level, 2);
    QVERIFY(widget->Entries().isEmpty());
    QCOMPARE(view->topLevelItemCount(), 0);

    // Escape closes the window, which changes nothing.
    widget->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(widget));
    QTest::keyClick(widget, Qt::Key_Escape);
    QVERIFY(!widget->isVisible());
}

void TestPaymentsImport::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("binary") << QByteArray("1;501;12345|a;100\n\x01\x02\0\0\x89PNG", 26)
                            << "Файл импорта не является текстовым файлом в кодировке UTF-8, он не загружен";
    QTest::newRow("line too long") << QByteArray("1;501;12345|a;100\n") + QByteArray(10000, 'x') + "\n"
                                   << "Строка 2 файла импорта длиннее 4096 символов, файл не загружен";
    QTest::newRow("UTF-8 sequence cut at the end")
        << QStringLiteral("1;501;12345|Иванов;100\n2;501;12346|Пе").toUtf8().chopped(1)
        << "Файл импорта не является текстовым файлом в кодировке UTF-8, он не загружен";
    QTest::newRow("too many lines") << QByteArray("1;501;12345|a;100\n").repeated(PaymentsImportReader::kMaxLines + 1)
                                    << "Файл импорта содержит больше 100000 строк, он не загружен";
}

void TestPaymentsImport::refusedFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    Open();
    Load(WriteFile("refused.csv", bytes));
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{message});
    QCOMPARE(station->shell.dialogs.notices.last().level, 2);
    QVERIFY(widget->Entries().isEmpty());
    station->shell.dialogs.Clear();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kNothingLoaded});
    QCOMPARE(station->core->GetNextPaymentID(), 0);
}

void TestPaymentsImport::run()
{
    // The operator is typing a payment in the shared window meanwhile.
    auto* operatorWindow = new PaymentWindow(station->core->GetProviderByID(501), &station->shell);
    station->shell.paymentWindow = operatorWindow;
    operatorWindow->show();
    operatorWindow->Fields()[0]->SetText(QStringLiteral("55555"));
    operatorWindow->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"))->setText(QStringLiteral("300"));

    const QString text = QStringLiteral(
        "1;501;12345|Иванов Иван;100\n"
        "2;501;12346|Петров;50,5\n"
        "3;999;12345|Х;100\n"
        "4;502;12345|Х;100\n"
        "5;501;123|Сидоров;100\n"
        "6;501;12347;100\n"
        "7;501;12348|Кузнецов;abc\n"
        "8;503;12345|Х;100\n"
        "9;43;12345|Х;100\n"
        "10;501;12350|Орлов;200\r\n");
    Open();
    Load(WriteFile("run.csv", Encoded(text, "Windows-1251")), QStringLiteral(";"), 2);
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(widget->Entries().size(), 10);

    // What the operator sees after each line, and how often the event loop
    // ran its other work while the run went on.
    auto* label = widget->findChild<QLabel*>(QStringLiteral("progressLabel"));
    QStringList progress;
    QList<bool> performEnabled;
    connect(widget, &PaymentsImportWidget::PaymentProcessed, this, [&]() {
        progress << label->text();
        performEnabled << ButtonOf(QStringLiteral("applyImportButton"))->isEnabled();
    }, Qt::QueuedConnection);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&]() { ++ticks; });
    ticker.start(10);
    QElapsedTimer elapsed;
    elapsed.start();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QVERIFY(widget->Running());
    QVERIFY(!ButtonOf(QStringLiteral("applyImportButton"))->isEnabled());
    // A second press while running starts nothing.
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    ticker.stop();

    // The pace: ten lines, nine pauses of 100 ms, the event loop turning all along.
    QVERIFY2(elapsed.elapsed() >= 900, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(ticks >= 30, qPrintable(QString::number(ticks)));
    QCOMPARE(progress.size(), 10);
    QCOMPARE(progress.first(), QStringLiteral("Обработано платежей 1 из 10"));
    QCOMPARE(progress.last(), QStringLiteral("Обработано платежей 10 из 10"));
    QCOMPARE(performEnabled.mid(0, 9), QList<bool>(9, false));
    QVERIFY(ButtonOf(QStringLiteral("applyImportButton"))->isEnabled());

    const QString blocked = PaymentsImportWidget::kProviderBlocked;
    const QStringList errors{
        "3 - Провайдер не найден",
        "4 - " + blocked,
        "5 - " + PaymentChecks::kFieldInvalid.arg("Номер счета"),
        "6 - " + PaymentChecks::kFieldInvalid.arg("Номер счета"),
        "7 - " + PaymentChecks::kEnteredInvalid,
        "8 - " + blocked,
        "9 - " + blocked,
    };
    QCOMPARE(widget->Errors().join("\n"), errors.join("\n"));
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kSomeFailed});
    QCOMPARE(station->shell.dialogs.notices.first().level, 2);
    auto* view = widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"));
    QCOMPARE(view->columnCount(), 1);
    QCOMPARE(view->headerItem()->text(0), QStringLiteral("Детали ошибок"));
    QStringList listed;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        listed << view->topLevelItem(i)->text(0);
    QCOMPARE(listed, errors);

    // Exactly the three good lines, stored and at the peer.
    QCOMPARE(station->core->GetNextPaymentID(), 3);
    const QStringList data{"12345&#x9;Иванов Иван", "12346&#x9;Петров", "12350&#x9;Орлов"};
    const QList<float> amounts{10000, 5050, 20000};
    for (int id = 1; id <= 3; ++id) {
        const Payment payment = station->core->GetPaymentByLocalID(id);
        QCOMPARE(payment.PaymentData, data.at(id - 1));
        QCOMPARE(payment.AcceptedAmount, amounts.at(id - 1));
        QCOMPARE(payment.ProviderID, 501);
    }
    QTRY_COMPARE_WITH_TIMEOUT(station->server->Payments().size(), 3, 20000);
    for (int id = 1; id <= 3; ++id) {
        QTRY_COMPARE_WITH_TIMEOUT(station->server->Payment(id).acceptedCount, 1, 20000);
        QCOMPARE(station->server->Payment(id).payData, QString(data.at(id - 1)).replace("&#x9;", "\t"));
        QCOMPARE(station->server->Payment(id).accepted, qint64(amounts.at(id - 1)));
    }

    // The operator's window: same provider, same text, still open; the
    // import's own window was never shown.
    QCOMPARE(station->shell.SharedPaymentWindow(), operatorWindow);
    QCOMPARE(operatorWindow->CurrentProvider().ProviderID, 501);
    QCOMPARE(operatorWindow->Fields()[0]->Text(), QStringLiteral("55555"));
    QCOMPARE(operatorWindow->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"))->text(), QStringLiteral("300"));
    QVERIFY(operatorWindow->isVisible());
    QVERIFY(widget->ImportPaymentWindow() && widget->ImportPaymentWindow() != operatorWindow);
    QVERIFY(!widget->ImportPaymentWindow()->isVisible());
}

void TestPaymentsImport::runWithoutRights()
{
    station->shell.SetPermissions({{QStringLiteral("Payments"), 0}});
    Open();
    Load(WriteFile("norights.csv", QByteArray("1;501;12345|a;100\n")));
    QCOMPARE(widget->Entries().size(), 1);
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kNoRights});
    QCOMPARE(station->shell.dialogs.notices.first().level, 1);
    QVERIFY(!widget->Running());
    QTest::qWait(300);
    QCOMPARE(station->core->GetNextPaymentID(), 0);
}

void TestPaymentsImport::runAllGood()
{
    Open();
    Load(WriteFile("good.csv", QStringLiteral("1;501;12345|Иванов;100\n2;501;54321|Петров;2.5\n").toUtf8()));
    QVERIFY(!WorkInHand::Any());
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    // The running import holds the self-update, its window shown or not.
    QVERIFY(widget->Running());
    widget->hide();
    QVERIFY(WorkInHand::Any());
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QVERIFY(!WorkInHand::Any());
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Импорт успешно выполнен. Загружено платежей: 2")});
    QCOMPARE(station->shell.dialogs.notices.first().level, 0);
    QCOMPARE(widget->findChild<QLabel*>(QStringLiteral("progressLabel"))->text(),
             QStringLiteral("Обработано платежей 2 из 2"));
    QCOMPARE(station->core->GetNextPaymentID(), 2);
    // The records stay loaded; the table still shows them.
    QCOMPARE(widget->Entries().size(), 2);
    QCOMPARE(widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"))->topLevelItemCount(), 2);
}

QString TestPaymentsImport::RunToEnd()
{
    const qsizetype before = station->shell.dialogs.notices.size();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    // A run starts at the click or not at all (refused, or the question
    // dismissed: what is told then is told at once).
    const bool started = widget->Running();
    if (!QTest::qWaitFor([&]() { return !widget->Running(); }, 30000))
        return QStringLiteral("still running");
    if (!started)
        return station->shell.dialogs.notices.size() > before ? station->shell.dialogs.notices.last().text : QString();
    if (!QTest::qWaitFor([&]() { return station->shell.dialogs.notices.size() > before; }, 5000))
        return QString();
    return station->shell.dialogs.notices.last().text;
}

void TestPaymentsImport::AnswerRepeat(const QString& answer)
{
    // Only a button answers the question: Enter takes its default button.
    using Answer = OperatorDialogs::Answer;
    station->shell.dialogs.explicitAnswers = {answer == QStringLiteral("Escape")       ? Answer::Dismissed
                                              : answer == PaymentsImportWidget::kAllAgain ? Answer::Yes
                                                                                          : Answer::No};
}

void TestPaymentsImport::ReadRepeatQuestions()
{
    repeatTexts.clear();
    repeatDefaults.clear();
    const guitest::RecordingDialogs& dialogs = station->shell.dialogs;
    const QString prefix = PaymentsImportWidget::kRepeatTitle + QStringLiteral(": ");
    for (int i = 0; i < dialogs.questions.size(); ++i) {
        if (!dialogs.questions.at(i).startsWith(prefix))
            continue;
        repeatTexts << dialogs.questions.at(i).mid(prefix.size());
        // The button Enter takes: the one that says no when that is the default.
        const QStringList buttons = dialogs.questionButtons.at(i).split(QLatin1Char('|'));
        repeatDefaults << (dialogs.questionDefaultNo.at(i) ? buttons.value(0) : buttons.value(1));
    }
}

#ifdef AZIMUTH_LIBRARY
bool TestPaymentsImport::UseRegister(IskraWinDriver& driver, const QString& section)
{
    QFile devices(station->shell.dataPath + QStringLiteral("/devices.config.xml"));
    if (!devices.open(QIODevice::WriteOnly))
        return false;
    devices.write(QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n <printer/>\n <iskra>\n  "
                                 "<port>COM2</port>\n  <baudrate>19200</baudrate>\n  <operPass>7</operPass>\n  "
                                 "<sectionId>%1</sectionId>\n </iskra>\n</devices>\n")
                      .arg(section)
                      .toUtf8());
    devices.close();
    driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    if (!driver.LoadSettings(station->shell.dataPath))
        return false;
    station->shell.iskraDriver = &driver;
    station->shell.settings.UseIskraDevice = true;
    return true;
}

QMetaObject::Connection TestPaymentsImport::SellWhenRegistered()
{
    return connect(queue.get(), &RequestsManager::PaymentRegistered, this,
                   [](int localId) { FiscalSale(FiscalSale::ShellContext()).Run(localId); });
}
#endif

void TestPaymentsImport::StartLongRun(QString* path)
{
    QByteArray bytes;
    for (int i = 0; i < 20; ++i)
        bytes += QStringLiteral("%1;501;%2|Иванов;100\n").arg(i + 1).arg(10000 + i).toUtf8();
    const QString file = WriteFile("long.csv", bytes);
    if (path)
        *path = file;
    Open();
    Load(file);
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(widget->Processed() >= 2, 20000);
}

void TestPaymentsImport::ForgetQuestions()
{
    station->shell.dialogs.questions.clear();
    station->shell.dialogs.questionDefaultNo.clear();
    station->shell.dialogs.questionButtons.clear();
    station->shell.dialogs.questionIcons.clear();
}

QMap<QString, int> TestPaymentsImport::StoredDetails() const
{
    QMap<QString, int> stored;
    const int last = station->core->GetNextPaymentID();
    for (int id = 1; id <= last; ++id) {
        const Payment payment = station->core->GetPaymentByLocalID(id);
        if (payment.ID == id)
            stored[QStringLiteral("%1 %2").arg(payment.PaymentData).arg(payment.AcceptedAmount)] += 1;
    }
    return stored;
}

namespace {

// Lines of a day's file: the details of four accounts, and their amounts.
const QString kA = QStringLiteral("1;501;11111|Иванов;100\n");
const QString kB = QStringLiteral("2;501;22222|Петров;150\n");
const QString kC = QStringLiteral("3;501;33333|Сидоров;2.5\n");
const QString kD = QStringLiteral("4;501;44444|Орлов;7\n");

} // namespace

void TestPaymentsImport::repeatedRecordsRegisterOnlyNew_data()
{
    // The files run first (each registered whole, no question), then the
    // file loaded again (empty: the same records run again in their
    // window), as bytes with its delimiter and code page; how many of its
    // records match payments registered from imports, and how many are new.
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<int>("encoding");
    QTest::addColumn<int>("matched");
    QTest::addColumn<int>("fresh");

    const QString day = kA + kB + kC;
    QTest::newRow("run again in its window") << QStringList{day} << QByteArray() << ";" << 0 << 3 << 0;
    QTest::newRow("loaded again in a new window") << QStringList{day} << day.toUtf8() << ";" << 0 << 3 << 0;
    QString copy = day;
    copy.replace(QLatin1Char(';'), QLatin1Char('#')).replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    QTest::newRow("another name, delimiter and code page, BOM, CR LF")
        << QStringList{day} << QByteArray("\xEF\xBB\xBF") + Encoded(copy, "Windows-1251") << "#" << 2 << 3 << 0;
    QTest::newRow("another order") << QStringList{day} << (kC + kA + kB).toUtf8() << ";" << 0 << 3 << 0;
    QTest::newRow("one line more") << QStringList{day} << (kA + kB + kC + kD).toUtf8() << ";" << 0 << 3 << 1;
    QTest::newRow("renumbered")
        << QStringList{day}
        << QStringLiteral("11;501;11111|Иванов;100\n12;501;22222|Петров;150\n13;501;33333|Сидоров;2.5\n").toUtf8()
        << ";" << 0 << 3 << 0;
    QTest::newRow("150.00 for 150, 2,50 for 2.5")
        << QStringList{day}
        << QStringLiteral("1;501;11111|Иванов;100.00\n2;501;22222|Петров;150,0\n3;501;33333|Сидоров;2,50\n").toUtf8()
        << ";" << 0 << 3 << 0;
    QTest::newRow("in halves, then whole") << QStringList{kA + kB, kC + kD} << (kA + kB + kC + kD).toUtf8() << ";"
                                           << 0 << 4 << 0;
    // The first file's lines 2 and 4 are refused (an account of four digits,
    // an amount that is none); the operator corrects them and loads the file
    // again: its good lines are known, only the corrected ones are paid.
    QTest::newRow("a corrected file")
        << QStringList{kA + QStringLiteral("2;501;2222|Петров;150\n") + kC + QStringLiteral("4;501;44444|Орлов;7р\n")}
        << (kA + kB + kC + kD).toUtf8() << ";" << 0 << 2 << 2;
    // Two equal lines are two payments: one registered before answers for one.
    QTest::newRow("two equal lines, one registered before")
        << QStringList{kA} << (kA + QStringLiteral("5;501;11111|Иванов;100\n")).toUtf8() << ";" << 0 << 1 << 1;
    QTest::newRow("the same details, another amount") << QStringList{kA} << QStringLiteral("1;501;11111|Иванов;101\n").toUtf8()
                                                      << ";" << 0 << 0 << 1;
}

void TestPaymentsImport::repeatedRecordsRegisterOnlyNew()
{
    // The duplicate check is off (PaymentCheckType 0): only the import
    // stands between a file loaded again and its records paid twice.
    QFETCH(QStringList, first);
    QFETCH(QByteArray, again);
    QFETCH(QString, delimiter);
    QFETCH(int, encoding);
    QFETCH(int, matched);
    QFETCH(int, fresh);
    AnswerRepeat(QStringLiteral("Enter"));

    Open();
    int registered = 0;
    for (int i = 0; i < first.size(); ++i) {
        Load(WriteFile(QStringLiteral("day%1.csv").arg(i), first.at(i).toUtf8()));
        RunToEnd();
        registered = station->core->GetNextPaymentID();
    }
    ReadRepeatQuestions();
    QVERIFY(repeatTexts.isEmpty());
    const QMap<QString, int> before = StoredDetails();

    if (!again.isEmpty()) {
        delete widget;
        Open();
        Load(WriteFile(QStringLiteral("copy of the day.csv"), again), delimiter, encoding);
    }
    const qsizetype records = widget->Entries().size();
    const QString summary = RunToEnd();
    const QString when = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy"));
    ReadRepeatQuestions();
    if (matched == 0) {
        QVERIFY(repeatTexts.isEmpty());
    } else {
        // Asked once, naming how many match and when they were registered;
        // one Enter registers only the new ones.
        QCOMPARE(repeatTexts.size(), 1);
        const QString question = repeatTexts.first();
        QVERIFY2(question.contains(QStringLiteral("%1 из %2 (зарегистрированы ").arg(matched).arg(records)),
                 qPrintable(question));
        QVERIFY2(question.contains(when), qPrintable(question));
        QVERIFY2(question.contains(QStringLiteral("Новых записей: %1.").arg(fresh)), qPrintable(question));
        QCOMPARE(repeatDefaults.first(), PaymentsImportWidget::kOnlyNew.arg(fresh));
        QVERIFY2(summary.contains(
                     QStringLiteral("Не зарегистрировано записей, уже зарегистрированных из импорта: %1").arg(matched)),
                 qPrintable(summary));
    }
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(fresh)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), registered + fresh);
    // Nothing registered before was registered again: a payment is there
    // as often as the file or the payments before hold it, not more.
    QMap<QString, int> inFile;
    for (const PaymentsImportEntry& entry : widget->Entries())
        inFile[QStringLiteral("%1 %2")
                   .arg(QString(entry.PaymentData).replace(QStringLiteral("|"), QStringLiteral("&#x9;")))
                   .arg(PaymentsImportReader::Money(entry.Amount))] += 1;
    const QMap<QString, int> after = StoredDetails();
    for (auto it = after.begin(); it != after.end(); ++it)
        QCOMPARE(it.value(), std::max(before.value(it.key()), inFile.value(it.key())));
}

void TestPaymentsImport::repeatedRecordsOtherAnswers_data()
{
    // The answer to the question, and the payments it registers of a file of
    // three records registered before and one new.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("periodClosed");
    QTest::addColumn<int>("added");
    QTest::newRow("«Все, повторно»: paid again on the operator's word") << PaymentsImportWidget::kAllAgain << false << 4;
    QTest::newRow("Escape: nothing") << QStringLiteral("Escape") << false << 0;
    // Yesterday's file imported again the morning after the collection: its
    // payments are in a closed period, and still known.
    QTest::newRow("after a collection: asked, naming the period") << QStringLiteral("Enter") << true << 1;
    QTest::newRow("after a collection, «Все, повторно»") << PaymentsImportWidget::kAllAgain << true << 4;
}

void TestPaymentsImport::repeatedRecordsOtherAnswers()
{
    QFETCH(QString, answer);
    QFETCH(bool, periodClosed);
    QFETCH(int, added);
    AnswerRepeat(answer);
    Open();
    Load(WriteFile(QStringLiteral("day.csv"), (kA + kB + kC).toUtf8()));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 3);
    Encashment closed;
    if (periodClosed) {
        closed = station->core->CloseEncashmentPeriod();
        QVERIFY(closed.ID > 0);
    }
    Load(WriteFile(QStringLiteral("day and more.csv"), (kA + kB + kC + kD).toUtf8()));
    RunToEnd();
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    const QString question = repeatTexts.first();
    QVERIFY2(question.contains(QStringLiteral("3 из 4 (зарегистрированы ")), qPrintable(question));
    if (periodClosed)
        QVERIFY2(question.contains(QStringLiteral("— в инкассационном периоде № %1 (%2 — %3, инкассация проведена): 3, "
                                                  "зарегистрированы ")
                                       .arg(closed.ID)
                                       .arg(closed.StartDate.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
                                            closed.EndDate.toString(QStringLiteral("dd.MM.yyyy hh:mm")))),
                 qPrintable(question));
    else
        QVERIFY2(question.contains(QStringLiteral("— в текущем инкассационном периоде (с ")), qPrintable(question));
    QCOMPARE(station->core->GetNextPaymentID(), 3 + added);
    if (answer == PaymentsImportWidget::kAllAgain)
        QVERIFY2(station->LogText().contains(QStringLiteral("registers again 3 records that match")),
                 qPrintable(station->LogText().right(2000)));
    // A run the question's dismissal never started is no run cut short.
    QVERIFY(station->core->GetUnendedImportRuns().isEmpty());
}

void TestPaymentsImport::partPaidBeforeTheCollectionPartAfter()
{
    // Part of a file paid before the evening collection, part after it: the
    // file loaded again counts both parts, names both periods, and one Enter
    // pays neither again.
    AnswerRepeat(QStringLiteral("Enter"));
    Open();
    Load(WriteFile(QStringLiteral("morning.csv"), (kA + kB).toUtf8()));
    RunToEnd();
    const Encashment evening = station->core->CloseEncashmentPeriod();
    QVERIFY(evening.ID > 0);
    Load(WriteFile(QStringLiteral("night.csv"), kC.toUtf8()));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 3);
    Load(WriteFile(QStringLiteral("whole day.csv"), (kA + kB + kC + kD).toUtf8()));
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    const QString question = repeatTexts.first();
    QVERIFY2(question.contains(QStringLiteral("3 из 4 (зарегистрированы ")), qPrintable(question));
    QVERIFY2(question.contains(QStringLiteral("— в инкассационном периоде № %1 (").arg(evening.ID)), qPrintable(question));
    QVERIFY2(question.contains(QStringLiteral("— в текущем инкассационном периоде (с ")), qPrintable(question));
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(1)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), 4);
    QCOMPARE(StoredDetails().size(), 4);
}

void TestPaymentsImport::spellingVariantsAsk_data()
{
    // A line registered before, and the same line spelt otherwise in the file
    // loaded again: each is the same record, asked about, and paid by no Enter.
    QTest::addColumn<QString>("line");
    const QString nbsp = QString(QChar(0x00A0));
    QTest::newRow("a trailing space") << QStringLiteral("2;501;22222|Петров ;150\n");
    QTest::newRow("a leading space") << QStringLiteral("2;501; 22222|Петров;150\n");
    QTest::newRow("capitals") << QStringLiteral("2;501;22222|ПЕТРОВ;150\n");
    QTest::newRow("a no-break space") << QStringLiteral("2;501;22222|Петров") + nbsp + QStringLiteral(";150\n");
    QTest::newRow("a doubled inner space") << QStringLiteral("2;501;22222|Петров  Иван;150\n");
    // "Петров" with the Latin e, p and o.
    QTest::newRow("Latin look-alike letters") << QStringLiteral("2;501;22222|Пeтpов;150\n");
    QTest::newRow("a tab around the details") << QStringLiteral("2;501;\t22222|Петров\t;150\n");
}

void TestPaymentsImport::spellingVariantsAsk()
{
    QFETCH(QString, line);
    const bool inner = line.contains(QStringLiteral("Иван"));
    AnswerRepeat(QStringLiteral("Enter"));
    Open();
    Load(WriteFile(QStringLiteral("day.csv"),
                   (kA + (inner ? QStringLiteral("2;501;22222|Петров Иван;150\n") : kB)).toUtf8()));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 2);
    Load(WriteFile(QStringLiteral("again.csv"), line.toUtf8()));
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("1 из 1 (зарегистрированы ")), qPrintable(repeatTexts.first()));
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("только написанием реквизитов (пробелы, регистр букв, похожие "
                                                         "латинские и русские буквы, префикс поля) отличаются строки: № 2.")),
             qPrintable(repeatTexts.first()));
    QCOMPARE(repeatDefaults.first(), PaymentsImportWidget::kOnlyNew.arg(0));
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(0)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), 2);
}

void TestPaymentsImport::killedRunContinuesWithExactCount_data()
{
    // Twelve lines, the 3rd and the 9th refused. The helper dies by SIGKILL:
    // at the N-th payment registered (its payment stored, the run's step not
    // over), or once N records were taken.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("at");
    QTest::newRow("at the first payment") << "registered" << 1;
    QTest::newRow("at the 6th payment") << "registered" << 6;
    QTest::newRow("at the last payment") << "registered" << 10;
    QTest::newRow("right after a refused line") << "processed" << 3;
    QTest::newRow("after 8 records") << "processed" << 8;
}

void TestPaymentsImport::killedRunContinuesWithExactCount()
{
    QFETCH(QString, mode);
    QFETCH(int, at);
    QByteArray file;
    for (int i = 1; i <= 12; ++i) {
        if (i == 3)
            file += "3;501;123|Короткий;100\n";
        else if (i == 9)
            file += "9;999;12345|Нет провайдера;100\n";
        else
            file += QStringLiteral("%1;501;%2|Иванов;%3\n").arg(i).arg(10000 + i).arg(100 + i).toUtf8();
    }
    const QString path = WriteFile(QStringLiteral("day.csv"), file);
    const QString folder = dir->filePath(QStringLiteral("killed"));
    QVERIFY(QDir().mkpath(folder));

    // The first workstation, killed in the middle of the run.
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(IMPORT_KILL_HELPER),
                 {folder, SharedPki()->dir, QString::number(DeadPort()), path, mode,
                  QString::number(at)});
    QVERIFY(helper.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&]() { return helper.state() == QProcess::NotRunning; }, 60000));
    const QString said = QString::fromUtf8(helper.readAllStandardOutput());
    QVERIFY2(helper.exitStatus() == QProcess::CrashExit,
             qPrintable(said + QString::fromUtf8(helper.readAllStandardError())));
    const int registeredThere = int(said.count(QStringLiteral("registered ")));
    QVERIFY2(registeredThere > 0 || mode == QLatin1String("processed"), qPrintable(said));

    // The next start on the same data: the window names the run cut short
    // with its exact count, and goes on from the first record not registered.
    PaymentStation next(folder);
    QString error;
    QVERIFY2(next.StartWithoutPeer(DeadPort(), &error), qPrintable(error));
    next.shell.SetPermissions({{QStringLiteral("Payments"), 3}});
    next.shell.user.Name = QStringLiteral("Кассир");
    RequestsManager nextQueue(3600000, 3600000, 10);
    next.shell.requestQueue = &nextQueue;
    QCOMPARE(next.core->GetNextPaymentID(), registeredThere);
    QVERIFY(PaymentsImportWidget::CutRunWaiting());
    PaymentsImportWidget window(&next.shell);
    window.setWindowFlags(Qt::Window);
    window.show();
    // Its summary, not its records: those are read when it goes on.
    QVERIFY(!window.RecordsLoaded());
    QVERIFY(window.Entries().isEmpty());
    QCOMPARE(window.LoadedRunSummary().Records, 12);
    QTRY_COMPARE(next.shell.dialogs.notices.size(), 1);
    const guitest::Notice named = next.shell.dialogs.notices.first();
    QCOMPARE(named.title, PaymentsImportWidget::kCutTitle);
    QVERIFY2(named.text.contains(QStringLiteral("зарегистрировано платежей: %1, не зарегистрировано записей: %2.")
                                     .arg(registeredThere)
                                     .arg(12 - registeredThere)),
             qPrintable(named.text));
    // A refused line is named at the next start, and was logged when refused.
    const bool refusedThere = said.contains(QStringLiteral("processed 3"));
    QCOMPARE(named.text.contains(QStringLiteral("Отказано в регистрации строк: № 3 (%1)")
                                     .arg(PaymentChecks::kFieldInvalid.arg("Номер счета"))),
             refusedThere);
    QCOMPARE(next.LogText().contains(QStringLiteral("line 3 (number 3) refused: ")), refusedThere);
    QCOMPARE(PaymentsImportWidget::CutRunWaiting(), false);  // this window holds it

    next.shell.dialogs.Clear();
    window.SetPace(0);
    window.findChild<QPushButton*>(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.Running(), 30000);
    QTRY_COMPARE(next.shell.dialogs.notices.size(), 1);
    // No question: the run's own payments are its own, not payments to repeat.
    QVERIFY(next.shell.dialogs.questions.isEmpty());
    QCOMPARE(next.shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kSomeFailed});
    QCOMPARE(window.Errors(), (QStringList{QStringLiteral("3 - ") + PaymentChecks::kFieldInvalid.arg("Номер счета"),
                                           QStringLiteral("9 - Провайдер не найден")}));
    // Every good line paid exactly once, over the two processes.
    QCOMPARE(next.core->GetNextPaymentID(), 10);
    QSet<QString> details;
    for (int id = 1; id <= 10; ++id)
        details.insert(next.core->GetPaymentByLocalID(id).PaymentData);
    QCOMPARE(details.size(), 10);
    QVERIFY(next.core->GetUnendedImportRuns().isEmpty());
    QVERIFY(!PaymentsImportWidget::CutRunWaiting());
    next.shell.requestQueue = nullptr;
}

void TestPaymentsImport::cutRunClosedOnlyOnTheOperatorsWord()
{
    // A run cancelled half-way stays for the next window; Cancel there asks
    // before the rest is given up ("Нет" the default) and "Нет" keeps it.
    StartLongRun();
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    const int stored = station->core->GetNextPaymentID();
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    delete widget;
    widget = nullptr;

    for (const bool answer : {false, true}) {
        QVERIFY(PaymentsImportWidget::CutRunWaiting());
        station->shell.dialogs.Clear();
        station->shell.dialogs.questions.clear();
        station->shell.dialogs.questionDefaultNo.clear();
        station->shell.dialogs.questionButtons.clear();
        station->shell.dialogs.questionIcons.clear();
        Open();
        QCOMPARE(widget->LoadedRunSummary().Records, 20);
        QVERIFY(widget->LoadedRun().ID > 0);
        QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
        QVERIFY(station->shell.dialogs.notices.first().text.contains(
            QStringLiteral("Нажмите «Выполнить», чтобы продолжить импорт с записи № %1").arg(stored + 1)));
        station->shell.dialogs.answer = answer;
        ButtonOf(QStringLiteral("cancelImportButton"))->click();
        QCOMPARE(station->shell.dialogs.questions.size(), 1);
        QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
        QVERIFY(station->shell.dialogs.questions.first().contains(
            QStringLiteral("не зарегистрировано записей: %1").arg(20 - stored)));
        delete widget;
        widget = nullptr;
    }
    QVERIFY(!PaymentsImportWidget::CutRunWaiting());
    QVERIFY(station->core->GetUnendedImportRuns().isEmpty());
    Open();
    QCOMPARE(widget->LoadedRun().ID, -1);
    QCOMPARE(station->core->GetNextPaymentID(), stored);
}

void TestPaymentsImport::cutRunFinishedByAReloadIsClosed()
{
    // A run cut short; its file loaded again and run, the records registered
    // before left out: what the cut run had left is paid now, so it is
    // closed, and nothing names it again. The summary counts the payments
    // this run registered, not those of the run before.
    AnswerRepeat(QStringLiteral("Enter"));
    QString path;
    StartLongRun(&path);
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    const int stored = station->core->GetNextPaymentID();
    QVERIFY(stored >= 2 && stored < 20);
    delete widget;
    widget = nullptr;
    QVERIFY(PaymentsImportWidget::CutRunWaiting());

    Open();
    QVERIFY(widget->LoadedRun().ID > 0);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    station->shell.dialogs.Clear();
    Load(path);
    widget->SetPace(0);
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("%1 из 20 (").arg(stored)), qPrintable(repeatTexts.first()));
    QCOMPARE(summary, PaymentsImportWidget::kDone.arg(20 - stored)
                          + QStringLiteral("\nНе зарегистрировано записей, уже зарегистрированных из импорта: %1").arg(stored));
    QCOMPARE(station->core->GetNextPaymentID(), 20);
    delete widget;
    widget = nullptr;

    // The run cut short has nothing left to pay: closed, never named again.
    station->shell.dialogs.Clear();
    QVERIFY(!PaymentsImportWidget::CutRunWaiting());
    QVERIFY(station->core->GetUnendedImportRuns().isEmpty());
    Open();
    QCOMPARE(widget->LoadedRun().ID, -1);
    QTest::qWait(50);
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(StoredDetails().size(), 20);
}

void TestPaymentsImport::cutRunContinuedAfterACollectionPaysNothingTwice()
{
    // A run cut short; the first half of its file loaded again and run
    // (registering the records of it the cut run had not), then the
    // collection. The cut run goes on: what is left is what no registered
    // payment answers for, the rest is asked about once (one Enter: left
    // out), and a continuation after that asks nothing more about them.
    AnswerRepeat(QStringLiteral("Enter"));
    QByteArray whole;
    QByteArray half;
    for (int i = 0; i < 20; ++i) {
        const QByteArray line = QStringLiteral("%1;501;%2|Иванов;100\n").arg(i + 1).arg(10000 + i).toUtf8();
        whole += line;
        if (i < 10)
            half += line;
    }
    Open();
    Load(WriteFile("day.csv", whole));
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY(widget->Processed() >= 3);
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    const int cut = station->core->GetNextPaymentID();
    QVERIFY(cut >= 3 && cut < 10);
    delete widget;
    widget = nullptr;

    Open();
    Load(WriteFile("first half.csv", half));
    widget->SetPace(0);
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 10);
    delete widget;
    widget = nullptr;
    QVERIFY(station->core->CloseEncashmentPeriod().ID > 0);

    // The cut run: 10 records still unpaid, 10 - cut answered by the reload.
    station->shell.dialogs.Clear();
    QVERIFY(PaymentsImportWidget::CutRunWaiting());
    Open();
    QCOMPARE(widget->LoadedRunSummary().Unpaid(), 10);
    QCOMPARE(widget->LoadedRunSummary().Answered, 10 - cut);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    QVERIFY2(station->shell.dialogs.notices.first().text.contains(
                 QStringLiteral("зарегистрировано платежей: %1, не зарегистрировано записей: 10.").arg(cut)),
             qPrintable(station->shell.dialogs.notices.first().text));
    // Goes on: asked once about the records the reload paid (one Enter
    // leaves them out), then cut again.
    station->shell.dialogs.Clear();
    ForgetQuestions();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QVERIFY(widget->Running());
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("%1 из %2 (").arg(10 - cut).arg(20 - cut)),
             qPrintable(repeatTexts.first()));
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("— в инкассационном периоде № ")), qPrintable(repeatTexts.first()));
    QTRY_VERIFY(widget->Processed() >= 1);
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    const int second = station->core->GetNextPaymentID();
    QVERIFY(second > 10 && second < 20);
    delete widget;
    widget = nullptr;

    // Goes on again: the records left out are not asked about again.
    station->shell.dialogs.Clear();
    QVERIFY(PaymentsImportWidget::CutRunWaiting());
    Open();
    QCOMPARE(widget->LoadedRunSummary().Unpaid(), 20 - second);
    QCOMPARE(widget->LoadedRunSummary().LeftOut, 10 - cut);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    station->shell.dialogs.Clear();
    ForgetQuestions();
    widget->SetPace(0);
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    QVERIFY(repeatTexts.isEmpty());
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(20 - second)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), 20);
    const QMap<QString, int> details = StoredDetails();
    QCOMPARE(details.size(), 20);
    for (auto it = details.begin(); it != details.end(); ++it)
        QCOMPARE(it.value(), 1);
    QVERIFY(station->core->GetUnendedImportRuns().isEmpty());
}

#ifdef AZIMUTH_LIBRARY
void TestPaymentsImport::runStopsAtASaleTheRegisterRefuses_data()
{
    // What the register does to the first imported payment's sale, and what
    // the stop says about it.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    QTest::newRow("a receipt left open before the run")
        << "open" << "регистратор не открывает новый чек: на нем остался открытым незавершенный чек";
    QTest::newRow("the tender refused, the receipt left open")
        << "tender" << "регистратор не открывает новый чек: на нем остался открытым незавершенный чек";
    QTest::newRow("the answer to the close lost") << "lost"
                                          << "ответ регистратора потерян, исход продажи неизвестен (сверьте с контрольной лентой)";
    QTest::newRow("no connection with the register") << "line" << "регистратор отказал в продаже или недоступен";
}

void TestPaymentsImport::runStopsAtASaleTheRegisterRefuses()
{
    // The register refuses a sale for its state: the run stops there, says
    // why, and leaves the rest; once the register is set right the run goes
    // on, and every payment is sold exactly once.
    QFETCH(QString, fault);
    QFETCH(QString, why);
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    const auto reset = reinterpret_cast<void (*)()>(library.resolve("AzimuthTest_Reset"));
    const auto setResult = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetResult"));
    const auto setLost = reinterpret_cast<void (*)(const char*, int, int)>(library.resolve("AzimuthTest_SetLostAnswer"));
    const auto cancel = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_CancelReceipt"));
    const auto closed = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_ClosedReceipts"));
    QVERIFY(reset && setResult && setLost && cancel && closed);
    reset();
    IskraWinDriver driver;
    QVERIFY(UseRegister(driver, QStringLiteral("2")));
    // The sale follows the registration, as the journal makes it.
    QMetaObject::Connection sale = SellWhenRegistered();

    if (fault == QLatin1String("open")) {
        // A sale of the day before the import, stopped with its receipt open.
        setResult("TenderReceipt", 18, 1);
        const QDateTime now = QDateTime::currentDateTime();
        QVERIFY(queue->RegisterPayment(Payment(-1, 0, 501, QString(), 5000, 4900, "77777&#x9;Утро", -1, 0, now, now,
                                               false)) == 1);
        QVERIFY(cancel != nullptr);
    } else if (fault == QLatin1String("tender")) {
        setResult("TenderReceipt", 18, 1);
    } else if (fault == QLatin1String("lost")) {
        setLost("CloseReceipt", 33, 1);
    } else {
        setResult("OpenDLLPlus", 1, 1);
    }
    const int before = station->core->GetNextPaymentID();
    station->shell.dialogs.Clear();

    QByteArray bytes;
    for (int i = 1; i <= 6; ++i)
        bytes += QStringLiteral("%1;501;%2|Иванов;%3\n").arg(i).arg(20000 + i).arg(100 + i).toUtf8();
    Open();
    Load(WriteFile(QStringLiteral("sold.csv"), bytes));
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QTest::qWait(200);
    // One payment registered, its sale refused once; the run stopped there
    // and said why, in one message besides the register's own.
    QCOMPARE(station->core->GetNextPaymentID(), before + 1);
    const QStringList texts = station->shell.dialogs.Texts();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.last(), PaymentsImportWidget::kStoppedBySale.arg(before + 1).arg(1).arg(why).arg(5));
    QVERIFY(!texts.contains(PaymentsImportWidget::kDone.arg(6)));
    QVERIFY(widget->LoadedRun().ID > 0 && !widget->LoadedRun().Ended.isValid());
    QVERIFY(ButtonOf(QStringLiteral("applyImportButton"))->isEnabled());

    // Set right on the register: the open receipt annulled, the owed sale
    // made (or the begun one found on the tape), then the run continued.
    if (fault != QLatin1String("line") && fault != QLatin1String("lost"))
        QCOMPARE(cancel(), 1);
    const int receiptsBefore = closed();
    for (int id = 1; id <= before + 1; ++id) {
        const Payment payment = station->core->GetPaymentByLocalID(id);
        if (payment.FiscalSale == SaleState::Started)
            QVERIFY(FiscalSale(FiscalSale::ShellContext()).SettleFromTape(id, true));
        else if (payment.FiscalSale == SaleState::Owed)
            FiscalSale(FiscalSale::ShellContext()).Run(id);
    }
    station->shell.dialogs.Clear();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    // The payments this part registered, and the one registered before.
    QCOMPARE(station->shell.dialogs.Texts(),
             QStringList{PaymentsImportWidget::kDone.arg(5)
                         + QStringLiteral("\nЗаписей, зарегистрированных этим импортом раньше: 1")});
    QCOMPARE(station->core->GetNextPaymentID(), before + 6);
    for (int id = 1; id <= before + 6; ++id)
        QCOMPARE(station->core->GetPaymentByLocalID(id).FiscalSale, SaleState::Made);
    // One receipt per payment sold since the register was set right, the
    // owed ones included: none twice.
    const int owedBefore = fault == QLatin1String("lost") ? 0 : before + 1;
    QCOMPARE(closed() - receiptsBefore, owedBefore + 5);
    disconnect(sale);
    station->shell.settings.UseIskraDevice = false;
    station->shell.iskraDriver = nullptr;
}
void TestPaymentsImport::noSectionToldOncePerRun()
{
    // No section set: every sale of a run goes to the default one, and the
    // operator is told so once for the run, not at every line.
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    const auto reset = reinterpret_cast<void (*)()>(library.resolve("AzimuthTest_Reset"));
    const auto closed = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_ClosedReceipts"));
    QVERIFY(reset && closed);
    reset();
    IskraWinDriver driver;
    QVERIFY(UseRegister(driver, QStringLiteral("")));
    QMetaObject::Connection sale = SellWhenRegistered();
    const int before = closed();
    for (int pass = 0; pass < 2; ++pass) {
        station->shell.dialogs.Clear();
        QByteArray bytes;
        for (int i = 1; i <= 3; ++i)
            bytes += QStringLiteral("%1;501;%2|Иванов;%3\n").arg(i).arg(30000 + 10 * pass + i).arg(100 + i).toUtf8();
        Open();
        Load(WriteFile(QStringLiteral("sold%1.csv").arg(pass), bytes));
        widget->SetPace(0);
        RunToEnd();
        QTRY_COMPARE(station->shell.dialogs.Texts(), (QStringList{FiscalSale::kNoSection, PaymentsImportWidget::kDone.arg(3)}));
        delete widget;
        widget = nullptr;
    }
    QCOMPARE(closed() - before, 6);
    // A sale outside a run says it each time.
    station->shell.dialogs.Clear();
    const QDateTime now = QDateTime::currentDateTime();
    queue->RegisterPayment(Payment(-1, 0, 501, QString(), 5000, 4900, "77777&#x9;Утро", -1, 0, now, now, false));
    queue->RegisterPayment(Payment(-1, 0, 501, QString(), 5100, 5000, "77778&#x9;Утро", -1, 0, now, now, false));
    QCOMPARE(station->shell.dialogs.Texts(), (QStringList{FiscalSale::kNoSection, FiscalSale::kNoSection}));
    disconnect(sale);
    station->shell.settings.UseIskraDevice = false;
    station->shell.iskraDriver = nullptr;
}
#endif

void TestPaymentsImport::nothingRunOnceTheLockIsLost()
{
    // The program's data folder lock removed while it runs: it may no longer
    // be the folder's one program, so it starts no run, and a run going on
    // stops before the next record; both say why and how many are left.
    DataFolderLock lock(station->shell.dataPath);
    QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
    StartLongRun();
    QVERIFY(QFile::remove(lock.Path()));
    QTRY_VERIFY(!widget->Running());
    const int stored = station->core->GetNextPaymentID();
    QVERIFY(stored >= 2 && stored < 20);
    const QString why = QStringLiteral("файл блокировки %1 удален").arg(QDir::toNativeSeparators(lock.Path()));
    QTRY_COMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kLockLost.arg(why).arg(20 - stored)});
    station->shell.dialogs.Clear();
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QVERIFY(!widget->Running());
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kLockLost.arg(why).arg(20 - stored)});
    QCOMPARE(station->core->GetNextPaymentID(), stored);
}

void TestPaymentsImport::prefixedSpellingsAreOneRecord_data()
{
    // A phone provider whose field puts "+7" before the value: the same
    // numbers with and without the prefix are one record, whichever came
    // first; a file that mixes them registers only the new ones by default.
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<int>("matching");
    QStringList bare;
    QStringList prefixed;
    for (int i = 1; i <= 5; ++i) {
        bare << QStringLiteral("%1;504;917200000%1;100").arg(i);
        prefixed << QStringLiteral("%1;504;+7917200000%1;100").arg(i);
    }
    QTest::newRow("without, then with the prefix") << bare << prefixed << 5;
    QTest::newRow("with, then without the prefix") << prefixed << bare << 5;
    QStringList mixed = prefixed.mid(0, 3);
    mixed << QStringLiteral("4;504;9172000006;100") << QStringLiteral("5;504;+79172000007;100");
    QTest::newRow("a mixed file") << bare << mixed << 3;
    QTest::newRow("a mixed file after a mixed one") << (bare.mid(0, 2) + prefixed.mid(2)) << mixed << 3;
}

void TestPaymentsImport::prefixedSpellingsAreOneRecord()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(int, matching);
    StoreProvider(504, [](Provider& p) {
        p.PaymentFields = QStringList{"1", "2", "3", "Телефон", "\\d{10}", "", "+7;1"}.join('\t');
    });
    AnswerRepeat(QStringLiteral("Enter"));
    Open();
    Load(WriteFile(QStringLiteral("first.csv"), (first.join('\n') + '\n').toUtf8()));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 5);
    // What was paid is sent with the prefix, whatever the file said.
    for (const QString& details : StoredDetails().keys())
        QVERIFY2(details.startsWith(QStringLiteral("+7917200000")), qPrintable(details));
    Load(WriteFile(QStringLiteral("second.csv"), (second.join('\n') + '\n').toUtf8()));
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    QCOMPARE(repeatTexts.size(), 1);
    QVERIFY2(repeatTexts.first().contains(QStringLiteral("%1 из 5 (зарегистрированы ").arg(matching)),
             qPrintable(repeatTexts.first()));
    QCOMPARE(repeatDefaults.first(), PaymentsImportWidget::kOnlyNew.arg(5 - matching));
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(5 - matching)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), 5 + 5 - matching);
    // Each number paid once.
    const QMap<QString, int> stored = StoredDetails();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
}

// What the server said of each payment: state code and status.
using ToldCodes = QList<QPair<int, int>>;

void TestPaymentsImport::refusedBeforeCountedApart_data()
{
    // What the server said of the three payments of the file's first import
    // (state code, status): a record whose payment was refused for good
    // (516, the workstation's give-up 517/201, a provider's refusal 100/200)
    // paid nothing and is new; one not answered yet, refused for the time
    // being or accepted may have paid.
    QTest::addColumn<ToldCodes>("told");
    QTest::addColumn<int>("paidNothing");
    using Told = ToldCodes;
    QTest::newRow("516, 517/201, accepted") << Told{{516, 0}, {517, 201}, {100, 100}} << 2;
    QTest::newRow("a provider's refusal, not answered, passing") << Told{{100, 200}, {-1, 0}, {300, 0}} << 1;
    QTest::newRow("all refused for good") << Told{{516, 0}, {511, 0}, {517, 201}} << 3;
    QTest::newRow("none refused") << Told{{100, 100}, {-1, 0}, {100, 3}} << 0;
}

void TestPaymentsImport::refusedBeforeCountedApart()
{
    // Imported again: the records that paid nothing are counted apart in the
    // question, told as not paid, and registered by its default; those that
    // may have paid are not. Nothing is paid twice.
    QFETCH(ToldCodes, told);
    QFETCH(int, paidNothing);
    AnswerRepeat(QStringLiteral("Enter"));
    Open();
    const QString file = kA + kB + QStringLiteral("3;501;33333|Сидоров;200\n");
    Load(WriteFile(QStringLiteral("day.csv"), file.toUtf8()));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 3);
    for (int id = 1; id <= 3; ++id)
        QVERIFY(station->core->UpdatePaymentStatus(id, told.at(id - 1).first, told.at(id - 1).second, 0, QDateTime(), 1));
    Load(WriteFile(QStringLiteral("again.csv"), file.toUtf8()));
    const QString summary = RunToEnd();
    ReadRepeatQuestions();
    if (paidNothing == 3) {
        // Nothing may have paid: no question, each registered as new.
        QVERIFY(repeatTexts.isEmpty());
    } else {
        QCOMPARE(repeatTexts.size(), 1);
        const QString& text = repeatTexts.first();
        QVERIFY2(text.contains(QStringLiteral("%1 из 3").arg(3 - paidNothing)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Новых записей: %1.").arg(paidNothing)), qPrintable(text));
        QCOMPARE(text.contains(QStringLiteral("их платежи сервер отклонил окончательно: по ним ничего не оплачено")),
                 paidNothing > 0);
        QCOMPARE(repeatDefaults.first(), PaymentsImportWidget::kOnlyNew.arg(paidNothing));
    }
    QVERIFY2(summary.startsWith(PaymentsImportWidget::kDone.arg(paidNothing)), qPrintable(summary));
    QCOMPARE(station->core->GetNextPaymentID(), 3 + paidNothing);
    // The lines paid again are those refused for good.
    for (int id = 4; id <= 3 + paidNothing; ++id) {
        const QString details = station->core->GetPaymentByLocalID(id).PaymentData;
        bool refused = false;
        for (int earlier = 1; earlier <= 3; ++earlier) {
            if (station->core->GetPaymentByLocalID(earlier).PaymentData == details)
                refused = ProcessingAnswer::Refused(told.at(earlier - 1).first, told.at(earlier - 1).second);
        }
        QVERIFY2(refused, qPrintable(details));
    }
}

void TestPaymentsImport::cutRunNamesRecordsLeftOut()
{
    // A run cut short after the operator left out records registered before:
    // its notice counts them, so the records add up.
    AnswerRepeat(QStringLiteral("Enter"));
    Open();
    // The first five lines of the long file, imported before.
    QByteArray before;
    for (int i = 0; i < 5; ++i)
        before += QStringLiteral("%1;501;%2|Иванов;100\n").arg(i + 1).arg(10000 + i).toUtf8();
    Load(WriteFile(QStringLiteral("day.csv"), before));
    RunToEnd();
    QCOMPARE(station->core->GetNextPaymentID(), 5);
    delete widget;
    widget = nullptr;
    StartLongRun();
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    QVERIFY(station->core->GetNextPaymentID() < 25);
    delete widget;
    widget = nullptr;
    station->shell.dialogs.Clear();
    Open();
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    const ImportRunSummary& summary = widget->LoadedRunSummary();
    QVERIFY(summary.LeftOut > 0);
    QCOMPARE(summary.Registered + summary.LeftOut + summary.Unpaid() + summary.Answered, summary.Records);
    const QString text = station->shell.dialogs.notices.first().text;
    QVERIFY2(text.contains(QStringLiteral("уже зарегистрированные из импорта: %1.").arg(summary.LeftOut)), qPrintable(text));
}

void TestPaymentsImport::identity_data()
{
    // The records of a file (number;provider;details;amount), the records
    // registered before (the same form), and the places of the file's
    // records that registered payments answer for.
    QTest::addColumn<QStringList>("file");
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QList<int>>("matched");
    const QStringList day{"1;501;11111|Анна Петрова;100", "2;501;22222|Б;150", "3;502;11111|Анна Петрова;100"};
    QTest::newRow("nothing registered") << day << QStringList{} << QList<int>{};
    QTest::newRow("the same records") << day << day << QList<int>{0, 1, 2};
    QTest::newRow("renumbered, amounts spelt otherwise")
        << day << QStringList{"7;501;11111|Анна Петрова;100.00", "8;501;22222|Б;150,0", "9;502;11111|Анна Петрова;100,00"}
        << QList<int>{0, 1, 2};
    QTest::newRow("the provider tells them apart") << day << QStringList{"1;502;22222|Б;150"} << QList<int>{};
    // What the provider reads alike is one record.
    const QString nbsp = QString(QChar(0x00A0));
    const QString thin = QString(QChar(0x2009));
    QTest::newRow("a space after a value") << day << QStringList{"2;501;22222 |Б ;150"} << QList<int>{1};
    QTest::newRow("a space before a value") << day << QStringList{"2;501; 22222|  Б;150"} << QList<int>{1};
    QTest::newRow("capitals") << day << QStringList{"1;501;11111|АННА ПЕТРОВА;100"} << QList<int>{0};
    QTest::newRow("small letters") << day << QStringList{"2;501;22222|б;150"} << QList<int>{1};
    QTest::newRow("a no-break space") << day << QStringList{"1;501;11111|Анна" + nbsp + "Петрова;100"} << QList<int>{0};
    QTest::newRow("a thin space around") << day << QStringList{"1;501;" + thin + "11111|Анна Петрова" + thin + ";100"}
                                         << QList<int>{0};
    QTest::newRow("a doubled space inside") << day << QStringList{"1;501;11111|Анна  Петрова;100"} << QList<int>{0};
    // "Анна Петрова" with the Latin A, a, e, o, p in place of the Cyrillic ones.
    QTest::newRow("Latin look-alike letters") << day << QStringList{"1;501;11111|Aнна Пeтpовa;100"} << QList<int>{0};
    QTest::newRow("Latin look-alikes in capitals") << day << QStringList{"1;501;11111|AHHA ПETPOBA;100"}
                                                   << QList<int>{0};
    // A letter is taken as the one it looks like only in the case written:
    // a small "t" or "h" is no "т" or "н", while "T" and "H" look like "Т"
    // and "Н" (and "ТОН" is "тон" in capitals).
    const QStringList tone{"1;501;11111|тон;100"};
    QTest::newRow("small letters alike only as capitals") << tone << QStringList{"1;501;11111|toh;100"} << QList<int>{};
    QTest::newRow("the same, the other way") << QStringList{"1;501;11111|toh;100"} << tone << QList<int>{};
    QTest::newRow("capitals alike") << tone << QStringList{"1;501;11111|TOH;100"} << QList<int>{0};
    QTest::newRow("capitals alike, Cyrillic capitals") << QStringList{"1;501;11111|ТОН;100"}
                                                       << QStringList{"1;501;11111|TOH;100"} << QList<int>{0};
    QTest::newRow("small letters alike in both cases") << QStringList{"1;501;11111|сорок;100"}
                                                       << QStringList{"1;501;11111|copoк;100"} << QList<int>{0};
    QTest::newRow("a Latin word in another case") << QStringList{"1;501;11111|Ivanov;100"}
                                                  << QStringList{"1;501;11111|IVANOV;100"} << QList<int>{0};
    // What the provider reads otherwise is another record.
    QTest::newRow("no space between the words") << day << QStringList{"1;501;11111|АннаПетрова;100"} << QList<int>{};
    QTest::newRow("another letter") << day << QStringList{"1;501;11111|Анна Петрович;100"} << QList<int>{};
    QTest::newRow("the values parted otherwise") << day << QStringList{"1;501;11111 Анна|Петрова;100"} << QList<int>{};
    QTest::newRow("another digit") << day << QStringList{"2;501;22223|Б;150"} << QList<int>{};
    QTest::newRow("one kopeck more is another amount") << day << QStringList{"2;501;22222|Б;150.01"} << QList<int>{};
    QTest::newRow("each registered payment answers for one record")
        << QStringList{"1;501;11111|А;100", "2;501;11111|А;100", "3;501;11111|А;100"}
        << QStringList{"5;501;11111|А;100", "6;501;11111|А ;100"} << QList<int>{0, 1};
    QTest::newRow("an amount that is no money matches its own text only")
        << QStringList{"1;501;11111|А;сто", "2;501;11111|А;100"} << QStringList{"1;501;11111|А;СТО "} << QList<int>{0};
}

void TestPaymentsImport::identity()
{
    QFETCH(QStringList, file);
    QFETCH(QStringList, registered);
    QFETCH(QList<int>, matched);
    const auto records = [](const QStringList& lines) {
        const PaymentsImportReader::Result read =
            PaymentsImportReader::Read(lines.join(QLatin1Char('\n')).toUtf8(), QStringLiteral("UTF-8"), QStringLiteral(";"));
        QList<ImportRecord> made = PaymentsImportReader::Records(read.entries);
        for (ImportRecord& record : made)
            record.Identity = ImportIdentity::Of(record, {});
        return made;
    };
    const QList<ImportRecord> ours = records(file);
    QList<ImportRecord> theirs = records(registered);
    for (int i = 0; i < theirs.size(); ++i)
        theirs[i].Registered = QDateTime(QDate(2026, 12, 20), QTime(9, i));
    QList<int> lines;
    for (const ImportAnswer& answer : ImportIdentity::Answer(ours, theirs)) {
        lines.append(answer.Line);
        QCOMPARE(answer.PaymentData, ours.at(answer.Line).PaymentData);
        QVERIFY(answer.By.Registered.isValid());
    }
    QCOMPARE(lines, matched);
    // Only the records asked about are answered.
    QVERIFY(ImportIdentity::Answer({}, theirs).isEmpty());
}

void TestPaymentsImport::saleStop_data()
{
    // After an imported payment's sale: the register in use, the sale
    // recorded on the payment, whether the register was seen with a receipt
    // left open; whether the run goes on.
    QTest::addColumn<bool>("inUse");
    QTest::addColumn<int>("sale");
    QTest::addColumn<bool>("leftOpen");
    QTest::addColumn<bool>("paymentRead");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("no register") << false << int(SaleState::None) << false << true << true;
    QTest::newRow("made") << true << int(SaleState::Made) << false << true << true;
    QTest::newRow("refused, receipt left open") << true << int(SaleState::Owed) << true << true << false;
    QTest::newRow("refused or not reached") << true << int(SaleState::Owed) << false << true << false;
    QTest::newRow("answer lost") << true << int(SaleState::Started) << false << true << false;
    QTest::newRow("payment not read") << true << int(SaleState::Made) << false << false << false;
}

void TestPaymentsImport::saleStop()
{
    QFETCH(bool, inUse);
    QFETCH(int, sale);
    QFETCH(bool, leftOpen);
    QFETCH(bool, paymentRead);
    QFETCH(bool, goesOn);
    Payment payment;
    payment.ID = paymentRead ? 7 : -1;
    payment.FiscalSale = SaleState(sale);
    QCOMPARE(ImportSaleStop(inUse, payment, leftOpen).isEmpty(), goesOn);
}

void TestPaymentsImport::runOwner()
{
    // A run is continued only where its owner no longer runs (the one owner
    // check, WorkOwner::Of): this process, one gone, never a live one or
    // another workstation's.
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(other.waitForStarted(10000));
    const WorkOwner owner = WorkOwner::ForProcess(other.processId());
    QVERIFY(owner.IsKnown());

    // A window leaves a live process's run alone, and another workstation's.
    for (const QString& stored :
         {owner.Stored(), WorkOwner{QStringLiteral("elsewhere-") + owner.workstation, 1, 1, QString()}.Stored()}) {
        ImportRun run;
        run.File = QStringLiteral("other.csv");
        run.Began = QDateTime::currentDateTime();
        run.Owner = stored;
        QVERIFY(station->core->AddImportRun(run, PaymentsImportReader::Records({PaymentsImportEntry{1, 501, "12345|А", "100"}}))
                > 0);
    }
    QVERIFY(!PaymentsImportWidget::CutRunWaiting());
    Open();
    QCOMPARE(widget->LoadedRun().ID, -1);
    delete widget;
    widget = nullptr;

    other.kill();
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(WorkOwner::Of(owner), WorkOwner::State::Ended);
    QVERIFY(PaymentsImportWidget::CutRunWaiting());
    Open();
    QCOMPARE(widget->LoadedRun().Owner, owner.Stored());
    QCOMPARE(widget->LoadedRunSummary().Records, 1);
    QCOMPARE(widget->LoadedRunSummary().Unpaid(), 1);
}

// Amounts the entered-amount box refuses, though its pattern's "." takes any
// character: each line is listed with the box's refusal and nothing is stored.
void TestPaymentsImport::amountsRefused_data()
{
    QTest::addColumn<QString>("amount");
    QTest::newRow("exponent form") << "1e3";
    QTest::newRow("exponent with a sign") << "1e+3";
    QTest::newRow("another separator") << "12x50";
    QTest::newRow("leading zero") << "0100";
    QTest::newRow("three decimals") << "1.234";
}

void TestPaymentsImport::amountsRefused()
{
    QFETCH(QString, amount);
    Open();
    Load(WriteFile("amount.csv", QStringLiteral("1;501;12345|Иванов;%1\n").arg(amount).toUtf8()));
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QCOMPARE(widget->Entries().size(), 1);
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QTRY_COMPARE(station->shell.dialogs.notices.size(), 1);
    QCOMPARE(widget->Errors(), QStringList{QStringLiteral("1 - ") + PaymentChecks::kEnteredInvalid});
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{PaymentsImportWidget::kSomeFailed});
    QCOMPARE(station->core->GetNextPaymentID(), 0);
}

void TestPaymentsImport::cancelDuringRun()
{
    QByteArray bytes;
    for (int i = 0; i < 20; ++i)
        bytes += QStringLiteral("%1;501;%2|Иванов;100\n").arg(i + 1).arg(10000 + i).toUtf8();
    Open();
    Load(WriteFile("long.csv", bytes));
    QCOMPARE(widget->Entries().size(), 20);
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY(widget->Processed() >= 2);
    ButtonOf(QStringLiteral("cancelImportButton"))->click();
    QVERIFY(!widget->Running());
    QVERIFY(!widget->isVisible());
    const int stored = station->core->GetNextPaymentID();
    QVERIFY(stored >= 2 && stored < 20);
    QTest::qWait(400);
    QCOMPARE(station->core->GetNextPaymentID(), stored);
    QVERIFY(station->shell.dialogs.notices.isEmpty());
    QVERIFY(widget->Entries().isEmpty());
}

QTEST_MAIN(TestPaymentsImport)
#include "tst_paymentsimport.moc"
