// The payments import against the real core and the local test peer: the
// file read in its code pages, the lines skipped and refused, the run
// registering the good lines one at a time while the window stays
// responsive, and the operator's own payment window left alone.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "common/workinhand.h"
#include "paymentchecks.h"
#include "paymentfield.h"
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
    void secondRunOfTheSameRecordsAsks();
    void sameRecordsLoadedAgainAsk_data();
    void sameRecordsLoadedAgainAsk();
    void amountsRefused_data();
    void amountsRefused();
    void cancelDuringRun();

private:
    void StoreProvider(int id, const std::function<void(Provider&)>& adjust = {});
    QString WriteFile(const QString& name, const QByteArray& bytes);
    PaymentsImportWidget* Open();
    void Load(const QString& path, const QString& delimiter = QStringLiteral(";"), int encoding = 0);
    QPushButton* ButtonOf(const QString& name) const;

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PaymentStation> station;
    std::unique_ptr<RequestsManager> queue;
    PaymentsImportWidget* widget = nullptr;
};

void TestPaymentsImport::init()
{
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

    // Nothing chosen, or a path typed by hand: no file.
    ButtonOf(QStringLiteral("importButton"))->click();
    widget->findChild<QLineEdit*>(QStringLiteral("importFilePathBox"))->setText(dir->filePath("typed.csv"));
    ButtonOf(QStringLiteral("importButton"))->click();
    QCOMPARE(station->shell.dialogs.Texts(), QStringList(2, PaymentsImportWidget::kNoFile));
    station->shell.dialogs.Clear();

    // The browse dialog, then an empty delimiter: the warning, and ";".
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
             (QStringList{PaymentsImportWidget::kNoDelimiter,
                          PaymentsImportWidget::kBadLines + QStringLiteral("\nПропущено строк: 2 (2, 3)")}));
    QCOMPARE(station->shell.dialogs.notices.last().level, 1);
    auto* view = widget->findChild<QTreeWidget*>(QStringLiteral("PaymentsView"));
    QCOMPARE(view->topLevelItemCount(), 2);
    QStringList firstRow;
    for (int column = 0; column < 4; ++column)
        firstRow << view->topLevelItem(0)->text(column);
    QCOMPARE(firstRow, (QStringList{"1", "501", "12345|Иванов", "100"}));

    // Loading again replaces the records; a file that cannot be opened loads nothing.
    station->shell.dialogs.Clear();
    Load(dir->filePath("missing.csv"));
    QCOMPARE(station->shell.dialogs.Texts(), QStringList{QStringLiteral("Ошибка открытия файла импорта")});
    QCOMPARE(station->shell.dialogs.notices.last().level, 2);
    QVERIFY(widget->Entries().isEmpty());
    QCOMPARE(view->topLevelItemCount(), 0);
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

void TestPaymentsImport::secondRunOfTheSameRecordsAsks()
{
    // The duplicate check is off (PaymentCheckType 0): only the question
    // stands between a second press and every line paid twice.
    Open();
    const QByteArray twice = QStringLiteral("1;501;12345|Иванов;100\n2;501;54321|Петров;2.5\n3;999;1|Х;1\n").toUtf8();
    Load(WriteFile("twice.csv", twice));
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QCOMPARE(station->core->GetNextPaymentID(), 2);
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    const QString when = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy"));

    // Pressed again: asked, naming when and how many were registered, "Нет"
    // the default; "Нет" registers nothing.
    station->shell.dialogs.answer = false;
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    const QString question = station->shell.dialogs.questions.first();
    QVERIFY2(question.startsWith(QStringLiteral("Повторный импорт платежей: Эти записи уже импортированы ")), qPrintable(question));
    QVERIFY2(question.contains(QStringLiteral("(файл twice.csv): зарегистрировано платежей: 2 (записей в файле: 3). "
                                              "Выполнить импорт еще раз? Каждый платеж будет зарегистрирован повторно.")),
             qPrintable(question));
    QVERIFY(!widget->Running());
    QTest::qWait(300);
    QCOMPARE(station->core->GetNextPaymentID(), 2);

    // "Да": the operator's word, the lines registered again.
    station->shell.dialogs.answer = true;
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QCOMPARE(station->core->GetNextPaymentID(), 4);

    // Other records: no question.
    station->shell.dialogs.questions.clear();
    Load(WriteFile("other.csv", QStringLiteral("1;501;11111|Орлов;10\n").toUtf8()));
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QVERIFY(station->shell.dialogs.questions.isEmpty());
    QCOMPARE(station->core->GetNextPaymentID(), 5);
}

void TestPaymentsImport::sameRecordsLoadedAgainAsk_data()
{
    // How the same records come back: loaded again ("Импорт") in the same
    // window, in a new window, under another name with another delimiter and
    // code page.
    QTest::addColumn<int>("how");
    QTest::newRow("loaded again in the same window") << 0;
    QTest::newRow("in a new window") << 1;
    QTest::newRow("another name, delimiter and code page") << 2;
}

void TestPaymentsImport::sameRecordsLoadedAgainAsk()
{
    QFETCH(int, how);
    Open();
    const QString text = QStringLiteral("1;501;12345|Иванов;100\n2;501;54321|Петров;2.5\n3;501;11111|Орлов;7\n");
    Load(WriteFile("day.csv", text.toUtf8()));
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!widget->Running(), 20000);
    QCOMPARE(station->core->GetNextPaymentID(), 3);
    QVERIFY(station->shell.dialogs.questions.isEmpty());

    if (how >= 1) {
        delete widget;
        Open();
    }
    if (how == 2) {
        QString copy = text;
        copy.replace(QLatin1Char(';'), QLatin1Char('#'));
        QTextCodec* koi = QTextCodec::codecForName("KOI8-R");
        Load(WriteFile("copy of day.csv", koi->fromUnicode(copy)), QStringLiteral("#"), 1);
    } else {
        Load(dir->filePath(QStringLiteral("day.csv")));
    }
    QCOMPARE(widget->Entries().size(), 3);
    station->shell.dialogs.answer = false;  // Enter: "Нет"
    ButtonOf(QStringLiteral("applyImportButton"))->click();
    QCOMPARE(station->shell.dialogs.questions.size(), 1);
    QCOMPARE(station->shell.dialogs.questionDefaultNo, QList<bool>{true});
    QVERIFY2(station->shell.dialogs.questions.first().contains(
                 QStringLiteral("(файл day.csv): зарегистрировано платежей: 3 (записей в файле: 3)")),
             qPrintable(station->shell.dialogs.questions.first()));
    QTest::qWait(300);
    QVERIFY(!widget->Running());
    QCOMPARE(station->core->GetNextPaymentID(), 3);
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
