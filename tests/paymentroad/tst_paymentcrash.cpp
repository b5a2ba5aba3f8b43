// No payment lost or doubled when the workstation dies: a helper program
// registers payments and is killed with SIGKILL at a chosen moment; a second
// run sends what the database holds. Every registered payment must be in the
// store exactly once, sent, and accepted by the server once.
#include <QTest>

#include <QLabel>
#include <QLibrary>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTreeWidget>

#include "DataFolderLock.h"
#include "fiscalsale.h"
#include "iskrawindriver.h"
#include "owedsaleswindow.h"
#include "paymentstation.h"

#include <cstdio>

using namespace roadtest;

namespace {

class Helper
{
public:
    Helper()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~Helper()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The stand-in register keeps its memory in this file.
    void KeepRegisterIn(const QString& stateFile)
    {
        QProcessEnvironment environment = process.processEnvironment();
        environment.insert(QStringLiteral("AZIMUTH_STATE_FILE"), stateFile);
        process.setProcessEnvironment(environment);
    }
    void Start(const QStringList& arguments)
    {
        process.start(QStringLiteral(CRASH_HELPER), arguments);
    }
    // Reads what the helper said so far.
    QStringList Lines()
    {
        output += QString::fromUtf8(process.readAllStandardOutput());
        return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int Registered()
    {
        int count = 0;
        for (const QString& line : Lines())
            count += line.startsWith(QStringLiteral("registered ")) ? 1 : 0;
        return count;
    }
    void Kill()
    {
        process.kill();   // SIGKILL
        QTest::qWaitFor([&]() { return process.state() == QProcess::NotRunning; }, 5000);
    }

    QProcess process;
    QString output;
};

// The register's settings in a data folder.
bool WriteRegisterSettings(const QString& folder)
{
    QFile file(QDir(folder).filePath(QStringLiteral("devices.config.xml")));
    const QByteArray content =
        "<?xml version='1.0' encoding='UTF-8'?>\n<devices>\n    <printer/>\n    <iskra>\n"
        "        <port>COM3</port>\n        <baudrate>9600</baudrate>\n        <oper>Кассир</oper>\n"
        "        <operPass>0042</operPass>\n        <roomId>1</roomId>\n        <placeId>1</placeId>\n"
        "        <accountId>1</accountId>\n        <sectionId>1</sectionId>\n    </iskra>\n</devices>\n";
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Receipts the stand-in register closed in this process.
int ClosedReceipts()
{
    QLibrary library(QStringLiteral(AZIMUTH_LIBRARY));
    const auto closed = reinterpret_cast<int (*)()>(library.resolve("AzimuthTest_ClosedReceipts"));
    return closed ? closed() : -1;
}

} // namespace

class PaymentCrashTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAndRestarted_data();
    void killedAndRestarted();
    void killedAtTheSale();
    void killedBeforeOrInTheSaleTheSaleIsOwed_data();
    void killedBeforeOrInTheSaleTheSaleIsOwed();
    void killedAtARegisterCallOneReceiptEach_data();
    void killedAtARegisterCallOneReceiptEach();
    void saleOfALiveProgramIsItsOwn_data();
    void saleOfALiveProgramIsItsOwn();
};

void PaymentCrashTest::initTestCase()
{
    QString error;
    QVERIFY2(SharedPki(&error), qPrintable(error));
}

void PaymentCrashTest::killedAndRestarted_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("before the send") << QStringLiteral("before");
    QTest::newRow("with a batch in flight") << QStringLiteral("inflight");
    QTest::newRow("between reply and store") << QStringLiteral("reply");
}

void PaymentCrashTest::killedAndRestarted()
{
    QFETCH(QString, when);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const peer::Pki* pki = SharedPki();

    peer::TestPeer peer;
    peer::Config config;
    config.listeners = {{QStringLiteral("processing"), 0, false}};
    config.agentPublicKeyPath = pki->agentPublicKey;
    config.serverPrivateKeyPath = pki->serverPrivateKey;
    QString error;
    QVERIFY2(peer.Start(config, &error), qPrintable(error));
    peer::PaymentServer server(&peer);
    const QString port = QString::number(peer.Port(QStringLiteral("processing")));

    // The first run, killed.
    QStringList registered;
    {
        Helper first;
        const QString target = when == QLatin1String("before") ? QString::number(DeadPort()) : port;
        if (when == QLatin1String("inflight"))
            server.FailNextReplies(peer::Fault::None, 1000, 8000);   // processed, answered late
        QMetaObject::Connection onReply;
        if (when == QLatin1String("reply")) {
            onReply = connect(&peer, &peer::TestPeer::ReplySent, this, [&]() { first.process.kill(); });
        }
        first.Start({QStringLiteral("register"), folder.path(), pki->dir, target, QStringLiteral("12"), when});
        QVERIFY(first.process.waitForStarted(10000));
        if (when == QLatin1String("before")) {
            QVERIFY(QTest::qWaitFor([&]() { return first.Lines().contains(QStringLiteral("all registered")); },
                                    30000));
        } else if (when == QLatin1String("inflight")) {
            QVERIFY(QTest::qWaitFor([&]() { return server.Payments().size() >= 3; }, 30000));
        } else {
            QVERIFY(QTest::qWaitFor([&]() { return first.process.state() == QProcess::NotRunning; }, 30000));
        }
        first.Kill();
        disconnect(onReply);
        QVERIFY2(first.Registered() > 0, qPrintable(first.output));
        for (const QString& line : first.Lines()) {
            if (line.startsWith(QStringLiteral("registered ")))
                registered << line;
        }
        server.FailNextReplies(peer::Fault::None, 0, 0);
    }

    // The next start sends what the first left.
    Helper second;
    second.Start({QStringLiteral("finish"), folder.path(), pki->dir, port});
    // The peer answers from this thread: wait with the event loop running.
    QVERIFY(QTest::qWaitFor([&]() { return second.process.state() == QProcess::NotRunning; }, 90000));
    const bool done = second.Lines().contains(QStringLiteral("done"));
    QVERIFY2(second.process.exitCode() == 0 && done,
             qPrintable(second.output + QString::fromUtf8(second.process.readAllStandardError())));

    // What the store holds.
    PaymentStation check(folder.path());
    QVERIFY2(check.StartWithoutPeer(0, &error), qPrintable(error));
    const QList<Payment> stored = check.core->GetPayments(QDateTime(QDate(2000, 1, 1), QTime(0, 0)),
                                                          QDateTime(QDate(2100, 1, 1), QTime(0, 0)), -1);
    QVERIFY(!stored.isEmpty());
    QSet<QString> payData;
    for (const Payment& payment : stored) {
        QVERIFY2(!payData.contains(payment.PaymentData), qPrintable(payment.PaymentData));
        payData.insert(payment.PaymentData);
        // Sent and accepted, with the server's one transaction.
        QCOMPARE(payment.StateCode, 100);
        const peer::ServerPayment held = server.Payment(payment.ID);
        QCOMPARE(held.payData, payment.PaymentData);
        QCOMPARE(held.acceptedCount, 1);
        QCOMPARE(payment.CorvaneID, held.transactionId);
    }
    // Every payment the first run registered is there, under its id.
    for (const QString& line : registered) {
        const QStringList parts = line.split(QLatin1Char(' '));
        const int id = parts.value(1).toInt();
        QVERIFY2(id > 0, qPrintable(line));
        QCOMPARE(check.core->GetPaymentByLocalID(id).PaymentData, parts.value(2));
    }
    QVERIFY(stored.size() >= registered.size());
    QCOMPARE(server.Payments().size(), stored.size());
    QCOMPARE(server.MaxAcceptedCount(), 1);
}

void PaymentCrashTest::killedAtTheSale()
{
    // Killed between storing the payment and its sale on the register: after
    // the restart its amount is in the open encashment period, once, and the
    // period's summary counts it; the next payment joins the same period.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const peer::Pki* pki = SharedPki();
    const QString port = QString::number(DeadPort());
    for (int run = 0; run < 2; ++run) {
        Helper helper;
        helper.Start({QStringLiteral("sale"), folder.path(), pki->dir, port, QStringLiteral("1"),
                      QStringLiteral("sale-%1").arg(run)});
        QVERIFY(helper.process.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&]() { return helper.process.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(helper.process.exitStatus(), QProcess::CrashExit);
        QVERIFY2(helper.Lines().contains(QStringLiteral("sale of %1").arg(run + 1)), qPrintable(helper.output));

        PaymentStation check(folder.path());
        QString error;
        QVERIFY2(check.StartWithoutPeer(0, &error), qPrintable(error));
        const Encashment period = check.core->GetCurrentEncashmentPeriod();
        QCOMPARE(period.ID, 1);
        QCOMPARE(period.Amount, 15050.0 * (run + 1));
        QCOMPARE(period.Profit, 250.0 * (run + 1));
        QCOMPARE(check.core->GetEncashmentFigures(period.ID).total, run + 1);
        QCOMPARE(check.core->GetPaymentByLocalID(run + 1).PaymentData, QStringLiteral("sale-%1").arg(run));
    }
}

void PaymentCrashTest::killedBeforeOrInTheSaleTheSaleIsOwed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("state");      // the payment's recorded sale after the kill
    QTest::addColumn<QString>("shown");  // as the owed sales' window shows it
    QTest::newRow("killed before its receipt") << "sale" << int(SaleState::Owed) << "Не проведена";
    QTest::newRow("killed with its receipt open") << "midsale" << int(SaleState::Started)
                                                  << "Начата, исход неизвестен";
}

void PaymentCrashTest::killedBeforeOrInTheSaleTheSaleIsOwed()
{
    // Killed between storing the payment and closing its receipt: after the
    // restart the payment is listed as owing its sale, the sale is made once
    // from that list, and the journal's "Чек" on the sold payment makes no
    // second sale unless the operator says so.
    QFETCH(QString, mode);
    QFETCH(int, state);
    QFETCH(QString, shown);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(WriteRegisterSettings(folder.path()));
    const peer::Pki* pki = SharedPki();
    {
        Helper helper;
        helper.Start({mode, folder.path(), pki->dir, QString::number(DeadPort()), QStringLiteral("1"),
                      QStringLiteral("owed")});
        QVERIFY(helper.process.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&]() { return helper.process.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(helper.process.exitStatus(), QProcess::CrashExit);
        QVERIFY2(helper.output.contains(QStringLiteral("sale of 1")) || helper.Lines().join(' ').contains("sale of 1"),
                 qPrintable(helper.output));
    }

    PaymentStation station(folder.path());
    QString error;
    QVERIFY2(station.StartWithoutPeer(0, &error), qPrintable(error));
    const QList<Payment> owing = station.core->GetPaymentsOwingFiscalSale();
    QCOMPARE(owing.size(), 1);
    QCOMPARE(owing.first().ID, 1);
    QCOMPARE(owing.first().PaymentData, QStringLiteral("owed"));
    QCOMPARE(int(owing.first().FiscalSale), state);

    IskraWinDriver driver;
    driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY(driver.LoadSettings(folder.path()));
    station.shell.iskraDriver = &driver;
    station.shell.settings.UseIskraDevice = true;
    station.shell.user.Name = QStringLiteral("Кассир");
    const int closedBefore = ClosedReceipts();

    // The list at start, and its sale.
    OwedSalesWindow window;
    QCOMPARE(window.Reload(), 1);
    QCOMPARE(window.View()->topLevelItem(0)->text(5), shown);
    station.shell.dialogs.answer = true;  // a sale begun before is made only when confirmed
    window.Sell();
    QCOMPARE(ClosedReceipts(), closedBefore + 1);
    QCOMPARE(window.Count(), 0);
    QCOMPARE(station.core->GetPaymentByLocalID(1).FiscalSale, SaleState::Made);
    QCOMPARE(station.shell.dialogs.questions.size(), state == int(SaleState::Started) ? 1 : 0);
    // "Да" sells: one Enter says "Нет".
    QCOMPARE(station.shell.dialogs.questionDefaultNo, QList<bool>(station.shell.dialogs.questions.size(), true));

    // "Чек" on the sold payment: asked, refused, nothing sold; confirmed, sold.
    station.shell.dialogs.questions.clear();
    station.shell.dialogs.answer = false;
    FiscalSale(FiscalSale::ShellContext()).Run(1);
    QCOMPARE(ClosedReceipts(), closedBefore + 1);
    QCOMPARE(station.shell.dialogs.questions.size(), 1);
    QCOMPARE(station.shell.dialogs.questionDefaultNo.last(), true);
    QVERIFY2(station.shell.dialogs.questions.first().contains(QStringLiteral("уже проведена")),
             qPrintable(station.shell.dialogs.questions.first()));
    station.shell.dialogs.answer = true;
    FiscalSale(FiscalSale::ShellContext()).Run(1);
    QCOMPARE(ClosedReceipts(), closedBefore + 2);
    QCOMPARE(station.core->GetPaymentByLocalID(1).FiscalSale, SaleState::Made);
    QVERIFY(station.core->GetPaymentsOwingFiscalSale().isEmpty());
}

void PaymentCrashTest::killedAtARegisterCallOneReceiptEach_data()
{
    // The register kills the workstation at a call of the second payment's
    // sale, before it did its work or after.
    // What the operator then does for it.
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("when");
    QTest::addColumn<QStringList>("done");
    const QStringList sold{"sell 2"};
    const QStringList begun{"settle 2 not-on-tape"};
    const QStringList leftOpen{"settle 2 not-on-tape", "annulled the open receipt", "sell 2"};
    const QStringList printed{"settle 2 on-tape"};
    const QStringList nothing;
    const QList<std::tuple<const char*, QStringList, QStringList>> rows{
        {"OpenDLLPlus", sold, sold},          {"StartSeans", sold, sold},
        {"StartReceipt", begun, leftOpen},    {"ItemDepReceiptPlus", leftOpen, leftOpen},
        {"TotalReceipt", leftOpen, leftOpen}, {"TenderReceipt", leftOpen, leftOpen},
        {"CloseReceipt", leftOpen, printed},  {"CloseDLL", nothing, nothing}};
    for (const auto& [function, before, after] : rows) {
        QTest::addRow("%s before", function) << QString::fromLatin1(function) << "before" << before;
        QTest::addRow("%s after", function) << QString::fromLatin1(function) << "after" << after;
    }
}

void PaymentCrashTest::killedAtARegisterCallOneReceiptEach()
{
    // The register keeps its open receipt and its control tape across the
    // kill, as a real one does. Once the owed sales' list is worked through
    // (a begun sale settled from the tape, a receipt left open annulled on
    // the register), every payment stored has exactly one receipt on the
    // tape, no sale is owed, and no sale was made again on a question.
    QFETCH(QString, function);
    QFETCH(QString, when);
    QFETCH(QStringList, done);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(WriteRegisterSettings(folder.path()));
    const QString state = folder.filePath(QStringLiteral("register.state"));
    const peer::Pki* pki = SharedPki();
    const QString port = QString::number(DeadPort());
    {
        Helper helper;
        helper.KeepRegisterIn(state);
        helper.Start({QStringLiteral("fiscalkill"), folder.path(), pki->dir, port, QStringLiteral("3"), function,
                      QStringLiteral("2"), when});
        QVERIFY(helper.process.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&]() { return helper.process.state() == QProcess::NotRunning; }, 30000));
        QVERIFY2(helper.process.exitStatus() == QProcess::CrashExit, qPrintable(helper.output + helper.Lines().join('\n')));
    }
    Helper work;
    work.KeepRegisterIn(state);
    work.Start({QStringLiteral("fiscalwork"), folder.path(), pki->dir, port});
    QVERIFY(work.process.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&]() { return work.process.state() == QProcess::NotRunning; }, 60000));
    const QStringList lines = work.Lines();
    const QString said = lines.join('\n') + QString::fromUtf8(work.process.readAllStandardError());
    QVERIFY2(work.process.exitStatus() == QProcess::NormalExit && work.process.exitCode() == 0, qPrintable(said));
    QVERIFY2(lines.contains(QStringLiteral("left 0")), qPrintable(said));
    QStringList actions;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("sell ")) || line.startsWith(QStringLiteral("settle "))
            || line.startsWith(QStringLiteral("annulled")))
            actions << line;
    }
    QVERIFY2(actions == done, qPrintable(said));
    for (const QString& line : lines)
        QVERIFY2(!line.startsWith(QStringLiteral("question ") + FiscalSale::kRepeatTitle), qPrintable(said));

    PaymentStation check(folder.path());
    QString error;
    QVERIFY2(check.StartWithoutPeer(0, &error), qPrintable(error));
    const QList<Payment> stored = check.core->GetPayments(QDateTime(QDate(2000, 1, 1), QTime(0, 0)),
                                                          QDateTime(QDate(2100, 1, 1), QTime(0, 0)), -1);
    QVERIFY(stored.size() >= 2);
    QStringList tape;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("tape ")))
            tape << line;
    }
    QCOMPARE(tape.size(), stored.size());
    for (const Payment& payment : stored) {
        QCOMPARE(payment.FiscalSale, SaleState::Made);
        int receipts = 0;
        for (const QString& line : tape)
            receipts += line.endsWith(QStringLiteral("Номер телефона: %1").arg(payment.PaymentData)) ? 1 : 0;
        QVERIFY2(receipts == 1, qPrintable(payment.PaymentData + QLatin1Char('\n') + said));
    }
    QCOMPARE(check.core->CountPaymentsOwingFiscalSale(), 0);
}

void PaymentCrashTest::saleOfALiveProgramIsItsOwn_data()
{
    // The second program's workstation: this machine, this machine under
    // another host name, or another machine of the same host name (kiosks
    // made from one image), on the same data folder.
    QTest::addColumn<QString>("workstation");
    QTest::addColumn<QString>("machine");
    QTest::newRow("this machine") << QString() << QString();
    QTest::newRow("this machine, another host name") << QStringLiteral("KASSA-B") << QString();
    QTest::newRow("one host name, another machine") << QString() << QStringLiteral("0123456789abcdef0123456789abcdef");
}

void PaymentCrashTest::saleOfALiveProgramIsItsOwn()
{
    // Program A works the folder and has begun a sale. Its lock file is
    // written over in place (as a program of another machine on a share
    // whose native locks do not reach A takes it): A sells nothing more and
    // says why. A copy of A's lock in its place (what such a program sees of
    // it: a file naming A, its native lock free) is not taken by program B.
    // With the file removed, B (here, this process) takes the folder, but
    // neither sells nor settles A's sale while A lives; once A has ended, B on
    // A's machine settles the sale (whatever its host name), on another
    // machine never (whatever its operator answers).
    QFETCH(QString, workstation);
    QFETCH(QString, machine);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(WriteRegisterSettings(folder.path()));
    const peer::Pki* pki = SharedPki();
    Helper a;
    a.Start({QStringLiteral("holdsale"), folder.path(), pki->dir, QString::number(DeadPort())});
    QVERIFY(a.process.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&]() { return a.Lines().join('\n').contains(QStringLiteral("begun ")); }, 30000));
    int begun = -1;
    int owed = -1;
    for (const QString& line : a.Lines()) {
        if (line.startsWith(QStringLiteral("begun "))) {
            begun = line.section(QLatin1Char(' '), 1, 1).toInt();
            owed = line.section(QLatin1Char(' '), 3, 3).toInt();
        }
    }
    QVERIFY2(begun > 0 && owed > 0, qPrintable(a.Lines().join('\n')));

    const QString data = folder.filePath(QStringLiteral("data"));
    const QString lockPath = data + QLatin1Char('/') + DataFolderLock::kFileName;
    QFile lockFile(lockPath);
    QVERIFY(lockFile.open(QIODevice::ReadOnly));
    const QByteArray ofA = lockFile.readAll();
    lockFile.close();

    // Taken over in place by another machine's program: A notices.
    WorkOwner other = WorkOwner::ThisProcess();
    other.machine = QStringLiteral("fedcba9876543210fedcba9876543210");
    other.process = 4242;
    const QByteArray ofOther = QByteArray::number(other.process) + "\nKestrumGUI\n" + other.workstation.toUtf8() + "\n"
                               + other.machine.toLatin1() + "\n" + other.boot.toLatin1() + "\n"
                               + QByteArray::number(other.started) + "\n";
    QVERIFY(lockFile.open(QIODevice::ReadWrite));
    QVERIFY(lockFile.resize(0));
    QCOMPARE(lockFile.write(ofOther), ofOther.size());
    lockFile.close();
    a.process.write(QStringLiteral("sell %1\n").arg(owed).toUtf8());
    QVERIFY(QTest::qWaitFor([&]() { return a.Lines().join('\n').contains(QStringLiteral("sold %1 ").arg(owed)); }, 30000));
    const QString said = a.Lines().join('\n');
    const QString takenOver = QStringLiteral("файл блокировки %1 занят другой программой (рабочее место %2, процесс 4242)")
                                  .arg(QDir::toNativeSeparators(lockPath), other.WorkstationText());
    QVERIFY2(said.contains(QStringLiteral("notice ") + FiscalSale::kLockLost.arg(owed).arg(takenOver)), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("sold %1 %2 %3").arg(owed).arg(int(FiscalSale::Outcome::NotStarted))
                               .arg(int(SaleState::Owed))),
             qPrintable(said));

    WorkOwner::SetWorkstationForTests(workstation);
    WorkOwner::SetMachineForTests(machine);
    const auto restore = qScopeGuard([]() {
        WorkOwner::SetWorkstationForTests(QString());
        WorkOwner::SetMachineForTests(QString());
    });
    const bool sameMachine = machine.isEmpty();

    // A's lock as a program on a share sees it: B does not take it.
    {
        QFile copy(lockPath + QStringLiteral(".copy"));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(ofA) == ofA.size());
        copy.close();
        QVERIFY(::rename(QFile::encodeName(copy.fileName()).constData(), QFile::encodeName(lockPath).constData()) == 0);
        DataFolderLock seen(data);
        QCOMPARE(seen.Take(), sameMachine ? DataFolderLock::Result::HeldHere : DataFolderLock::Result::HeldElsewhere);
        QCOMPARE(seen.HolderProcess(), a.process.processId());
        QVERIFY(!seen.IsHeld());
    }

    // Program B, the lock file removed.
    QVERIFY(QFile::remove(lockPath));
    DataFolderLock lock(data);
    QCOMPARE(lock.Take(), DataFolderLock::Result::Taken);
    PaymentStation b(folder.path());
    QString error;
    QVERIFY2(b.StartWithoutPeer(DeadPort(), &error), qPrintable(error));
    IskraWinDriver driver;
    driver.SetLibraryPath(QStringLiteral(AZIMUTH_LIBRARY));
    QVERIFY(driver.LoadSettings(folder.path()));
    b.shell.iskraDriver = &driver;
    b.shell.settings.UseIskraDevice = true;
    b.shell.user.Name = QStringLiteral("Кассир Б");
    b.shell.dialogs.answer = true;  // whatever B is asked, it says yes
    const int receipts = ClosedReceipts();
    const Payment seen = b.core->GetPaymentByLocalID(begun);
    QCOMPARE(seen.FiscalSale, SaleState::Started);
    QCOMPARE(FiscalSale(FiscalSale::ShellContext()).Run(begun).kind, FiscalSale::Outcome::NotStarted);
    QVERIFY(!FiscalSale(FiscalSale::ShellContext()).SettleFromTape(begun, true));
    QVERIFY(!FiscalSale(FiscalSale::ShellContext()).SettleFromTape(begun, false, true));
    const QString told = (sameMachine ? FiscalSale::kBegunByAnother : FiscalSale::kBegunOnAnotherMachine)
                             .arg(begun)
                             .arg(seen.FiscalSaleDate.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
                                  seen.FiscalSaleOwner.WorkstationText())
                             .arg(seen.FiscalSaleOwner.process);
    QCOMPARE(b.shell.dialogs.Texts(), (QStringList{told, told, told}));
    const auto listed = [&](bool enabled) {
        OwedSalesWindow window;
        window.Reload();
        int rows = 0;
        for (int row = 0; row < window.View()->topLevelItemCount(); ++row) {
            if (window.View()->topLevelItem(row)->text(0).toInt() != begun)
                continue;
            ++rows;
            window.View()->setCurrentItem(window.View()->topLevelItem(row));
            QCOMPARE(window.SaleButton()->isEnabled(), enabled);
            QCOMPARE(window.OnTapeButton()->isEnabled(), enabled);
            QCOMPARE(window.NotOnTapeButton()->isEnabled(), enabled);
            QCOMPARE(window.BegunNote()->isVisibleTo(&window), !enabled);
            if (!enabled)
                QCOMPARE(window.BegunNote()->text(), told);
        }
        QCOMPARE(rows, 1);
    };
    listed(false);
    QCOMPARE(ClosedReceipts(), receipts);
    QCOMPARE(b.core->GetPaymentByLocalID(begun).FiscalSale, SaleState::Started);
    QCOMPARE(b.core->GetPaymentByLocalID(begun).FiscalSaleOwner, seen.FiscalSaleOwner);

    // A ended: on its own machine the sale is settled now, from another
    // machine never.
    a.Kill();
    b.shell.dialogs.Clear();
    listed(sameMachine);
    QCOMPARE(FiscalSale(FiscalSale::ShellContext()).SettleFromTape(begun, true, true), sameMachine);
    QCOMPARE(b.core->GetPaymentByLocalID(begun).FiscalSale, sameMachine ? SaleState::Made : SaleState::Started);
    QCOMPARE(ClosedReceipts(), receipts);
    b.shell.iskraDriver = nullptr;
}

QTEST_MAIN(PaymentCrashTest)
#include "tst_paymentcrash.moc"
