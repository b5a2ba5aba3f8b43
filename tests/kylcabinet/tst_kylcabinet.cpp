// The wallet cabinet: balance and customer texts, the form, ShowSession and
// the pages, the reply slots of the accounts, balance refresh and report,
// the ends of the session, the service and template slots, the routing of
// the scanner's events (through our scanner library), the frame picture, and
// the dictionary update with its worker, against the wallet test peer.

#include <QDir>
#include <QGridLayout>
#include <QPushButton>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPainter>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QThreadPool>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QTest>

#include <atomic>

#include "fastpaymentwidget.h"
#include "halvaron.h"
#include "halvaronhandler.h"
#include "kylaccountswidget.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylmemostablewidget.h"
#include "kyloperationswidget.h"
#include "kylpaymentwindow.h"
#include "kylsettingswidget.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "resultcodes.h"
#include "walletbench.h"
#include "windowfit.h"
#include "xmltree.h"
#include "../hostilexml/hostilexml.h"

using wallettest::Bench;

namespace {

// The login every signed-in session carries; the customer texts expected below show it as "+7"
// followed by these ten digits, and the payment tests type it into the phone field.
const QString kLogin = QStringLiteral("9001234567");
// The session id SignIn puts in place; tests tell a kept session from an ended one by comparing
// walletSession.sid with it, since every end empties it.
const QString kSid = QStringLiteral("SID-77");
// One payment field in the tab-separated form that both MakeService and ServiceItem carry, so a
// service built directly and one parsed from a reply get the same single field; its pattern admits
// ten digits, which kLogin fills.
const QString kPhoneField = QStringLiteral("0\t0\t0\tНомер телефона\t[0-9]{10}\t\t");

// Finds a descendant of `parent` by object name, at any depth, since findChild searches
// recursively by default; it gives null when no child of that type has the name, which is why
// callers QVERIFY the result before using it.
template <typename T>
T* Child(QObject* parent, const char* name)
{
    // The names passed are plain ASCII object names, so Latin-1 decoding leaves them as written.
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// The words a view's layout splits across two lines: a line that starts
// right after a letter or digit of the line before it. Empty when every line
// of the document breaks between words.
QStringList BrokenWords(QTextBrowser* view)
{
    // Each entry is the block's text with a '/' put where the layout broke it, which is the form
    // the failure message of tablesBreakNoWord prints.
    QStringList broken;
    QTextDocument* document = view->document();
    // Lays the document out at the width the viewport shows; without this the layout could be done
    // at another width and the line breaks would not be the ones the user sees.
    document->setTextWidth(view->viewport()->width());
    // Each block is a paragraph or table cell of the document, and each lays out its own lines, so
    // every block is walked.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        const QString text = block.text();
        for (int i = 1; layout && i < layout->lineCount(); ++i) {
            // The offset of the line's first character within the block text, the same index space
            // as `text`.
            const int start = layout->lineAt(i).textStart();
            // A line starting at offset 0 has nothing before it, so a space stands in and the line
            // is never counted as a split.
            const QChar before = start > 0 ? text.at(start - 1) : QChar(u' ');
            // A break counts as splitting a word only when neither side is a space; a break right
            // after '/' and a forced line separator are allowed. For "1500.00" broken after
            // "1500.0" this records "1500.0/0".
            if (start < text.size() && !before.isSpace() && before != QLatin1Char('/') && !text.at(start).isSpace()
                && before != QChar::LineSeparator)
                broken << text.left(start) + QLatin1Char('/') + text.mid(start);
        }
    }
    // Empty when every break in the view falls at a space, a slash or a forced line end.
    return broken;
}

// Builds one account with id 1; callers that need another id set it afterwards. BalanceText adds
// available and wait in hundredths over accounts not disabled, so MakeAccount(10000, 250) reads
// 102.50, while `processing` is left out of the sum.
Account MakeAccount(int available, int wait, bool disabled = false, int processing = 0)
{
    // Every field not set here keeps the default Account gives it.
    Account account;
    account.id = 1;
    account.available = available;
    account.wait = wait;
    account.disabled = disabled;
    account.processing = processing;
    return account;
}

// One item of the services dictionary reply, with the same minimum, maximum and payer cost that
// MakeService sets, so a parsed service differs from a built one only in id, title, group and
// disabled flag.
QString ServiceItem(int id, const QString& title, int group, bool disabled = false)
{
    // The title is put into the XML as given, so only titles without markup characters, as these
    // tests use, yield well-formed items.
    return QStringLiteral("<item><service>%1</service><disabled>%2</disabled><title>%3</title><group>%4</group>"
                          "<hasnocommissiongate>0</hasnocommissiongate><checkpaydata>0</checkpaydata>"
                          "<fields>%5</fields><payment><min>100</min><max>1500000</max><round>0</round></payment>"
                          "<paymentcost><costforpayer>10</costforpayer><costforpayer_p>1.5</costforpayer_p>"
                          "<costforpayer_append>0</costforpayer_append></paymentcost><commission><min>0</min>"
                          "<min_p>0</min_p><fix>0</fix><max_p>100</max_p><default_p>0</default_p></commission></item>")
        .arg(id)
        .arg(disabled ? 1 : 0)
        .arg(title)
        .arg(group)
        .arg(kPhoneField);
}

// One commission threshold item of the reply for `service`; the dictionaries rows count the stored
// thresholds, three such items giving three.
QString TaxItem(int service, int threshold)
{
    return QStringLiteral("<item><service>%1</service><threshold>%2</threshold><type>1</type><value>1.5</value></item>")
        .arg(service)
        .arg(threshold);
}

// A service built directly, stored through StoreServices before a cabinet is made; the amounts are
// those ServiceItem writes into its XML.
Service MakeService(int id, const QString& title, int group, bool disabled = false)
{
    // Fields not set here keep Service's defaults.
    Service s;
    s.ServiceID = id;
    s.Title = title;
    s.Group = group;
    s.Disabled = disabled;
    s.MinAmount = 100;
    s.MaxAmount = 1500000;
    s.MaxTax = 100;
    s.PayCostPercents = 1.5f;
    s.PayCost = 10;
    s.PaymentFields = kPhoneField;
    return s;
}

// The plug-in recording the threads its dictionary calls run on; the worker
// can be held inside its first parse.
class GatedWallet : public wallettest::RecordingWallet
{
public:
    // Only while this is true, and only on a thread other than the GUI thread, does
    // ParseDictionariesVersions stop at the gate; set-up and the sign-in window's own reads on the
    // GUI thread are never held.
    std::atomic<bool> gated{false};
    // Released once each time a worker reaches the gate, so a test that acquires it knows a worker
    // is held inside its parse.
    QSemaphore entered;
    // Each held worker takes one permit to go on; tests release one per worker, and cleanup
    // releases 100 so no worker outlives its test.
    QSemaphore gate;
    // Counts every StoreDictionaryUpdate, on any thread, including the set-up stores StoreServices
    // makes on the GUI thread; ClearRecord leaves it as it is.
    std::atomic<int> stores{0};

    // The sign-in window's UpdateDictionaries reads versions on the GUI
    // thread too; only the worker's calls are counted here.
    QList<DictionaryVersion> ParseDictionariesVersions(QString xml) override
    {
        // `entered` is released before the gate is taken: the other order would block the worker
        // before the test could learn it had arrived, and the test would wait for nothing.
        if (gated && QThread::currentThread() != qApp->thread()) {
            entered.release();
            gate.acquire();
        }
        // After the gate the real parse runs unchanged, so a held update still ends as an ungated
        // one would.
        return RecordingWallet::ParseDictionariesVersions(xml);
    }
    QList<Service> ParseServicesDictionary(QString xml) override
    {
        // Records the thread before parsing, so a parse that fails is still counted.
        Record();
        return RecordingWallet::ParseServicesDictionary(xml);
    }
    bool StoreDictionaryUpdate(KylDictionaryUpdate update) override
    {
        // The store is counted both by thread in Record and in total in `stores`.
        Record();
        ++stores;
        return RecordingWallet::StoreDictionaryUpdate(update);
    }
    // True once any recorded call has run on the GUI thread since the last ClearRecord;
    // ParseDictionariesVersions is not recorded, so the GUI-thread version reads of
    // UpdateDictionaries never set it.
    bool OnGuiThread()
    {
        // Workers write these fields while the test reads them, so each access takes the mutex.
        QMutexLocker lock(&mutex);
        return guiThreadCalls;
    }
    // Forgets what the set-up did on the GUI thread.
    void ClearRecord()
    {
        // Needed after set-up: StoreServices stores on the GUI thread and would otherwise leave
        // OnGuiThread true before any update runs.
        QMutexLocker lock(&mutex);
        guiThreadCalls = false;
        workerCalls = 0;
    }
    // The number of recorded parses and stores made off the GUI thread since the last ClearRecord.
    int WorkerCalls()
    {
        QMutexLocker lock(&mutex);
        return workerCalls;
    }

private:
    // Sorts each recorded call by comparing the running thread with the application's thread: the
    // GUI thread sets the flag, any other thread adds one to the count.
    void Record()
    {
        QMutexLocker lock(&mutex);
        if (QThread::currentThread() == qApp->thread())
            guiThreadCalls = true;
        else
            ++workerCalls;
    }
    // Guards the two fields below; `gated` and `stores` are atomics and are read without it.
    QMutex mutex;
    bool guiThreadCalls = false;
    int workerCalls = 0;
};

// Records the thread of every show and hide of the object it filters.
class ThreadWatch : public QObject
{
public:
    // `record` is called from whatever thread delivers the event, so the tests that pass it guard
    // their own state.
    explicit ThreadWatch(std::function<void()> record) : record(std::move(record)) {}
    // Show and hide events are delivered on the thread that shows or hides the widget, so `record`
    // sees that thread.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            record();
        // The base filter lets the event through, so the watched widget still handles every event
        // as before.
        return QObject::eventFilter(watched, event);
    }

private:
    // Called for every show and hide event the filter sees.
    std::function<void()> record;
};

} // namespace

// Each test function builds its own cabinet and wallet in init over a peer started once for the
// suite; the helpers below are called from the GUI thread.
class KylCabinetSuite : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once before all tests, init and cleanup around each test function and each
    // of its data rows.
    void initTestCase();
    void init();
    void cleanup();

    // Each _data function fills the rows that the test of the same name fetches with QFETCH.
    void balanceText_data();
    void balanceText();
    void customerText();
    void frameImage();

    void form();
    void showSession();
    void pagesAndExit();
    void replies_data();
    void replies();
    void requestsNotSent();
    void sessionClosedByTheWindows();
    void tablesBreakNoWord_data();
    void tablesBreakNoWord();
    void cabinetEndClosesItsWindows_data();
    void cabinetEndClosesItsWindows();
    void servicesAndTemplates();
    void routing();
    void paymentConfirmationThroughTheCabinet();
    void framesGoToTheScanningWindow();

    void dictionaries_data();
    void dictionaries();
    void noDictionaryReply_data();
    void noDictionaryReply();
    void equalVersionsSendNothing();
    void workerTouchesNoWidget();
    void twoUpdatesInFlight();

private:
    // The cast holds because init replaces the bench's wallet with a GatedWallet before any test
    // runs.
    GatedWallet* Wallet() { return static_cast<GatedWallet*>(bench.wallet.get()); }
    // The cabinet MakeCabinet made last; a test that calls MakeCabinet again gets the new one
    // here.
    KylMainWindow* Cabinet() { return bench.cabinet.get(); }
    // A new cabinet over what is stored now.
    void MakeCabinet();
    // Stores the services, and the thresholds when any are given, as one dictionary update through
    // the wallet; a cabinet made afterwards reads them.
    void StoreServices(const QList<Service>& services, const QList<TaxForService>& taxes = {});
    // Puts a signed-in session into the shell; ShowSession reads it from there.
    void SignIn(int authKind = 2, const QString& name = QStringLiteral("Иван"));
    // Tool buttons are found by object name among the cabinet's descendants.
    QToolButton* ToolButton(const char* name) { return Child<QToolButton>(Cabinet(), name); }
    // Each notice the shell's dialogs recorded, as "level:text", in the order shown.
    QStringList Notices() const;
    // Asks for the dictionaries as the sign-in window does, with a sign-in
    // reply naming these versions; the peer answers with `reply`.
    void AskForDictionaries(const QString& reply, int service = 5, int commission = 3);
    // The providers tree as "group: child, child" strings, one per top-level item.
    QStringList TreeTitles() const;

    // One bench for the suite: its peer starts once in initTestCase, while its files, wallet and
    // cabinet are opened and closed around each test.
    Bench bench;
};

void KylCabinetSuite::initTestCase()
{
    // A peer that cannot start fails initTestCase, and QtTest then runs none of the tests.
    QString error;
    QVERIFY2(bench.StartPeer(&error), qPrintable(error));
}

void KylCabinetSuite::init()
{
    QString error;
    // Opens a fresh data folder and wallet for this test; the bench's own wallet and cabinet are
    // replaced just below.
    QVERIFY2(bench.Open(&error), qPrintable(error));
    // The suite's own plug-in object in place of the bench's.
    bench.cabinet.reset();
    // The shell's pointers are cleared before the objects they point to go, so the shell never
    // holds a pointer to a destroyed cabinet or wallet.
    bench.shell->kylMainWindow = nullptr;
    bench.shell->wallet = nullptr;
    // The wallet goes only after the cabinet and the shell's pointer to it are gone.
    bench.wallet.reset();
    auto wallet = std::make_unique<GatedWallet>();
    // The wallet's log and data folder lie in the bench's temporary folder, where WalletLog reads
    // the log; the agent passphrase is the one the bench's PKI was made with.
    QVERIFY(wallet->Init(2, bench.dir->filePath(QStringLiteral("kyl.log")), bench.dir->filePath(QStringLiteral("kyl")),
                         {QStringLiteral("127.0.0.2")}, QStringLiteral("11"), QString::fromUtf8(bench.pki.agentPassphrase),
                         QStringLiteral("abcdefg")));
    // The keys of the same PKI the peer was started with, so the peer can read the wallet's
    // requests and the wallet the peer's replies.
    QVERIFY(wallet->LoadKeys(bench.pki.agentPrivateKey, bench.pki.serverPublicKey));
    // From here on the bench owns the GatedWallet and the shell uses it.
    bench.wallet = std::move(wallet);
    bench.shell->wallet = bench.wallet.get();
    // Points the scanner code at the test library that bench.hlv scripts.
    Halvaron::SetDriverPath(HlvControl::LibraryPath());
    // QImage::save does not create folders, so the provider pictures folder must exist before
    // showSession and servicesAndTemplates save into it.
    QVERIFY(QDir().mkpath(bench.DataPath() + QStringLiteral("/images/providers")));
    // The cabinet is made after the wallet is in place, since it reads the stored services when it
    // is made.
    MakeCabinet();
}

void KylCabinetSuite::cleanup()
{
    // Lets any worker still held at the gate run on; 100 permits are more than any test holds
    // workers.
    if (bench.wallet)
        Wallet()->gate.release(100);
    // Waits for the tasks of the global thread pool before Close, so no task is left running while
    // the bench is closed.
    QThreadPool::globalInstance()->waitForDone();
    // Ends what init opened; the peer stays up for the next test.
    bench.Close();
}

void KylCabinetSuite::MakeCabinet()
{
    // The old cabinet is destroyed before the new one is built, so two never exist at once.
    bench.cabinet.reset();
    bench.cabinet = std::make_unique<KylMainWindow>();
    // The shell reaches the cabinet through this pointer, as the wallet's and sign-in window's
    // code does.
    bench.shell->kylMainWindow = bench.cabinet.get();
}

void KylCabinetSuite::StoreServices(const QList<Service>& services, const QList<TaxForService>& taxes)
{
    // A fresh update marks only what it carries: services always, taxes just when the list is not
    // empty.
    KylDictionaryUpdate update;
    update.hasServices = true;
    update.services = services;
    update.hasTaxes = !taxes.isEmpty();
    update.taxes = taxes;
    // QVERIFY in a helper returns from the helper only; the test is marked failed but its
    // remaining lines still run.
    QVERIFY(bench.wallet->StoreDictionaryUpdate(update));
}

void KylCabinetSuite::SignIn(int authKind, const QString& name)
{
    AuthResponse session;
    // Error 100 is the code the accepted rows of replies_data use.
    session.error = 100;
    // The default 2 leads a payment to the SMS code dialog, as cabinetEndClosesItsWindows shows;
    // paymentConfirmationThroughTheCabinet passes 1 instead.
    session.authKind = authKind;
    session.login = kLogin;
    session.sid = kSid;
    session.name = name;
    session.surname = QStringLiteral("Петров");
    session.patronymic = QStringLiteral("Сергеевич");
    // Its 10000 and 250 give the 102.50 balance the tests expect after ShowSession.
    session.accounts = {MakeAccount(10000, 250)};
    // The accounts the replies of these tests name are the customer's too
    // (a read naming another's is not shown), with nothing on them.
    for (int id : {2, 7, 8}) {
        Account empty = MakeAccount(0, 0);
        empty.id = id;
        session.accounts << empty;
    }
    // Replaces the whole session, so memos set by an earlier call are dropped and a test sets its
    // memos after calling this.
    bench.shell->walletSession = session;
}

QStringList KylCabinetSuite::Notices() const
{
    // The levels are recorded as the dialogs got them; tests compare them as the numbers before
    // the colon.
    QStringList shown;
    for (const guitest::Notice& notice : bench.shell->dialogs.notices)
        shown << QStringLiteral("%1:%2").arg(notice.level).arg(notice.text);
    return shown;
}

void KylCabinetSuite::AskForDictionaries(const QString& reply, int service, int commission)
{
    // The peer answers the next dictionary request with `reply` exactly as written, malformed or
    // not.
    bench.AnswerText(QStringLiteral("reference"), reply);
    // The sign-in reply names the dictionary versions as attributes; the stored versions start at
    // 0, so the defaults 5 and 3 make both dictionaries look out of date and a request goes out.
    const QString signIn = QStringLiteral("<corvane service=\"%1\" commission=\"%2\"><authbylogin error=\"100\"/>"
                                          "</corvane>")
                               .arg(service)
                               .arg(commission);
    // "1OnDictionariesUpdateReceived()" is what Qt's SLOT macro yields for that slot, the leading
    // 1 marking a slot, so the cabinet is told when the update ends.
    bench.wallet->UpdateDictionaries(signIn, Cabinet(), "1OnDictionariesUpdateReceived()");
}

QStringList KylCabinetSuite::TreeTitles() const
{
    // Empty when the tree has no top-level items, as it has after ShowSession with no stored
    // services.
    QStringList titles;
    QTreeWidget* tree = bench.cabinet->ServicesDock()->providersListWidget->Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = tree->topLevelItem(i);
        QStringList children;
        for (int j = 0; j < group->childCount(); ++j)
            children << group->child(j)->text(0);
        // For example "Сотовая связь: Связь" for one group holding one service.
        titles << group->text(0) + QStringLiteral(": ") + children.join(QStringLiteral(", "));
    }
    return titles;
}

// ---------------------------------------------------------------------------
// Texts

void KylCabinetSuite::balanceText_data()
{
    // Each row pairs a list of accounts with the exact label BalanceText gives for them.
    QTest::addColumn<QList<Account>>("accounts");
    QTest::addColumn<QString>("text");
    // With no accounts the sum is zero and still shows two decimals.
    QTest::newRow("no accounts") << QList<Account>{} << "<b>Баланс: 0.00 руб.</b>";
    // Disabled accounts add nothing, whatever their amounts.
    QTest::newRow("all disabled") << QList<Account>{MakeAccount(5000, 100, true), MakeAccount(7, 0, true)}
                                  << "<b>Баланс: 0.00 руб.</b>";
    // 10000 + 250 = 10250 hundredths, shown as 102.50.
    QTest::newRow("10000 + 250") << QList<Account>{MakeAccount(10000, 250)} << "<b>Баланс: 102.50 руб.</b>";
    // 100 + 1 = 101 gives 1.01; the 99999 in processing and the disabled 5000 are both left out.
    QTest::newRow("processing not counted, disabled skipped")
        << QList<Account>{MakeAccount(100, 1, false, 99999), MakeAccount(5000, 0, true)} << "<b>Баланс: 1.01 руб.</b>";
    // -50000 + 100 - 5 + 0 = -49905, shown as -499.05 with the sign in front.
    QTest::newRow("negative total") << QList<Account>{MakeAccount(-50000, 100), MakeAccount(-5, 0)}
                                    << "<b>Баланс: -499.05 руб.</b>";
    // 2147483647 three times is 6442450941, beyond 32 bits; shown as 64424509.41 only if the sum
    // is kept in a wider type.
    QTest::newRow("beyond 32 bits") << QList<Account>{MakeAccount(2147483647, 2147483647), MakeAccount(2147483647, 0)}
                                    << "<b>Баланс: 64424509.41 руб.</b>";
}

void KylCabinetSuite::balanceText()
{
    QFETCH(QList<Account>, accounts);
    QFETCH(QString, text);
    // BalanceText is static, so it is tested without a cabinet or session.
    QCOMPARE(KylMainWindow::BalanceText(accounts), text);
}

void KylCabinetSuite::customerText()
{
    AuthResponse session;
    session.login = kLogin;
    session.name = QStringLiteral("Иван");
    session.patronymic = QStringLiteral("Сергеевич");
    session.surname = QStringLiteral("Петров");
    // Surname, name, patronymic, then the login with "+7" in front, in brackets.
    QCOMPARE(KylMainWindow::CustomerText(session), QStringLiteral("Петров Иван Сергеевич (+79001234567)"));
    session.name.clear();
    // An empty name makes the text anonymous and bold, even though surname and patronymic are
    // still set.
    QCOMPARE(KylMainWindow::CustomerText(session), QStringLiteral("<b>Анонимно (+79001234567)</b>"));
    // The server's texts are shown as text, never as markup.
    session.name = QStringLiteral("<img src=x>");
    // The angle brackets come back as entities, so the label shows them as characters and loads no
    // picture.
    QCOMPARE(KylMainWindow::CustomerText(session),
             QStringLiteral("Петров &lt;img src=x&gt; Сергеевич (+79001234567)"));
}

void KylCabinetSuite::frameImage()
{
    // One byte per pixel, 320 wide and 480 high.
    QByteArray frame(320 * 480, '\0');
    // 251 does not divide the row width of 320, so each row starts on another value and a swapped
    // row or column would change the pixels compared below.
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char(i % 251);
    const QImage image = KylMainWindow::FrameImage(reinterpret_cast<const uchar*>(frame.constData()));
    QCOMPARE(image.size(), QSize(320, 480));
    QCOMPARE(image.format(), QImage::Format_Grayscale8);
    // Byte 0 is the top-left pixel.
    QCOMPARE(qGray(image.pixel(0, 0)), 0);
    // Byte 250 is pixel (250, 0), whose value 250 is still below the 251 wrap.
    QCOMPARE(qGray(image.pixel(250, 0)), 250);
    // Pixel (1, 1) is byte 320 + 1 = 321, and 321 % 251 = 70.
    QCOMPARE(qGray(image.pixel(1, 1)), (320 + 1) % 251);
    // A copy: the scanner may reuse its buffer at once.
    frame.fill('\x7f');
    QCOMPARE(qGray(image.pixel(250, 0)), 250);
    // A null buffer gives a null image rather than a read through the null pointer.
    QVERIFY(KylMainWindow::FrameImage(nullptr).isNull());
}

// ---------------------------------------------------------------------------
// The window

void KylCabinetSuite::form()
{
    KylMainWindow* cabinet = Cabinet();
    // The object name is what findChild and the rest of the program look the window up by.
    QCOMPARE(cabinet->objectName(), QStringLiteral("KylMainWindow"));
    QCOMPARE(cabinet->windowTitle(), QStringLiteral("Онлайн-кошелек VESKO"));
    QCOMPARE(cabinet->Form().mainToolbar->windowTitle(), QStringLiteral("toolBar"));
    // A new cabinet stays hidden until ShowSession.
    QVERIFY(!cabinet->isVisible());
    // No scanner event is routed to the sign-in, payment or settings window until one of these
    // flags is set.
    QVERIFY(!cabinet->identifyForAuth && !cabinet->identifyForPayment && !cabinet->enrollForSettings);
    // Describes the toolbar in order: "|" for a separator, a button by its tooltip, a label by its
    // text, anything else as "spacer".
    QStringList items;
    for (QAction* action : cabinet->Form().mainToolbar->actions()) {
        QWidget* widget = cabinet->Form().mainToolbar->widgetForAction(action);
        if (action->isSeparator())
            items << QStringLiteral("|");
        else if (auto* button = qobject_cast<QToolButton*>(widget))
            items << button->toolTip();
        else if (auto* label = qobject_cast<QLabel*>(widget))
            items << label->text();
        else
            items << QStringLiteral("spacer");
    }
    // The balance and customer labels show placeholders until ShowSession fills them.
    QCOMPARE(items, QStringList({"Мои счета", "|", "История операций", "|", "Шаблоны", "|", "Настройки", "|", "spacer",
                                 "<b>Баланс: ...</b>", "|", "<b>Анонимно</b>", "|", "Завершение работы"}));
    // The services dock lies on the left and owns the top-left corner; the bottom-right corner
    // goes to the right dock area.
    QCOMPARE(cabinet->dockWidgetArea(cabinet->ServicesDock()), Qt::LeftDockWidgetArea);
    QCOMPARE(cabinet->ServicesDock()->windowTitle(), QStringLiteral("Быстрый платеж"));
    QCOMPARE(cabinet->corner(Qt::TopLeftCorner), Qt::LeftDockWidgetArea);
    QCOMPARE(cabinet->corner(Qt::BottomRightCorner), Qt::RightDockWidgetArea);
    // The templates page is the page a new cabinet shows.
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->MemosPage()));
    // The payment window is the cabinet's child; the wait box has no parent and so is a top-level
    // window of its own.
    QCOMPARE(cabinet->PaymentWindow()->parent(), cabinet);
    QVERIFY(cabinet->WaitBox().parent() == nullptr);
    // The prompt box holds the scanner's prompts when no window's hint takes them, as routing
    // shows.
    QCOMPARE(cabinet->PromptBox().windowTitle(), QStringLiteral("Сообщение"));
    QCOMPARE(cabinet->PromptBox().standardButtons(), QMessageBox::Ok);
    QCOMPARE(cabinet->PromptBox().icon(), QMessageBox::Information);
}

void KylCabinetSuite::showSession()
{
    // Service 44 is disabled, so the tree below leaves it out; services 43 and 45 share group 2.
    StoreServices({MakeService(42, QStringLiteral("Связь"), 1), MakeService(43, QStringLiteral("Интернет"), 2),
                   MakeService(44, QStringLiteral("Старая"), 2, true), MakeService(45, QStringLiteral("Вода"), 2)});
    MakeCabinet();  // services are read when the cabinet is made
    // A picture for service 42 in the providers folder that init made.
    QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(bench.DataPath() + QStringLiteral("/images/providers/42.png")));
    SignIn();
    // Both memos are for service 42, which the stored services hold.
    bench.shell->walletSession.memos = {Memo(5, 42, QStringLiteral("9001234567"), QStringLiteral("Мама")),
                                        Memo(6, 42, QStringLiteral("9001234568"), QStringLiteral("Папа"))};
    KylMainWindow* cabinet = Cabinet();
    // Making the cabinet read the services, but the tree stays empty until ShowSession.
    QVERIFY(TreeTitles().isEmpty());  // filled by ShowSession
    cabinet->ShowSession();
    QVERIFY(cabinet->isVisible());
    QCOMPARE(cabinet->UserLabel()->text(), QStringLiteral("Петров Иван Сергеевич (+79001234567)"));
    // The single account SignIn gives, 10000 + 250, shown as 102.50.
    QCOMPARE(cabinet->BalanceLabel()->text(), QStringLiteral("<b>Баланс: 102.50 руб.</b>"));
    // Group 1 shows as "Сотовая связь" and group 2 as "Интернет/Телефон"; the disabled service is
    // missing and the rest keep their stored order.
    QCOMPARE(TreeTitles(), QStringList({"Сотовая связь: Связь", "Интернет/Телефон: Интернет, Вода"}));
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->MemosPage()));
    QCOMPARE(cabinet->MemosPage()->Table()->item(0, 0) != nullptr, true);
    // The second memo fills row 0, column 1: the table lays memos out across the columns of a row.
    QVERIFY(cabinet->MemosPage()->Table()->item(0, 1) != nullptr);

    // A new session without memos, name or accounts.
    cabinet->close();
    SignIn(2, QString());
    // With the accounts cleared the balance falls to zero.
    bench.shell->walletSession.accounts.clear();
    cabinet->ShowSession();
    QCOMPARE(cabinet->UserLabel()->text(), QStringLiteral("<b>Анонимно (+79001234567)</b>"));
    QCOMPARE(cabinet->BalanceLabel()->text(), QStringLiteral("<b>Баланс: 0.00 руб.</b>"));
    // The table is emptied when the new session has no memos.
    QVERIFY(cabinet->MemosPage()->Table()->item(0, 0) == nullptr);
}

void KylCabinetSuite::pagesAndExit()
{
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    // The settings button swaps the settings page in for the templates page.
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->SettingsPage()));
    QVERIFY(cabinet->SettingsPage()->isVisible());
    QVERIFY(!cabinet->MemosPage()->isVisible());
    // The settings page starts with 9 scans left; routing sees the count fall to 8 in an
    // enrolment.
    QCOMPARE(cabinet->SettingsPage()->ScansLeft(), 9);
    // The grid holds just the current page: the page swapped out is taken from it, not stacked.
    QCOMPARE(cabinet->Form().mainGrid->count(), 1);
    QTest::mouseClick(ToolButton("templatesToolButton"), Qt::LeftButton);
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->MemosPage()));
    QVERIFY(!cabinet->SettingsPage()->isVisible());
    QCOMPARE(cabinet->Form().mainGrid->count(), 1);

    // "Нет" keeps everything.
    bench.shell->dialogs.answer = false;
    // The exit button asks first; the question is recorded as "title: text".
    QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    QCOMPARE(bench.shell->dialogs.questions,
             QStringList{QStringLiteral("Завершение работы: Вы действительно хотите завершить работу с кошельком?")});
    // With the answer "no" the window and the session stay as they were.
    QVERIFY(cabinet->isVisible());
    QCOMPARE(bench.shell->walletSession.sid, kSid);

    // "Да" empties the session and closes.
    bench.shell->dialogs.answer = true;
    QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    QVERIFY(!cabinet->isVisible());
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QVERIFY(bench.shell->walletSession.login.isEmpty());
    // The emptied session carries -1 as its error, unlike a signed-in one's 100.
    QCOMPARE(bench.shell->walletSession.error, -1);
    QVERIFY(bench.shell->walletSession.accounts.isEmpty());

    // The window's own close button does the same.
    SignIn();
    bench.shell->walletSession.memos = {Memo(5, 42, QStringLiteral("x"), QStringLiteral("y"))};
    cabinet->ShowSession();
    // close() returns true: the window accepts the close and ends the session as the exit button
    // does, without asking.
    QVERIFY(cabinet->close());
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QVERIFY(bench.shell->walletSession.memos.isEmpty());
    // Neither way of ending a session shows a notice.
    QVERIFY(Notices().isEmpty());
}

void KylCabinetSuite::replies_data()
{
    // Which request is made: the accounts button, the operations button, or the balance refresh
    // after a payment.
    QTest::addColumn<QString>("slot");    // "accounts", "balance", "report"
    // "close" makes the peer drop the connection, "empty" makes it send an empty body, an empty
    // text with code 100 sends a body the wallet cannot read, and anything else is sent inside an
    // operation element with the code.
    QTest::addColumn<QString>("answer");  // "close", "empty", or the inside of the operation element
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QString>("page");    // the page current afterwards
    QTest::addColumn<QString>("balance");
    QTest::addColumn<bool>("sessionKept");
    QTest::addColumn<QString>("logLine");

    // Accounts 7 and 8, whose amounts the rows expect to add up to the 300.06 balance shown after
    // a good reply.
    const QString accounts = QStringLiteral("<accounts>%1%2</accounts>")
                                 .arg(wallettest::AccountXml(7, QStringLiteral("Банк"), QStringLiteral("4081"), 30000, 5,
                                                             0, 0, 0),
                                      wallettest::AccountXml(8, QStringLiteral("Банк"), QStringLiteral("4082"), 1, 0, 0,
                                                             0, 0));
    // One operation whose paydata, the ten-digit login, replies later looks for in the operations
    // view.
    const QString report = QStringLiteral(
        "<reports><operation><id>1</id><created>2024-01-01 10:00:00</created><checked>2024-01-01 10:01:00</checked>"
        "<account>7</account><type>0</type><debit>0</debit><credit>0</credit><service>42</service>"
        "<accepted>1000</accepted><accounted>985</accounted><state>100</state><paydata>9001234567</paydata>"
        "</operation></reports>");
    const QString before = QStringLiteral("<b>Баланс: 102.50 руб.</b>");
    const QString after = QStringLiteral("<b>Баланс: 300.06 руб.</b>");
    // A taken-over session is told at level 2 with the cabinet's own text.
    const QString takenOver = QStringLiteral("2:") + KylMainWindow::kSessionTakenOver;
    // Other codes are told at level 0 with the description KylResultCodes gives them; -1 stands
    // for a reply that could not be read.
    auto describe = [](int code) { return QStringLiteral("0:") + KylResultCodes::Describe(code); };
    // The wallet's log lines for a dropped connection and an empty body; %1 is the request name.
    const QString noLink = QStringLiteral("Error while sending %1 request, possible no connection to network");
    const QString empty = QStringLiteral("Server returned empty response for %1 request");

    // A good accounts reply switches to the accounts page and updates the balance.
    QTest::newRow("accounts 100") << "accounts" << accounts << 100 << QStringList{} << "accounts" << after << true << "";
    // 730 ends the session: the takeover notice, the window hidden, the sid gone and the page back
    // on templates.
    QTest::newRow("accounts 730") << "accounts" << QString() << 730 << QStringList{takenOver} << "memos" << before
                                  << false << "";
    // Code 100 in an element the wallet does not expect reads as -1.
    QTest::newRow("accounts unreadable") << "accounts" << QString() << 100 << QStringList{describe(-1)} << "memos"
                                         << before << true << "";
    QTest::newRow("accounts other") << "accounts" << QString() << 702 << QStringList{describe(702)} << "memos" << before
                                    << true << "";
    // A dropped connection is both told to the user and logged.
    QTest::newRow("accounts no connection")
        << "accounts" << "close" << 0 << QStringList{"2:Ошибка при запросе счетов, нет связи с сервером"} << "memos"
        << before << true << noLink.arg("GetAccounts");
    QTest::newRow("accounts empty") << "accounts" << "empty" << 0
                                    << QStringList{"2:Ошибка при запросе счетов, некорректный ответ от сервера"}
                                    << "memos" << before << true << empty.arg("GetAccounts");

    // A good balance reply changes the label but not the page.
    QTest::newRow("balance 100") << "balance" << accounts << 100 << QStringList{} << "memos" << after << true << "";
    QTest::newRow("balance 730") << "balance" << QString() << 730 << QStringList{takenOver} << "memos" << before << false
                                 << "";
    QTest::newRow("balance unreadable") << "balance" << QString() << 100 << QStringList{describe(-1)} << "memos"
                                        << before << true << "";
    QTest::newRow("balance other") << "balance" << QString() << 702 << QStringList{describe(702)} << "memos" << before
                                   << true << "";
    // A balance refresh that fails is only logged; unlike the accounts and report requests it
    // shows no notice.
    QTest::newRow("balance no connection") << "balance" << "close" << 0 << QStringList{} << "memos" << before << true
                                           << noLink.arg("GetAccounts");
    QTest::newRow("balance empty") << "balance" << "empty" << 0 << QStringList{} << "memos" << before << true
                                   << empty.arg("GetAccounts");

    QTest::newRow("report 100") << "report" << report << 100 << QStringList{} << "operations" << before << true << "";
    QTest::newRow("report 730") << "report" << QString() << 730 << QStringList{takenOver} << "memos" << before << false
                                << "";
    // A report that cannot be read gets its own text rather than the description of -1.
    QTest::newRow("report unreadable") << "report" << QString() << 100
                                       << QStringList{"2:Ошибка при запросе истории операций"} << "memos" << before
                                       << true << "";
    QTest::newRow("report other") << "report" << QString() << 702 << QStringList{describe(702)} << "memos" << before
                                  << true << "";
    QTest::newRow("report no connection")
        << "report" << "close" << 0 << QStringList{"2:Ошибка при запросе истории операций, нет связи с сервером"}
        << "memos" << before << true << noLink.arg("GetReport");
    QTest::newRow("report empty") << "report" << "empty" << 0
                                  << QStringList{"2:Ошибка при запросе истории операций, некорректный ответ от сервера"}
                                  << "memos" << before << true << empty.arg("GetReport");
}

void KylCabinetSuite::replies()
{
    QFETCH(QString, slot);
    QFETCH(QString, answer);
    QFETCH(int, code);
    QFETCH(QStringList, notices);
    QFETCH(QString, page);
    QFETCH(QString, balance);
    QFETCH(bool, sessionKept);
    QFETCH(QString, logLine);

    // The wallet sends both the accounts request and the balance refresh as "getaccounts"; only
    // the report has its own operation.
    const QString operation = slot == QLatin1String("report") ? QStringLiteral("getreports")
                                                              : QStringLiteral("getaccounts");
    // The peer's answer is set before the request is made, so it is in place when the request
    // arrives.
    if (answer == QLatin1String("close"))
        bench.AnswerWithFault(operation, peer::Fault::CloseSocket);
    else if (answer == QLatin1String("empty"))
        bench.AnswerWithFault(operation, peer::Fault::EmptyBody);
    else if (answer.isEmpty() && code == 100)
        bench.AnswerText(operation, QStringLiteral("<corvane><other error=\"100\"/></corvane>"));  // unreadable
    else
        bench.Answer(operation, code, answer);

    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    if (slot == QLatin1String("accounts"))
        QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    else if (slot == QLatin1String("report"))
        QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    else
        QMetaObject::invokeMethod(cabinet->PaymentWindow(), "PaymentAccepted");
    if (answer == QLatin1String("close"))  // the slot reads nothing then
        QVERIFY(Bench::WaitFor([&] { return bench.WalletLog().contains(logLine); }, 15000));
    else
        QVERIFY(bench.WaitForReplies(1, 15000));
    // Lets the GUI handle what the reply queued before the state is compared.
    QTest::qWait(20);

    QCOMPARE(Notices(), notices);
    QWidget* current = cabinet->CurrentPage();
    // Names the current page so a failure prints a readable name rather than a pointer.
    const QString currentName = current == cabinet->MemosPage()          ? QStringLiteral("memos")
                                : current == cabinet->AccountsPage()     ? QStringLiteral("accounts")
                                : current == cabinet->OperationsPage()   ? QStringLiteral("operations")
                                                                         : QStringLiteral("other");
    QCOMPARE(currentName, page);
    QCOMPARE(cabinet->BalanceLabel()->text(), balance);
    QCOMPARE(cabinet->isVisible(), sessionKept);
    // The session's sid stays kSid exactly when the session is kept.
    QCOMPARE(bench.shell->walletSession.sid == kSid, sessionKept);
    if (!logLine.isEmpty())
        QCOMPARE(bench.WalletLog().count(logLine), 1);
    if (page == QLatin1String("accounts")) {
        // The two accounts of the reply replace the four SignIn gave.
        QCOMPARE(bench.shell->walletSession.accounts.size(), 2);
        QVERIFY(Child<QTextBrowser>(cabinet->AccountsPage(), "accountsView")->toHtml().contains(QStringLiteral("4082")));
    }
    if (page == QLatin1String("operations"))
        QVERIFY(Child<QTextBrowser>(cabinet->OperationsPage(), "operationsView")
                    ->toHtml()
                    .contains(QStringLiteral("9001234567")));
}

void KylCabinetSuite::requestsNotSent()
{
    SignIn();
    Cabinet()->ShowSession();
    // Makes the wallet fail to send any request, so no reply ever comes.
    Wallet()->failRequests = true;
    QTest::mouseClick(ToolButton("myAccountsToolButton"), Qt::LeftButton);
    QTest::mouseClick(ToolButton("reportsToolButton"), Qt::LeftButton);
    QMetaObject::invokeMethod(Cabinet()->PaymentWindow(), "PaymentAccepted");  // tells nothing
    // Only the accounts and report requests are told; the failed balance refresh shows nothing.
    QCOMPARE(Notices(), QStringList({"2:Ошибка при отправке запроса на получение счетов",
                                     "2:Ошибка при отправке запроса на получение истории операций"}));
    // With no reply the page stays on templates.
    QCOMPARE(Cabinet()->CurrentPage(), static_cast<QWidget*>(Cabinet()->MemosPage()));
}

void KylCabinetSuite::sessionClosedByTheWindows()
{
    KylMainWindow* cabinet = Cabinet();
    // The four windows that can report a session the server ended; each is tried in turn.
    const QList<QObject*> senders{cabinet->PaymentWindow(), cabinet->AccountsPage(), cabinet->OperationsPage(),
                                  cabinet->SettingsPage()};
    for (QObject* sender : senders) {
        // Cleared each round, so each round sees just its own takeover notice.
        bench.shell->dialogs.notices.clear();
        SignIn();
        cabinet->ShowSession();
        // Invoked by name through the meta-object, as a connection from that window would deliver
        // it.
        QMetaObject::invokeMethod(sender, "SessionClosed");
        QCOMPARE(Notices(), QStringList{QStringLiteral("2:") + KylMainWindow::kSessionTakenOver});
        QVERIFY(!cabinet->isVisible());
        QVERIFY(bench.shell->walletSession.sid.isEmpty());
    }
}

void KylCabinetSuite::tablesBreakNoWord_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("answer");
    // A bank name long enough to force the tables to wrap.
    const QString bank = QStringLiteral("Коммерческий банк развития предпринимательства");
    // One account with large amounts and one negative; 150000000 hundredths show as the 1500000.00
    // the test looks for.
    QTest::addRow("accounts")
        << "accounts"
        << QStringLiteral("<accounts>%1%2</accounts>")
               .arg(wallettest::AccountXml(1, bank, QStringLiteral("40817810000000000001"), 150000000, 150000, 1500000,
                                           99999999, 999999999),
                    wallettest::AccountXml(2, bank, QStringLiteral("40817810000000000002"), -150000, 0, 0, 0, 0));
    QString operations;
    const QList<int> states{100, 200, 201, 300, 400, 500};
    // Six operations with different states, the first of type 1 and the rest type 0, so each
    // state's text is laid out.
    for (int i = 0; i < states.size(); ++i)
        operations += QStringLiteral("<operation><id>%1</id><created>2024-01-02 03:04:05</created>"
                                     "<checked>2024-01-02 03:05:06</checked><account>1</account><type>%2</type>"
                                     "<debit>150000000</debit><service>42</service><accepted>150000000</accepted>"
                                     "<state>%3</state><paydata>9001234567&#x09;Лицевой счет 1234567890</paydata>"
                                     "</operation>")
                          .arg(1000000 + i)
                          .arg(i == 0 ? 1 : 0)
                          .arg(states.at(i));
    // The report wraps the six operations.
    QTest::addRow("operations") << "operations" << QStringLiteral("<reports>%1</reports>").arg(operations);
}

void KylCabinetSuite::tablesBreakNoWord()
{
    // The cabinet at its own size, with the services dock: amounts, dates
    // and states are never broken inside a word ("1500.0/0", "Проведе/н").
    QFETCH(QString, page);
    QFETCH(QString, answer);
    // A long service title widens the dock and narrows the room left for the page.
    StoreServices({MakeService(42, QStringLiteral("Сотовая связь Мегафон"), 1)});
    MakeCabinet();
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    // Its own size, within the room of this screen (the offscreen one is
    // 800x800: less a window frame).
    QCOMPARE(cabinet->size(), QSize(800, 800).boundedTo(WindowFit::Room(cabinet->screen())));
    const bool accounts = page == QLatin1String("accounts");
    // The peer's reply is set before the button sends the request.
    bench.Answer(accounts ? QStringLiteral("getaccounts") : QStringLiteral("getreports"), 100, answer);
    QTest::mouseClick(ToolButton(accounts ? "myAccountsToolButton" : "reportsToolButton"), Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(1, 15000));
    QWidget* shown = accounts ? static_cast<QWidget*>(cabinet->AccountsPage())
                              : static_cast<QWidget*>(cabinet->OperationsPage());
    QCOMPARE(cabinet->CurrentPage(), shown);
    // Lets the view finish laying out the reply before its lines are read.
    QTest::qWait(20);
    auto* view = Child<QTextBrowser>(shown, accounts ? "accountsView" : "operationsView");
    // The large amount is shown whole, so a split inside it would be caught.
    QVERIFY(view->toPlainText().contains(QStringLiteral("1500000.00")));
    const QStringList broken = BrokenWords(view);
    // Prints each split word, with '/' at the break, when any is found.
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QStringLiteral(" | "))));
}

void KylCabinetSuite::cabinetEndClosesItsWindows_data()
{
    // Every road out of the cabinet.
    QTest::addColumn<QString>("road");
    // The takeover notice comes on every road but the exit button and the window's close.
    QTest::addColumn<bool>("takenOver");  // the takeover message is shown
    QTest::addRow("exit button") << "exit" << false;
    QTest::addRow("window closed") << "close" << false;
    QTest::addRow("taken over: accounts reply") << "accounts" << true;
    QTest::addRow("taken over: report reply") << "report" << true;
    QTest::addRow("taken over: payment reply after the SMS code") << "payment" << true;
    QTest::addRow("session closed: accounts page") << "accountsPage" << true;
    QTest::addRow("session closed: operations page") << "operationsPage" << true;
    QTest::addRow("session closed: settings page") << "settingsPage" << true;
}

void KylCabinetSuite::cabinetEndClosesItsWindows()
{
    QFETCH(QString, road);
    QFETCH(bool, takenOver);
    // One service, so the tree's first group holds just service 42.
    StoreServices({MakeService(42, QStringLiteral("Связь"), 1)});
    MakeCabinet();
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    KylPaymentWindow* payment = cabinet->PaymentWindow();

    // A payment typed and waiting for its SMS code.
    QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
    // Activating the first child of the first group opens the payment window for service 42.
    emit tree->itemActivated(tree->topLevelItem(0)->child(0), 0);
    QVERIFY(payment->isVisible());
    QTest::keyClicks(payment->Fields().first()->Input(), kLogin);
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("100"));
    QTest::keyClicks(payment->Form().passwordBox, QStringLiteral("1234"));
    // The peer's answer to the payment, which opens the SMS code dialog, as checked just below.
    bench.Answer(QStringLiteral("payment"), 714, QStringLiteral("<auth><pincount>3</pincount></auth>"));
    // WaitForReplies waits for a total count of replies read, so the count so far is taken first
    // and raised for each wait.
    int replies = Wallet()->repliesRead;
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    QVERIFY(bench.WaitForReplies(++replies, 15000));
    QVERIFY(payment->TpinDialog()->isVisible());
    // The settings page's code dialog and a fingerprint prompt are open too.
    cabinet->SettingsPage()->TpinDialog()->show();
    // With no flag set, a first-touch request opens the prompt box.
    cabinet->identifyForAuth = cabinet->identifyForPayment = cabinet->enrollForSettings = false;
    cabinet->OnFirstFingerTouchRequested();
    QVERIFY(cabinet->PromptBox().isVisible());
    // Cleared so the notices compared afterwards come from the road alone.
    bench.shell->dialogs.notices.clear();

    if (road == QLatin1String("exit")) {
        bench.shell->dialogs.answer = true;
        QTest::mouseClick(ToolButton("exitToolButton"), Qt::LeftButton);
    } else if (road == QLatin1String("close")) {
        QVERIFY(cabinet->close());
    } else if (road == QLatin1String("accounts") || road == QLatin1String("report")) {
        const bool accounts = road == QLatin1String("accounts");
        // A 730 reply without a body ends the session.
        bench.Answer(accounts ? QStringLiteral("getaccounts") : QStringLiteral("getreports"), 730);
        QTest::mouseClick(ToolButton(accounts ? "myAccountsToolButton" : "reportsToolButton"), Qt::LeftButton);
        QVERIFY(bench.WaitForReplies(++replies, 15000));
    } else if (road == QLatin1String("payment")) {
        bench.Answer(QStringLiteral("payment"), 730);
        // The code dialog's input is found by object name; Return submits the code and sends the
        // payment.
        QLineEdit* code = payment->TpinDialog()->findChild<QLineEdit*>(QStringLiteral("tpinBox"));
        QTest::keyClicks(code, QStringLiteral("5555"));
        QTest::keyClick(code, Qt::Key_Return);
        QVERIFY(bench.WaitForReplies(++replies, 15000));
    } else {
        // Each page reports the end through the same SessionClosed.
        QObject* page = road == QLatin1String("accountsPage")     ? static_cast<QObject*>(cabinet->AccountsPage())
                        : road == QLatin1String("operationsPage") ? static_cast<QObject*>(cabinet->OperationsPage())
                                                                  : static_cast<QObject*>(cabinet->SettingsPage());
        QMetaObject::invokeMethod(page, "SessionClosed");
    }

    // Every road hides the cabinet and every window it opened, and empties the session.
    QVERIFY(!cabinet->isVisible());
    QCOMPARE(Notices(), takenOver ? QStringList{QStringLiteral("2:") + KylMainWindow::kSessionTakenOver} : QStringList());
    QVERIFY(bench.shell->walletSession.sid.isEmpty());
    QVERIFY(!payment->isVisible());
    QVERIFY(!payment->TpinDialog()->isVisible());
    QVERIFY(!cabinet->SettingsPage()->TpinDialog()->isVisible());
    QVERIFY(!cabinet->PromptBox().isVisible());
    // Nothing of the payment stays for the next customer.
    QVERIFY(payment->Fields().first()->Text().isEmpty());
    QVERIFY(payment->Form().enteredAmountBox->text().isEmpty());
    QVERIFY(payment->Form().passwordBox->text().isEmpty());
    QCOMPARE(payment->PaymentService(), 0);
    QVERIFY(payment->PaymentData().isEmpty());

    // The next customer's cabinet opens without the payment window.
    SignIn(2, QStringLiteral("Пётр"));
    cabinet->ShowSession();
    QVERIFY(cabinet->isVisible());
    QVERIFY(!payment->isVisible());
    QVERIFY(!payment->TpinDialog()->isVisible());
}

void KylCabinetSuite::servicesAndTemplates()
{
    StoreServices({MakeService(42, QStringLiteral("Связь"), 1)});
    MakeCabinet();
    QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(bench.DataPath() + QStringLiteral("/images/providers/42.png")));
    SignIn();
    bench.shell->walletSession.memos = {Memo(5, 42, QStringLiteral("9001234567"), QStringLiteral("Мама"))};
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    KylPaymentWindow* payment = cabinet->PaymentWindow();

    // A service activated in the tree.
    QTreeWidget* tree = cabinet->ServicesDock()->providersListWidget->Tree();
    // Service 42, the only child of the only group.
    QTreeWidgetItem* item = tree->topLevelItem(0)->child(0);
    emit tree->itemActivated(item, 0);
    QVERIFY(payment->isVisible());
    QCOMPARE(payment->windowTitle(), QStringLiteral("Новый платеж - Связь"));
    QCOMPARE(payment->CurrentService().ServiceID, 42);
    QCOMPARE(payment->Fields().size(), 1);
    // -1 marks a payment not opened from a template.
    QCOMPARE(payment->MemoId(), -1);
    // Closed so the next steps see whether the template reopens it.
    payment->close();

    // An unknown template opens nothing.
    QMetaObject::invokeMethod(cabinet->MemosPage(), "OnMemoSelected", Q_ARG(int, 99));
    QCOMPARE(Notices(), QStringList{QStringLiteral("2:Ошибка при подготовке данных шаблона")});
    QVERIFY(!payment->isVisible());

    // A known one fills the fields.
    QMetaObject::invokeMethod(cabinet->MemosPage(), "OnMemoSelected", Q_ARG(int, 5));
    QVERIFY(payment->isVisible());
    QCOMPARE(payment->windowTitle(), QStringLiteral("Новый платеж - Связь"));
    QCOMPARE(payment->MemoId(), 5);
    QCOMPARE(payment->Fields().first()->Text(), QStringLiteral("9001234567"));

    // The templates page follows the session's memos; the page stays.
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    bench.shell->walletSession.memos.append(Memo(6, 42, QStringLiteral("9001234568"), QStringLiteral("Папа")));
    // The cabinet re-reads the session's memos, and the new one fills row 0, column 1.
    QMetaObject::invokeMethod(payment, "NewMemoCreated");
    QVERIFY(cabinet->MemosPage()->Table()->item(0, 1) != nullptr);
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->SettingsPage()));
    bench.shell->walletSession.memos.clear();
    // With the memos cleared the table empties, and the page still stays on settings.
    QMetaObject::invokeMethod(payment, "MemoDeleted");
    QVERIFY(cabinet->MemosPage()->Table()->item(0, 0) == nullptr);
    QCOMPARE(cabinet->CurrentPage(), static_cast<QWidget*>(cabinet->SettingsPage()));
}

void KylCabinetSuite::routing()
{
    KylMainWindow* cabinet = Cabinet();
    // A sign-in window on the stack that the cabinet reaches through the shell; the pointer is
    // cleared at the end before the window goes.
    KylAuthWindow auth;
    bench.shell->kylAuthWindow = &auth;
    SignIn();
    cabinet->ShowSession();
    KylSettingsWidget* settings = cabinet->SettingsPage();
    QTest::mouseClick(ToolButton("settingsToolButton"), Qt::LeftButton);
    // The hint labels of the sign-in window and the settings page, where routed prompts land.
    auto* authHint = Child<QLabel>(&auth, "hintLabel");
    auto* settingsHint = Child<QLabel>(settings, "fingerscanHintLabel");
    QVERIFY(authHint && settingsHint);
    QMessageBox& prompt = cabinet->PromptBox();

    // Sets the three routing flags and clears every place a prompt can show, so each step sees
    // only its own output.
    auto setFlags = [&](bool forAuth, bool forPayment, bool forSettings) {
        cabinet->identifyForAuth = forAuth;
        cabinet->identifyForPayment = forPayment;
        cabinet->enrollForSettings = forSettings;
        authHint->clear();
        settingsHint->clear();
        prompt.hide();
        prompt.setText(QString());
    };
    const QString touch = QStringLiteral("Приложите палец к сканеру");
    const QString again = QStringLiteral("Приложите палец к сканеру еще раз");
    const QString off = QStringLiteral("Уберите палец со сканера");

    // None set: prompts in the box, templates dropped.
    setFlags(false, false, false);
    // Each prompt opens the prompt box, and the last one leaves its text there.
    for (const char* slot : {"OnFirstFingerTouchRequested", "OnAnotherFingerTouchRequested", "OnRemoveFingerRequested"}) {
        QMetaObject::invokeMethod(cabinet, slot);
        QVERIFY(prompt.isVisible());
    }
    QCOMPARE(prompt.text(), off);
    // The box does not block the rest of the GUI while it shows.
    QVERIFY(prompt.windowModality() == Qt::NonModal);
    QMetaObject::invokeMethod(cabinet, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, "T1"));
    QVERIFY(!prompt.isVisible());  // every event but error, log and picture closes it
    QMetaObject::invokeMethod(cabinet, "OnEnrollTemplateReceived", Q_ARG(QByteArray, "T2"));
    QVERIFY(authHint->text().isEmpty() && settingsHint->text().isEmpty());
    // Templates with no flag set change nothing: no scan is counted and no request is sent.
    QCOMPARE(settings->ScansLeft(), 9);
    QVERIFY(Wallet()->documents.isEmpty());

    // A template reaches only a window whose scan runs: none runs yet.
    QVERIFY(bench.wallet->InitScanner());
    setFlags(true, false, false);
    // The sign-in flag is set but the sign-in window is not scanning, so the template is dropped.
    QMetaObject::invokeMethod(cabinet, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, "VEVNUEw="));
    setFlags(false, false, true);
    QMetaObject::invokeMethod(cabinet, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, "T3"));
    QMetaObject::invokeMethod(cabinet, "OnEnrollTemplateReceived", Q_ARG(QByteArray, "T3"));
    // Neither window had a scan running, so no request was sent and no hint shown.
    QVERIFY(Wallet()->documents.isEmpty());
    QVERIFY(settingsHint->text().isEmpty());

    // Sign-in, its identification waiting for a finger (a sign-in starts
    // only while no cabinet is open: the cabinet is out of the way).
    cabinet->hide();
    // The test library gets one scan that waits, so the sign-in's identification stays open.
    bench.hlv->AddScan();
    bench.hlv->Event(HLV_TEST_WAIT);
    auth.StartAuthorization();
    // The sign-in window now has its scan running, so the sign-in flag routes to its hint.
    QVERIFY(auth.IsScanning());
    setFlags(true, false, false);
    QMetaObject::invokeMethod(cabinet, "OnFirstFingerTouchRequested");
    // Each prompt replaces the sign-in window's hint, in bold.
    QCOMPARE(authHint->text(), "<b>" + touch + "</b>");
    QMetaObject::invokeMethod(cabinet, "OnAnotherFingerTouchRequested");
    QCOMPARE(authHint->text(), "<b>" + again + "</b>");
    QMetaObject::invokeMethod(cabinet, "OnRemoveFingerRequested");
    QCOMPARE(authHint->text(), "<b>" + off + "</b>");
    QVERIFY(!prompt.isVisible() && settingsHint->text().isEmpty());
    // An enrolment template is dropped while the sign-in identifies.
    QMetaObject::invokeMethod(cabinet, "OnEnrollTemplateReceived", Q_ARG(QByteArray, "T2"));
    QVERIFY(Wallet()->documents.isEmpty());
    QMetaObject::invokeMethod(cabinet, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, "VEVNUEw="));
    // The identification template makes the wallet send a sign-in by template.
    QCOMPARE(Wallet()->Operations(), QStringList{QStringLiteral("authbytemplate")});
    QCOMPARE(authHint->text(), QStringLiteral("<b>Идентификация завершена</b>"));
    // The sign-in window is hidden and the cabinet shown again for the settings steps.
    auth.hide();
    cabinet->show();

    // Settings, an enrolment waiting for a finger.
    auto startEnrolment = [&] {
        // One scan at a time: the one before has left the library.
        QVERIFY(Bench::WaitFor([&] { return bench.hlv->EnrollsRunning() == 0; }));
        QVERIFY(Bench::WaitFor([&] { return !bench.wallet->ScannerHandler()->IsScanRunning(); }));
        // A fingerprint change on its way refuses another until it is
        // answered.
        QVERIFY(Bench::WaitFor([&] { return !settings->FingerprintChangeOnItsWay(); }));
        // Each enrolment gets its own waiting scan before the change is asked for with a code.
        bench.hlv->AddScan();
        bench.hlv->Event(HLV_TEST_WAIT);
        Child<QLineEdit>(settings, "changeTplPinBox")->setText(QStringLiteral("1234"));
        Child<QPushButton>(settings, "changeTemplateButton")->click();
        QVERIFY(settings->EnrollActive());
    };
    startEnrolment();
    setFlags(false, false, true);
    QMetaObject::invokeMethod(cabinet, "OnFirstFingerTouchRequested");
    QCOMPARE(settingsHint->text(), "<b>" + touch + "</b>");
    QMetaObject::invokeMethod(cabinet, "OnAnotherFingerTouchRequested");
    QCOMPARE(settingsHint->text(), "<b>" + again + "</b>");
    QMetaObject::invokeMethod(cabinet, "OnRemoveFingerRequested");
    // The hint may carry more after the prompt, so only its start is compared.
    QVERIFY(settingsHint->text().startsWith("<b>" + off + "</b>"));
    // One scan counted down, from 9 to 8, by the time the finger is asked off.
    QCOMPARE(settings->ScansLeft(), 8);
    QVERIFY(authHint->text().isEmpty() && !prompt.isVisible());
    QMetaObject::invokeMethod(cabinet, "OnEnrollTemplateReceived", Q_ARG(QByteArray, "T3"));
    // The enrolment template ends the scan and the hint says so.
    QCOMPARE(settingsHint->text(), QStringLiteral("<b>Сканирование завершено</b>"));
    settingsHint->clear();
    startEnrolment();
    // During an enrolment an identification template ends it the same way.
    QMetaObject::invokeMethod(cabinet, "OnIdentifyTemplateReceived", Q_ARG(QByteArray, "T4"));
    QCOMPARE(settingsHint->text(), QStringLiteral("<b>Сканирование завершено</b>"));

    // Payment: prompts in the box, no hint anywhere.
    setFlags(false, true, false);
    // The payment flag sends prompts to the prompt box, not to either hint.
    QMetaObject::invokeMethod(cabinet, "OnFirstFingerTouchRequested");
    QVERIFY(prompt.isVisible());
    QCOMPARE(prompt.text(), touch);
    QVERIFY(authHint->text().isEmpty() && settingsHint->text().isEmpty());

    // Errors and log lines. An error of a scan nobody runs any longer (the
    // payment's scan was never started here) is no fault to tell of. The
    // template changes sent above are answered in the peer's own time, so
    // their notice may come in between: only the scanner's notices count.
    const auto scannerNotices = [&]() {
        QStringList shown = Notices();
        shown.removeAll(QStringLiteral("0:Отпечаток успешно изменен"));
        return shown.join(QLatin1Char('|'));
    };
    bench.shell->dialogs.notices.clear();
    // No scan runs here, so the error is only logged.
    QMetaObject::invokeMethod(cabinet, "ScanErrorOccured");
    QCOMPARE(scannerNotices(), QString());
    QVERIFY(bench.WalletLog().contains(QStringLiteral("Fingerprint scanner error of a stopped scan ignored")));
    // An error of a running scan is told.
    startEnrolment();
    // With an enrolment running the error is told.
    QMetaObject::invokeMethod(cabinet, "ScanErrorOccured");
    QCOMPARE(scannerNotices(), QStringLiteral("2:В работе сканера отпечатков пальцев возникла ошибка"));
    QVERIFY(prompt.isVisible());  // not closed by an error
    QVERIFY(cabinet->enrollForSettings);
    // Ends the enrolment so no scan is left running when the test ends.
    settings->ResetPage();  // the enrolment ends
    // An entry of level 1 reaches the wallet log as a warning line.
    QMetaObject::invokeMethod(cabinet, "ScannerLoggingNeeded", Q_ARG(LogEntry, LogEntry(1, "scanner line 1234")));
    QVERIFY(bench.WalletLog().contains(QStringLiteral("[Warning] - scanner line 1234")));
    bench.shell->kylAuthWindow = nullptr;
}

void KylCabinetSuite::paymentConfirmationThroughTheCabinet()
{
    // The scanner's signals reach the cabinet as the main program connects
    // them; a payment confirmed by fingerprint gets its template from there.
    KylMainWindow* cabinet = Cabinet();
    // The wallet through its interface, as the main program holds it.
    IKylCore* wallet = bench.wallet.get();
    // The connection strings are what Qt's SLOT macro yields, the leading 1 marking a slot.
    QVERIFY(wallet->ConnectFirstFingerTouchRequested(cabinet, "1OnFirstFingerTouchRequested()"));
    QVERIFY(wallet->ConnectRemoveFingerRequested(cabinet, "1OnRemoveFingerRequested()"));
    QVERIFY(wallet->ConnectIdentifyTemplate(cabinet, "1OnIdentifyTemplateReceived(QByteArray)"));
    QVERIFY(wallet->ConnectFingerprintBitmapReceived(cabinet, "1OnFingerprintBitmapReceived()"));
    QVERIFY(wallet->InitScanner());
    // The scripted scan: a 50 delay, a touch, a two-byte frame, then the template the payment
    // carries.
    bench.hlv->AddScan();
    bench.hlv->Event(HLV_TEST_DELAY, 50);
    bench.hlv->Event(HLV_TEST_TOUCH);
    bench.hlv->Frame(HlvControl::MakeFrame(QByteArray("\x10\x20", 2)));
    bench.hlv->Template(QByteArrayLiteral("finance"));
    // The peer accepts the payment with 100.
    bench.Answer(QStringLiteral("payment"), 100);

    StoreServices({MakeService(42, QStringLiteral("Связь"), 1)});
    // Auth kind 1: after the click below the payment is confirmed by fingerprint, as the flag
    // checked then shows.
    SignIn(1);
    cabinet->ShowSession();
    QMetaObject::invokeMethod(cabinet, "OnServiceSelected", Q_ARG(int, 42));
    KylPaymentWindow* payment = cabinet->PaymentWindow();
    QVERIFY(payment->isVisible());
    payment->Fields().first()->SetText(QStringLiteral("9001234567"));
    QTest::keyClicks(payment->Form().enteredAmountBox, QStringLiteral("10"));
    QTest::mouseClick(payment->Form().applyPaymentButton, Qt::LeftButton);
    // The apply click starts the identification and routes its template to the payment.
    QVERIFY(cabinet->identifyForPayment);
    QVERIFY(bench.WaitForRequests(1, 15000));
    QCOMPARE(Wallet()->Operations().value(0), QStringLiteral("payment"));
    // The payment document carries the template in base64 after the templatefinance tag.
    QVERIFY(Wallet()->LastDocument(QStringLiteral("payment"))
                .contains(QStringLiteral("<templatefinance>") + QString::fromLatin1(QByteArray("finance").toBase64())));
    // An accepted payment closes its window.
    QVERIFY(Bench::WaitFor([&] { return !payment->isVisible(); }, 15000));
    // The balance is asked for after the payment was accepted.
    QVERIFY(Bench::WaitFor([&] { return Wallet()->Operations().contains(QStringLiteral("getaccounts")); }, 15000));
}

void KylCabinetSuite::framesGoToTheScanningWindow()
{
    KylMainWindow* cabinet = Cabinet();
    KylAuthWindow auth;
    bench.shell->kylAuthWindow = &auth;
    IKylCore* wallet = bench.wallet.get();
    // Only the frame signal is connected here; the pictures are what is compared.
    QVERIFY(wallet->ConnectFingerprintBitmapReceived(cabinet, "1OnFingerprintBitmapReceived()"));
    QVERIFY(wallet->InitScanner());
    auto* authPicture = Child<QLabel>(&auth, "fingerImageLabel");
    auto* settingsPicture = Child<QLabel>(cabinet->SettingsPage(), "fingerprintImageLabel");
    QVERIFY(authPicture && settingsPicture);

    // The sign-in, settings and payment flags in turn.
    const QList<QList<bool>> flags{{true, false, false}, {false, false, true}, {false, true, false}};
    for (const QList<bool>& set : flags) {
        authPicture->clear();
        settingsPicture->clear();
        cabinet->identifyForAuth = set[0];
        cabinet->identifyForPayment = set[1];
        cabinet->enrollForSettings = set[2];
        // Each round scripts one scan with a one-byte frame and a result.
        bench.hlv->AddScan();
        bench.hlv->Frame(HlvControl::MakeFrame(QByteArray(1, '\x40')));
        bench.hlv->Event(HLV_TEST_RESULT, 3);
        QVERIFY(wallet->StartIdentifySession());
        // Waits until the library has run the whole script and stopped.
        QVERIFY(Bench::WaitFor([&] { return bench.hlv->ScriptsLeft() == 0 && bench.hlv->EnrollsRunning() == 0; }));
        // Lets the queued frame reach the windows.
        QTest::qWait(50);
        const QPixmap authShown = authPicture->pixmap();
        const QPixmap settingsShown = settingsPicture->pixmap();
        // A picture shows only in the window whose flag is set; the payment round shows none.
        QCOMPARE(!authShown.isNull(), set[0]);
        QCOMPARE(!settingsShown.isNull(), set[2]);
        const QPixmap shown = set[0] ? authShown : settingsShown;
        if (!shown.isNull()) {
            // 80x120, a quarter of the 320 by 480 frames FrameImage reads in each direction.
            QCOMPARE(shown.size(), QSize(80, 120));
            // The library hands the frame inverted: 0x40 arrives as 0xbf.
            QCOMPARE(qGray(shown.toImage().pixel(10, 10)), 0xbf);
        }
    }
    // Cleared before the sign-in window on the stack is destroyed.
    bench.shell->kylAuthWindow = nullptr;
}

// ---------------------------------------------------------------------------
// Dictionary update

void KylCabinetSuite::dictionaries_data()
{
    // Each row is a reply to the dictionary request and what is stored and shown afterwards.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("tree");      // after the update
    QTest::addColumn<int>("thresholds");        // stored afterwards (2 before)
    QTest::addColumn<int>("serviceVersion");    // stored afterwards (0 before)
    QTest::addColumn<int>("commissionVersion");
    QTest::addColumn<QStringList>("logLines");  // written by the update

    // The tree as set up, which every refused reply leaves as it is.
    const QString before = QStringLiteral("Сотовая связь: Старая связь");
    // Services 10 and 12 in group 1, service 11 in group 10, service 12 disabled.
    const QString three = ServiceItem(10, QStringLiteral("Связь"), 1) + ServiceItem(11, QStringLiteral("Вода"), 10)
                          + ServiceItem(12, QStringLiteral("Закрыта"), 1, true);
    // New services are added beside the stored one; the disabled one is not shown, group 10 shows
    // as "Коммунальные платежи", the service version becomes 5, and the stored thresholds stay at
    // 2 with commission version 0.
    QTest::newRow("three services without commission")
        << QStringLiteral("<kyl service=\"5\" commission=\"3\"><reference error=\"100\"><service>%1</service>"
                          "</reference></kyl>")
               .arg(three)
        << QStringList({"Сотовая связь: Старая связь, Связь", "Коммунальные платежи: Вода"}) << 2 << 5 << 0
        << QStringList{};
    // Three threshold items replace the two stored, and the commission version becomes 3.
    QTest::newRow("services and thresholds")
        << QStringLiteral("<kyl service=\"5\" commission=\"3\"><reference error=\"100\"><service>%1</service>"
                          "<commission>%2%3%4</commission></reference></kyl>")
               .arg(three, TaxItem(10, 100), TaxItem(10, 1000), TaxItem(11, 500))
        << QStringList({"Сотовая связь: Старая связь, Связь", "Коммунальные платежи: Вода"}) << 3 << 5 << 3
        << QStringList{};
    // An empty commission element clears every threshold and leaves the services alone.
    QTest::newRow("empty commission clears the thresholds")
        << QStringLiteral("<kyl commission=\"4\"><reference error=\"100\"><commission/></reference></kyl>")
        << QStringList{before} << 0 << 0 << 4 << QStringList{};
    // Without version attributes the service is still stored while both versions stay 0.
    QTest::newRow("without version attributes") << QStringLiteral("<kyl><reference error=\"100\"><service>%1</service>"
                                                                  "</reference></kyl>")
                                                       .arg(ServiceItem(13, QStringLiteral("Газ"), 1))
                                                << QStringList{"Сотовая связь: Старая связь, Газ"} << 2 << 0 << 0
                                                << QStringList{};
    // An error code in the reply stores nothing; each reader logs the code.
    QTest::newRow("700 stores nothing and no version")
        << QStringLiteral("<kyl service=\"5\" commission=\"3\"><reference error=\"700\"><service>%1</service>"
                          "<commission/></reference></kyl>")
               .arg(three)
        << QStringList{before} << 2 << 0 << 0
        << QStringList({"Error while parsing services dictionary, server returned document error: 700",
                        "Error while parsing taxes dictionary, server returned document error: 700"});
    // Cut-off XML is refused by each of the three readers, each logging its own error.
    QTest::newRow("not XML") << QStringLiteral("<kyl service=\"5\"><reference error=\"100\"><service>")
                             << QStringList{before} << 2 << 0 << 0
                             << QStringList({"Error while parsing dictionaries versions:",
                                             "Error while parsing services dictionary:",
                                             "Error while parsing taxes dictionary:"});
    // Titles nested inside each other: refused whole before anything reads it.
    const QString deep = QStringLiteral("elements nested deeper than 12 levels");
    // 20000 nested titles exceed the depth limit; each reader refuses the reply with the same
    // reason.
    QTest::newRow("service titles nested 20000 deep")
        << QStringLiteral("<kyl service=\"5\" commission=\"3\"><reference error=\"100\"><service>%1%2</service>"
                          "</reference></kyl>")
               .arg(QStringLiteral("<item><service>10</service><title>Связь").repeated(20000),
                    QStringLiteral("</title></item>").repeated(20000))
        << QStringList{before} << 2 << 0 << 0
        << QStringList({"Error while parsing dictionaries versions: " + deep,
                        "Error while parsing services dictionary: " + deep,
                        "Error while parsing taxes dictionary: " + deep});
    // Every other shape no reply has: each reader of the update, the
    // window's own check of the thresholds included, refuses it alike.
    const QString sound = QStringLiteral("<kyl service=\"5\" commission=\"3\"><reference error=\"100\"><service>%1"
                                         "</service><commission/></reference></kyl>")
                              .arg(ServiceItem(13, QStringLiteral("Газ"), 1));
    // hostilexml builds a named variant of the sound reply at its "<service>" for each limit
    // KylXmlTree sets; each is expected to be refused, leaving the tree and versions as before.
    for (const hostilexml::Shape& shape : hostilexml::Shapes(sound, QStringLiteral("<service>"), KylXmlTree::Limits()))
        QTest::addRow("%s", shape.name) << shape.text << QStringList{before} << 2 << 0 << 0
                                        << QStringList({"Error while parsing dictionaries versions: " + shape.reason,
                                                        "Error while parsing services dictionary: " + shape.reason,
                                                        "Error while parsing taxes dictionary: " + shape.reason});
}

void KylCabinetSuite::dictionaries()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, tree);
    QFETCH(int, thresholds);
    QFETCH(int, serviceVersion);
    QFETCH(int, commissionVersion);
    QFETCH(QStringList, logLines);

    // One service in group 1 and two thresholds for it, as every row starts.
    StoreServices({MakeService(9, QStringLiteral("Старая связь"), 1)},
                  {TaxForService{0, 9, 100, true, 1.5f}, TaxForService{0, 9, 1000, true, 1.0f}});
    // A new cabinet reads the stored service.
    MakeCabinet();
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    QCOMPARE(TreeTitles(), QStringList{QStringLiteral("Сотовая связь: Старая связь")});
    // Only the log written after this point is checked.
    const QString logBefore = bench.WalletLog();
    // Forgets the set-up's store on the GUI thread, which would otherwise make the last check
    // fail.
    Wallet()->ClearRecord();
    int shown = 0;
    // Counts show and hide events seen while the box is visible, so the count turns positive once
    // the box has appeared.
    ThreadWatch watch([&] { shown += cabinet->WaitBox().isVisible() ? 1 : 0; });
    cabinet->WaitBox().installEventFilter(&watch);

    AskForDictionaries(reply);
    // The box shows while the update runs; the wait is on the count, since the box may already be
    // gone.
    QVERIFY(Bench::WaitFor([&] { return shown > 0; }, 15000));
    QCOMPARE(cabinet->WaitBox().windowTitle(), QStringLiteral("Ожидание"));
    QCOMPARE(cabinet->WaitBox().text(), QStringLiteral("Производится автоматическое обновление справочников..."));
    QVERIFY(cabinet->WaitBox().buttons().isEmpty());
    QVERIFY(cabinet->WaitBox().windowFlags().testFlag(Qt::Popup));
    // Waits until the update has ended and its result reached the cabinet.
    QVERIFY(Bench::WaitFor([&] { return cabinet->UpdatesInFlight() == 0; }, 15000));
    QVERIFY(!cabinet->WaitBox().isVisible());
    cabinet->WaitBox().removeEventFilter(&watch);

    QCOMPARE(TreeTitles(), tree);
    QCOMPARE(Wallet()->GetAllServicesTaxes().size(), thresholds);
    QCOMPARE(Wallet()->GetDictionaryVersion(QStringLiteral("service")).Version, serviceVersion);
    QCOMPARE(Wallet()->GetDictionaryVersion(QStringLiteral("commission")).Version, commissionVersion);
    // The log lines written by this update.
    const QString written = bench.WalletLog().mid(logBefore.size());
    int at = 0;
    for (const QString& line : logLines) {
        // Each expected line must come after the one before it.
        at = written.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral(" in ") + written));
        // The next search starts past the start of this match.
        ++at;
    }
    // Every expected line is an error, and no other error was logged.
    QCOMPARE(written.count(QStringLiteral("[Error]")), logLines.size());
    // No parse or store of the update ran on the GUI thread.
    QVERIFY(!Wallet()->OnGuiThread());
}

void KylCabinetSuite::noDictionaryReply_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("no connection") << "close"
                                   << "Error while sending dictionaries update request, possible no connection to network";
    QTest::newRow("empty reply") << "empty" << "Server returned empty response for dictionaries update request";
}

void KylCabinetSuite::noDictionaryReply()
{
    QFETCH(QString, fault);
    QFETCH(QString, logLine);
    KylMainWindow* cabinet = Cabinet();
    // The peer drops the connection or sends an empty body to the dictionary request.
    bench.AnswerWithFault(QStringLiteral("reference"),
                          fault == QLatin1String("close") ? peer::Fault::CloseSocket : peer::Fault::EmptyBody);
    // Only the service version is named, which differs from the stored 0, so a request is sent.
    bench.wallet->UpdateDictionaries(QStringLiteral("<corvane service=\"5\"><authbylogin error=\"100\"/></corvane>"),
                                     cabinet, "1OnDictionariesUpdateReceived()");
    QVERIFY(Bench::WaitFor([&] { return bench.WalletLog().contains(logLine); }, 15000));
    // Gives time for a second log line, if any, before counting.
    QTest::qWait(50);
    QCOMPARE(bench.WalletLog().count(logLine), 1);
    QVERIFY(!cabinet->WaitBox().isVisible());
    QCOMPARE(cabinet->UpdatesInFlight(), 0);
    // No reply came, so no worker parsed or stored anything.
    QCOMPARE(Wallet()->WorkerCalls(), 0);
    // A failed dictionary update is only logged, never told to the user.
    QVERIFY(Notices().isEmpty());
}

void KylCabinetSuite::equalVersionsSendNothing()
{
    KylMainWindow* cabinet = Cabinet();
    // The seeded versions are 0 for both dictionaries.
    bench.wallet->UpdateDictionaries(
        QStringLiteral("<corvane service=\"0\" commission=\"0\"><authbylogin error=\"100\"/></corvane>"), cabinet,
        "1OnDictionariesUpdateReceived()");
    // Gives a request time to reach the peer if one were sent.
    QTest::qWait(300);
    QCOMPARE(bench.peer.ReceivedCount(), 0);
    QVERIFY(!cabinet->WaitBox().isVisible());
    QCOMPARE(cabinet->UpdatesInFlight(), 0);
}

void KylCabinetSuite::workerTouchesNoWidget()
{
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    // Every change of the tree and every showing or hiding of the wait box
    // records the thread it happened on.
    QMutex mutex;
    // Every thread that changed the tree or showed or hid the box.
    QSet<QThread*> widgetThreads;
    auto record = [&] {
        QMutexLocker lock(&mutex);
        widgetThreads.insert(QThread::currentThread());
    };
    QObject guard;  // the connections end with this test
    QAbstractItemModel* model = cabinet->ServicesDock()->providersListWidget->Tree()->model();
    // A direct connection runs `record` on the thread that emits, so the recorded thread is the
    // one that changed the model.
    connect(model, &QAbstractItemModel::modelAboutToBeReset, &guard, record, Qt::DirectConnection);
    connect(model, &QAbstractItemModel::rowsInserted, &guard, record, Qt::DirectConnection);
    connect(model, &QAbstractItemModel::rowsRemoved, &guard, record, Qt::DirectConnection);
    ThreadWatch watch(record);
    cabinet->WaitBox().installEventFilter(&watch);
    // Forgets what the set-up recorded, so only the update's calls count.
    Wallet()->ClearRecord();

    Wallet()->gated = true;
    // The request's service version 5 differs from the stored 0.
    AskForDictionaries(QStringLiteral("<kyl service=\"5\"><reference error=\"100\"><service>%1</service></reference></kyl>")
                           .arg(ServiceItem(10, QStringLiteral("Связь"), 1)));
    // The worker is held inside its first parse; the GUI goes on.
    QVERIFY(Bench::WaitFor([&] { return Wallet()->entered.tryAcquire(); }, 15000));
    // The box shows while the worker is held, so showing it does not wait for the worker.
    QVERIFY(cabinet->WaitBox().isVisible());
    QTest::qWait(50);
    // No services are stored yet, so the tree stays empty while the worker is held.
    QVERIFY(TreeTitles().isEmpty());
    QCOMPARE(cabinet->UpdatesInFlight(), 1);

    // Releases the worker, which finishes its parse and store.
    Wallet()->gate.release();
    QVERIFY(Bench::WaitFor([&] { return cabinet->UpdatesInFlight() == 0; }, 15000));
    QCOMPARE(TreeTitles(), QStringList{QStringLiteral("Сотовая связь: Связь")});
    QVERIFY(!cabinet->WaitBox().isVisible());
    // One store, made by the worker.
    QCOMPARE(Wallet()->stores.load(), 1);
    QCOMPARE(Wallet()->WorkerCalls(), 2);  // the services parse and the store, off the GUI thread
    QVERIFY(!Wallet()->OnGuiThread());
    cabinet->WaitBox().removeEventFilter(&watch);
    QMutexLocker lock(&mutex);
    // Every change of the tree and of the box happened on the GUI thread.
    QCOMPARE(widgetThreads, QSet<QThread*>{qApp->thread()});
}

void KylCabinetSuite::twoUpdatesInFlight()
{
    SignIn();
    KylMainWindow* cabinet = Cabinet();
    cabinet->ShowSession();
    // Both updates' workers will be held at the gate.
    Wallet()->gated = true;
    AskForDictionaries(QStringLiteral("<kyl service=\"5\"><reference error=\"100\"><service>%1</service></reference></kyl>")
                           .arg(ServiceItem(10, QStringLiteral("Связь"), 1)));
    QVERIFY(Bench::WaitFor([&] { return Wallet()->entered.tryAcquire(); }, 15000));
    // A second request with version 6, while the first is still held.
    AskForDictionaries(QStringLiteral("<kyl service=\"6\"><reference error=\"100\"><service>%1</service></reference></kyl>")
                           .arg(ServiceItem(11, QStringLiteral("Вода"), 10)));
    // Both workers are now held, and the cabinet counts both.
    QVERIFY(Bench::WaitFor([&] { return Wallet()->entered.tryAcquire(); }, 15000));
    QCOMPARE(cabinet->UpdatesInFlight(), 2);

    // The first ends: its tree is shown, the box stays for the second.
    Wallet()->gate.release();
    QVERIFY(Bench::WaitFor([&] { return cabinet->UpdatesInFlight() == 1; }));
    // Only the number of groups is checked: one group, from whichever update was let through.
    QCOMPARE(TreeTitles().size(), 1);
    // The box stays while an update is still in flight.
    QVERIFY(cabinet->WaitBox().isVisible());
    Wallet()->gate.release();
    QVERIFY(Bench::WaitFor([&] { return cabinet->UpdatesInFlight() == 0; }));
    QVERIFY(!cabinet->WaitBox().isVisible());
    // Both groups are shown once both updates have ended.
    QCOMPARE(TreeTitles(), QStringList({"Сотовая связь: Связь", "Коммунальные платежи: Вода"}));
}

// QTEST_MAIN makes the QApplication the widgets under test need.
QTEST_MAIN(KylCabinetSuite)
#include "tst_kylcabinet.moc"
