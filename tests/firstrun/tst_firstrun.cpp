// The operator sign-in and the first-run wizard with the real core plug-in
// against the local test peer: the sign-in rules, the wizard's pages and the
// main window's first-run reply slots, and the whole first run end to end.
#include <QTest>
#include <QTimer>
#include <QLabel>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextCodec>
#include <QDirIterator>
#include <QTcpServer>
#include <QWizard>

#include <sys/stat.h>

#include "AppPaths.h"
#include "AppSettings.h"
#include "ConfigFile.h"
#include "authorizationwidget.h"
#include "fakereply.h"
#include "firstdictionaries.h"
#include "firstrunfixture.h"
#include "firstrunprogress.h"
#include "firstrunwizard.h"
#include "generatekeyspage.h"
#include "imagefiles.h"
#include "itavcore.h"
#include "keyuploadreply.h"
#include "loaddictionariespage.h"
#include "networkfailure.h"
#include "picturewriter.h"
#include "usersettingspage.h"
#include "wizardsupport.h"
#include "common/replylimits.h"
#include "../hostilexml/hostilexml.h"

using namespace firstrun;

namespace {

// Sets the process's umask for its life.
class Umask
{
public:
    // ::umask returns the mask that was in force, so it is kept here for the destructor. The mask
    // applies to the whole process, so every file and folder created while the object lives gets
    // it, whichever code creates it.
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    // Bound to scope: a failing QVERIFY that returns early from the test still puts the earlier
    // mask back before the next test runs.
    ~Umask() { ::umask(previous); }

private:
    // The mask in force before construction.
    mode_t previous;
};

// Every entry of a folder tree whose mode is not the owner-only one
// (0700 for folders, 0600 for files), as "path mode".
QStringList NotOwnerOnly(const QString& root)
{
    // Stays empty when every entry checked is owner-only; each entry appended names the path and
    // what was wrong with it.
    QStringList wrong;
    // Hidden and System are included so dot-files, sockets and the like are checked too;
    // NoDotAndDotDot keeps "." and ".." out, and Subdirectories walks the whole tree.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The root is listed first by hand, because the iterator yields only what lies below it and
    // the folder's own mode matters as well.
    QStringList paths{root};
    while (it.hasNext())
        paths << it.next();
    // std::as_const keeps the range-for from detaching the list's shared data.
    for (const QString& path : std::as_const(paths)) {
        // Zero-filled, so nothing left over in the struct is read if the call fails.
        struct stat info = {};
        // lstat rather than stat: a symbolic link is judged by its own mode, not by its target's.
        // An entry that went away between the listing and this call is reported as "missing"
        // instead of being skipped.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            wrong << path + QStringLiteral(" missing");
            continue;
        }
        // Folders must be 0700 and everything else 0600. Example: a folder made under umask 022
        // with mode 0755 expects 0700 and is reported as "path 755".
        const mode_t expected = S_ISDIR(info.st_mode) ? 0700 : 0600;
        // The mask 07777 drops the file-type bits but keeps setuid, setgid and sticky, so any of
        // those also counts as wrong; the mode is printed in base 8.
        if ((info.st_mode & 07777) != expected)
            wrong << QStringLiteral("%1 %2").arg(path).arg(info.st_mode & 07777, 0, 8);
    }
    return wrong;
}

// The user a first run starts with; the tests pick it in the user box and store it as user id 1.
const QString kAdministrator = QStringLiteral("Администратор");
const QString kGenerationFailed = QStringLiteral("Генерация ключей не выполнена");
// The generic notice of a failed dictionaries load; dictionariesLoadFailures expects it beside
// each more precise message.
const QString kLoadFailed = QStringLiteral(
    "При загрузке справочников произошла ошибка, проверьте корректность введенных данных и повторите операцию позже");

// A file that cannot be opened reads as an empty array, so a missing file fails the comparisons
// that use it instead of stopping the test.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A reply made in memory whose request and address can differ.
class ImageReply : public peer::FakeReply
{
public:
    // The image slots read the picture's id from the request, while the reply's own URL is set to
    // something else; imageIds and imageSlots use the difference to show which one counts.
    ImageReply(const QByteArray& body, const QUrl& requested, const QUrl& address) : peer::FakeReply(body)
    {
        setRequest(QNetworkRequest(requested));
        setUrl(address);
        // The length header matches the body, as a real server's would.
        SetHeader("Content-Length", QByteArray::number(body.size()));
    }
};

// A finished reply that failed (or not) as the network layer reports it.
class FailedReply : public peer::FakeReply
{
public:
    // timeoutMs goes on the request as its transfer timeout, which is where
    // NetworkFailure::Describe finds the time it reports: 30000 gives "30 с".
    FailedReply(const QUrl& url, QNetworkReply::NetworkError error, int httpStatus, int timeoutMs = 0)
    {
        QNetworkRequest request(url);
        request.setTransferTimeout(timeoutMs);
        setRequest(request);
        setUrl(url);
        // With no error only the HTTP status is set; the "whole" row (NoError, 200) expects
        // Describe to give an empty text.
        if (error != QNetworkReply::NoError)
            SetFailure(error, httpStatus);
        else
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, httpStatus);
    }
};

// The fixed loopback address is used only for replies made in memory in this file; no request is
// sent to it.
QUrl ImageUrl(const QString& query)
{
    return QUrl(QStringLiteral("http://127.0.0.1:6721/image.php?") + query);
}

// Runs one finished reply through a reply slot of the main window.
void Deliver(QNetworkReply* reply, MainWindow* window, const char* slot)
{
    // Old-style string connection, since callers pass the slot's name through SLOT(). It is made
    // before Finish so the finished signal reaches the slot; processEvents then runs whatever the
    // slot queued.
    QObject::connect(reply, SIGNAL(finished()), window, slot);
    // Every caller passes a peer::FakeReply (an ImageReply or one built by FromRendered), which
    // makes the downcast hold.
    static_cast<peer::FakeReply*>(reply)->Finish();
    QCoreApplication::processEvents();
}

} // namespace

// Each test makes its own Station from the shared Environment, so a data folder, a peer and the
// dialogs a test records are its own.
class FirstRunTest : public QObject
{
    Q_OBJECT

private:
    // Prepared once in initTestCase and shared by every Station the tests create.
    Environment env;
    // Whether Environment::Prepare succeeded; the QVERIFY2 in initTestCase fails the run with the
    // reason otherwise.
    bool ready = false;

    // A station on its first run, started up to the sign-in.
    std::unique_ptr<MainWindow> StartFirstRun(Station& station, bool withReset = true)
    {
        // withReset false is what resetNotConfigured passes to start without an administrator
        // reset; any failing step returns nullptr, which each caller's QVERIFY(window) catches.
        if (!station.WriteSettings(withReset))
            return nullptr;
        QString error;
        if (!station.StartPeer(&error)) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
        // Dialogs shown during the start are dropped, so each test counts only the messages its
        // own steps cause.
        auto window = station.Start();
        station.dialogs.Clear();
        return window;
    }

    // Turns the station into a registered one whose administrator has
    // `password`, ready for a regular start.
    bool MakeRegular(Station& station, const QString& password)
    {
        // Makes a station regular in one session: the administrator's password is set in the core,
        // the point and a one-host group are saved, the session ends and the "firstrun" file is
        // removed. Any failing step returns false.
        auto window = StartFirstRun(station);
        if (!window || !window->core)
            return false;
        // User id 1 named as the administrator, with the given password and role id 1; the other
        // text fields are left empty.
        const User admin(1, kAdministrator, password, QString(), QString(), QString(), QString(), 1, QString(), false);
        // UpdateUser gives 0 on success, as every caller in this file checks.
        if (window->core->UpdateUser(admin) != 0)
            return false;
        window->settings.PointID = QStringLiteral("4242");
        window->settings.Hosts = 0;
        window->settings.HostList = QStringList{QStringLiteral("127.0.0.1")};
        if (!window->SaveConfig())
            return false;
        window.reset();
        // Removing the "firstrun" file is the last step; the result of the removal is the result
        // of the whole setup.
        return QFile::remove(station.DataDir() + QStringLiteral("/firstrun"));
    }

    // The wizard shown on page `id` (pages are entered without their steps).
    static void GoTo(FirstRunWizard& wizard, int id)
    {
        // Shown first: a QWizard starts at its first page when it is first shown. next() then
        // moves page by page until the wanted id is reached.
        wizard.show();
        while (wizard.currentId() < id)
            wizard.next();
    }

    // Fills point, the login "agent" and the registration code, presses the button and waits until
    // the page is no longer waiting. It returns true whatever the server answered, so callers
    // check the outcome themselves. The default point "4242" is the Corv-Point that
    // dictionariesLoad expects.
    static bool Register(FirstRunWizard& wizard, const QString& point = QStringLiteral("4242"))
    {
        GenerateKeysPage* page = wizard.KeysPage();
        if (!FillKeysPage(&wizard, point, QStringLiteral("agent"), Environment::kRegistrationCode)
            || !ClickButton(page, "generateKeysButton"))
            return false;
        // The page stops waiting on every outcome: accepted, refused, unknown or failed before
        // sending.
        return WaitFor([page]() { return !page->IsWaiting(); });
    }

    static bool LoadDictionaries(FirstRunWizard& wizard)
    {
        // Same pattern as Register: press, then wait for the page to stop waiting; success is
        // checked by the caller through IsCompleted and the dialogs.
        LoadDictionariesPage* page = wizard.DictionariesPage();
        if (!ClickButton(page, "updateDictionariesButton"))
            return false;
        return WaitFor([page]() { return !page->IsWaiting(); });
    }

private slots:
    void initTestCase()
    {
        // A QSKIP in initTestCase skips every test in the class, so a build without the plug-in
        // reports skips rather than failures.
        if (!QFileInfo::exists(QStringLiteral(TAVCORE_PLUGIN_PATH)))
            QSKIP("the core plug-in has not been built");
        QString error;
        // The plug-in path comes from the build; Prepare's error text is printed when it fails.
        ready = env.Prepare(QStringLiteral(TAVCORE_PLUGIN_PATH), &error);
        QVERIFY2(ready, qPrintable(error));
    }

    // ---- the key upload reply ----

    void keyUploadReply_data()
    {
        // body is written as UTF-8 and converted to KOI8-R in keyUploadReply; meaning holds an
        // AnswerMeaning as an int; payment and encashment are compared only for Done replies; log
        // is the expected logText.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("meaning");
        QTest::addColumn<int>("payment");
        QTest::addColumn<int>("encashment");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("log");
        // The enum is stored as int since the data columns are declared int.
        const int done = int(AnswerMeaning::Meaning::Done);
        const int refused = int(AnswerMeaning::Meaning::Refused);
        const int unknown = int(AnswerMeaning::Meaning::Unknown);
        // Wraps a reason in kUnknown, the notice of a registration that may or may not have
        // happened.
        const auto mayBe = [](const QString& why) { return KeyUploadReply::kUnknown.arg(why); };
        // %1 is the code text as written in the reply, %2 its message text; either may be empty.
        const QString noCode = QStringLiteral("Key upload answer carries no readable result code: [%1]. Message: %2");

        // Example: local_id 41 becomes lastPaymentId 41 and collection_local_id 7 becomes
        // lastEncashmentId 7.
        QTest::newRow("accepted") << QByteArray("<r><error>0</error><local_id>41</local_id>"
                                                "<collection_local_id>7</collection_local_id></r>")
                                  << done << 41 << 7 << KeyUploadReply::kAccepted << QString();
        // Blanks around "0" and "5" are trimmed before the values are read, so the reply is still
        // Done.
        QTest::newRow("error with blanks") << QByteArray("<r><error> 0 </error><local_id> 5 </local_id></r>") << done
                                           << 5 << 0 << KeyUploadReply::kAccepted << QString();
        // A missing collection id reads as 0 and does not stop the reply being Done.
        QTest::newRow("no collection id") << QByteArray("<r><error>0</error><local_id>12</local_id></r>") << done << 12
                                          << 0 << KeyUploadReply::kAccepted << QString();
        // Every code but 0 the server gives loads no key.
        QTest::newRow("refused")
            << QStringLiteral("<r><error>3</error><text>Неверный код</text></r>").toUtf8()
            << refused << 0 << 0 << KeyUploadReply::kRefused.arg(QStringLiteral("Неверный код"))
            << QStringLiteral("Error while sending key to server, server returned error code: 3. Message: Неверный код");
        // The log quotes the code as the reply wrote it, blanks included, which is why the
        // expected text has two spaces before "17" and one after.
        QTest::newRow("refused, blanks around the code")
            << QStringLiteral("<r><error> 17 </error><text>Код уже использован</text></r>").toUtf8() << refused << 0 << 0
            << KeyUploadReply::kRefused.arg(QStringLiteral("Код уже использован"))
            << QStringLiteral("Error while sending key to server, server returned error code:  17 . Message: Код уже "
                              "использован");
        // A code that cannot be read says nothing of what the server did.
        QTest::newRow("no error element") << QByteArray("<r><local_id>3</local_id></r>") << unknown << 0 << 0
                                          << mayBe(KeyUploadReply::kNoCode) << noCode.arg(QString(), QString());
        // An empty error element has no code; the text "x" still reaches the log as the message.
        QTest::newRow("empty error") << QByteArray("<r><error/><text>x</text></r>") << unknown << 0 << 0
                                     << mayBe(KeyUploadReply::kNoCode) << noCode.arg(QString(), QStringLiteral("x"));
        // "-1" is not taken as a refusal: only codes that read as plain numbers count, so this one
        // is unknown.
        QTest::newRow("negative code") << QByteArray("<r><error>-1</error></r>") << unknown << 0 << 0
                                       << mayBe(KeyUploadReply::kNoCode) << noCode.arg(QStringLiteral("-1"), QString());
        // A word in place of the code is unknown too; the log quotes it.
        QTest::newRow("code not a number") << QByteArray("<r><error>ok</error></r>") << unknown << 0 << 0
                                           << mayBe(KeyUploadReply::kNoCode) << noCode.arg(QStringLiteral("ok"), QString());
        // "00" equals zero as a number but is not the written form "0", so the reply is not taken
        // as accepted.
        QTest::newRow("zero not as written") << QByteArray("<r><error>00</error><local_id>4</local_id></r>") << unknown
                                             << 0 << 0 << mayBe(KeyUploadReply::kNoCode)
                                             << noCode.arg(QStringLiteral("00"), QString());
        // With two error elements neither is trusted; the log quotes the first one, "5".
        QTest::newRow("two codes") << QByteArray("<r><error>5</error><error>0</error><local_id>4</local_id></r>")
                                   << unknown << 0 << 0 << mayBe(KeyUploadReply::kNoCode)
                                   << noCode.arg(QStringLiteral("5"), QString());
        // An empty body gives kNoReply and writes nothing to the log.
        QTest::newRow("empty") << QByteArray() << unknown << 0 << 0 << mayBe(KeyUploadReply::kNoReply) << QString();
        // An unclosed document gives kNotXml; the log is the parse prefix plus the parser's own
        // message, which keyUploadReply checks by prefix only.
        QTest::newRow("malformed") << QByteArray("<r><error>0</error>") << unknown << 0 << 0
                                   << mayBe(KeyUploadReply::kNotXml) << QStringLiteral("Error while parsing load key response: ");
        // "0" says the server took the key: ids it gives that cannot be read
        // leave the registration unknown, never refused.
        QTest::newRow("missing local_id") << QByteArray("<r><error>0</error></r>") << unknown << 0 << 0
                                          << mayBe(KeyUploadReply::kBadIds)
                                          << QStringLiteral("Error while sending key to server, invalid last payment "
                                                            "ID: 0");
        // The log reports the id it could read; "4x" gives none, so it says 0.
        QTest::newRow("local_id not a number") << QByteArray("<r><error>0</error><local_id>4x</local_id></r>") << unknown
                                               << 0 << 0 << mayBe(KeyUploadReply::kBadIds)
                                               << QStringLiteral("Error while sending key to server, invalid last "
                                                                 "payment ID: 0");
        // local_id 9 was read before collection_local_id failed, so the log names 9.
        QTest::newRow("collection not a number")
            << QByteArray("<r><error>0</error><local_id>9</local_id><collection_local_id>x</collection_local_id></r>")
            << unknown << 0 << 0 << mayBe(KeyUploadReply::kBadIds)
            << QStringLiteral("Error while sending key to server, invalid last payment ID: 9");
        // The ids steer the workstation's next local ids: read in one plain
        // form, once; any other form leaves the registration unknown and
        // sets no counter.
        const QString badId = QStringLiteral("Error while sending key to server, invalid last payment ID: %1");
        // read is the id the log line reports: 0 when local_id itself is odd, 5 when only the
        // collection id is.
        const struct
        {
            const char* name;
            const char* ids;
            // Example: "local_id past an int" is 2147483648, one more than the largest int, so it
            // is refused rather than read with a wrap; its log says 0.
            int read;
        } oddIds[] = {
            {"local_id negative", "<local_id>-5</local_id>", 0},
            {"local_id with a plus", "<local_id>+5</local_id>", 0},
            {"local_id with a leading zero", "<local_id>05</local_id>", 0},
            {"local_id past an int", "<local_id>2147483648</local_id>", 0},
            {"local_id of two numbers", "<local_id>5 900</local_id>", 0},
            {"local_id twice", "<local_id>5</local_id><local_id>900</local_id>", 0},
            {"local_id twice, the same", "<local_id>5</local_id><local_id>5</local_id>", 0},
            {"collection negative", "<local_id>5</local_id><collection_local_id>-1</collection_local_id>", 5},
            {"collection twice",
             "<local_id>5</local_id><collection_local_id>1</collection_local_id><collection_local_id>2"
             "</collection_local_id>",
             5},
            {"collection empty", "<local_id>5</local_id><collection_local_id/>", 5},
        };
        // Each row is the accepted reply's "<error>0</error>" plus its odd ids, so only the ids
        // differ from a Done reply.
        for (const auto& odd : oddIds)
            QTest::newRow(odd.name) << QByteArray("<r><error>0</error>") + odd.ids + "</r>" << unknown << 0 << 0
                                    << mayBe(KeyUploadReply::kBadIds) << badId.arg(odd.read);
        // Newlines and indentation around the values are trimmed like plain blanks: 29 and 3 are
        // read and the reply is Done.
        QTest::newRow("ids with blanks around, pretty printed")
            << QByteArray("<r>\n  <error>0</error>\n  <local_id>\n    29\n  </local_id>\n  <collection_local_id> 3 "
                          "</collection_local_id>\n</r>")
            << done << 29 << 3 << KeyUploadReply::kAccepted << QString();
        // Zero is a valid id: both counters are read as 0 and the reply is Done.
        QTest::newRow("ids of zero") << QByteArray("<r><error>0</error><local_id>0</local_id>"
                                                   "<collection_local_id>0</collection_local_id></r>")
                                     << done << 0 << 0 << KeyUploadReply::kAccepted << QString();
        // Every shape no reply has is no reply that can be read.
        const QString sound = QStringLiteral("<r><error>0</error><local_id>41</local_id></r>");
        // Each shape hostilexml::Shapes gives for the sound reply, the "<local_id>" mark and
        // ReplyLimits::Single() is expected to read as kNotXml, its log being the parse prefix
        // followed by that shape's reason.
        for (const hostilexml::Shape& shape : hostilexml::Shapes(sound, QStringLiteral("<local_id>"), ReplyLimits::Single()))
            QTest::addRow("%s", shape.name) << shape.text.toUtf8() << unknown << 0 << 0 << mayBe(KeyUploadReply::kNotXml)
                                            << "Error while parsing load key response: " + shape.reason;
    }

    void keyUploadReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, meaning);
        QFETCH(int, payment);
        QFETCH(int, encashment);
        QFETCH(QString, notice);
        QFETCH(QString, log);
        // The server speaks KOI8-R.
        QTextCodec* koi8 = QTextCodec::codecForName("KOI8-R");
        // The row's text is turned into KOI8-R bytes, so the Cyrillic notices compare equal only
        // if Read decodes that encoding.
        const KeyUploadReply reply = KeyUploadReply::Read(koi8->fromUnicode(QString::fromUtf8(body)));
        QCOMPARE(int(reply.meaning), meaning);
        QCOMPARE(reply.notice, notice);
        // The notice level follows the meaning: Done 0, Unknown 1, Refused 2; registrationReplies
        // expects the same levels on the notices shown.
        QCOMPARE(reply.level, meaning == int(AnswerMeaning::Meaning::Done) ? 0
                              : meaning == int(AnswerMeaning::Meaning::Refused) ? 2 : 1);
        // A parse error's message comes from the XML parser, so only the fixed prefix and that
        // something follows it are checked. Rows whose expected log carries a reason after the
        // colon are compared whole.
        if (log.endsWith(QLatin1String(": ")) && log.startsWith(QLatin1String("Error while parsing")))
            QVERIFY2(reply.logText.startsWith(log) && reply.logText.size() > log.size(), qPrintable(reply.logText));
        else
            QCOMPARE(reply.logText, log);
        // Ids are compared only for Done replies; any other meaning sets no counter, so its ids
        // are not checked.
        if (reply.Done()) {
            QCOMPARE(reply.lastPaymentId, payment);
            QCOMPARE(reply.lastEncashmentId, encashment);
        }
    }

    // The reply as it ended: an upload that never left registered nothing;
    // one that left and brought no answer may have.
    void keyUploadReplyWithoutBody()
    {
        const QString failure = QStringLiteral("сервер 127.0.0.1:4 закрыл соединение, не ответив");
        // Judge's first argument tells whether the upload left the workstation. Not sent: Refused,
        // level 2, the failure quoted in kNotUploaded.
        const KeyUploadReply notSent = KeyUploadReply::Judge(false, failure, QByteArray());
        QCOMPARE(notSent.meaning, AnswerMeaning::Meaning::Refused);
        QCOMPARE(notSent.notice, KeyUploadReply::kNotUploaded.arg(failure));
        QCOMPARE(notSent.level, 2);
        // No failure text for an upload not sent: the reason becomes "запрос не был отправлен".
        QCOMPARE(KeyUploadReply::Judge(false, QString(), QByteArray()).notice,
                 KeyUploadReply::kNotUploaded.arg(QStringLiteral("запрос не был отправлен")));
        // Sent with no body: the server may hold the key, so the meaning is Unknown at level 1.
        const KeyUploadReply lost = KeyUploadReply::Judge(true, failure, QByteArray());
        QCOMPARE(lost.meaning, AnswerMeaning::Meaning::Unknown);
        QCOMPARE(lost.notice, KeyUploadReply::kUnknown.arg(failure));
        QCOMPARE(lost.level, 1);
        // Sent with neither failure text nor body: the reason is kNoReply.
        QCOMPARE(KeyUploadReply::Judge(true, QString(), QByteArray()).notice,
                 KeyUploadReply::kUnknown.arg(KeyUploadReply::kNoReply));
        // A body is judged as it reads, whatever the road said.
        QCOMPARE(KeyUploadReply::Judge(true, QString(), QByteArray("<r><error>0</error><local_id>1</local_id></r>"))
                     .meaning,
                 AnswerMeaning::Meaning::Done);
    }

    void wizardSupport()
    {
        // Each group is a comma-separated list of hosts. Blanks around a host are trimmed and
        // empty items dropped: group 0 gives two hosts, group 1 none, group 2 only "b".
        const QStringList groups{QStringLiteral(" a.example , 10.0.0.1,,"), QString(), QStringLiteral(",,b")};
        QCOMPARE(FirstRun::GroupHosts(groups, 0), (QStringList{QStringLiteral("a.example"), QStringLiteral("10.0.0.1")}));
        QCOMPARE(FirstRun::FirstHost(groups, 0), QStringLiteral("a.example"));
        // An empty group, or an index past the list as with 7, gives an empty host rather than an
        // error.
        QCOMPARE(FirstRun::FirstHost(groups, 1), QString());
        QCOMPARE(FirstRun::FirstHost(groups, 2), QStringLiteral("b"));
        QCOMPARE(FirstRun::FirstHost(groups, 7), QString());
        // The first load asks for every dictionary from version 0, and for the providers in full.
        QCOMPARE(FirstRun::ReferenceRequestBody(),
                 QStringLiteral("<corvane><reference><providers full=\"1\">0</providers><news>0</news>"
                                "<commission>0</commission><margin>0</margin><fastprov>0</fastprov>"
                                "<firstprov>0</firstprov><mynumber>0</mynumber><userinfo>0</userinfo>"
                                "</reference></corvane>"));
        // The last argument is the index in proxyTypeBox: 0 gives SOCKS5 and 1 HTTP. An empty port
        // text gives port 0.
        const QNetworkProxy socks = FirstRun::ProxyFromFields(QStringLiteral("proxy"), QString(), QStringLiteral("u"),
                                                              QStringLiteral("p"), 0);
        QCOMPARE(socks.type(), QNetworkProxy::Socks5Proxy);
        QCOMPARE(socks.port(), quint16(0));
        QCOMPARE(socks.user(), QStringLiteral("u"));
        // The port text "3128" is read as a number.
        const QNetworkProxy http = FirstRun::ProxyFromFields(QStringLiteral("proxy"), QStringLiteral("3128"), QString(),
                                                             QString(), 1);
        QCOMPARE(http.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(http.port(), quint16(3128));
    }

    void imageIds_data()
    {
        // requested is the URL the request had; news says which kind of id is asked for; id is the
        // expected text, empty when refused.
        QTest::addColumn<QUrl>("requested");
        QTest::addColumn<bool>("news");
        QTest::addColumn<QString>("id");
        // Example: "provider=77" asked as a provider gives "77".
        QTest::newRow("provider") << ImageUrl(QStringLiteral("provider=77")) << false << QStringLiteral("77");
        QTest::newRow("news") << ImageUrl(QStringLiteral("news=5")) << true << QStringLiteral("5");
        // Encoded slashes, a slash, a sign or an empty value give no id at all.
        QTest::newRow("traversal") << ImageUrl(QStringLiteral("provider=..%2F..%2Fevil")) << false << QString();
        QTest::newRow("slash") << ImageUrl(QStringLiteral("provider=1/2")) << false << QString();
        QTest::newRow("sign") << ImageUrl(QStringLiteral("provider=-3")) << false << QString();
        QTest::newRow("empty") << ImageUrl(QStringLiteral("provider=")) << false << QString();
        // The query key must match the kind asked for: "news=5" read as a provider gives nothing.
        QTest::newRow("other kind") << ImageUrl(QStringLiteral("news=5")) << false << QString();
    }

    void imageIds()
    {
        QFETCH(QUrl, requested);
        QFETCH(bool, news);
        QFETCH(QString, id);
        // The reply's own address never counts.
        ImageReply reply(QByteArray(), requested, ImageUrl(QStringLiteral("provider=999&news=999")));
        QCOMPARE(ImageFiles::RequestedId(&reply, news), id);
        // PathFor gives an empty path exactly when the id is empty, so a refused id never turns
        // into a file name.
        QCOMPARE(ImageFiles::PathFor(QStringLiteral("/x"), id).isEmpty(), id.isEmpty());
    }

    // ---- sign-in ----

    void firstRunSignInAndRejectedWizard()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The window's sign-in is up, visible and in first-run mode right after the start.
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QVERIFY(signIn && signIn->IsFirstRun() && signIn->isVisible());
        auto* users = signIn->findChild<QComboBox*>(QStringLiteral("userNameBox"));
        // The administrator is the first entry of the user box.
        QCOMPARE(users->itemText(0), kAdministrator);
        // The signal's first argument says whether the sign-in succeeded; the tests read it as
        // at(0).at(0).toBool().
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);

        // A first run takes no password but the empty one.
        QVERIFY(SignIn(window.get(), QStringLiteral("anything")));
        // A non-empty password on a first run counts as one wrong password and shows one warning.
        QCOMPARE(signIn->WrongPasswords(), 1);
        QCOMPARE(station.dialogs.notices.size(), 1);
        QCOMPARE(station.dialogs.notices.at(0).title, QStringLiteral("Предупреждение"));
        QCOMPARE(station.dialogs.notices.at(0).text, AuthorizationWidget::kWrongPassword);
        // After a wrong first-run password the box is emptied.
        QVERIFY(signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->text().isEmpty());
        QCOMPARE(authorized.count(), 0);

        // The empty password signs in; the wizard comes and is cancelled,
        // the operator confirming that the data folder is to go.
        station.dialogs.answer = true;
        // dialogs.exec stands in for a modal exec: the lambda runs the wizard and its return is
        // taken as the dialog's result.
        bool sawWizard = false;
        station.dialogs.exec = [&](QDialog* dialog) {
            sawWizard = qobject_cast<FirstRunWizard*>(dialog) != nullptr;
            dialog->show();
            // The downcast relies on the wizard being the only dialog run through exec here;
            // sawWizard records whether it was.
            static_cast<QWizard*>(dialog)->button(QWizard::CancelButton)->click();
            return dialog->result();
        };
        // The empty password opens a first run.
        QVERIFY(SignIn(window.get(), QString()));
        QCOMPARE(authorized.count(), 1);
        // This time the signal says success.
        QCOMPARE(authorized.at(0).at(0).toBool(), true);
        QCOMPARE(window->currentUser.user.Name, kAdministrator);
        // The administrator signs in with role id 1 and some permissions.
        QCOMPARE(window->currentUser.role.ID, 1);
        QVERIFY(!window->currentUser.permissions.isEmpty());
        QVERIFY(sawWizard);
        // Rejected: the database is closed and the data folder emptied (the
        // folder stays: the next start is a first run again).
        QVERIFY(QDir(station.DataDir())
                    .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        // Emptied but still there: AppPaths with this folder still reports a first run.
        QVERIFY(AppPaths(station.DataDir() + QStringLiteral("/.."), station.DataDir()).IsFirstRun());
        // quits counts the requests to end the program; a rejected wizard makes exactly one.
        QCOMPARE(station.quits, 1);
        // With the database closed the core lists no users.
        QVERIFY(window->core->GetUserNames().isEmpty());
        // The sign-in window is hidden once the wizard is over.
        QVERIFY(!signIn->isVisible());
    }

    void firstRunWithAStoredPassword()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // A first run whose administrator already has a stored password: the empty password is
        // refused from then on.
        const User admin(1, kAdministrator, QStringLiteral("set before"), QString(), QString(), QString(), QString(), 1,
                         QString(), false);
        // UpdateUser gives 0 when stored.
        QCOMPARE(window->core->UpdateUser(admin), 0);
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);
        // The empty password no longer opens it...
        QVERIFY(SignIn(window.get(), QString()));
        QCOMPARE(signIn->WrongPasswords(), 1);
        QCOMPARE(authorized.count(), 0);
        // ...the password that was set does.
        station.dialogs.exec = [](QDialog*) { return int(QDialog::Rejected); };
        QVERIFY(SignIn(window.get(), QStringLiteral("set before")));
        QCOMPARE(authorized.count(), 1);
        QVERIFY(authorized.at(0).at(0).toBool());
    }

    // A start whose providers lack their pictures asks for them again: a
    // picture server that has only some of them answers every other one
    // with a failure. Each picture asked for is stored or told as failed,
    // once, none lost, the window answering all along; the next start asks
    // again for those still missing only.
    void missingPicturesAskedAgainAtStart()
    {
        Station station(env);
        // The station is made regular first, so the starts below go through the regular sign-in.
        QVERIFY(MakeRegular(station, QStringLiteral("right one")));
        // Providers get ids 501 to 530.
        constexpr int kProviders = 30;
        const QByteArray png = PngBytes();
        // The ids whose picture the peer serves: every third provider (i = 0, 3, ..., 27), 10 in
        // all.
        QSet<int> served;
        {
            // This first session is in its own scope and ends before the rounds, so its providers
            // are stored with image version 1 while no picture file exists.
            auto window = station.Start();
            QVERIFY(window && window->core);
            for (int i = 0; i < kProviders; ++i) {
                Provider provider;
                provider.ProviderID = 501 + i;
                provider.Name = QStringLiteral("Провайдер %1").arg(i);
                provider.Group = 1;
                provider.ImageVersion = 1;
                // Tab-separated payment fields, as the providers' fields are stored.
                provider.PaymentFields = QStringLiteral("0\t1\t2\tНомер\t[0-9]{10}\t\t");
                QVERIFY(window->core->AddProvider(provider));
                // i % 3 == 0 picks providers 501, 504, ..., 528 to be served.
                if (i % 3 == 0) {
                    station.peer.SetImage(false, provider.ProviderID, png);
                    served.insert(provider.ProviderID);
                }
            }
        }
        const QString folder = station.DataDir() + QStringLiteral("/images/providers/");
        // Round 0 asks for all 30 pictures and stores 10 (20 fail). Round 1 asks only for the 20
        // still missing, stores none and all 20 fail.
        for (int round = 0; round < 2; ++round) {
            auto window = station.Start();
            QVERIFY(window);
            // Picture requests go to the loopback peer.
            window->core->SetServerHost(QStringLiteral("127.0.0.1"));
            QSignalSpy stored(window.get(), &MainWindow::UpdateOperationProgress);
            QSignalSpy failed(window.get(), &MainWindow::PictureFailed);
            // A zero-interval timer ticks on each turn of the event loop; turns > 0 shows the loop
            // kept running while pictures were fetched.
            int turns = 0;
            QTimer ticker;
            connect(&ticker, &QTimer::timeout, [&]() { ++turns; });
            ticker.start(0);
            // Taken before the sign-in, so only this round's requests are compared below.
            const int received = station.peer.ReceivedCount();
            QVERIFY(SignIn(window.get(), QStringLiteral("right one")));
            QVERIFY(window->WorkspaceReady());
            // Example: round 1 asks 30 - 10 = 20.
            const int asked = round == 0 ? kProviders : kProviders - int(served.size());
            // Waits until each asked picture has an outcome; the qWait after it gives any extra or
            // repeated signal time to arrive before the counts are compared exactly.
            QVERIFY(WaitFor([&]() { return stored.count() + failed.count() >= asked; }));
            QTest::qWait(200);
            QCOMPARE(stored.count(), round == 0 ? int(served.size()) : 0);
            // Every picture not stored is told as failed, none twice.
            QCOMPARE(failed.count(), asked - stored.count());
            // Each failure carries a reason.
            for (const QList<QVariant>& reason : std::as_const(failed))
                QVERIFY(!reason.at(0).toString().isEmpty());
            // Exactly one request per missing picture.
            QCOMPARE(station.peer.ReceivedCount() - received, asked);
            QVERIFY(turns > 0);
            // The log names how many pictures were asked for again.
            QVERIFY(station.LogText().contains(
                QStringLiteral("Pictures of %1 providers are missing, asked again").arg(asked)));
            // A file exists exactly for the served ids.
            for (int i = 0; i < kProviders; ++i)
                QCOMPARE(QFileInfo::exists(folder + QStringLiteral("%1.png").arg(501 + i)), served.contains(501 + i));
        }
    }

    void regularSignIn()
    {
        Station station(env);
        // A regular station whose administrator's password is "right one".
        QVERIFY(MakeRegular(station, QStringLiteral("right one")));
        auto window = station.Start();
        station.dialogs.Clear();
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        // Not a first run this time.
        QVERIFY(signIn && !signIn->IsFirstRun());
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);

        // The cursor waits in the password box: what is typed first is the password.
        QCOMPARE(signIn->focusWidget(), signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox")));

        // The empty password is refused, any number of times, without counting.
        for (int i = 0; i < 4; ++i)
            QVERIFY(SignIn(window.get(), QString()));
        // Empty passwords never count as wrong and never end the program, however often pressed.
        QCOMPARE(signIn->WrongPasswords(), 0);
        // Four identical messages, one for each press.
        QCOMPARE(station.dialogs.Texts(), QStringList(4, AuthorizationWidget::kEmptyPassword));
        station.dialogs.Clear();

        // Enter in the password box signs in (not the reset beside it).
        auto* box = signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
        // setText then a real Return key event, so the box's own Enter handling is what signs in.
        box->setText(QStringLiteral("typed"));
        QTest::keyClick(box, Qt::Key_Return);
        // Waits for the password check started by Enter before counting.
        guitest::WaitForSignInCheck(signIn);
        // "typed" is wrong: one count.
        QCOMPARE(signIn->WrongPasswords(), 1);
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kWrongPassword});
        station.dialogs.Clear();

        // A wrong password, then the right one.
        QVERIFY(SignIn(window.get(), QStringLiteral("Right one")));
        // Unlike the first run, a regular sign-in keeps the wrong password in the box.
        QCOMPARE(signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->text(), QStringLiteral("Right one"));
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kWrongPassword});
        // The second wrong password brought the count to 2; the right one signs in before a third.
        QVERIFY(SignIn(window.get(), QStringLiteral("right one")));
        QCOMPARE(authorized.count(), 1);
        QVERIFY(authorized.at(0).at(0).toBool());
        // The sign-in is finished.
        QVERIFY(signIn->IsFinished());
        // Closing after the sign-in reports nothing more.
        QSignalSpy cancelled(signIn, &AuthorizationWidget::OnAuthorizationCancelled);
        // A reject after a finished sign-in emits no cancellation.
        signIn->reject();
        QCOMPARE(cancelled.count(), 0);
    }

    void threeWrongPasswordsEndTheProgram()
    {
        Station station(env);
        // Regular station with a known password.
        QVERIFY(MakeRegular(station, QStringLiteral("right one")));
        auto window = station.Start();
        // The window is shown so that hiding it at the end can be observed.
        window->show();
        station.dialogs.Clear();
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);
        // Three different wrong passwords in a row.
        for (int i = 0; i < 3; ++i)
            QVERIFY(SignIn(window.get(), QStringLiteral("wrong %1").arg(i)));
        // The third ends the sign-in: one signal, with false.
        QCOMPARE(authorized.count(), 1);
        QCOMPARE(authorized.at(0).at(0).toBool(), false);
        QCOMPARE(station.dialogs.notices.size(), 3);
        // The third notice is an error at level 2, not a warning.
        QCOMPARE(station.dialogs.notices.at(2).level, 2);
        QCOMPARE(station.dialogs.notices.at(2).title, QStringLiteral("Ошибка"));
        QCOMPARE(station.dialogs.notices.at(2).text, AuthorizationWidget::kTooManyAttempts);
        // Both the sign-in and the main window are hidden.
        QVERIFY(!signIn->isVisible());
        QVERIFY(!window->isVisible());
        // The end is logged with the count.
        QVERIFY(station.LogText().contains(QStringLiteral("User authorization failed, wrong password entered 3 times")));
        // Nothing more is taken.
        QVERIFY(SignIn(window.get(), QStringLiteral("right one")));
        QCOMPARE(authorized.count(), 1);
    }

    void cancelEndsTheProgramOnce()
    {
        Station station(env);
        // A first-run start, where Escape ends the program the same way.
        auto window = StartFirstRun(station);
        QVERIFY(window);
        window->show();
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QSignalSpy cancelled(signIn, &AuthorizationWidget::OnAuthorizationCancelled);
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);
        // Escape on the sign-in window cancels.
        QTest::keyClick(signIn, Qt::Key_Escape);
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(!signIn->isVisible());
        QVERIFY(!window->isVisible());
        // The cancellation is logged.
        QVERIFY(station.LogText().contains(QStringLiteral("Authorization was cancelled by user")));
        // Later presses of the cancel button and another reject emit nothing more.
        ClickButton(signIn, "cancelButton");
        signIn->reject();
        QCOMPARE(cancelled.count(), 1);
        // No authorization was ever reported.
        QCOMPARE(authorized.count(), 0);
    }

    void emptyUserList()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The database is closed before a new sign-in widget is built, so it finds no users.
        window->core->CloseDatabase();
        AuthorizationWidget signIn(true, window.get());
        // The user box is empty.
        QCOMPARE(signIn.findChild<QComboBox*>(QStringLiteral("userNameBox"))->count(), 0);
        // Pressing the login button with no user selected only shows kNoUser.
        ClickButton(&signIn, "loginButton");
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kNoUser});
        // That does not count as a wrong password.
        QCOMPARE(signIn.WrongPasswords(), 0);
    }

    void administratorReset()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        // A second user, "operator", stands at index 1 of the box, after the administrator.
        QVERIFY(core->AddUser(User(0, QStringLiteral("operator"), QStringLiteral("op"), QString(), QString(), QString(),
                                   QString(), 1, QString(), false)));
        // The administrator gets a password and filled name fields, so the reset's clearing of
        // them can be seen.
        QCOMPARE(core->UpdateUser(User(1, kAdministrator, QStringLiteral("forgotten"), QStringLiteral("Иван"),
                                       QStringLiteral("Иванов"), QStringLiteral("Иванович"), QStringLiteral("Кассир"), 1,
                                       QString(), false)),
                 0);
        AuthorizationWidget signIn(true, window.get());
        auto* users = signIn.findChild<QComboBox*>(QStringLiteral("userNameBox"));
        auto* box = signIn.findChild<QLineEdit*>(QStringLiteral("passwordBox"));
        // Both users are listed.
        QCOMPARE(users->count(), 2);

        // The right code with the wrong user: kResetSelectAdministrator, not counted.
        users->setCurrentIndex(1);
        box->setText(Environment::kResetCode);
        ClickButton(&signIn, "resetPasswordButton");
        // The administrator with an empty box: kResetEnterCode, not counted.
        users->setCurrentIndex(0);
        box->clear();
        ClickButton(&signIn, "resetPasswordButton");
        // A wrong code counts as a wrong password: the count becomes 1.
        box->setText(QStringLiteral("not the code"));
        ClickButton(&signIn, "resetPasswordButton");
        QCOMPARE(signIn.WrongPasswords(), 1);
        QCOMPARE(station.dialogs.Texts(),
                 (QStringList{AuthorizationWidget::kResetSelectAdministrator, AuthorizationWidget::kResetEnterCode,
                              AuthorizationWidget::kResetWrongCode}));
        // The first of these notices is a warning, level 1.
        QCOMPARE(station.dialogs.notices.at(0).level, 1);
        // None of the refused tries changed the password.
        QVERIFY(core->PasswordValid(kAdministrator, QStringLiteral("forgotten")));
        station.dialogs.Clear();

        // The right code with the administrator selected.
        box->setText(Environment::kResetCode);
        ClickButton(&signIn, "resetPasswordButton");
        // The new password is hashed on a worker thread.
        QTRY_VERIFY_WITH_TIMEOUT(!signIn.IsChecking(), 60000);
        // One success notice, level 0.
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kResetDone});
        QCOMPARE(station.dialogs.notices.at(0).level, 0);
        // The password becomes kResetPassword; the reset also clears the name fields and keeps
        // role 1.
        QVERIFY(core->PasswordValid(kAdministrator, Environment::kResetPassword));
        const User reset = core->GetUserByName(kAdministrator);
        QVERIFY(reset.FirstName.isEmpty() && reset.Surname.isEmpty() && reset.LastName.isEmpty()
                && reset.Position.isEmpty());
        QCOMPARE(reset.RoleID, 1);
        // The window stays open with the code in the box; the count stays.
        QCOMPARE(box->text(), Environment::kResetCode);
        QCOMPARE(signIn.WrongPasswords(), 1);
        QVERIFY(!signIn.IsFinished());
        // Neither the code nor the new password reaches the log.
        QVERIFY(!station.LogText().contains(Environment::kResetCode));
        QVERIFY(!station.LogText().contains(Environment::kResetPassword));
    }

    // The reset's new password is hashed on a worker thread: the sign-in
    // shows it is busy and takes no second press meanwhile; cancelled or
    // closed before the hash is stored, it changes nothing.
    void administratorResetOffTheWindowsThread_data()
    {
        // meanwhile is what happens while the hash runs: nothing, a press of the cancel button, or
        // closing the window.
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("reset");
        // Only when the hash is waited for is the password reset.
        QTest::newRow("waited for") << QString() << true;
        QTest::newRow("cancelled") << QStringLiteral("cancel") << false;
        QTest::newRow("closed") << QStringLiteral("close") << false;
    }

    void administratorResetOffTheWindowsThread()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, reset);
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        // The administrator has "forgotten" as password before the reset.
        QCOMPARE(core->UpdateUser(User(1, kAdministrator, QStringLiteral("forgotten"), QString(), QString(), QString(),
                                       QString(), 1, QString(), false)),
                 0);
        AuthorizationWidget signIn(true, window.get());
        QSignalSpy cancelled(&signIn, &AuthorizationWidget::OnAuthorizationCancelled);
        QSignalSpy authorized(&signIn, &AuthorizationWidget::OnUserAuthorized);
        // Shown, so cancel and close act as they would for an operator.
        signIn.show();
        signIn.findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(Environment::kResetCode);
        auto* resetButton = signIn.findChild<QPushButton*>(QStringLiteral("resetPasswordButton"));
        // A plain click returns while the hash is still running.
        resetButton->click();

        // Busy: the page is checking, both buttons are disabled and the cursor is the busy one.
        QVERIFY(signIn.IsChecking());
        QVERIFY(!resetButton->isEnabled());
        QVERIFY(!signIn.findChild<QPushButton*>(QStringLiteral("loginButton"))->isEnabled());
        QCOMPARE(signIn.cursor().shape(), Qt::BusyCursor);
        // A second press (or a sign-in) while hashed takes nothing.
        QVERIFY(QMetaObject::invokeMethod(&signIn, "on_resetPasswordButton_clicked"));
        QVERIFY(QMetaObject::invokeMethod(&signIn, "on_loginButton_clicked"));
        // Cancelled or closed before the hash ends: the reset must change nothing.
        if (meanwhile == QLatin1String("cancel"))
            QVERIFY(ClickButton(&signIn, "cancelButton"));
        else if (meanwhile == QLatin1String("close"))
            signIn.close();

        // Every hash started has ended, and what it left is handled.
        QThreadPool::globalInstance()->waitForDone();
        QTRY_VERIFY_WITH_TIMEOUT(!signIn.IsChecking(), 60000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        // Only the waited-for case shows kResetDone.
        QCOMPARE(station.dialogs.Texts(), reset ? QStringList{AuthorizationWidget::kResetDone} : QStringList());
        // Exactly one of the two passwords is valid: the new one after a reset, the old one
        // otherwise.
        QCOMPARE(core->PasswordValid(kAdministrator, Environment::kResetPassword), reset);
        QCOMPARE(core->PasswordValid(kAdministrator, QStringLiteral("forgotten")), !reset);
        // Cancel and close each report one cancellation.
        QCOMPARE(cancelled.count(), reset ? 0 : 1);
        QCOMPARE(authorized.count(), 0);
        // A reset, done or given up, never counts as a wrong password.
        QCOMPARE(signIn.WrongPasswords(), 0);
        if (reset) {
            // Buttons and cursor are back only where the reset ran to its end.
            QVERIFY(resetButton->isEnabled());
            QCOMPARE(signIn.cursor().shape(), Qt::ArrowCursor);
        }
        // The new password never reaches the log.
        QVERIFY(!station.LogText().contains(Environment::kResetPassword));
    }

    void wrongResetCodesCountAsWrongPasswords()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);
        auto* box = signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
        // One wrong password, then two wrong reset codes: three failures in all.
        QVERIFY(SignIn(window.get(), QStringLiteral("wrong")));
        for (int i = 0; i < 2; ++i) {
            box->setText(QStringLiteral("guess %1").arg(i));
            ClickButton(signIn, "resetPasswordButton");
        }
        // The third failure ends the sign-in with false.
        QCOMPARE(authorized.count(), 1);
        QCOMPARE(authorized.at(0).at(0).toBool(), false);
        // The third message is kTooManyAttempts instead of a third kResetWrongCode.
        QCOMPARE(station.dialogs.Texts(),
                 (QStringList{AuthorizationWidget::kWrongPassword, AuthorizationWidget::kResetWrongCode,
                              AuthorizationWidget::kTooManyAttempts}));
    }

    void resetNotConfigured()
    {
        Station station(env);
        // Settings written without a reset, so the reset button can only say it is not configured.
        auto window = StartFirstRun(station, false);
        QVERIFY(window);
        AuthorizationWidget* signIn = window->GetAuthorizationWidget();
        signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(QStringLiteral("some code"));
        ClickButton(signIn, "resetPasswordButton");
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kResetNotConfigured});
        // Not counted, and the administrator's empty password is still valid.
        QCOMPARE(signIn->WrongPasswords(), 0);
        QVERIFY(window->core->PasswordValid(kAdministrator, QString()));
    }

    // ---- the wizard ----

    void wizardForm()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        FirstRunWizard wizard(window.get());
        QCOMPARE(wizard.windowTitle(), QStringLiteral("Мастер первого запуска"));
        QCOMPARE(wizard.wizardStyle(), QWizard::ClassicStyle);
        // Four pages with ids 0 to 3.
        QCOMPARE(wizard.pageIds(), (QList<int>{0, 1, 2, 3}));
        QCOMPARE(wizard.buttonText(QWizard::BackButton), QStringLiteral("Назад"));
        QCOMPARE(wizard.buttonText(QWizard::NextButton), QStringLiteral("Далее"));
        QCOMPARE(wizard.buttonText(QWizard::CancelButton), QStringLiteral("Прервать"));
        QCOMPARE(wizard.buttonText(QWizard::FinishButton), QStringLiteral("Готово"));
        // The Next button is laid out right to left.
        QCOMPARE(wizard.button(QWizard::NextButton)->layoutDirection(), Qt::RightToLeft);
        QVERIFY(!wizard.pixmap(QWizard::WatermarkPixmap).isNull());
        // Pages 0 and 1 carry "Шаг N из 4" as title, pages 2 and 3 carry it as subtitle.
        const QStringList titles{QStringLiteral("Шаг 1 из 4"), QStringLiteral("Шаг 2 из 4"),
                                 QStringLiteral("Загрузка справочников"), QStringLiteral("Смена пароля администратора")};
        const QStringList subtitles{QStringLiteral("Параметры процессинга"),
                                    QStringLiteral("Генерация криптографических ключей"), QStringLiteral("Шаг 3 из 4"),
                                    QStringLiteral("Шаг 4 из 4")};
        for (int id = 0; id < 4; ++id) {
            QCOMPARE(wizard.page(id)->title(), titles.at(id));
            QCOMPARE(wizard.page(id)->subTitle(), subtitles.at(id));
        }

        wizard.show();
        QCOMPARE(wizard.currentId(), 0);
        auto* groups = wizard.page(0)->findChild<QComboBox*>(QStringLiteral("processingUrlBox"));
        // Six host groups, listed "0" to "5".
        QCOMPARE(groups->count(), 6);
        QCOMPARE(groups->itemText(5), QStringLiteral("5"));
        auto* types = wizard.page(0)->findChild<QComboBox*>(QStringLiteral("proxyTypeBox"));
        // The proxy type box lists SOCKS5 first, then HTTP, matching the index ProxyFromFields
        // reads.
        QCOMPARE(types->itemText(0), QStringLiteral("SOCKS5"));
        QCOMPARE(types->itemText(1), QStringLiteral("HTTP"));
        // Defaults: group 0, SOCKS5, no proxy address; page 0 is complete at once.
        QCOMPARE(wizard.field(QStringLiteral("processingUrl")).toInt(), 0);
        QCOMPARE(wizard.field(QStringLiteral("proxyType")).toInt(), 0);
        QVERIFY(wizard.field(QStringLiteral("proxyAddress")).toString().isEmpty());
        QVERIFY(wizard.page(0)->isComplete());
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        // Entering the key page enables nothing until keys are registered.
        wizard.next();
        // The key page waits for its step.
        QVERIFY(!wizard.currentPage()->isComplete());
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
        wizard.reject();
    }

    void registrationReplies_data()
    {
        // reply is the key server's answer; meaning, ids and notice are what the workstation is
        // expected to make of it.
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("meaning");
        QTest::addColumn<int>("payment");
        QTest::addColumn<int>("encashment");
        QTest::addColumn<QString>("notice");
        const int done = int(AnswerMeaning::Meaning::Done);
        const int unknown = int(AnswerMeaning::Meaning::Unknown);

        // Accepted: local_id 41 and collection 7 set the counters.
        QTest::newRow("error 0") << QStringLiteral("<corvane><error>0</error><text>OK</text><local_id>41</local_id>"
                                                   "<collection_local_id>7</collection_local_id></corvane>")
                                 << done << 41 << 7 << KeyUploadReply::kAccepted;
        // Accepted with only a payment id; the encashment id reads as 0.
        QTest::newRow("error 0 without collection id")
            << QStringLiteral("<corvane><error> 0 </error><local_id>300</local_id></corvane>") << done << 300 << 0
            << KeyUploadReply::kAccepted;
        // A refusal with the server's message quoted in kRefused.
        QTest::newRow("refusal") << QStringLiteral("<corvane><error>17</error><text>Неверный код регистрации</text>"
                                                   "</corvane>")
                                 << int(AnswerMeaning::Meaning::Refused) << 0 << 0
                                 << KeyUploadReply::kRefused.arg(QStringLiteral("Неверный код регистрации"));
        // The server took the key (its peer here adopts it) and the answer
        // cannot be read: the key may be registered.
        QTest::newRow("malformed XML") << QStringLiteral("<corvane><error>0</error><local_id>41") << unknown << 0 << 0
                                       << KeyUploadReply::kUnknown.arg(KeyUploadReply::kNotXml);
        // Code 0 but no local_id: unknown, the server may hold the key.
        QTest::newRow("missing local_id") << QStringLiteral("<corvane><error>0</error><text>OK</text></corvane>")
                                          << unknown << 0 << 0 << KeyUploadReply::kUnknown.arg(KeyUploadReply::kBadIds);
        QTest::newRow("collection id not a number")
            << QStringLiteral("<corvane><error>0</error><local_id>41</local_id><collection_local_id>x"
                              "</collection_local_id></corvane>")
            << unknown << 0 << 0 << KeyUploadReply::kUnknown.arg(KeyUploadReply::kBadIds);
        // No code at all: unknown with kNoCode.
        QTest::newRow("no error element") << QStringLiteral("<corvane><local_id>41</local_id></corvane>") << unknown << 0
                                          << 0 << KeyUploadReply::kUnknown.arg(KeyUploadReply::kNoCode);
        // Odd forms of an id start no sequence: the counters stay as they were.
        QTest::newRow("local_id negative") << QStringLiteral("<corvane><error>0</error><local_id>-5</local_id></corvane>")
                                           << unknown << 0 << 0 << KeyUploadReply::kUnknown.arg(KeyUploadReply::kBadIds);
        // Two local_id elements: unknown, no counter set.
        QTest::newRow("local_id twice")
            << QStringLiteral("<corvane><error>0</error><local_id>5</local_id><local_id>900</local_id></corvane>")
            << unknown << 0 << 0 << KeyUploadReply::kUnknown.arg(KeyUploadReply::kBadIds);
    }

    void registrationReplies()
    {
        QFETCH(QString, reply);
        QFETCH(int, meaning);
        QFETCH(int, payment);
        QFETCH(int, encashment);
        QFETCH(QString, notice);
        // Both flags are derived once from the row's meaning.
        const bool accepted = meaning == int(AnswerMeaning::Meaning::Done);
        const bool unknown = meaning == int(AnswerMeaning::Meaning::Unknown);

        Station station(env);
        // The key listener answers the upload with this text.
        station.keyReply = reply;
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        // With trailing slash, so file names are appended directly.
        const QString keys = station.DataDir() + QStringLiteral("/keys/");
        FirstRunWizard wizard(window.get());
        // The key page is id 1.
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        // RequestFinished(bool) says whether the registration was accepted; KeyUploadAnswered
        // carries the meaning once.
        QSignalSpy finished(window.get(), &MainWindow::RequestFinished);
        QSignalSpy answered(window.get(), &MainWindow::KeyUploadAnswered);
        auto* button = wizard.KeysPage()->findChild<QPushButton*>(QStringLiteral("generateKeysButton"));
        // Runs on each notice; while no answer has been signalled, the generate button must still
        // be disabled.
        station.dialogs.onNotice = [&](const Notice&) {
            // While the upload is under way the button stays disabled.
            if (answered.isEmpty())
                QVERIFY(!button->isEnabled());
        };
        // Point "0042": its leading zeros are kept as text.
        QVERIFY(Register(wizard, QStringLiteral("0042")));
        QCOMPARE(finished.count(), 1);
        // true only for an accepted registration.
        QCOMPARE(finished.at(0).at(0).toBool(), accepted);
        QCOMPARE(answered.count(), 1);
        QCOMPARE(answered.at(0).at(0).toInt(), meaning);
        // Registered: Enter goes on ("Далее" is the default and has the focus).
        auto* next = qobject_cast<QPushButton*>(wizard.button(QWizard::NextButton));
        auto* back = qobject_cast<QPushButton*>(wizard.button(QWizard::BackButton));
        QCOMPARE(next->isDefault() && wizard.focusWidget() == next, accepted);
        if (accepted)
            QVERIFY(!back->isDefault());

        // The request reached the peer with the typed values, over HTTPS.
        const peer::Received upload = station.peer.LastReceived();
        // The upload arrived at the peer's key listener.
        QCOMPARE(upload.listener, QStringLiteral("key"));
        // The body carries the typed point and login.
        QVERIFY(upload.body.contains("<terminal>0042</terminal><login>agent</login>"));

        // A pair is pending only while the server may hold it unanswered.
        QCOMPARE(QFileInfo::exists(GenerateKeysPage::PendingPath(keys + QStringLiteral("private.pem"))), unknown);
        QCOMPARE(QFileInfo::exists(GenerateKeysPage::PendingPath(keys + QStringLiteral("public.pem"))), unknown);
        QCOMPARE(QFileInfo::exists(GenerateKeysPage::SentMarkPath(station.DataDir())), unknown);
        // Starts the encashment counters, so the ids the reply set can be read back.
        QVERIFY(core->InitEncashmentPeriod(0, 0));
        if (accepted) {
            QCOMPARE(station.dialogs.Texts(), QStringList{notice});
            QCOMPARE(station.dialogs.notices.at(0).level, 0);
            // Example: local_id 41 gives next payment id 41.
            QCOMPARE(core->GetNextPaymentID(), payment);
            // Example: collection 7 gives current encashment period 8; an absent collection gives
            // 1.
            QCOMPARE(core->GetCurrentEncashmentPeriod().ID, encashment + 1);
            // The point is stored only for an accepted registration.
            QCOMPARE(window->settings.PointID, QStringLiteral("0042"));
            // The page marks itself complete through the "pageCompleted" field, as the text
            // "true".
            QCOMPARE(wizard.field(QStringLiteral("pageCompleted")).toString(), QStringLiteral("true"));
            QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
            QVERIFY(!button->isEnabled());
            // The files hold the very key the server took, and the server's
            // public key is beside them.
            QCOMPARE(ReadAll(keys + QStringLiteral("public.pem")), station.uploadedKey);
            // The private key is in place beside the public one.
            QVERIFY(QFileInfo::exists(keys + QStringLiteral("private.pem")));
            // The server's public key is copied from the environment's.
            QCOMPARE(ReadAll(keys + QStringLiteral("server_public.pem")), ReadAll(env.Pki().serverPublicKey));
            // The core can load the pair, so the files are usable.
            QVERIFY(core->LoadKeys(keys + QStringLiteral("private.pem"), keys + QStringLiteral("server_public.pem")));
            // Back to page 0 and forward again: still complete.
            wizard.back();
            QCOMPARE(wizard.currentId(), 0);
            wizard.next();
            QCOMPARE(wizard.currentId(), 1);
            QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
            QVERIFY(!button->isEnabled());
        } else {
            // Refused: not loaded, the pair made for it goes. Unknown: told
            // as unknown, never as a failure, the pair kept for the next try.
            QCOMPARE(station.dialogs.Texts(),
                     (QStringList{notice, unknown ? GenerateKeysPage::kMayBeRegistered
                                                  : GenerateKeysPage::kRegistrationFailed}));
            // Both notices share one level: 1 for unknown, 2 for refused.
            QCOMPARE(station.dialogs.notices.at(0).level, unknown ? 1 : 2);
            QCOMPARE(station.dialogs.notices.at(1).level, unknown ? 1 : 2);
            // No counter was set.
            QCOMPARE(core->GetNextPaymentID(), 0);
            QCOMPARE(core->GetCurrentEncashmentPeriod().ID, 1);
            // The point stays at the settings' default.
            QCOMPARE(window->settings.PointID, AppSettings().PointID);
            // Next stays disabled and the button can be pressed again.
            QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
            QVERIFY(button->isEnabled());
            // No key pair is put in place that the server does not know.
            QVERIFY(!QFileInfo::exists(keys + QStringLiteral("private.pem")));
            QVERIFY(!QFileInfo::exists(keys + QStringLiteral("public.pem")));
            // For an unknown outcome the pending public key is exactly what was uploaded.
            if (unknown)
                QCOMPARE(ReadAll(GenerateKeysPage::PendingPath(keys + QStringLiteral("public.pem"))),
                         station.uploadedKey);
        }
        // The registration code never reaches the log, though everything is
        // logged on a first run.
        const QString log = station.LogText();
        // Logged in every case, refusals included: the upload itself went out.
        QVERIFY(log.contains(QStringLiteral("Keys successfuly sent to server")));
        // Neither the registration code nor the database key appears in the log.
        QVERIFY(!log.contains(Environment::kRegistrationCode));
        QVERIFY(!log.contains(Environment::kDatabaseKey));
        wizard.reject();
    }

    void registrationInputChecks()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        // Each row leaves out one of point, login and code, with the warning expected for it.
        const struct
        {
            const char* point;
            const char* login;
            const char* code;
            const char* message;
        } rows[] = {{"", "agent", "code", "Не указан номер точки"},
                    {"1", "", "code", "Не указан логин агента"},
                    {"1", "agent", "", "Не указан код регистрации ключей"}};
        // Dialogs are cleared per row, so each row expects exactly one message.
        for (const auto& row : rows) {
            station.dialogs.Clear();
            QVERIFY(FillKeysPage(&wizard, QString::fromUtf8(row.point), QString::fromUtf8(row.login),
                                 QString::fromUtf8(row.code)));
            QVERIFY(ClickButton(wizard.KeysPage(), "generateKeysButton"));
            QCOMPARE(station.dialogs.Texts(), QStringList{QString::fromUtf8(row.message)});
            QCOMPARE(station.dialogs.notices.at(0).title, QStringLiteral("Предупреждение"));
        }
        // None of the refused presses sent anything.
        QCOMPARE(station.peer.ReceivedCount(), 0);
        wizard.reject();
    }

    // ---- what a registration cut short, abandoned or refused leaves ----

    void keyUploadFailuresSayWhatFailed_data()
    {
        // kind picks the failure; failure is the expected text with the key server's address put
        // in.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("failure"); // %1 the key server's host:port
        QTest::addColumn<bool>("sent");        // the upload reached the server (which adopts the key)
        // Refused: nothing was sent, so the key cannot be registered.
        QTest::newRow("refused") << "refused" << QStringLiteral("нет соединения с сервером %1 (соединение отклонено)")
                                 << false;
        // Reset: the request went out, so the server may hold the key.
        QTest::newRow("reset") << "reset" << QStringLiteral("сервер %1 закрыл соединение, не ответив") << true;
        QTest::newRow("HTTP error") << "http500" << QStringLiteral("сервер %1 ответил ошибкой HTTP 500") << true;
    }

    void keyUploadFailuresSayWhatFailed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        QFETCH(bool, sent);
        Station station(env);
        int port = 0;
        // A port is taken by listening on loopback and freed at once, so a connection to it is
        // then refused; the key server is pointed there.
        if (kind == "refused") {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
            closed.close();
            station.otherPorts.keys = port;
        } else {
            // Otherwise the peer's key listener answers with the chosen fault.
            station.keyFaults = kind == "reset" ? peer::Fault::CloseSocket : peer::Fault::Http500;
        }
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The message names the port of the peer's key listener.
        if (port == 0)
            port = station.peer.Port(QStringLiteral("key"));
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(wizard));
        // What failed, then what became of the key: not registered when the
        // upload never left (the keys made for it go), maybe registered when
        // it left (the server here took it): the keys are kept.
        const QString what = failure.arg(QStringLiteral("127.0.0.1:%1").arg(port));
        // What failed, then what became of the key: not registered when not sent, maybe registered
        // when sent.
        const QStringList told = sent ? QStringList{KeyUploadReply::kUnknown.arg(what), GenerateKeysPage::kMayBeRegistered}
                                      : QStringList{KeyUploadReply::kNotUploaded.arg(what),
                                                    GenerateKeysPage::kRegistrationFailed};
        QCOMPARE(station.dialogs.Texts(), told);
        const QString pendingPublic = GenerateKeysPage::PendingPath(station.DataDir() + QStringLiteral("/keys/public.pem"));
        // The pending pair is kept only when the upload went out.
        QCOMPARE(QFileInfo::exists(pendingPublic), sent);
        if (sent)
            QCOMPARE(ReadAll(pendingPublic), station.uploadedKey);
        // Either way the page is not complete and its bar is back at 0.
        QVERIFY(!wizard.KeysPage()->IsCompleted());
        QCOMPARE(wizard.KeysPage()->findChild<QProgressBar*>(QStringLiteral("keysGenerationProgressBar"))->value(), 0);
        wizard.reject();
    }

    void networkFailureTexts_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("timeoutMs");
        // The key server's address; the expected texts name its host and port.
        const QString key = QStringLiteral("https://10.1.2.3:14444/loadkeyxml");
        // A whole reply gives no text.
        QTest::newRow("whole") << key << int(QNetworkReply::NoError) << 200 << QString() << 0;
        QTest::newRow("refused") << key << int(QNetworkReply::ConnectionRefusedError) << 0
                                 << QStringLiteral("нет соединения с сервером 10.1.2.3:14444 (соединение отклонено)") << 0;
        QTest::newRow("reset") << key << int(QNetworkReply::RemoteHostClosedError) << 0
                               << QStringLiteral("сервер 10.1.2.3:14444 закрыл соединение, не ответив") << 0;
        // RemoteHostClosedError with status 200 means the reply began and was cut: "оборван". With
        // status 0 the server closed without answering.
        QTest::newRow("cut reply") << key << int(QNetworkReply::RemoteHostClosedError) << 200
                                   << QStringLiteral("ответ сервера 10.1.2.3:14444 оборван") << 0;
        // A cancelled request with no timeout set says the server did not answer in the allowed
        // time.
        QTest::newRow("silent") << key << int(QNetworkReply::OperationCanceledError) << 0
                                << QStringLiteral("сервер 10.1.2.3:14444 не ответил за отведенное время") << 0;
        // A time-out names the seconds: 30000 ms gives "30 с".
        QTest::newRow("time-out") << key << int(QNetworkReply::TimeoutError) << 0
                                  << QStringLiteral("сервер 10.1.2.3:14444 не ответил за 30 с") << 30000;
        // An HTTP error names its status.
        QTest::newRow("HTTP 500") << key << int(QNetworkReply::InternalServerError) << 500
                                  << QStringLiteral("сервер 10.1.2.3:14444 ответил ошибкой HTTP 500") << 0;
        // A plain HTTP address on port 888 is described the same way.
        QTest::newRow("HTTP 404") << QStringLiteral("http://h.example:888/fcgixmld")
                                  << int(QNetworkReply::ContentNotFoundError) << 404
                                  << QStringLiteral("сервер h.example:888 ответил ошибкой HTTP 404") << 0;
        // An unknown host is named without its port.
        QTest::newRow("unknown host") << QStringLiteral("https://nowhere.invalid:14444/loadkeyxml")
                                      << int(QNetworkReply::HostNotFoundError) << 0
                                      << QStringLiteral("сервер nowhere.invalid не найден") << 0;
        // A malformed address is quoted whole.
        QTest::newRow("malformed host") << QStringLiteral("https:///loadkeyxml")
                                        << int(QNetworkReply::ProtocolUnknownError) << 0
                                        << QStringLiteral("адрес сервера указан неверно: \"https:///loadkeyxml\"") << 0;
    }

    void networkFailureTexts()
    {
        QFETCH(QString, url);
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(int, timeoutMs);
        // The reply is made in memory with the row's error, status and timeout.
        FailedReply reply{QUrl(url), QNetworkReply::NetworkError(error), status, timeoutMs};
        // Describe works from the reply alone.
        QCOMPARE(NetworkFailure::Describe(&reply), text);
    }

    void pointAndLoginRefusedWhereTyped_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("message");
        // The hint names the point's maximum length.
        const QString badPoint = GenerateKeysPage::kBadPoint.arg(GenerateKeysPage::kMaxPointLength);
        // The point has a Cyrillic letter.
        QTest::newRow("Cyrillic point") << QStringLiteral("42а") << "agent" << badPoint;
        QTest::newRow("point with a blank") << QStringLiteral("4 2") << "agent" << badPoint;
        // A point of blanks only is refused.
        QTest::newRow("point of blanks") << QStringLiteral("   ") << "agent" << badPoint;
        // Too long to be held at all: the box keeps the bound (no message).
        QTest::newRow("400 digits") << QString(400, QLatin1Char('4')) << "agent" << QString();
        // A character the key server's envelope cannot carry is named in the message.
        QTest::newRow("login the envelope cannot carry")
            << "4242" << QStringLiteral("agent€") << QStringLiteral("Символ \"€\" не может быть передан на сервер");
        // A login longer than the box holds is truncated like the long point, again without a
        // message.
        QTest::newRow("long login") << "4242" << QString(65, QLatin1Char('a')) << QString();
    }

    void pointAndLoginRefusedWhereTyped()
    {
        QFETCH(QString, point);
        QFETCH(QString, login);
        QFETCH(QString, message);
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        // Typing cannot put such text in.
        auto* pointBox = wizard.KeysPage()->findChild<QLineEdit*>(QStringLiteral("pointIDBox"));
        auto* loginBox = wizard.KeysPage()->findChild<QLineEdit*>(QStringLiteral("loginBox"));
        // Both boxes start empty so typed text is all that is in them.
        pointBox->clear();
        loginBox->clear();
        // One key press a character, as a keyboard types (Cyrillic too).
        const auto type = [](QLineEdit* box, const QString& text) {
            for (const QChar ch : text) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QCoreApplication::sendEvent(box, &press);
            }
        };
        auto* pointHint = wizard.KeysPage()->findChild<QLabel*>(QStringLiteral("pointHintLabel"));
        // The hint is hidden until a key is refused.
        QVERIFY(pointHint && pointHint->isHidden());
        type(pointBox, point);
        type(loginBox, login);
        // Every row holds something typing cannot put in.
        QVERIFY(pointBox->text() != point || loginBox->text() != login);
        // A key the point box refuses is told where it was typed.
        QCOMPARE(!pointHint->isHidden(), pointBox->text() != point);
        if (pointBox->text() != point)
            QCOMPARE(pointHint->text(), GenerateKeysPage::kBadPoint.arg(GenerateKeysPage::kMaxPointLength));
        // Put in otherwise (pasted, set), it is refused at the button with the reason.
        QVERIFY(FillKeysPage(&wizard, point, login, Environment::kRegistrationCode));
        // Rows without a message differ only in length. Example: the 400-digit point leaves
        // kMaxPointLength digits in the box, and PointProblem reports the whole 400-digit text.
        if (message.isEmpty()) {
            QCOMPARE(pointBox->text().size(), qMin(point.size(), int(GenerateKeysPage::kMaxPointLength)));
            QCOMPARE(loginBox->text().size(), qMin(login.size(), int(GenerateKeysPage::kMaxLoginLength)));
            QCOMPARE(GenerateKeysPage::PointProblem(point).isEmpty(), point.size() <= GenerateKeysPage::kMaxPointLength);
            QCOMPARE(GenerateKeysPage::LoginProblem(login).isEmpty(), login.size() <= GenerateKeysPage::kMaxLoginLength);
            wizard.reject();
            return;
        }
        // Set text that is refused is caught at the button, with its reason.
        QVERIFY(ClickButton(wizard.KeysPage(), "generateKeysButton"));
        QCOMPARE(station.dialogs.Texts(), QStringList{message});
        // Nothing went to the peer.
        QCOMPARE(station.peer.ReceivedCount(), 0);
        wizard.reject();
    }

    // With a slow key server the operator goes back and changes the point:
    // the reply stores the point and login it was sent with.
    void keyReplyStoresWhatWasSent()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The peer holds key requests until ReleaseHeld is called.
        station.holdKeyReply = true;
        const QString progressPath = station.DataDir() + QStringLiteral("/firstrun");
        // With a progress path the wizard writes its progress to the "firstrun" file.
        FirstRunWizard wizard(window.get(), progressPath);
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        GenerateKeysPage* page = wizard.KeysPage();
        auto* pointBox = page->findChild<QLineEdit*>(QStringLiteral("pointIDBox"));
        auto* loginBox = page->findChild<QLineEdit*>(QStringLiteral("loginBox"));
        QVERIFY(FillKeysPage(&wizard, QStringLiteral("1111"), QStringLiteral("agent"), Environment::kRegistrationCode));
        QVERIFY(ClickButton(page, "generateKeysButton"));
        // Waits until the upload is held, so the reply is still to come.
        QVERIFY(WaitFor([&station]() { return station.peer.HeldCount() == 1; }));
        // While the upload is on its way the fields and "Назад" are fixed.
        QVERIFY(page->IsWaiting());
        // While the upload is under way the boxes are read-only and Back is disabled.
        QVERIFY(pointBox->isReadOnly() && loginBox->isReadOnly());
        QVERIFY(!wizard.button(QWizard::BackButton)->isEnabled());
        // Even if the texts change underneath (set, not typed), what was sent counts.
        pointBox->setText(QStringLiteral("2222"));
        loginBox->setText(QStringLiteral("other"));
        // One held request is released.
        QCOMPARE(station.peer.ReleaseHeld(), 1);
        QVERIFY(WaitFor([page]() { return !page->IsWaiting(); }));
        QVERIFY(page->IsCompleted());
        // The stored point, the box and the field all show what was sent, not what was set later.
        QCOMPARE(window->settings.PointID, QStringLiteral("1111"));
        QCOMPARE(pointBox->text(), QStringLiteral("1111"));
        QCOMPARE(wizard.field(QStringLiteral("pointID")).toString(), QStringLiteral("1111"));
        // The progress file records the registration with the point and login sent.
        const FirstRunProgress progress = FirstRunProgress::Load(progressPath);
        QVERIFY(progress.keysRegistered);
        QCOMPARE(progress.point, QStringLiteral("1111"));
        QCOMPARE(progress.login, QStringLiteral("agent"));
        // Both ways out of the page work again.
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        QVERIFY(wizard.button(QWizard::BackButton)->isEnabled());
        wizard.reject();
    }

    // A kill after the key registration: the next start resumes at the
    // dictionaries with the registered point, the keys the server took kept.
    void killAfterRegistrationResumesAtNextStep()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The path of the progress file the next start finds.
        const QString progressPath = station.DataDir() + QStringLiteral("/firstrun");
        {
            // The wizard lives in this scope only; it is destroyed after the registration without
            // being finished.
            FirstRunWizard wizard(window.get(), progressPath);
            GoTo(wizard, FirstRunWizard::GenerateKeys);
            QVERIFY(Register(wizard, QStringLiteral("5150")));
            QVERIFY(wizard.KeysPage()->IsCompleted());
        }
        // The private key written by the registration.
        const QByteArray key = ReadAll(station.DataDir() + QStringLiteral("/keys/private.pem"));
        QVERIFY(!key.isEmpty());
        window.reset(); // the process ends here, without the wizard's end

        // A new session on the same data folder.
        window = station.Start();
        QVERIFY(window);
        int startId = -1;
        bool keysDone = false;
        QString pointShown;
        bool dictionariesLoaded = false;
        // The hook records the resumed wizard's state and loads the dictionaries, then returns 0
        // (rejected).
        station.dialogs.exec = [&](QDialog* dialog) {
            auto* wizard = qobject_cast<FirstRunWizard*>(dialog);
            if (!wizard)
                return 0;
            wizard->show();
            startId = wizard->currentId();
            keysDone = wizard->KeysPage()->IsCompleted();
            pointShown = wizard->KeysPage()->findChild<QLineEdit*>(QStringLiteral("pointIDBox"))->text();
            dictionariesLoaded = LoadDictionaries(*wizard) && wizard->DictionariesPage()->IsCompleted();
            return 0;
        };
        // Questions asked while the wizard ends are answered yes.
        station.dialogs.answer = true;
        QVERIFY(SignIn(window.get(), QString()));
        // The wizard resumes at the dictionaries page.
        QCOMPARE(startId, int(FirstRunWizard::LoadDictionaries));
        QVERIFY(keysDone);
        // The key page shows the registered point.
        QCOMPARE(pointShown, QStringLiteral("5150"));
        QVERIFY(dictionariesLoaded); // signed with the registered key, as point 5150
        // One registration only; the load went out as the registered point.
        int uploads = 0;
        QByteArray loadPoint;
        // Counts key uploads and reads the point header of the dictionaries request.
        for (const peer::Received& request : station.peer.ReceivedRequests()) {
            uploads += request.listener == QStringLiteral("key") ? 1 : 0;
            if (request.listener == QStringLiteral("processing"))
                loadPoint = request.Header("Corv-Point");
        }
        // The resumed run did not register again.
        QCOMPARE(uploads, 1);
        // The load went out as point 5150.
        QCOMPARE(loadPoint, QByteArray("5150"));
    }

    // Escape, "Прервать" and closing the window ask before the data folder goes.
    void wizardEndAsksFirst()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        QStringList questionsSeen;
        QList<bool> defaultNoSeen;
        bool stillOpen = true;
        // The hook answers no to the three ways out (Cancel, Escape, close), checks the wizard is
        // still open, then answers yes to Cancel.
        station.dialogs.exec = [&](QDialog* dialog) {
            auto* wizard = static_cast<QWizard*>(dialog);
            wizard->show();
            station.dialogs.answer = false;
            wizard->button(QWizard::CancelButton)->click();
            QTest::keyClick(wizard, Qt::Key_Escape);
            wizard->close();
            // Still shown and with no result: none of the three refused ways out ended it.
            stillOpen = wizard->isVisible() && wizard->result() == 0;
            // Taken before the last Cancel, which adds a fourth question.
            questionsSeen = station.dialogs.questions;
            defaultNoSeen = station.dialogs.questionDefaultNo;
            station.dialogs.answer = true;
            wizard->button(QWizard::CancelButton)->click();
            return wizard->result();
        };
        QVERIFY(SignIn(window.get(), QString()));
        QVERIFY(stillOpen);
        // Each question names the data folder.
        const QString question = QStringLiteral("Прервать: ") + FirstRunWizard::kAbortQuestion.arg(station.DataDir());
        QCOMPARE(questionsSeen, (QStringList{question, question, question}));
        // The question empties the data folder: Enter (and Escape) on it answer "Нет".
        QCOMPARE(defaultNoSeen, QList<bool>(3, true));
        // After the yes, the data folder is empty and the program ends once.
        QVERIFY(QDir(station.DataDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        QCOMPARE(station.quits, 1);
    }

    void registrationWithoutHostOrKeys()
    {
        Station station(env);
        // Group 0 has no host and group 1 has the peer's.
        QVERIFY(station.WriteSettings(true, QStringList{QString(), QStringLiteral("127.0.0.1")}));
        QString error;
        QVERIFY2(station.StartPeer(&error), qPrintable(error));
        auto window = station.Start();
        station.dialogs.Clear();
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        // Group 0 has no host.
        QVERIFY(FillKeysPage(&wizard, QStringLiteral("1"), QStringLiteral("agent"), QStringLiteral("code")));
        // Pressing with group 0 chosen is refused by the page.
        QVERIFY(ClickButton(wizard.KeysPage(), "generateKeysButton"));
        QCOMPARE(station.dialogs.Texts(),
                 QStringList{QStringLiteral("В предыдущем диалоге не был указан адрес процессингового центра")});
        // Back to page 0, group 1 chosen, forward again.
        wizard.back();
        wizard.page(0)->findChild<QComboBox*>(QStringLiteral("processingUrlBox"))->setCurrentIndex(1);
        wizard.next();

        // Keys cannot be written: an error of the page's own, no traffic.
        station.dialogs.Clear();
        // The keys folder is replaced by a plain file of that name, so no key file can be written
        // there.
        const QString keys = station.DataDir() + QStringLiteral("/keys");
        QVERIFY(QDir(keys).removeRecursively());
        QFile blocker(keys);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(FillKeysPage(&wizard, QStringLiteral("1"), QStringLiteral("agent"), QStringLiteral("code")));
        QVERIFY(ClickButton(wizard.KeysPage(), "generateKeysButton"));
        // The page reports the generation as failed and tells the operator to call support.
        QCOMPARE(station.dialogs.Texts(),
                 QStringList{QStringLiteral("Генерация ключей не выполнена, обратитесь в службу технической поддержки")});
        QCOMPARE(station.dialogs.notices.at(0).title, QStringLiteral("Ошибка"));
        // Nothing went to the peer.
        QCOMPARE(station.peer.ReceivedCount(), 0);
        // The button can be pressed again.
        QVERIFY(wizard.KeysPage()->findChild<QPushButton*>(QStringLiteral("generateKeysButton"))->isEnabled());
        // Nothing was made: the bar is empty again.
        auto* bar = wizard.KeysPage()->findChild<QProgressBar*>(QStringLiteral("keysGenerationProgressBar"));
        // The bar shows nothing made.
        QCOMPARE(bar->value(), 0);
        QVERIFY(!wizard.KeysPage()->IsWaiting());
        wizard.reject();
    }

    void refusalKeepsTheRegisteredPair()
    {
        Station station(env);
        // The key server refuses with code 5.
        station.keyReply = QStringLiteral("<corvane><error>5</error><text>Отказ</text></corvane>");
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString keys = station.DataDir() + QStringLiteral("/keys/");
        // A pair is put in place first, as if registered earlier.
        QVERIFY(QFile::copy(env.Pki().agentPrivateKey, keys + QStringLiteral("private.pem")));
        QVERIFY(QFile::copy(env.Pki().agentPublicKey, keys + QStringLiteral("public.pem")));
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(wizard));
        // The refusal leaves the pair in place untouched.
        QCOMPARE(ReadAll(keys + QStringLiteral("private.pem")), ReadAll(env.Pki().agentPrivateKey));
        QCOMPARE(ReadAll(keys + QStringLiteral("public.pem")), ReadAll(env.Pki().agentPublicKey));
        // Corrected and pressed again: a new pair is made, uploaded and kept.
        station.keyReply = QStringLiteral("<corvane><error>0</error><local_id>1</local_id></corvane>");
        // Pressed again with an accepting server.
        QVERIFY(Register(wizard));
        QVERIFY(wizard.KeysPage()->IsCompleted());
        // The public key in place is the one just uploaded.
        QCOMPARE(ReadAll(keys + QStringLiteral("public.pem")), station.uploadedKey);
        // The new private key differs from the one put in place.
        QVERIFY(ReadAll(keys + QStringLiteral("private.pem")) != ReadAll(env.Pki().agentPrivateKey));
        wizard.reject();
    }

    // The server registers the key and its answer is lost. The private key is
    // kept, and the next try sends the very same pair: once it is answered,
    // the key in place is the one the server holds (requests signed with it
    // are taken). A try refused in between (the registration code spent by
    // the first) deletes nothing; neither does a restart.
    void keyUploadLostAfterTheServerRegistered_data()
    {
        // refusedBetween adds a try the server refuses; restart starts a new session before the
        // last try.
        QTest::addColumn<bool>("refusedBetween");
        QTest::addColumn<bool>("restart");
        // Plain: lost answer, then a try that is answered.
        QTest::newRow("tried again") << false << false;
        QTest::newRow("code spent, then tried again") << true << false;
        QTest::newRow("tried again after a restart") << false << true;
    }

    void keyUploadLostAfterTheServerRegistered()
    {
        QFETCH(bool, refusedBetween);
        QFETCH(bool, restart);
        Station station(env);
        // The key server takes the key and closes without answering.
        station.keyFaults = peer::Fault::CloseSocket;
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString keys = station.DataDir() + QStringLiteral("/keys/");
        // Where the pair waits until an answer confirms it.
        const QString pendingPrivate = GenerateKeysPage::PendingPath(keys + QStringLiteral("private.pem"));
        const QString pendingPublic = GenerateKeysPage::PendingPath(keys + QStringLiteral("public.pem"));
        // Each key upload body from "<key>" on, so the key parts of the uploads can be compared.
        const auto uploadedKeys = [&station]() {
            QList<QByteArray> sent;
            for (const peer::Received& request : station.peer.ReceivedRequests()) {
                if (request.listener == QStringLiteral("key"))
                    sent.append(request.body.mid(request.body.indexOf("<key>")));
            }
            return sent;
        };
        // Held by pointer so the restart branch can destroy and rebuild it.
        auto wizard = std::make_unique<FirstRunWizard>(window.get());
        GoTo(*wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(*wizard));
        // The private key pending after the lost answer.
        const QByteArray privateKey = ReadAll(pendingPrivate);
        QVERIFY(!privateKey.isEmpty());
        // The server holds the key; the workstation cannot know it.
        QCOMPARE(ReadAll(pendingPublic), station.uploadedKey);
        QCOMPARE(station.dialogs.Texts().last(), GenerateKeysPage::kMayBeRegistered);
        QVERIFY(QFileInfo::exists(GenerateKeysPage::SentMarkPath(station.DataDir())));
        // From here the key server answers normally.
        station.keyFaults = peer::Faults();

        if (refusedBetween) {
            station.dialogs.Clear();
            // The server refuses the second try as if the code were spent.
            station.keyReply = QStringLiteral("<corvane><error>17</error><text>Код регистрации уже использован</text>"
                                              "</corvane>");
            QVERIFY(Register(*wizard));
            // With the sent mark present the refusal is told as "the earlier key may be
            // registered", not as a failure.
            QCOMPARE(station.dialogs.Texts(),
                     (QStringList{KeyUploadReply::kRefused.arg(QStringLiteral("Код регистрации уже использован")),
                                  GenerateKeysPage::kEarlierMayBeRegistered}));
            // The refusal kept the pending private key and the sent mark.
            QCOMPARE(ReadAll(pendingPrivate), privateKey);
            QVERIFY(QFileInfo::exists(GenerateKeysPage::SentMarkPath(station.DataDir())));
            // The support gives a new code: the same pair goes with it.
            station.keyReply = QStringLiteral("<corvane><error>0</error><local_id>41</local_id></corvane>");
        }
        if (restart) {
            // The wizard goes first, while the window it was built with still exists; then the
            // window; then a new session and wizard.
            wizard.reset();
            window.reset();
            window = station.Start();
            QVERIFY(window);
            wizard = std::make_unique<FirstRunWizard>(window.get());
            GoTo(*wizard, FirstRunWizard::GenerateKeys);
        }

        station.dialogs.Clear();
        // The last try is accepted.
        QVERIFY(Register(*wizard));
        QVERIFY(wizard->KeysPage()->IsCompleted());
        QCOMPARE(station.dialogs.Texts(), QStringList{KeyUploadReply::kAccepted});
        // One pair, sent each time; the same private key in place.
        const QList<QByteArray> sent = uploadedKeys();
        // Two uploads, or three with the refused one.
        QCOMPARE(sent.size(), refusedBetween ? 3 : 2);
        // Every upload carried the same key.
        for (const QByteArray& key : sent)
            QCOMPARE(key, sent.first());
        // The key in place is the pending one, now moved.
        QCOMPARE(ReadAll(keys + QStringLiteral("private.pem")), privateKey);
        QCOMPARE(ReadAll(keys + QStringLiteral("public.pem")), station.uploadedKey);
        // Nothing pending remains, and the sent mark is gone.
        QVERIFY(!QFileInfo::exists(pendingPrivate) && !QFileInfo::exists(pendingPublic));
        QVERIFY(!QFileInfo::exists(GenerateKeysPage::SentMarkPath(station.DataDir())));
        // The server reads what the workstation signs with that key.
        QVERIFY(LoadDictionaries(*wizard));
        QVERIFY(wizard->DictionariesPage()->IsCompleted());
        wizard->reject();
    }

    // A kill cut the move of a registered pair into place short (the public
    // key moved, the private one still pending): the next try finishes the
    // move and sends the pair in place, never a new one.
    void cutMoveOfASentPairIsFinished()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString keys = station.DataDir() + QStringLiteral("/keys/");
        // The private key still pending, the public one already in place, and the sent mark: the
        // state a cut move leaves.
        QVERIFY(QFile::copy(env.Pki().agentPrivateKey, GenerateKeysPage::PendingPath(keys + QStringLiteral("private.pem"))));
        QVERIFY(QFile::copy(env.Pki().agentPublicKey, keys + QStringLiteral("public.pem")));
        QFile mark(GenerateKeysPage::SentMarkPath(station.DataDir()));
        QVERIFY(mark.open(QIODevice::WriteOnly));
        mark.close();
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        // Pressing again finishes the move and uploads the pair in place.
        QVERIFY(Register(wizard));
        QVERIFY(wizard.KeysPage()->IsCompleted());
        // The upload carried the environment's public key, not a new one.
        QCOMPARE(station.uploadedKey, ReadAll(env.Pki().agentPublicKey));
        QCOMPARE(ReadAll(keys + QStringLiteral("private.pem")), ReadAll(env.Pki().agentPrivateKey));
        QCOMPARE(ReadAll(keys + QStringLiteral("public.pem")), ReadAll(env.Pki().agentPublicKey));
        // The sent mark is removed.
        QVERIFY(!QFileInfo::exists(mark.fileName()));
        wizard.reject();
    }

    void proxyOfTheFirstPage()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // The application proxy before any wizard.
        const QNetworkProxy before = QNetworkProxy::applicationProxy();
        {
            // Empty address: the application proxy stays as it is.
            FirstRunWizard wizard(window.get());
            // Empty proxy address: a full registration leaves the application proxy alone.
            GoTo(wizard, FirstRunWizard::GenerateKeys);
            QVERIFY(Register(wizard));
            QCOMPARE(QNetworkProxy::applicationProxy(), before);
            wizard.reject();
        }
        {
            FirstRunWizard wizard(window.get());
            wizard.show();
            // A proxy address, login and password on page 0.
            wizard.page(0)->findChild<QLineEdit*>(QStringLiteral("proxyAddressBox"))->setText(QStringLiteral("192.0.2.1"));
            wizard.page(0)->findChild<QLineEdit*>(QStringLiteral("proxyLoginBox"))->setText(QStringLiteral("pu"));
            wizard.page(0)->findChild<QLineEdit*>(QStringLiteral("proxyPasswordBox"))->setText(QStringLiteral("pp"));
            // Index 1 is HTTP.
            wizard.page(0)->findChild<QComboBox*>(QStringLiteral("proxyTypeBox"))->setCurrentIndex(1);
            wizard.next();
            // The proxy is set before the upload goes out; stop short of
            // sending anything through an address that is not ours.
            QVERIFY(FillKeysPage(&wizard, QStringLiteral("1"), QStringLiteral("agent"), QStringLiteral("code")));
            // The keys folder is blocked, so generation fails after the proxy is set and before
            // any upload.
            const QString keys = station.DataDir() + QStringLiteral("/keys");
            QVERIFY(QDir(keys).removeRecursively());
            QFile blocker(keys);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            QVERIFY(ClickButton(wizard.KeysPage(), "generateKeysButton"));
            // Read, then put back at once, so the following comparisons cannot leave the proxy set
            // for later tests.
            const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
            QNetworkProxy::setApplicationProxy(before);
            QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
            QCOMPARE(proxy.hostName(), QStringLiteral("192.0.2.1"));
            // No port text gives port 0.
            QCOMPARE(proxy.port(), quint16(0));
            QCOMPARE(proxy.user(), QStringLiteral("pu"));
            QCOMPARE(proxy.password(), QStringLiteral("pp"));
            wizard.reject();
        }
    }

    // ---- pictures ----

    // A picture server that streams without end behind a PNG signature: the
    // reply is refused at the picture cap, nothing is written (an earlier
    // picture stays), and the picture is told as not stored, saying why.
    void floodedPictureWritesNothing()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        // Picture requests go to the loopback peer.
        window->core->SetServerHost(QStringLiteral("127.0.0.1"));
        const QByteArray png = PngBytes();
        // A PNG reply followed by a stream of 1 << 30 bytes.
        peer::Reply flood = peer::Reply::Raw(png, 200, "image/png");
        flood.streamBytes = qint64(1) << 30;
        // Queued twice, one for each request below.
        station.peer.Enqueue("/image.php", flood);
        station.peer.Enqueue("/image.php", flood);
        const QString images = station.DataDir() + QStringLiteral("/images/");
        QVERIFY(QDir().mkpath(images + QStringLiteral("providers")));
        // An earlier picture of provider 9 that must survive.
        QFile old(images + QStringLiteral("providers/9.png"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier picture");
        old.close();

        QSignalSpy progress(window.get(), &MainWindow::UpdateOperationProgress);
        QSignalSpy failed(window.get(), &MainWindow::PictureFailed);
        // The slot text starts with "1", the code Qt's SLOT macro puts before a slot's signature.
        QVERIFY(window->core->RequestImage(false, window.get(), "1OnProviderImageLoaded()", 9));
        QVERIFY(window->core->RequestImage(true, window.get(), "1OnNewsArticleImageLoaded()", 8));
        // Only the provider picture is told through PictureFailed; the news picture's failure
        // shows only in the log.
        QVERIFY(WaitFor([&]() { return failed.count() == 1; }));
        QCOMPARE(progress.count(), 0);
        // The reason names the image server's address.
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("ответ сервера 127.0.0.1:%1 больше допустимого размера")
                     .arg(station.peer.Port(QStringLiteral("image"))));
        // One line a picture that failed (the line of each host is the
        // first run's, which logs everything).
        QVERIFY(WaitFor([&]() {
            // One log line for each refused picture: two.
            return station.LogText().count(QStringLiteral("] failed: Reply from [127.0.0.1] refused: larger than")) == 2;
        }));
        // Both streams were cut before their full 1 << 30 bytes.
        QVERIFY(station.peer.StreamedBytes() < 2 * (qint64(1) << 30));
        // The earlier provider picture is intact, and no news file was made.
        QCOMPARE(ReadAll(images + QStringLiteral("providers/9.png")), QByteArray("earlier picture"));
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("news/8.png")));
        // The log names the byte cap.
        QVERIFY(station.LogText().contains(QStringLiteral("Reply from [127.0.0.1] refused: larger than 4194304 bytes")));
        // Nothing was saved.
        QVERIFY(!station.LogText().contains(QStringLiteral("successfuly saved")));
    }

    // ---- the first dictionaries load ----

    void dictionariesLoad()
    {
        Station station(env);
        // Provider 2 has an image version but its picture is no PNG, provider
        // 4 is deleted, provider 5 sends too few bytes.
        station.reference = Reference(
            Dictionary(QStringLiteral("providers"), ProviderItem(1, 1) + ProviderItem(2, 3) + ProviderItem(3, 0)
                                                        + ProviderItem(4, 2, true) + ProviderItem(5, 1))
            + Dictionary(QStringLiteral("firstprov"),
                         QStringLiteral("<item><provider>1</provider></item><item><provider>2</provider></item>"))
            + Dictionary(QStringLiteral("commission"),
                         QStringLiteral("<item><provider>1</provider><threshold>1000</threshold><type>0</type>"
                                        "<value>1.5</value></item>"))
            + Dictionary(QStringLiteral("news"),
                         QStringLiteral("<item><id>8</id><created>2024-03-05 08:09:10</created><type>1</type><big>0"
                                        "</big><deleted>0</deleted><title>T</title><text>B</text><image_version>2"
                                        "</image_version></item>"))
            + QStringLiteral("<userinfo><title>ООО Агент</title><inn>77</inn></userinfo>"));
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        const QByteArray png = PngBytes();
        // Provider 1 gets a PNG, 2 a body that is no PNG, 5 only the first 20 bytes of one; the
        // news picture is plain text.
        station.peer.SetImage(false, 1, png);
        station.peer.SetImage(false, 2, QByteArray(64, 'x'));
        station.peer.SetImage(false, 5, png.left(20));
        station.peer.SetImage(true, 8, QByteArray("news picture"));
        const QString images = station.DataDir() + QStringLiteral("/images/");
        // An earlier picture of provider 5 that must survive the short body.
        QFile old(images + QStringLiteral("providers/5.png"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier picture");
        old.close();

        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(wizard));
        // After registering, on to the dictionaries page, whose Next waits for the load.
        wizard.next();
        QCOMPARE(wizard.currentId(), 2);
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
        station.dialogs.Clear();
        // OnTaskStarted gives the number of steps, OnOperationsPerformed one signal per step.
        QSignalSpy started(window.get(), &MainWindow::OnTaskStarted);
        QSignalSpy steps(window.get(), &MainWindow::OnOperationsPerformed);
        QVERIFY(LoadDictionaries(wizard));
        // Nothing told about the dictionaries; the pictures' notice (below)
        // may have come already.
        const QString notice = QStringLiteral("Не загружены логотипы провайдеров: 2 из 5 (сервер прислал вместо логотипа "
                                              "не изображение PNG). Работе они не мешают, при следующем запуске "
                                              "программы они будут запрошены снова");
        // Whether the pictures' notice has arrived yet depends on timing.
        QVERIFY(station.dialogs.Texts().isEmpty() || station.dialogs.Texts() == QStringList{notice});

        // What went out: the full reference request in the envelope.
        peer::Received request;
        // The last request to "/fcgixmld" is the load.
        for (const peer::Received& received : station.peer.ReceivedRequests()) {
            if (received.path == "/fcgixmld")
                request = received;
        }
        QCOMPARE(request.path, QByteArray("/fcgixmld"));
        // The peer could open the envelope; its text is the reference request.
        QVERIFY(request.decoded);
        QCOMPARE(request.decodedText, FirstRun::ReferenceRequestBody());
        // The point header is "4242", the one Register used.
        QCOMPARE(request.Header("Corv-Point"), QByteArray("4242"));
        QCOMPARE(request.Header("Content-Type"), QByteArray("corvane/xml"));

        // 8 versions + 5 providers + 2 order + 1 tax + 1 news + agent.
        QCOMPARE(started.count(), 1);
        // 8 versions + 5 providers + 2 order items + 1 threshold + 1 news article + the agent =
        // 18.
        QCOMPARE(started.at(0).at(0).toInt(), 18);
        QCOMPARE(steps.count(), 18);
        // The deleted provider is stored too, marked.
        QCOMPARE(core->GetProviders().size(), 4);
        // Provider 4 is stored with its deleted mark.
        QVERIFY(core->GetProviderByID(4).Deleted);
        // The order comes from the two firstprov items.
        QCOMPARE(core->GetProvidersOrder(false).size(), 2);
        QCOMPARE(core->GetAllTaxes().size(), 1);
        QCOMPARE(core->GetNews(10).size(), 1);
        QCOMPARE(core->GetAgentInfo().Name, QStringLiteral("ООО Агент"));
        QCOMPARE(core->GetDictionariesVersions().size(), 8);
        // The providers dictionary is at version 101.
        QCOMPARE(core->GetDictionaryVersion(QStringLiteral("providers")).Version, 101);

        // The page is complete, the settings are saved.
        QVERIFY(wizard.DictionariesPage()->IsCompleted());
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        // After the load the button is disabled and the bar is full.
        QVERIFY(!wizard.DictionariesPage()->findChild<QPushButton*>(QStringLiteral("updateDictionariesButton"))->isEnabled());
        auto* dictionariesBar = wizard.DictionariesPage()->findChild<QProgressBar*>(QStringLiteral("dictionariesProgressBar"));
        QCOMPARE(dictionariesBar->value(), dictionariesBar->maximum());
        AppSettings saved;
        // The saved configuration is read back from disk.
        ConfigFile config(station.DataDir(), window->serverGroupHosts);
        QVERIFY(config.Read(&saved));
        QCOMPARE(saved.Hosts, 0);
        QCOMPARE(saved.PointID, QStringLiteral("4242"));
        // The first run saves system printing on and local dictionaries off.
        QCOMPARE(saved.UseSystemPrinting, true);
        QCOMPARE(saved.UseLocalDictionaries, false);
        QCOMPARE(window->settings.HostList, QStringList{QStringLiteral("127.0.0.1")});

        // Pictures: the logos bar counts what was stored (1, and nothing to
        // store for 3 and 4); the pictures of 2 and 5 are told as not stored.
        auto* logos = wizard.DictionariesPage()->findChild<QProgressBar*>(QStringLiteral("logosProgressBar"));
        QVERIFY(WaitFor([&]() { return station.dialogs.Texts().contains(notice); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{notice});
        // The bar counts 3 of 5: the picture of 1 stored, and nothing to store for 3 and 4.
        QCOMPARE(logos->value(), 3);
        QCOMPARE(logos->maximum(), 5);
        // Waits for the news file, written off the window's thread.
        QVERIFY(WaitFor([&]() { return QFileInfo::exists(images + QStringLiteral("news/8.png")); }));
        // Provider 1's picture is the PNG served.
        QCOMPARE(ReadAll(images + QStringLiteral("providers/1.png")), png);
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("providers/2.png")));
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("providers/3.png")));
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("providers/4.png")));
        // Provider 5 keeps its earlier picture.
        QCOMPARE(ReadAll(images + QStringLiteral("providers/5.png")), QByteArray("earlier picture"));
        // The news picture is stored as sent.
        QCOMPARE(ReadAll(images + QStringLiteral("news/8.png")), QByteArray("news picture"));
        QVERIFY(station.LogText().contains(QStringLiteral("Image for provider ID=1 successfuly saved")));

        // A later progress step past the end makes the page stop listening.
        emit window->UpdateOperationProgress(1);
        // A later step does not move the bar.
        QCOMPARE(logos->value(), 3);
        // A later reset of the range does not change its maximum either.
        emit window->InitOperationProgress(0, 50);
        QCOMPARE(logos->maximum(), 5);

        // A second reply (a resent request, a second press) stores nothing twice.
        QSignalSpy finished(window.get(), &MainWindow::RequestFinished);
        // The same envelope is built again and delivered straight to the slot, as a second reply
        // to one request.
        Deliver(peer::FakeReply::FromRendered(station.peer.Build("/fcgixmld", peer::Reply::Envelope(station.reference))),
                window.get(), SLOT(OnDictionariesLoaded()));
        // One more finished signal, with success.
        QCOMPARE(finished.count(), 1);
        QVERIFY(finished.at(0).at(0).toBool());
        // The counts are as after the first load: nothing stored twice.
        QCOMPARE(core->GetProviders().size(), 4);
        QCOMPARE(core->GetAllTaxes().size(), 1);
        QCOMPARE(core->GetDictionariesVersions().size(), 8);

        // Enter after the load goes on to the next step, never back.
        QVERIFY(qobject_cast<QPushButton*>(wizard.button(QWizard::NextButton))->isDefault());
        QVERIFY(!qobject_cast<QPushButton*>(wizard.button(QWizard::BackButton))->isDefault());
        // Shown, so the Return key reaches the wizard's default button.
        wizard.show();
        QTest::keyClick(&wizard, Qt::Key_Return);
        // Enter goes on to the password page.
        QCOMPARE(wizard.currentId(), int(FirstRunWizard::UserSettings));
        wizard.reject();
    }

    // A picture the server does not give is not stored, so the logos bar
    // does not count it: the bar shows what was stored, the page stops
    // listening once every picture is answered and says which failed and why.
    void picturesNotStoredAreNotCounted_data()
    {
        // fault picks the peer's answer for providers 2 and 3; reason is the expected text, with
        // %1 for the image server's address.
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("reason");

        // %1 is the image server's host:port.
        QTest::newRow("HTTP error") << QByteArray("http500")
                                    << QStringLiteral("сервер %1 ответил ошибкой HTTP 500");
        QTest::newRow("connection closed") << QByteArray("close")
                                           << QStringLiteral("сервер %1 закрыл соединение, не ответив");
        // A body of bytes labelled image/png that is not a PNG.
        QTest::newRow("not a picture") << QByteArray("text")
                                       << QStringLiteral("сервер прислал вместо логотипа не изображение PNG");
    }

    void picturesNotStoredAreNotCounted()
    {
        QFETCH(QByteArray, fault);
        QFETCH(QString, reason);

        Station station(env);
        // Providers 1, 2 and 3 have pictures, 4 has none; the server gives
        // only the picture of 1.
        station.reference = Reference(
            Dictionary(QStringLiteral("providers"),
                       ProviderItem(1, 1) + ProviderItem(2, 1) + ProviderItem(3, 1) + ProviderItem(4, 0))
            + Dictionary(QStringLiteral("firstprov"), QStringLiteral("<item><provider>1</provider></item>")));
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QByteArray png = PngBytes();
        // Provider 1 gets its picture; the others get the row's fault. The non-picture body is
        // labelled image/png, so the content is what is judged.
        station.peer.SetHandler("/image.php", [png, fault](const peer::Received& request) {
            if (request.query == "provider=1")
                return peer::Reply::Raw(png, 200, "image/png");
            if (fault == "http500")
                return peer::Reply::Raw(QByteArray(), 500, "text/plain");
            if (fault == "close")
                return peer::Reply::WithFault(peer::Faults(peer::Fault::CloseSocket));
            return peer::Reply::Raw(QByteArray(64, 'x'), 200, "image/png");
        });
        // The image server's address put into the reason.
        reason = reason.arg(QStringLiteral("127.0.0.1:%1").arg(station.peer.Port(QStringLiteral("image"))));

        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(wizard));
        wizard.next();
        station.dialogs.Clear();
        QVERIFY(LoadDictionaries(wizard));
        QVERIFY(wizard.DictionariesPage()->IsCompleted());

        // 2 of 4: providers 2 and 3 failed.
        const QString notice = QStringLiteral("Не загружены логотипы провайдеров: 2 из 4 (%1). Работе они не мешают, при "
                                              "следующем запуске программы они будут запрошены снова")
                                   .arg(reason);
        QVERIFY(WaitFor([&]() { return station.dialogs.Texts().contains(notice); }));
        QCOMPARE(station.dialogs.Texts(), QStringList{notice});
        // A warning, level 1.
        QCOMPARE(station.dialogs.notices.at(0).level, 1);
        const QString images = station.DataDir() + QStringLiteral("/images/providers/");
        // Provider 1's picture is stored; 2 and 3 have no file.
        QCOMPARE(ReadAll(images + QStringLiteral("1.png")), png);
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("2.png")));
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("3.png")));
        // Stored: the picture of 1, and nothing to store for 4.
        auto* logos = wizard.DictionariesPage()->findChild<QProgressBar*>(QStringLiteral("logosProgressBar"));
        // The bar counts 2 of 4: provider 1 stored and provider 4 with nothing to store.
        QCOMPARE(logos->maximum(), 4);
        QCOMPARE(logos->value(), 2);
        // Every picture answered: the page listens no more.
        emit window->UpdateOperationProgress(1);
        // A later failure adds no notice.
        emit window->PictureFailed(QStringLiteral("later"));
        // The bar stays at 2.
        QCOMPARE(logos->value(), 2);
        QCOMPARE(station.dialogs.Texts(), QStringList{notice});
        wizard.reject();
    }

    void dictionariesLoadFailures_data()
    {
        // reference is the reply text; fault a peer fault for every dictionaries request; messages
        // the notices expected in order.
        QTest::addColumn<QString>("reference");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QStringList>("messages");

        // %1 is the processing server's host:port.
        QTest::newRow("no reply") << QString() << int(peer::Fault::Http500)
                                  << QStringList{QStringLiteral("Ошибка при обновлении справочников: сервер %1 ответил "
                                                                "ошибкой HTTP 500"),
                                                 kLoadFailed};
        // The connection closed without an answer.
        QTest::newRow("connection closed")
            << QString() << int(peer::Fault::CloseSocket)
            << QStringList{QStringLiteral("Ошибка при обновлении справочников: сервер %1 закрыл соединение, не ответив"),
                           kLoadFailed};
        // A reply that carries the providers dictionary but no dictionary versions.
        QTest::newRow("no versions") << Reference(Dictionary(QStringLiteral("providers"), ProviderItem(1)), QString(""))
                                     << 0
                                     << QStringList{kLoadFailed,
                                                    QStringLiteral("Ошибка при получении версий справочников, "
                                                                   "дальнейшее обновление справочников невозможно")};
        // A reply without the providers dictionary.
        QTest::newRow("no providers") << Reference(Dictionary(QStringLiteral("news"), QString())) << 0
                                      << QStringList{kLoadFailed,
                                                     QStringLiteral("Ошибка при обновлении справочника провайдеров, "
                                                                    "дальнейшее обновление справочников невозможно")};
        // Two providers with one id: the store refuses the second, and the
        // whole load goes back.
        QTest::newRow("store failure")
            << Reference(Dictionary(QStringLiteral("providers"), ProviderItem(1) + ProviderItem(2) + ProviderItem(1))
                         + Dictionary(QStringLiteral("firstprov"), QStringLiteral("<item><provider>1</provider></item>")))
            << 0
            << QStringList{kLoadFailed, QStringLiteral("Ошибка при сохранении справочников, дальнейшее обновление "
                                                       "справочников невозможно")};
    }

    void dictionariesLoadFailures()
    {
        QFETCH(QString, reference);
        QFETCH(int, fault);
        QFETCH(QStringList, messages);

        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::GenerateKeys);
        QVERIFY(Register(wizard));
        wizard.next();
        // The configuration before the load, to show it is untouched.
        const QByteArray configBefore = ReadAll(station.DataDir() + QStringLiteral("/config.xml"));
        // A fault row makes the peer answer each load request with that fault; the others change
        // only the reply text.
        if (fault) {
            station.peer.SetHandler("/fcgixmld", [fault](const peer::Received&) {
                return peer::Reply::WithFault(peer::Faults(peer::Fault(fault)));
            });
        } else {
            station.reference = reference;
        }
        station.dialogs.Clear();
        QVERIFY(LoadDictionaries(wizard));
        // %1 is replaced by the processing server's address.
        for (QString& message : messages) {
            if (message.contains(QLatin1String("%1")))
                message = message.arg(QStringLiteral("127.0.0.1:%1").arg(station.peer.Port(QStringLiteral("processing"))));
        }
        // Transport failures give their own message first and then kLoadFailed; failures in the
        // reply give kLoadFailed first.
        QCOMPARE(station.dialogs.Texts(), messages);
        // Each notice is an error, level 2.
        for (const Notice& notice : std::as_const(station.dialogs.notices))
            QCOMPARE(notice.level, 2);
        // Nothing stored, settings untouched, another try possible.
        QCOMPARE(core->GetProviders().size(), 0);
        QCOMPARE(core->GetProvidersOrder(false).size(), 0);
        QCOMPARE(core->GetDictionariesVersions().size(), 0);
        QCOMPARE(ReadAll(station.DataDir() + QStringLiteral("/config.xml")), configBefore);
        QVERIFY(!wizard.DictionariesPage()->IsCompleted());
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
        QVERIFY(wizard.DictionariesPage()->findChild<QPushButton*>(QStringLiteral("updateDictionariesButton"))->isEnabled());
        // The bar shows what was stored: nothing.
        QCOMPARE(wizard.DictionariesPage()->findChild<QProgressBar*>(QStringLiteral("dictionariesProgressBar"))->value(), 0);

        // The next try with a good reply succeeds.
        station.peer.SetHandler("/fcgixmld", [&station](const peer::Received& request) {
            return request.decoded ? peer::Reply::Envelope(station.reference) : peer::Reply::ServerError(200);
        });
        // Three providers with pictures for 1 and 3, two thresholds and no news.
        station.reference = StandardReference(3, 2, 0);
        // The pictures of providers 1 and 3 are served, so nothing is told.
        station.peer.SetImage(false, 1, PngBytes());
        station.peer.SetImage(false, 3, PngBytes());
        station.dialogs.Clear();
        QVERIFY(LoadDictionaries(wizard));
        // A good load with every picture served shows nothing.
        QCOMPARE(station.dialogs.Texts(), QStringList());
        QVERIFY(wizard.DictionariesPage()->IsCompleted());
        // The three providers are stored.
        QCOMPARE(core->GetProviders().size(), 3);
        wizard.reject();
    }

    void dictionariesNeedTheKeys()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        FirstRunWizard wizard(window.get());
        // Straight to the dictionaries page, with no keys registered.
        GoTo(wizard, FirstRunWizard::LoadDictionaries);
        QVERIFY(ClickButton(wizard.DictionariesPage(), "updateDictionariesButton"));
        // The page cannot load the keys and says so.
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Ошибка при загрузке криптографических ключей")});
        // Nothing was sent, and the page is not waiting.
        QCOMPARE(station.peer.ReceivedCount(), 0);
        QVERIFY(!wizard.DictionariesPage()->IsWaiting());
        wizard.reject();
    }

    void imageSlots()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString images = station.DataDir() + QStringLiteral("/images/");
        const QByteArray png = PngBytes();
        // One signal for each picture stored or not stored.
        QSignalSpy progress(window.get(), &MainWindow::UpdateOperationProgress);
        QSignalSpy failed(window.get(), &MainWindow::PictureFailed);

        // Saved under the id the request asked for, whatever the reply's address.
        Deliver(new ImageReply(png, ImageUrl(QStringLiteral("provider=77")), ImageUrl(QStringLiteral("provider=78"))),
                window.get(), SLOT(OnProviderImageLoaded()));
        // Written off the window's thread: told stored once the file is there.
        QTRY_COMPARE(progress.count(), 1);
        // Stored under 77, the requested id; nothing under 78, the reply's.
        QCOMPARE(ReadAll(images + QStringLiteral("providers/77.png")), png);
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("providers/78.png")));
        // An id that is not a number is never used for a file name.
        Deliver(new ImageReply(png, ImageUrl(QStringLiteral("provider=..%2F..%2Fevil")), ImageUrl(QString())),
                window.get(), SLOT(OnProviderImageLoaded()));
        // The encoded path writes no file in the data folder or in the images folder.
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/evil.png")));
        QVERIFY(!QFileInfo::exists(images + QStringLiteral("evil.png")));
        // A body that is not a picture leaves the earlier one as it was.
        Deliver(new ImageReply(QByteArray(40, 'x'), ImageUrl(QStringLiteral("provider=77")), ImageUrl(QString())),
                window.get(), SLOT(OnProviderImageLoaded()));
        // The first 20 bytes of a PNG are not a picture either.
        Deliver(new ImageReply(png.left(20), ImageUrl(QStringLiteral("provider=77")), ImageUrl(QString())),
                window.get(), SLOT(OnProviderImageLoaded()));
        // 77.png still holds the first picture.
        QCOMPARE(ReadAll(images + QStringLiteral("providers/77.png")), png);
        // Called without a reply: nothing stored.
        QMetaObject::invokeMethod(window.get(), "OnProviderImageLoaded");
        // One picture stored; the four others are told as not stored.
        QCOMPARE(progress.count(), 1);
        // One stored; four failures: the bad id, the two non-pictures and the call without a
        // reply.
        QCOMPARE(failed.count(), 4);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("в запросе логотипа нет номера провайдера"));
        QCOMPARE(failed.at(1).at(0).toString(), QStringLiteral("сервер прислал вместо логотипа не изображение PNG"));
        QCOMPARE(failed.at(2).at(0).toString(), QStringLiteral("сервер прислал вместо логотипа не изображение PNG"));
        // The call without a reply is told as a request never sent.
        QCOMPARE(failed.at(3).at(0).toString(), QStringLiteral("запрос не был отправлен"));

        // News pictures: a shorter one replaces a longer one exactly.
        Deliver(new ImageReply(QByteArray(300, 'a'), ImageUrl(QStringLiteral("news=4")), ImageUrl(QString())),
                window.get(), SLOT(OnNewsArticleImageLoaded()));
        // A 300-byte news picture, then a 5-byte one: the file holds exactly "short", with no
        // bytes left from the longer one.
        Deliver(new ImageReply(QByteArray("short"), ImageUrl(QStringLiteral("news=4")), ImageUrl(QString())),
                window.get(), SLOT(OnNewsArticleImageLoaded()));
        // News pictures are stored without a PNG check.
        QTRY_COMPARE(ReadAll(images + QStringLiteral("news/4.png")), QByteArray("short"));
        Deliver(new ImageReply(QByteArray(), ImageUrl(QStringLiteral("news=4")), ImageUrl(QString())), window.get(),
                SLOT(OnNewsArticleImageLoaded()));
        // An empty body leaves the news picture as it was.
        QCOMPARE(ReadAll(images + QStringLiteral("news/4.png")), QByteArray("short"));
        // The news pictures are told neither as stored nor as failed: both counts are unchanged.
        QCOMPARE(progress.count(), 1);
        QCOMPARE(failed.count(), 4);
    }

    // Two pictures for one provider: written in turn, the later one is what
    // stays, whole, and no temporary file is left beside it.
    void samePictureTwiceLeavesTheLater()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString folder = station.DataDir() + QStringLiteral("/images/providers/");
        // The first body is larger, so a later write that left its tail behind would show.
        const QByteArray first = PngBytes() + QByteArray(2 << 20, 'a');
        const QByteArray second = PngBytes() + QByteArray(1 << 20, 'b');
        QSignalSpy progress(window.get(), &MainWindow::UpdateOperationProgress);
        QSignalSpy failed(window.get(), &MainWindow::PictureFailed);
        for (const QByteArray& body : {first, second})
            Deliver(new ImageReply(body, ImageUrl(QStringLiteral("provider=31")), ImageUrl(QString())), window.get(),
                    SLOT(OnProviderImageLoaded()));
        // Both writes are told as stored.
        QTRY_COMPARE(progress.count(), 2);
        QCOMPARE(failed.count(), 0);
        // The later body is what stays.
        QCOMPARE(ReadAll(folder + QStringLiteral("31.png")), second);
        // Only 31.png: no temporary file.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("31.png")});
        // Each write is logged.
        QCOMPARE(station.LogText().count(QStringLiteral("Image for provider ID=31 successfuly saved")), 2);
    }

    // The window goes while pictures are still being written: the writes not
    // begun are dropped (the pictures are asked for again at the next start),
    // the one under way ends whole, nothing is told to the window that went,
    // and every file is the earlier picture or the new one, never a part.
    void picturesBeingWrittenWhenTheWindowGoes()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QString folder = station.DataDir() + QStringLiteral("/images/providers/");
        QVERIFY(QDir().mkpath(folder));
        QFile old(folder + QStringLiteral("40.png"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier picture");
        old.close();
        // Twenty bodies of about 1 MiB each, enough to keep writes queued when the window goes.
        const QByteArray body = PngBytes() + QByteArray(1 << 20, 'p');
        int told = 0;
        // Counts every outcome told, stored or failed.
        connect(window.get(), &MainWindow::UpdateOperationProgress, this, [&told]() { ++told; });
        connect(window.get(), &MainWindow::PictureFailed, this, [&told]() { ++told; });
        constexpr int kPictures = 20;
        for (int id = 40; id < 40 + kPictures; ++id)
            Deliver(new ImageReply(body, ImageUrl(QStringLiteral("provider=%1").arg(id)), ImageUrl(QString())),
                    window.get(), SLOT(OnProviderImageLoaded()));
        // Counted before the window goes.
        const int toldBefore = told;
        // After the window is destroyed, posted events are delivered so any late outcome would
        // have arrived.
        window.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Nothing was told after the window went.
        QCOMPARE(told, toldBefore);
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        // 40.png is there, as the earlier picture or the new one.
        QVERIFY(files.contains(QStringLiteral("40.png")));
        for (const QString& name : files) {
            // Each file is either the new body whole or, for 40.png, the earlier picture.
            const QByteArray bytes = ReadAll(folder + name);
            QVERIFY2(bytes == body || (name == QStringLiteral("40.png") && bytes == "earlier picture"),
                     qPrintable(name));
        }
        // Those not written are asked for again at the next start, as missing.
        QVERIFY(files.size() <= kPictures);
    }

    // The writer on its own: outcomes told in the order asked, each file the
    // last body asked for it, also when more waits for the disk than the
    // writer holds (Write then waits for the writes before it).
    void pictureWriterKeepsOrder()
    {
        // A folder of its own, removed with the object.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        PictureWriter writer;
        constexpr int kWrites = 40;
        constexpr int kSize = 1 << 20;
        // 40 × 1 MiB is more than PictureWriter holds waiting, so Write must wait for earlier
        // writes.
        static_assert(kWrites * kSize > PictureWriter::kWaitingBytes, "more than the writer holds");
        QList<int> told;
        QList<QByteArray> bodies;
        for (int i = 0; i < kWrites; ++i) {
            // Each body is filled with one letter, 'a' + i % 26.
            bodies.append(QByteArray(kSize, char('a' + i % 26)));
            // Path i % 3 gives three files; each callback appends its index once written.
            writer.Write(folder.filePath(QStringLiteral("%1.png").arg(i % 3)), bodies.last(), [&told, i](bool written) {
                if (written)
                    told.append(i);
            });
        }
        // A write that cannot be done is told as not written, in its turn.
        bool refused = false;
        // An empty path is refused; it is told after all 40, in its turn.
        writer.Write(QString(), QByteArray("x"), [&](bool written) { refused = !written && told.size() == kWrites; });
        // Waits for that last outcome.
        QTRY_VERIFY(refused);
        QList<int> order;
        for (int i = 0; i < kWrites; ++i)
            order.append(i);
        // The outcomes come in the order asked: 0 to 39.
        QCOMPARE(told, order);
        for (int path = 0; path < 3; ++path) {
            // The last index written to a path. Example: path 1 gives 39 - ((39 - 1) % 3) = 39 - 2
            // = 37, and 37 % 3 is 1.
            const int last = (kWrites - 1) - ((kWrites - 1 - path) % 3);
            QCOMPARE(ReadAll(folder.filePath(QStringLiteral("%1.png").arg(path))), bodies.at(last));
        }
        // Three files only, no temporary one.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    // ---- the administrator password page ----

    void administratorPasswordPage()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        // The administrator with an empty password, name fields filled and role 2.
        QCOMPARE(core->UpdateUser(User(1, kAdministrator, QString(), QStringLiteral("Иван"), QStringLiteral("Иванов"),
                                       QStringLiteral("Иванович"), QStringLiteral("Кассир"), 2, QString(), false)),
                 0);
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::UserSettings);
        UserSettingsPage* page = wizard.PasswordPage();
        auto* password = page->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
        auto* confirmation = page->findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox"));
        // The password is masked.
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        // Finish waits for a stored password.
        QVERIFY(!wizard.button(QWizard::FinishButton)->isEnabled());

        // Each row is refused with its warning.
        const struct
        {
            const char* password;
            const char* confirmation;
            const char* message;
        } refused[] = {{"", "x", "Не указан пароль"},
                       {"x", "", "Повторите введенный пароль"},
                       {"abc", "abC", "Введенные пароли не совпадают"}};
        // Each row is pressed on a cleared dialog list.
        for (const auto& row : refused) {
            station.dialogs.Clear();
            password->setText(QString::fromUtf8(row.password));
            confirmation->setText(QString::fromUtf8(row.confirmation));
            QVERIFY(ClickButton(page, "changePasswordButton"));
            QCOMPARE(station.dialogs.Texts(), QStringList{QString::fromUtf8(row.message)});
            // Warnings, level 1, and the page stays incomplete.
            QCOMPARE(station.dialogs.notices.at(0).level, 1);
            QVERIFY(!page->IsCompleted());
        }
        // None changed the empty password.
        QVERIFY(core->PasswordValid(kAdministrator, QString()));

        // Blanks are a password.
        station.dialogs.Clear();
        // Three blanks are taken as a password.
        password->setText(QStringLiteral("   "));
        confirmation->setText(QStringLiteral("   "));
        QVERIFY(ClickButton(page, "changePasswordButton"));
        // The new password is hashed on a worker thread.
        QTRY_VERIFY_WITH_TIMEOUT(!page->IsStoring(), 60000);
        // One success notice after the hash is stored.
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Пароль успешно изменен")});
        // The page is complete and Finish is enabled.
        QVERIFY(page->IsCompleted());
        QVERIFY(wizard.button(QWizard::FinishButton)->isEnabled());
        // Enter after "Сменить" takes "Готово", never "Назад".
        QVERIFY(qobject_cast<QPushButton*>(wizard.button(QWizard::FinishButton))->isDefault());
        QVERIFY(!qobject_cast<QPushButton*>(wizard.button(QWizard::BackButton))->isDefault());
        // The blanks are the password; the empty one no longer is.
        QVERIFY(core->PasswordValid(kAdministrator, QStringLiteral("   ")));
        QVERIFY(!core->PasswordValid(kAdministrator, QString()));
        // Storing the password cleared the name fields and set role 1, replacing the 2 stored
        // before.
        const User changed = core->GetUserByName(kAdministrator);
        QVERIFY(changed.FirstName.isEmpty() && changed.Surname.isEmpty() && changed.LastName.isEmpty()
                && changed.Position.isEmpty());
        QCOMPARE(changed.RoleID, 1);

        // A second change overwrites the first; Back and forward keep Finish.
        password->setText(QStringLiteral("second"));
        confirmation->setText(QStringLiteral("second"));
        // A second change.
        QVERIFY(ClickButton(page, "changePasswordButton"));
        // Finish waits while the second is hashed: pressed then, it would
        // give that change up.
        QVERIFY(page->IsStoring());
        // Finish is disabled while it is hashed.
        QVERIFY(!wizard.button(QWizard::FinishButton)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!page->IsStoring(), 60000);
        // Enabled again once stored.
        QVERIFY(wizard.button(QWizard::FinishButton)->isEnabled());
        QVERIFY(core->PasswordValid(kAdministrator, QStringLiteral("second")));
        // Back and forward keep Finish enabled.
        wizard.back();
        wizard.next();
        QVERIFY(wizard.button(QWizard::FinishButton)->isEnabled());

        // Back while a third is hashed gives it up: the second stays, and
        // Finish with it.
        password->setText(QStringLiteral("third"));
        confirmation->setText(QStringLiteral("third"));
        // A third change.
        QVERIFY(ClickButton(page, "changePasswordButton"));
        QVERIFY(page->IsStoring());
        // Back gives the hash up: the page stops storing at once.
        wizard.back();
        QVERIFY(!page->IsStoring());
        // The pool is drained and posted events delivered, so a late result would have been
        // applied before the checks.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // The second password stays; the third was never stored.
        QVERIFY(core->PasswordValid(kAdministrator, QStringLiteral("second")));
        QVERIFY(!core->PasswordValid(kAdministrator, QStringLiteral("third")));
        wizard.next();
        QVERIFY(wizard.button(QWizard::FinishButton)->isEnabled());
        wizard.reject();
    }

    // Step 4 by keyboard: Enter in the password goes on to its confirmation,
    // Enter there presses "Сменить"; once the password is stored Enter
    // finishes the wizard.
    void administratorPasswordByKeyboard()
    {
        Station station(env);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        ITavCore* core = window->core;
        FirstRunWizard wizard(window.get());
        GoTo(wizard, FirstRunWizard::UserSettings);
        // The wizard must be the active window for focus and key events to go where the test
        // expects.
        wizard.show();
        wizard.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&wizard));
        UserSettingsPage* page = wizard.PasswordPage();
        auto* password = page->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
        auto* confirmation = page->findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox"));
        // Typed with real key events into the focused box.
        password->setFocus();
        QTest::keyClicks(password, QStringLiteral("secret 4"));
        QTest::keyClick(password, Qt::Key_Return);
        // Enter in the password box moves focus to the confirmation.
        QCOMPARE(QApplication::focusWidget(), confirmation);
        // That Enter did not store anything.
        QVERIFY(!page->IsStoring());
        QTest::keyClicks(confirmation, QStringLiteral("secret 4"));
        QTest::keyClick(confirmation, Qt::Key_Return);
        // The hash may have finished already.
        QVERIFY(page->IsStoring() || page->IsCompleted());
        QTRY_VERIFY_WITH_TIMEOUT(!page->IsStoring(), 60000);
        QVERIFY(page->IsCompleted());
        QVERIFY(core->PasswordValid(kAdministrator, QStringLiteral("secret 4")));
        // One success notice.
        QCOMPARE(station.dialogs.Texts(), QStringList{QStringLiteral("Пароль успешно изменен")});
        QSignalSpy finished(&wizard, &QDialog::finished);
        // Return goes to the focused widget, or the wizard if none.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &wizard, Qt::Key_Return);
        QCOMPARE(finished.count(), 1);
        // The wizard ends accepted.
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    }

    // ---- the whole first run ----

    void wholeFirstRun()
    {
        // The usual umask: the program's own files stay its owner's only.
        const Umask usual(022);
        Station station(env);
        // Six providers (odd ids have pictures), 12 thresholds and two news articles with
        // pictures.
        station.reference = StandardReference(6, 12, 2);
        auto window = StartFirstRun(station);
        QVERIFY(window);
        const QByteArray png = PngBytes();
        // Pictures for providers 1, 3 and 5, and both news articles.
        for (int id = 1; id <= 6; id += 2)
            station.peer.SetImage(false, id, png);
        station.peer.SetImage(true, 1, png);
        station.peer.SetImage(true, 2, png);

        QStringList trail;
        // The hook walks the four pages, recording each page entered, and returns Rejected at the
        // first step that fails.
        station.dialogs.exec = [&](QDialog* dialog) -> int {
            auto* wizard = qobject_cast<FirstRunWizard*>(dialog);
            if (!wizard)
                return QDialog::Rejected;
            wizard->show();
            trail << QStringLiteral("page %1").arg(wizard->currentId());
            // Group 3 is chosen on page 0.
            wizard->page(0)->findChild<QComboBox*>(QStringLiteral("processingUrlBox"))->setCurrentIndex(3);
            wizard->button(QWizard::NextButton)->click();
            trail << QStringLiteral("page %1").arg(wizard->currentId());
            // Register also checks Next is enabled.
            if (!Register(*wizard, QStringLiteral("5150")) || !wizard->button(QWizard::NextButton)->isEnabled())
                return QDialog::Rejected;
            wizard->button(QWizard::NextButton)->click();
            trail << QStringLiteral("page %1").arg(wizard->currentId());
            if (!LoadDictionaries(*wizard) || !wizard->button(QWizard::NextButton)->isEnabled())
                return QDialog::Rejected;
            wizard->button(QWizard::NextButton)->click();
            trail << QStringLiteral("page %1").arg(wizard->currentId());
            UserSettingsPage* page = wizard->PasswordPage();
            page->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(QStringLiteral("new admin"));
            page->findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox"))->setText(QStringLiteral("new admin"));
            // Up to 60 s for the password hash.
            if (!ClickButton(page, "changePasswordButton") || !WaitFor([page]() { return !page->IsStoring(); }, 60000)
                || !wizard->button(QWizard::FinishButton)->isEnabled())
                return QDialog::Rejected;
            wizard->button(QWizard::FinishButton)->click();
            return wizard->result();
        };
        QVERIFY(SignIn(window.get(), QString()));
        // All four pages were entered in order.
        QCOMPARE(trail, (QStringList{"page 0", "page 1", "page 2", "page 3"}));
        QCOMPARE(station.dialogs.Texts(),
                 (QStringList{KeyUploadReply::kAccepted, QStringLiteral("Пароль успешно изменен")}));
        // The program did not end, the data folder is there, and the "firstrun" file is gone.
        QCOMPARE(station.quits, 0);
        QVERIFY(QFileInfo::exists(station.DataDir()));
        QVERIFY(!QFileInfo::exists(station.DataDir() + QStringLiteral("/firstrun")));
        QVERIFY(window->WorkspaceReady());
        // The point and group chosen are saved.
        QCOMPARE(window->settings.PointID, QStringLiteral("5150"));
        QCOMPARE(window->settings.Hosts, 3);
        // From the end of the wizard the core logs at the configured level
        // (2): the first run's level 0, every request's steps, does not stay
        // for the rest of the session.
        QCOMPARE(window->settings.LoggingLevel, 2);
        {
            // Only what is logged after this mark is read.
            const qsizetype logged = station.LogText().size();
            window->core->PrepareRequest(window->settings.PointID, QStringLiteral("<corvane><balance/></corvane>"));
            const QString after = station.LogText().mid(logged);
            // A per-step line logged at level 0 is no longer written.
            QVERIFY2(!after.contains(QStringLiteral("Data compressed successfuly")), qPrintable(after));
        }
        // The main window shows the peer's providers.
        QStringList names;
        // Every provider's name is in one of the three lists.
        for (const auto* list : {&window->providersCache.favorites, &window->providersCache.ordered,
                                 &window->providersCache.others})
            for (const ProvidersCacheEntry& entry : *list)
                names << entry.Name;
        for (int id = 1; id <= 6; ++id)
            QVERIFY2(names.contains(QStringLiteral("Провайдер %1").arg(id)), qPrintable(names.join(", ")));
        // The point appears in the window title.
        QVERIFY(window->windowTitle().contains(QStringLiteral("5150")));
        // Waits until the last pictures asked are written.
        QVERIFY(WaitFor([&]() {
            return QFileInfo::exists(station.DataDir() + QStringLiteral("/images/providers/5.png"))
                   && QFileInfo::exists(station.DataDir() + QStringLiteral("/images/news/2.png"));
        }));
        // The registration code was never logged.
        QVERIFY(!station.LogText().contains(Environment::kRegistrationCode));
        // Database, logs, keys, pictures, configuration: owner only.
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/db/tavo5")));
        // The public key and the server's public key are in place.
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/keys/public.pem")));
        QVERIFY(QFileInfo::exists(station.DataDir() + QStringLiteral("/keys/server_public.pem")));
        // With umask 022 new files would default to 0644 and folders to 0755, so an empty list
        // shows the program set owner-only modes itself.
        const QStringList notOwnerOnly = NotOwnerOnly(station.DataDir());
        QVERIFY2(notOwnerOnly.isEmpty(), qPrintable(notOwnerOnly.join(QStringLiteral("; "))));

        // The next start is a regular one that takes the new password.
        window.reset();
        station.dialogs.Clear();
        // No hook: the next start runs as it would without the wizard.
        station.dialogs.exec = nullptr;
        auto again = station.Start();
        // The next start is regular.
        AuthorizationWidget* signIn = again->GetAuthorizationWidget();
        QVERIFY(signIn && !signIn->IsFirstRun());
        QSignalSpy authorized(signIn, &AuthorizationWidget::OnUserAuthorized);
        // No wallet plug-in beside the program: its one message.
        QCOMPARE(station.dialogs.Texts(), QStringList{MainWindow::kWalletLoadFailed});
        // After the expected wallet message is checked, it is cleared.
        station.dialogs.Clear();
        QVERIFY(SignIn(again.get(), QString()));
        // The empty password is refused now.
        QCOMPARE(station.dialogs.Texts(), QStringList{AuthorizationWidget::kEmptyPassword});
        // The new administrator password signs in.
        QVERIFY(SignIn(again.get(), QStringLiteral("new admin")));
        QCOMPARE(authorized.count(), 1);
        QVERIFY(authorized.at(0).at(0).toBool());
        QVERIFY(again->WorkspaceReady());
        // The full title carries the version and point 5150.
        QCOMPARE(again->windowTitle(), QStringLiteral("Kestrum, версия: 5.24. № точки - 5150"));
    }
};

// Builds the main that creates the application and runs every private slot of FirstRunTest.
QTEST_MAIN(FirstRunTest)
#include "tst_firstrun.moc"
