// The wallet reply parsers with reply fixtures (the common pattern for all
// fifteen, each reply's values and its own rules, the dictionaries) and the
// dictionary request against the local test peer.

#include <QFile>
#include <QMutex>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtConcurrentRun>
#include <QTest>

#include <functional>
#include <memory>

#include "kylcore.h"
#include "kylreplyparsers.h"
#include "peerpki.h"
#include "peerroute.h"
#include "testpeer.h"
#include "xmltree.h"
#include "../hostilexml/hostilexml.h"

using namespace peer;

namespace {

// The document of one reply: <kyl><OP error="E">INNER</OP></kyl>; a null
// error leaves the attribute out.
QString Doc(const QString& op, const QString& error, const QString& inner = QString())
{
    // The attribute is added only for a null error, so QString() leaves it out while an empty
    // QStringLiteral("") gives error="". For example, Doc("payment", "100", "<id>5</id>") yields
    // <kyl><payment error="100"><id>5</id></payment></kyl>.
    const QString attribute = error.isNull() ? QString() : QStringLiteral(" error=\"%1\"").arg(error);
    // The multi-argument arg() fills %1, %2 and %3 in one pass, so an inner text that itself
    // contains "%1" is not substituted again; %1 appears twice so the closing tag matches the
    // opening one.
    return QStringLiteral("<kyl><%1%2>%3</%1></kyl>").arg(op, attribute, inner);
}

// Collects what the parsers report.
struct Log
{
    // Guards lines because parsersOnPoolThreads reports from four pool threads into one Log at the
    // same time.
    QMutex mutex;
    QStringList lines;
    // The lambda captures this, so the Log must outlive every parser built with its reporter. Each
    // report becomes "level|text", and every check in the suite compares against the "2|" prefix.
    KylReplyParsers::Reporter Reporter()
    {
        return [this](int level, const QString& text) {
            QMutexLocker lock(&mutex);
            lines.append(QStringLiteral("%1|%2").arg(level).arg(text));
        };
    }
};

// Every parser seen as "text -> a result code" (CreateMemo: its id or -1).
using CodeParser = std::function<int(const KylReplyParsers&, const QString&)>;

// One row per reply parser. name is the lookup key and the data row label, and element is the
// operation element the reply carries. parseName and emptyName are the names the two kinds of
// error line use; they differ only for GetReport, whose "document is empty" line says GetReports.
struct ParserInfo
{
    const char* name;
    const char* element;
    const char* parseName;
    const char* emptyName;
    // Reduces every parser to one int: the error code of its result struct, the plain int some
    // parsers return, or the memo id for CreateMemo.
    CodeParser parse;
};

// A function-local static is initialised once, and that initialisation is thread-safe. The list
// lives for the whole run, so pointers handed out by FindParser never dangle. It holds fifteen
// entries.
const QList<ParserInfo>& Parsers()
{
    static const QList<ParserInfo> all = {
        {"AuthByTemplate", "authbytemplate", "AuthByTemplate", "AuthByTemplate",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseAuthByTemplateResponse(x).error; }},
        {"AuthByLogin", "authbylogin", "AuthByLogin", "AuthByLogin",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseAuthByLoginResponse(x).error; }},
        {"CreateAccount", "accountcreate", "CreateAccount", "CreateAccount",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseCreateAccountResponse(x); }},
        {"AcceptAgreement", "agree", "AcceptAgreement", "AcceptAgreement",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseAcceptAgreementResponse(x).error; }},
        {"Payment", "payment", "Payment", "Payment",
         [](const KylReplyParsers& p, const QString& x) { return p.ParsePaymentResponse(x).error; }},
        {"GetReport", "getreports", "GetReport", "GetReports",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseGetReportResponse(x).error; }},
        {"GetAccounts", "getaccounts", "GetAccounts", "GetAccounts",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseGetAccountsResponse(x).error; }},
        {"CreateMemo", "memocreate", "CreateMemo", "CreateMemo",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseCreateMemoResponse(x); }},
        {"ChangeSettings", "changesettings", "ChangeSettings", "ChangeSettings",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseChangeSettingsResponse(x).error; }},
        {"ChangePin", "changepin", "ChangePin", "ChangePin",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseChangePinResponse(x); }},
        {"DeleteMemo", "memodelete", "DeleteMemo", "DeleteMemo",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseDeleteMemoResponse(x); }},
        {"ResetPassword", "resetpin", "ResetPassword", "ResetPassword",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseResetPasswordResponse(x); }},
        {"ChangeTemplate", "changetemplate", "ChangeTemplate", "ChangeTemplate",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseChangeTemplateResponse(x).error; }},
        {"ChangeFinanceTemplate", "changetemplatefinance", "ChangeFinanceTemplate", "ChangeFinanceTemplate",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseChangeFinanceTemplateResponse(x).error; }},
        {"TransferWaitToBalance", "transferwaittobalance", "TransferWaitToBalance", "TransferWaitToBalance",
         [](const KylReplyParsers& p, const QString& x) { return p.ParseTransferWaitToBalanceResponse(x).error; }},
    };
    // Returned by reference, so callers iterate the one static list without copying its
    // std::function members.
    return all;
}

// Linear search by name over the fifteen rows. An unknown name returns nullptr, which each caller
// checks with QVERIFY before calling parse.
const ParserInfo* FindParser(const QString& name)
{
    for (const ParserInfo& info : Parsers())
        if (name == QLatin1String(info.name))
            return &info;
    return nullptr;
}

// Fills every sign-in field signInFullReply compares. The values here must stay in step with that
// test's QCOMPAREs, e.g. pincount 300 and max balance 6000000.
const QString kFullAuth = QStringLiteral(
    "<auth><login>9001234567</login><sid>SID</sid><agree>2024-01-02 03:04:05</agree>"
    "<personalized>2</personalized><person><surname>Иванов</surname><patronymic>Петрович</patronymic>"
    "<name>Иван</name></person><moderated>1</moderated><useauthtpin>1</useauthtpin><usefintpin>0</usefintpin>"
    "<hasfintemplate>1</hasfintemplate><pincount>300</pincount><lockdate>2025-01-01</lockdate>"
    "<max><balance>6000000</balance><refill>1500000</refill><payment>1500000</payment>"
    "<turnover><day>4000000</day><month>40000000</month></turnover></max></auth>");

// One account whose limit and turnover values are asserted elsewhere, e.g. available 12345 in
// listReplies and wait 500 in parsersOnPoolThreads.
const QString kAccountItem = QStringLiteral(
    "<account><id>31</id><bank>Банк</bank><number>40817810000000000001</number><general>1</general>"
    "<disabled>0</disabled><limit><available>12345</available><processing>10</processing><wait>500</wait></limit>"
    "<turnover><day>100</day><month>1000</month></turnover></account>");

}  // namespace

// Data-driven Qt Test suite. Each *_data slot builds rows and the slot of the same name runs them.
class KylParsersSuite : public QObject
{
    Q_OBJECT

private slots:
    // Runs first. It creates the PKI that updateDictionaries needs and trusts its CA for every
    // later TLS connection.
    void initTestCase();
    void commonPattern_data();
    void commonPattern();
    void conversions_data();
    void conversions();
    void signIn_data();
    void signIn();
    void signInFullReply();
    void acceptAgreement_data();
    void acceptAgreement();
    void payment_data();
    void payment();
    void listReplies_data();
    void listReplies();
    void reportItems();
    void createMemo_data();
    void createMemo();
    void pinState_data();
    void pinState();
    void transfer_data();
    void transfer();
    void dictionaryVersions_data();
    void dictionaryVersions();
    void dictionaryFailures_data();
    void dictionaryFailures();
    void servicesDictionary();
    void taxesDictionary();
    void largestDictionaryReadWhole();
    void hasDictionary_data();
    void hasDictionary();
    void blankTexts_data();
    void blankTexts();
    void hostileReplies_data();
    void hostileReplies();
    void parsersOnPoolThreads();
    void parseThroughPlugin();
    void updateDictionaries_data();
    void updateDictionaries();

private:
    // Owns the directory the generated keys and certificates live in. The paths in pki stay valid
    // only while the suite object exists.
    QTemporaryDir pkiDir;
    Pki pki;
};

void KylParsersSuite::initTestCase()
{
    // MakePki writes into this directory, so a failure to create it must stop the suite before any
    // key paths are used.
    QVERIFY(pkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(pkiDir.path(), &pki, &error), qPrintable(error));
    QFile ca(pki.caCertificate);
    QVERIFY(ca.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Adding the generated CA to the process-wide default configuration lets the wallet core's
    // HTTPS request to the local test peer verify the peer's certificate. Without it
    // updateDictionaries would fail the TLS handshake.
    tls.addCaCertificates(QSslCertificate::fromData(ca.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(tls);
}

// ---------------------------------------------------------------------------
// The pattern every reply shares

void KylParsersSuite::commonPattern_data()
{
    // The same ten rows are generated for each of the fifteen parsers.
    QTest::addColumn<QString>("parser");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("code");
    // Holds the expected start of the single log line, without the level prefix.
    QTest::addColumn<QString>("line");  // empty: nothing logged
    for (const ParserInfo& p : Parsers()) {
        const QString element = QLatin1String(p.element);
        // CreateMemo returns a memo id rather than the error code, so rows that read a code expect
        // -1 for it.
        const bool memo = QLatin1String(p.name) == QLatin1String("CreateMemo");
        // A null text and an empty string both give -1 without any log line. The next row covers
        // the non-null empty case.
        QTest::addRow("%s: empty text", p.name) << p.name << QString() << -1 << QString();
        QTest::addRow("%s: empty string", p.name) << p.name << QStringLiteral("") << -1 << QString();
        // Text that is not XML is reported under parseName. The row checks only the prefix,
        // because the XML reader's own message follows it.
        QTest::addRow("%s: not XML", p.name)
            << p.name << QStringLiteral("Request error: server fault error") << -1
            << QStringLiteral("Error while parsing %1 response: ").arg(QLatin1String(p.parseName));
        // Bare digits are not a document either, so they take the parse-error path rather than
        // being read as a code.
        QTest::addRow("%s: transport digits", p.name)
            << p.name << QStringLiteral("300") << -1
            << QStringLiteral("Error while parsing %1 response: ").arg(QLatin1String(p.parseName));
        // A well-formed reply whose operation element is missing counts as "document is empty".
        // That line is named with emptyName, not parseName.
        QTest::addRow("%s: another operation", p.name)
            << p.name << Doc(QStringLiteral("somethingelse"), QStringLiteral("100")) << -1
            << QStringLiteral("Error while parsing %1 response, document is empty").arg(QLatin1String(p.emptyName));
        // The operation element counts only as a direct child of the root. Nested one level
        // deeper, it is not found.
        QTest::addRow("%s: operation deeper down", p.name)
            << p.name << QStringLiteral("<kyl><x>%1</x></kyl>").arg(Doc(element, QStringLiteral("100")))
            << -1
            << QStringLiteral("Error while parsing %1 response, document is empty").arg(QLatin1String(p.emptyName));
        // A missing error attribute reads as 0 with nothing logged, unlike a missing operation
        // element, which gives -1.
        QTest::addRow("%s: no error attribute", p.name) << p.name << Doc(element, QString()) << (memo ? -1 : 0) << QString();
        // A non-numeric error reads as 0, the same as a missing one.
        QTest::addRow("%s: error not a number", p.name)
            << p.name << Doc(element, QStringLiteral("abc")) << (memo ? -1 : 0) << QString();
        QTest::addRow("%s: error 713", p.name) << p.name << Doc(element, QStringLiteral("713")) << (memo ? -1 : 713)
                                               << QString();
        // The root's name and attributes are not checked; only its child named after the operation
        // matters, so 730 is read here.
        QTest::addRow("%s: root of any name", p.name)
            << p.name << QStringLiteral("<anything a=\"1\"><%1 error=\"730\"/></anything>").arg(element)
            << (memo ? -1 : 730) << QString();
    }
}

// Each row looks up its parser by name, parses with a fresh Log and checks both the result and the
// logged lines.
void KylParsersSuite::commonPattern()
{
    QFETCH(QString, parser);
    QFETCH(QString, xml);
    QFETCH(int, code);
    QFETCH(QString, line);
    const ParserInfo* info = FindParser(parser);
    QVERIFY(info);
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    QCOMPARE(info->parse(parsers, xml), code);
    if (line.isEmpty()) {
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join('\n')));
    } else {
        // A failing parse must report exactly once, and at level 2.
        QCOMPARE(log.lines.size(), 1);
        // startsWith rather than equality, because parse errors end with the XML reader's message,
        // which is not fixed.
        QVERIFY2(log.lines.first().startsWith(QStringLiteral("2|") + line), qPrintable(log.lines.first()));
    }
}

// Numbers are expected to read as 32-bit decimal ints. Anything out of range or not in plain
// decimal gives 0; for example "2147483648" is one past INT_MAX, so it reads as 0 instead of
// wrapping.
void KylParsersSuite::conversions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    QTest::addRow("plain") << "713" << 713;
    QTest::addRow("negative") << "-5" << -5;
    QTest::addRow("largest") << "2147483647" << 2147483647;
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit int before negation.
    QTest::addRow("smallest") << "-2147483648" << int(-2147483647 - 1);
    QTest::addRow("beyond 32 bits") << "2147483648" << 0;
    QTest::addRow("far beyond") << "99999999999999999999" << 0;
    QTest::addRow("fraction") << "1.5" << 0;
    QTest::addRow("hexadecimal") << "0x10" << 0;
    QTest::addRow("word") << "true" << 0;
    // An empty text also reads as 0, the same value as a failed conversion.
    QTest::addRow("empty") << "" << 0;
}

// Checks that one conversion rule covers both the error attribute and numbers inside a reply.
void KylParsersSuite::conversions()
{
    QFETCH(QString, text);
    QFETCH(int, number);
    // The parsers are built with a null reporter. This test, and the others that do the same, rely
    // on parsing working without anywhere to report.
    const KylReplyParsers parsers(nullptr);
    // As a result code, and as a value inside a reply.
    QCOMPARE(parsers.ParseChangePinResponse(Doc(QStringLiteral("changepin"), text)), number);
    // The same text fills both the account id and transferwait, so each row's number must come out
    // of both fields.
    const TransferResponse transfer = parsers.ParseTransferWaitToBalanceResponse(
        Doc(QStringLiteral("transferwaittobalance"), QStringLiteral("100"),
            QStringLiteral("<account><id>%1</id><transferwait>%1</transferwait></account>").arg(text)));
    QCOMPARE(transfer.account, number);
    QCOMPARE(transfer.transferwait, number);
}

// ---------------------------------------------------------------------------
// Sign-in

void KylParsersSuite::signIn_data()
{
    // true picks the template (fingerprint) sign-in, and false the login sign-in; authKind is
    // expected to be 1 and 2 respectively.
    QTest::addColumn<bool>("fingerprint");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("code");  // the result read
    QTest::addColumn<int>("pincount");
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("moderated");
    QTest::addColumn<int>("accounts");
    QTest::addColumn<int>("memos");
    QTest::addColumn<QString>("line");  // empty: nothing logged
    for (bool fingerprint : {true, false}) {
        const char* kind = fingerprint ? "fingerprint" : "login";
        // The line a success without a direct accounts list must log, named after whichever
        // sign-in parser runs.
        const QString noList = QStringLiteral("2|Error while parsing %1 response, no accounts element")
                                   .arg(fingerprint ? QStringLiteral("AuthByTemplate") : QStringLiteral("AuthByLogin"));
        // On a 701 refusal, pincount and the other auth values are still read. The login value is
        // filled only for the template sign-in; the login sign-in leaves it empty.
        QTest::addRow("%s: 701 with pincount 2", kind)
            << fingerprint << QStringLiteral("<auth><login>9001112233</login><pincount>2</pincount></auth>")
            << QStringLiteral("701") << 701 << 2 << (fingerprint ? QStringLiteral("9001112233") : QString()) << false
            << 0 << 0 << QString();
        // An absent pincount reads as -1, which separates it from a present pincount of 0.
        QTest::addRow("%s: pincount absent", kind)
            << fingerprint << QStringLiteral("<auth><sid>S</sid></auth>") << QStringLiteral("701") << 701 << -1
            << QString() << false << 0 << 0 << QString();
        // moderated is true only for the literal text 1, so "true" leaves it false.
        QTest::addRow("%s: moderated true is not 1", kind)
            << fingerprint << QStringLiteral("<auth><moderated>true</moderated></auth><accounts/>")
            << QStringLiteral("100") << 100 << -1 << QString() << false << 0 << 0 << QString();
        QTest::addRow("%s: moderated 1", kind)
            << fingerprint << QStringLiteral("<auth><moderated>1</moderated></auth><accounts/>")
            << QStringLiteral("100") << 100 << -1 << QString() << true << 0 << 0 << QString();
        // The accounts list is read even when the reply has no auth element.
        QTest::addRow("%s: two accounts without auth", kind)
            << fingerprint << QStringLiteral("<accounts>%1%1</accounts>").arg(kAccountItem) << QStringLiteral("100")
            << 100 << -1 << QString() << false << 2 << 0 << QString();
        // Items are collected at any depth inside the list, and an empty <memo/> still counts.
        // Here that gives two accounts and two memos.
        QTest::addRow("%s: items nested deeper", kind)
            << fingerprint
            << QStringLiteral("<accounts><group><deeper>%1</deeper></group>%1</accounts>"
                              "<memos><x><memo><id>1</id></memo></x><memo/></memos>")
                   .arg(kAccountItem)
            << QStringLiteral("100") << 100 << -1 << QString() << false << 2 << 2 << QString();
        // A success says which accounts there are only by its list: without
        // one, the customer is not one without accounts.
        QTest::addRow("%s: success without the accounts list", kind)
            << fingerprint << QStringLiteral("<auth><sid>S</sid></auth><memos/>") << QStringLiteral("100") << -1 << -1
            << QString() << false << 0 << 0 << noList;
        // The list must be a direct child of the operation element. Inside auth it is ignored, so
        // this success counts as having no list.
        QTest::addRow("%s: accounts inside auth are not the list", kind)
            << fingerprint << QStringLiteral("<auth><accounts>%1</accounts></auth>").arg(kAccountItem)
            << QStringLiteral("100") << -1 << -1 << QString() << false << 0 << 0 << noList;
        // An empty but present list is a valid success with zero accounts and no log line.
        QTest::addRow("%s: an empty list is a customer without accounts", kind)
            << fingerprint << QStringLiteral("<auth><sid>S</sid></auth><accounts></accounts>") << QStringLiteral("100")
            << 100 << -1 << QString() << false << 0 << 0 << QString();
        // A non-100 code does not need the list, so 716 is returned as is with pincount 1.
        QTest::addRow("%s: a refusal needs no list", kind)
            << fingerprint << QStringLiteral("<auth><pincount>1</pincount></auth>") << QStringLiteral("716") << 716
            << 1 << QString() << false << 0 << 0 << QString();
    }
}

// Runs one sign-in row and checks every field the row names, plus the log.
void KylParsersSuite::signIn()
{
    QFETCH(bool, fingerprint);
    QFETCH(QString, inner);
    QFETCH(QString, error);
    QFETCH(int, code);
    QFETCH(int, pincount);
    QFETCH(QString, login);
    QFETCH(bool, moderated);
    QFETCH(int, accounts);
    QFETCH(int, memos);
    QFETCH(QString, line);
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    // Both sign-in parsers return the same AuthResponse type, which is why one set of checks
    // serves both.
    const AuthResponse r = fingerprint
                               ? parsers.ParseAuthByTemplateResponse(Doc(QStringLiteral("authbytemplate"), error, inner))
                               : parsers.ParseAuthByLoginResponse(Doc(QStringLiteral("authbylogin"), error, inner));
    QCOMPARE(r.error, code);
    QCOMPARE(r.authKind, fingerprint ? 1 : 2);
    QCOMPARE(r.pincount, pincount);
    QCOMPARE(r.login, login);
    QCOMPARE(r.moderated, moderated);
    QCOMPARE(r.accounts.size(), accounts);
    QCOMPARE(r.memos.size(), memos);
    // No reply path fills password.
    QVERIFY(r.password.isEmpty());
    // Compared as whole lists, so any extra report beyond the expected one fails the row.
    QCOMPARE(log.lines, line.isEmpty() ? QStringList() : QStringList{line});
}

// Maps every field of a full template sign-in reply, then shows which defaults survive when parts
// are missing.
void KylParsersSuite::signInFullReply()
{
    const KylReplyParsers parsers(nullptr);
    const QString inner = kFullAuth + QStringLiteral("<accounts>%1</accounts><memos><memo><id>7</id><provider>262</provider>"
                                                     "<paydata>9001234567\t100</paydata><comment>Дом</comment></memo></memos>")
                                          .arg(kAccountItem);
    // Root attributes such as service and commission sit beside the reply and must not change how
    // it is read.
    const AuthResponse r = parsers.ParseAuthByTemplateResponse(
        QStringLiteral("<kyl service=\"12\" commission=\"3\">%1</kyl>")
            .arg(QStringLiteral("<authbytemplate error=\"100\">%1</authbytemplate>").arg(inner)));
    QCOMPARE(r.error, 100);
    QCOMPARE(r.login, QStringLiteral("9001234567"));
    QCOMPARE(r.sid, QStringLiteral("SID"));
    QCOMPARE(r.agree, QStringLiteral("2024-01-02 03:04:05"));
    QCOMPARE(r.personalized, QStringLiteral("2"));
    QCOMPARE(r.surname, QStringLiteral("Иванов"));
    QCOMPARE(r.patronymic, QStringLiteral("Петрович"));
    QCOMPARE(r.name, QStringLiteral("Иван"));
    QVERIFY(r.moderated && r.useauthtpin && !r.usefintpin && r.hasfintemplate);
    QCOMPARE(r.pincount, 300);
    QCOMPARE(r.lockdate, QStringLiteral("2025-01-01"));
    QCOMPARE(r.maxBalance, 6000000);
    QCOMPARE(r.maxRefill, 1500000);
    QCOMPARE(r.maxPayment, 1500000);
    QCOMPARE(r.maxTurnoverDay, 4000000);
    QCOMPARE(r.maxTurnoverMonth, 40000000);
    QCOMPARE(r.accounts.size(), 1);
    const Account& a = r.accounts.first();
    QCOMPARE(a.id, 31);
    QCOMPARE(a.bank, QStringLiteral("Банк"));
    QCOMPARE(a.number, QStringLiteral("40817810000000000001"));
    QVERIFY(a.general && !a.disabled);
    QCOMPARE(a.available, 12345);
    QCOMPARE(a.processing, 10);
    QCOMPARE(a.wait, 500);
    QCOMPARE(a.turnoverDay, 100);
    QCOMPARE(a.turnoverMonth, 1000);
    QCOMPARE(r.memos.size(), 1);
    QCOMPARE(r.memos.first().id, 7);
    QCOMPARE(r.memos.first().provider, 262);
    // The tab inside paydata survives, so memo payloads keep their separators.
    QCOMPARE(r.memos.first().paydata, QStringLiteral("9001234567\t100"));
    QCOMPARE(r.memos.first().comment, QStringLiteral("Дом"));

    // Without "max", "person" or "limit" their fields keep their defaults.
    const AuthResponse bare = parsers.ParseAuthByLoginResponse(
        Doc(QStringLiteral("authbylogin"), QStringLiteral("100"),
            QStringLiteral("<auth><sid>S</sid><max><balance>5</balance></max></auth><accounts><account><id>1</id></account></accounts>")));
    QCOMPARE(bare.maxBalance, 5);
    // max is present but has no turnover inside it, so the turnover limit stays 0.
    QCOMPARE(bare.maxTurnoverDay, 0);
    QVERIFY(bare.name.isEmpty());
    // The account has no limit element, so available stays 0.
    QCOMPARE(bare.accounts.first().available, 0);
    // There is no login element, and the login sign-in did not fill login here either.
    QCOMPARE(bare.login, QString());
}

// ---------------------------------------------------------------------------
// The other replies

void KylParsersSuite::acceptAgreement_data()
{
    // The expected line is given without the "2|" level prefix; the run slot adds it.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("agree");
    QTest::addColumn<QString>("line");
    const QString el = QStringLiteral("agree");
    // The agreement date is read from auth only on code 100.
    QTest::addRow("100 with date") << Doc(el, "100", "<auth><agree>2024-05-06 07:08:09</agree></auth>") << 100
                                   << QStringLiteral("2024-05-06 07:08:09") << QString();
    // A 100 reply without auth is broken: it gives -1 and logs the missing element.
    QTest::addRow("100 without auth") << Doc(el, "100") << -1 << QString()
                                      << QStringLiteral("Error while parsing AcceptAgreement response, no auth element");
    // On 716 the auth element is present but not read, so agree stays empty.
    QTest::addRow("716 even with auth") << Doc(el, "716", "<auth><agree>2024-05-06</agree></auth>") << 716 << QString()
                                        << QString();
    // A missing attribute reads as code 0, which is not 100, so the date is not read even though
    // it is present.
    QTest::addRow("no error attribute") << Doc(el, QString(), "<auth><agree>x</agree></auth>") << 0 << QString()
                                        << QString();
}

void KylParsersSuite::acceptAgreement()
{
    QFETCH(QString, xml);
    QFETCH(int, error);
    QFETCH(QString, agree);
    QFETCH(QString, line);
    Log log;
    // A temporary parser is enough here, since the reporter only writes into log, which outlives
    // the call.
    const AgreeResponse r = KylReplyParsers(log.Reporter()).ParseAcceptAgreementResponse(xml);
    QCOMPARE(r.error, error);
    QCOMPARE(r.agree, agree);
    QCOMPARE(log.lines, line.isEmpty() ? QStringList() : QStringList(QStringLiteral("2|") + line));
}

void KylParsersSuite::payment_data()
{
    // The payment rows pair each inner text with the error code, pincount and id the parser is
    // expected to read.
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("pincount");
    QTest::addColumn<int>("id");
    // What the reply names of the payment it answers: "service=N" and
    // "accepted=N" where it names them.
    QTest::addColumn<QStringList>("named");
    // Even on a 701 refusal, pincount and the payment id are read.
    QTest::addRow("701, one attempt left") << "<auth><pincount>1</pincount></auth><payment><id>99</id></payment>"
                                           << "701" << 1 << 99 << QStringList();
    // Without auth, pincount stays -1; with an empty auth, as in the next row, it becomes 0.
    QTest::addRow("without auth") << "<payment><id>5</id></payment>" << "100" << -1 << 5 << QStringList();
    QTest::addRow("auth without pincount") << "<auth/>" << "714" << 0 << 0 << QStringList();
    // id counts only as a direct child of payment.
    QTest::addRow("id deeper is not read") << "<payment><x><id>5</id></x></payment>" << "100" << -1 << 0
                                           << QStringList();
    QTest::addRow("service and amount named")
        << "<payment><id>5</id><service>42</service><accepted>10000</accepted></payment>" << "100" << -1 << 5
        << QStringList{QStringLiteral("service=42"), QStringLiteral("accepted=10000")};
    // An empty or non-numeric value still counts as named, with value 0. The *Named flags record
    // that the element is present, not that it holds a valid number.
    QTest::addRow("named, not a number") << "<payment><service/><accepted>ten</accepted></payment>" << "100" << -1
                                         << 0 << QStringList{QStringLiteral("service=0"), QStringLiteral("accepted=0")};
    // service and accepted are looked for only inside payment, so copies elsewhere leave both
    // flags false.
    QTest::addRow("named outside the payment is not read")
        << "<service>42</service><x><accepted>1</accepted></x>" << "100" << -1 << 0 << QStringList();
}

void KylParsersSuite::payment()
{
    QFETCH(QString, inner);
    QFETCH(QString, error);
    QFETCH(int, pincount);
    QFETCH(int, id);
    QFETCH(QStringList, named);
    const PaymentResponse r = KylReplyParsers(nullptr).ParsePaymentResponse(Doc(QStringLiteral("payment"), error, inner));
    // Every payment row uses a numeric error text, so its toInt() is the expected code.
    QCOMPARE(r.error, error.toInt());
    QCOMPARE(r.pincount, pincount);
    QCOMPARE(r.id, id);
    // Turns the flags and values into "name=value" strings so one QStringList comparison covers
    // both presence and value.
    QStringList seen;
    if (r.serviceNamed)
        seen << QStringLiteral("service=%1").arg(r.service);
    if (r.acceptedNamed)
        seen << QStringLiteral("accepted=%1").arg(r.accepted);
    QCOMPARE(seen, named);
}

void KylParsersSuite::listReplies_data()
{
    // The same five rows run against GetAccounts and against GetReport, swapping the element, list
    // and item names.
    QTest::addColumn<bool>("accountsReply");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("items");
    QTest::addColumn<QString>("line");
    for (bool accountsReply : {true, false}) {
        const QString el = accountsReply ? QStringLiteral("getaccounts") : QStringLiteral("getreports");
        const QString list = accountsReply ? QStringLiteral("accounts") : QStringLiteral("reports");
        const QString item = accountsReply ? kAccountItem : QStringLiteral("<operation><id>1</id></operation>");
        const char* kind = accountsReply ? "accounts" : "reports";
        // A 100 reply needs its list; without it the parser returns -1 and logs the missing list.
        QTest::addRow("%s: 100 without list is broken", kind)
            << accountsReply << Doc(el, "100") << -1 << 0
            << (accountsReply ? QStringLiteral("Error while parsing GetAccounts response, no accounts element")
                              : QStringLiteral("Error while parsing GetReports response, no reports element"));
        // On a non-100 code the list is not read, so items in it are ignored and nothing is
        // logged.
        QTest::addRow("%s: 730 does not look for the list", kind)
            << accountsReply << Doc(el, "730", QStringLiteral("<%1>%2</%1>").arg(list, item)) << 730 << 0 << QString();
        QTest::addRow("%s: 100 with an empty list", kind)
            << accountsReply << Doc(el, "100", QStringLiteral("<%1/>").arg(list)) << 100 << 0 << QString();
        // One item directly in the list, one two levels deeper and another directly make three.
        // Items are gathered at any depth inside the list.
        QTest::addRow("%s: items at any depth", kind)
            << accountsReply << Doc(el, "100", QStringLiteral("<%1>%2<a><b>%2</b></a>%2</%1>").arg(list, item)) << 100
            << 3 << QString();
        // The list must be a direct child of the operation element. Wrapped in <x>, it counts as
        // missing.
        QTest::addRow("%s: list below another element is not the list", kind)
            << accountsReply << Doc(el, "100", QStringLiteral("<x><%1>%2</%1></x>").arg(list, item)) << -1 << 0
            << (accountsReply ? QStringLiteral("Error while parsing GetAccounts response, no accounts element")
                              : QStringLiteral("Error while parsing GetReports response, no reports element"));
    }
}

void KylParsersSuite::listReplies()
{
    QFETCH(bool, accountsReply);
    QFETCH(QString, xml);
    QFETCH(int, error);
    QFETCH(int, items);
    QFETCH(QString, line);
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    if (accountsReply) {
        const AccountsResponse r = parsers.ParseGetAccountsResponse(xml);
        QCOMPARE(r.error, error);
        QCOMPARE(r.accounts.size(), items);
        // With items present, checks that the last one really was read from kAccountItem.
        if (items)
            QCOMPARE(r.accounts.last().available, 12345);
    } else {
        const ReportsResponse r = parsers.ParseGetReportResponse(xml);
        QCOMPARE(r.error, error);
        QCOMPARE(r.operations.size(), items);
    }
    QCOMPARE(log.lines, line.isEmpty() ? QStringList() : QStringList(QStringLiteral("2|") + line));
}

// Maps every field of a report operation and shows that a second, almost empty item still produces
// a record.
void KylParsersSuite::reportItems()
{
    const ReportsResponse r = KylReplyParsers(nullptr).ParseGetReportResponse(Doc(
        QStringLiteral("getreports"), QStringLiteral("100"),
        QStringLiteral("<reports><operation><id>5</id><created>2024-01-01 10:00:00</created><checked>2024-01-01 10:01:00"
                       "</checked><account>31</account><type>1</type><debit>1000</debit><credit>2</credit>"
                       "<service>262</service><accepted>900</accepted><accounted>950</accounted><state>100</state>"
                       "<paydata>9001234567</paydata></operation><operation><type>true</type></operation></reports>")));
    QCOMPARE(r.error, 100);
    QCOMPARE(r.operations.size(), 2);
    const Operation& o = r.operations.first();
    QCOMPARE(o.id, 5);
    QCOMPARE(o.created, QStringLiteral("2024-01-01 10:00:00"));
    QCOMPARE(o.checked, QStringLiteral("2024-01-01 10:01:00"));
    QCOMPARE(o.account, 31);
    // type reads as true for the text 1; the second item's "true" reads as false, matching the
    // moderated rule in sign-in.
    QVERIFY(o.type);
    QCOMPARE(o.debit, 1000);
    QCOMPARE(o.credit, 2);
    QCOMPARE(o.service, 262);
    QCOMPARE(o.accepted, 900);
    QCOMPARE(o.accounted, 950);
    QCOMPARE(o.state, 100);
    QCOMPARE(o.paydata, QStringLiteral("9001234567"));
    // An item with none of the values still adds a record.
    QVERIFY(!r.operations.last().type);
    // The almost empty item keeps the default id 0.
    QCOMPARE(r.operations.last().id, 0);
}

void KylParsersSuite::createMemo_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("result");
    // Only a 100 reply with a memo id gives that id; any other outcome is -1.
    QTest::addRow("100 with id") << Doc("memocreate", "100", "<memo><id>77</id></memo>") << 77;
    QTest::addRow("714 is -1") << Doc("memocreate", "714", "<memo><id>77</id></memo>") << -1;
    // A 100 reply without memo is also -1, and createMemo checks that nothing is logged for it.
    QTest::addRow("100 without memo") << Doc("memocreate", "100") << -1;
}

void KylParsersSuite::createMemo()
{
    QFETCH(QString, xml);
    QFETCH(int, result);
    Log log;
    QCOMPARE(KylReplyParsers(log.Reporter()).ParseCreateMemoResponse(xml), result);
    QVERIFY(log.lines.isEmpty());
}

// The three pin-state replies share one result type and are checked with the same rows.
void KylParsersSuite::pinState_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<int>("pincount");
    QTest::addColumn<QString>("lockdate");
    for (const char* element : {"changesettings", "changetemplate", "changetemplatefinance"}) {
        // No auth leaves pincount at -1; an empty auth gives 0, matching the payment reply.
        QTest::addRow("%s: no auth", element) << element << "" << -1 << QString();
        QTest::addRow("%s: auth without pincount", element) << element << "<auth/>" << 0 << QString();
        QTest::addRow("%s: both", element) << element << "<auth><pincount>3</pincount><lockdate>2025-02-03</lockdate></auth>"
                                           << 3 << QStringLiteral("2025-02-03");
    }
}

// Uses code 716 for every row to show that pin state is read from a refusal.
void KylParsersSuite::pinState()
{
    QFETCH(QString, element);
    QFETCH(QString, inner);
    QFETCH(int, pincount);
    QFETCH(QString, lockdate);
    const KylReplyParsers parsers(nullptr);
    const QString xml = Doc(element, QStringLiteral("716"), inner);
    // Selects the parser by element name; the element also names the reply, so the two always
    // match.
    const PinStateResponse r = element == QLatin1String("changesettings") ? parsers.ParseChangeSettingsResponse(xml)
                               : element == QLatin1String("changetemplate")
                                   ? parsers.ParseChangeTemplateResponse(xml)
                                   : parsers.ParseChangeFinanceTemplateResponse(xml);
    QCOMPARE(r.error, 716);
    QCOMPARE(r.pincount, pincount);
    QCOMPARE(r.lockdate, lockdate);
}

// The transfer rows check which account values are read and whether the account element was found.
void KylParsersSuite::transfer_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<int>("account");
    QTest::addColumn<int>("moved");
    QTest::addColumn<bool>("named");
    QTest::addRow("both values") << "<account><id>31</id><transferwait>500</transferwait></account>" << 31 << 500
                                 << true;
    // With the account element but no id, account is 0 while accountNamed is still true.
    QTest::addRow("account without its id") << "<account><transferwait>500</transferwait></account>" << 0 << 500
                                            << true;
    // No account element at all leaves both values 0 and accountNamed false.
    QTest::addRow("no account") << "" << 0 << 0 << false;
}

void KylParsersSuite::transfer()
{
    QFETCH(QString, inner);
    QFETCH(int, account);
    QFETCH(int, moved);
    QFETCH(bool, named);
    const TransferResponse r =
        KylReplyParsers(nullptr).ParseTransferWaitToBalanceResponse(Doc("transferwaittobalance", "100", inner));
    QCOMPARE(r.error, 100);
    QCOMPARE(r.account, account);
    QCOMPARE(r.transferwait, moved);
    QCOMPARE(r.accountNamed, named);
}

// ---------------------------------------------------------------------------
// Dictionaries

void KylParsersSuite::dictionaryVersions_data()
{
    // Versions come from the service and commission attributes of the document element.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("versions");
    QTest::addColumn<QString>("line");
    // service is listed before commission even though the attributes come in the other order.
    QTest::addRow("both") << "<kyl commission=\"3\" service=\"12\"><authbylogin error=\"100\"/></kyl>"
                          << QStringList({"service=12", "commission=3"}) << QString();
    // An empty attribute is skipped entirely, while a non-numeric one, two rows below, is listed
    // with version 0.
    QTest::addRow("service only") << "<kyl service=\"12\" commission=\"\"/>" << QStringList({"service=12"}) << QString();
    QTest::addRow("none") << "<kyl><authbylogin error=\"100\"/></kyl>" << QStringList() << QString();
    QTest::addRow("not a number") << "<kyl service=\"abc\"/>" << QStringList({"service=0"}) << QString();
    // An empty text gives no versions and logs nothing.
    QTest::addRow("empty text") << "" << QStringList() << QString();
    // An unclosed document is not XML and logs one line.
    QTest::addRow("not XML") << "<kyl service=\"1\">" << QStringList()
                             << QStringLiteral("Error while parsing dictionaries versions: ");
}

// Each version's ID must be 0, since versions are read from the reply only and not from storage.
void KylParsersSuite::dictionaryVersions()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, versions);
    QFETCH(QString, line);
    Log log;
    QStringList seen;
    // Builds "Name=Version" strings so the order and values compare as one list.
    for (const DictionaryVersion& v : KylReplyParsers(log.Reporter()).ParseDictionariesVersions(xml)) {
        QCOMPARE(v.ID, 0);
        seen.append(QStringLiteral("%1=%2").arg(v.Name).arg(v.Version));
    }
    QCOMPARE(seen, versions);
    // Only the prefix is compared, because the XML reader's message follows it.
    if (line.isEmpty())
        QVERIFY(log.lines.isEmpty());
    else
        QVERIFY(log.lines.size() == 1 && log.lines.first().startsWith(QStringLiteral("2|") + line));
}

void KylParsersSuite::dictionaryFailures_data()
{
    // Both dictionaries come from one reply, so each row checks the services parser and the taxes
    // parser on the same text.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("services");
    QTest::addColumn<int>("taxes");
    QTest::addColumn<QStringList>("lines");
    const QString service = QStringLiteral("<service><item><service>1</service></item></service>");
    const QString commission = QStringLiteral("<commission><item><service>1</service></item></commission>");
    // An error attribute with a leading blank is still accepted as 100, and both dictionaries are
    // read.
    QTest::addRow("error with a blank") << QStringLiteral("<kyl><reference error=\" 100\">%1%2</reference></kyl>").arg(service, commission)
                                        << 1 << 1 << QStringList();
    // Any other code makes both parsers log the code and return nothing.
    QTest::addRow("700") << QStringLiteral("<kyl><reference error=\"700\">%1%2</reference></kyl>").arg(service, commission) << 0 << 0
                         << QStringList({"2|Error while parsing services dictionary, server returned document error: 700",
                                         "2|Error while parsing taxes dictionary, server returned document error: 700"});
    // A missing error attribute is reported with an empty code rather than treated as 100.
    QTest::addRow("no error attribute") << QStringLiteral("<kyl><reference>%1</reference></kyl>").arg(service) << 0 << 0
                                        << QStringList({"2|Error while parsing services dictionary, server returned document error: ",
                                                        "2|Error while parsing taxes dictionary, server returned document error: "});
    // Without a reference element both parsers report an empty document.
    QTest::addRow("no reference") << QStringLiteral("<kyl>%1</kyl>").arg(service) << 0 << 0
                                  << QStringList({"2|Error while parsing services dictionary, document is empty",
                                                  "2|Error while parsing taxes dictionary, document is empty"});
    // Each dictionary stands alone: a missing section gives zero records without a log line.
    QTest::addRow("commission only") << QStringLiteral("<kyl><reference error=\"100\">%1</reference></kyl>").arg(commission) << 0
                                     << 1 << QStringList();
    QTest::addRow("service only") << QStringLiteral("<kyl><reference error=\"100\">%1</reference></kyl>").arg(service) << 1 << 0
                                  << QStringList();
    // An empty text gives nothing and logs nothing, like the reply parsers.
    QTest::addRow("empty text") << QString() << 0 << 0 << QStringList();
}

void KylParsersSuite::dictionaryFailures()
{
    QFETCH(QString, xml);
    QFETCH(int, services);
    QFETCH(int, taxes);
    QFETCH(QStringList, lines);
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    QCOMPARE(parsers.ParseServicesDictionary(xml).size(), services);
    QCOMPARE(parsers.ParseTaxesDictionary(xml).size(), taxes);
    // Services logs first because it ran first; the order comes from the calls above.
    QCOMPARE(log.lines, lines);

    // A broken text gives both parsers' own line.
    Log broken;
    const KylReplyParsers other(broken.Reporter());
    QVERIFY(other.ParseServicesDictionary(QStringLiteral("<kyl><reference error=\"100\">")).isEmpty());
    QVERIFY(other.ParseTaxesDictionary(QStringLiteral("not xml")).isEmpty());
    QCOMPARE(broken.lines.size(), 2);
    // Broken text is reported with a colon and the reader's message, unlike the comma-style lines
    // for a wrong code or a missing reference.
    QVERIFY(broken.lines.at(0).startsWith(QStringLiteral("2|Error while parsing services dictionary: ")));
    QVERIFY(broken.lines.at(1).startsWith(QStringLiteral("2|Error while parsing taxes dictionary: ")));
}

// Maps every field of a service item, including entities, tabs, newlines and fractions, plus an
// item nested inside a group.
void KylParsersSuite::servicesDictionary()
{
    const QString xml = QStringLiteral(
        "<kyl service=\"12\"><reference error=\"100\"><service>"
        "<item><service>262</service><disabled>1</disabled><title>МТС &amp; Co</title><group>1</group>"
        "<hasnocommissiongate>1</hasnocommissiongate><checkpaydata>0</checkpaydata>"
        "<fields>0\t1\t2\tНомер\t[0-9]{10}\t\t\n0\t1\t2\tСумма\t.*\t\t</fields>"
        "<payment><min>100</min><max>1500000</max><round>2</round></payment>"
        "<paymentcost><costforpayer>5</costforpayer><costforpayer_p>0.75</costforpayer_p>"
        "<costforpayer_append>3</costforpayer_append></paymentcost>"
        "<commission><min>10</min><min_p>0.5</min_p><fix>7</fix><max_p>3.5</max_p><default_p>1.25</default_p></commission>"
        "</item>"
        "<group><item><service>263</service><title>Без платежа</title><disabled>true</disabled></item></group>"
        "</service><commission><item><service>1</service><threshold>5</threshold></item></commission></reference></kyl>");
    // The commission section in the same reply is left to the taxes parser, so only two services
    // come back.
    const QList<Service> services = KylReplyParsers(nullptr).ParseServicesDictionary(xml);
    QCOMPARE(services.size(), 2);
    const Service& s = services.first();
    QCOMPARE(s.ServiceID, 262);
    QVERIFY(s.Disabled);
    // The &amp; entity reads back as a plain ampersand.
    QCOMPARE(s.Title, QStringLiteral("МТС & Co"));
    QCOMPARE(s.Group, 1);
    QVERIFY(s.HasNoCommissionGate);
    QVERIFY(!s.CheckPayData);
    // Tabs and the newline inside fields are kept unchanged.
    QCOMPARE(s.PaymentFields, QStringLiteral("0\t1\t2\tНомер\t[0-9]{10}\t\t\n0\t1\t2\tСумма\t.*\t\t"));
    QCOMPARE(s.MinAmount, 100);
    QCOMPARE(s.MaxAmount, 1500000);
    QCOMPARE(s.RoundAmount, 2);
    QCOMPARE(s.PayCost, 5);
    // QCOMPARE on floats uses a fuzzy comparison, so decimal fractions such as 0.75 compare as
    // expected.
    QCOMPARE(s.PayCostPercents, 0.75f);
    QCOMPARE(s.PayCostAppend, 3);
    QCOMPARE(s.MinTax, 10);
    QCOMPARE(s.MinTaxPercents, 0.5f);
    QCOMPARE(s.FixedTax, 7);
    QCOMPARE(s.MaxTax, 3.5f);
    QCOMPARE(s.DefaultTax, 1.25f);
    // ID is 0 because it is not read from the reply.
    QCOMPARE(s.ID, 0);
    // An item without "payment" (and nested deeper) keeps zeros.
    const Service& bare = services.last();
    QCOMPARE(bare.ServiceID, 263);
    // "true" is not 1, so Disabled stays false.
    QVERIFY(!bare.Disabled);
    QCOMPARE(bare.MinAmount, 0);
    QCOMPARE(bare.MaxAmount, 0);
    QCOMPARE(bare.RoundAmount, 0);
    QCOMPARE(bare.DefaultTax, 0.0f);
}

// Thresholds are expected to read as whole numbers only: 150.5 and an out-of-range value give 0,
// while 150 reads as 150.
void KylParsersSuite::taxesDictionary()
{
    const QList<TaxForService> taxes = KylReplyParsers(nullptr).ParseTaxesDictionary(QStringLiteral(
        "<kyl><reference error=\"100\"><commission>"
        "<item><service>262</service><threshold>150.5</threshold><type>1</type><value>2.5</value></item>"
        "<item><service>0</service><threshold>150</threshold><type>0</type><value>x</value></item>"
        "<deeper><item><service>5</service><threshold>99999999999</threshold><value>1e2</value></item></deeper>"
        "</commission></reference></kyl>"));
    // The item under <deeper> is found too, so items count at any depth inside commission.
    QCOMPARE(taxes.size(), 3);
    QCOMPARE(taxes.at(0).ServiceID, 262);
    // 150.5 is not a whole number, so Threshold is 0.
    QCOMPARE(taxes.at(0).Threshold, 0.0f);
    QVERIFY(taxes.at(0).Type);
    QCOMPARE(taxes.at(0).Value, 2.5f);
    QCOMPARE(taxes.at(1).Threshold, 150.0f);
    QVERIFY(!taxes.at(1).Type);
    // A non-numeric value reads as 0.
    QCOMPARE(taxes.at(1).Value, 0.0f);
    QCOMPARE(taxes.at(2).ServiceID, 5);
    // 99999999999 is beyond 32 bits, so it reads as 0 like an overflowing int.
    QCOMPARE(taxes.at(2).Threshold, 0.0f);
    QCOMPARE(taxes.at(0).ID, 0);
}

// The largest real reply, a services dictionary of 5,000 services and
// 20,000 thresholds (some 4.6 million characters), is read whole, with room
// to spare for a larger catalogue.
void KylParsersSuite::largestDictionaryReadWhole()
{
    // 5000 services with four thresholds each give the 20000 thresholds.
    constexpr int kServices = 5000;
    constexpr int kThresholds = 20000;
    QString xml = QStringLiteral("<kyl service=\"12\" commission=\"3\"><reference error=\"100\"><service>");
    // Reserving 6 MiB up front avoids repeated reallocation while roughly 4.6 million characters
    // are appended.
    xml.reserve(6 * 1024 * 1024);
    for (int i = 1; i <= kServices; ++i)
        xml += QStringLiteral("<item><service>%1</service><disabled>0</disabled><title>Услуга номер %1</title>"
                              "<group>%2</group><hasnocommissiongate>0</hasnocommissiongate><checkpaydata>1</checkpaydata>"
                              "<fields>0\t1\t2\tНомер телефона\t[0-9]{10}\t\t</fields>"
                              "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                              "<paymentcost><costforpayer>5</costforpayer><costforpayer_p>0.5</costforpayer_p>"
                              "<costforpayer_append>0</costforpayer_append></paymentcost>"
                              "<commission><min>10</min><min_p>0.5</min_p><fix>0</fix><max_p>5</max_p>"
                              "<default_p>1.5</default_p></commission></item>")
                   .arg(i)
                   .arg(i % 14 + 1);
    xml += QStringLiteral("</service><commission>");
    for (int t = 0; t < kThresholds; ++t)
        xml += QStringLiteral("<item><service>%1</service><threshold>%2</threshold><type>1</type><value>1.5</value></item>")
                   .arg(t % kServices + 1)
                   .arg(t / kServices * 1000);
    xml += QStringLiteral("</commission></reference></kyl>");
    // Keeps the fixture at least as large as a real reply, so the test cannot quietly shrink below
    // the size it stands for.
    QVERIFY(xml.size() > 4 * 1024 * 1024);
    // A third again fits, as the reference reply's bound leaves.
    QVERIFY(xml.size() * 4 / 3 < KylXmlTree::Limits().maxChars);

    const KylReplyParsers parsers(nullptr);
    const QList<Service> services = parsers.ParseServicesDictionary(xml);
    // Every service must come back, which shows the reply was not cut off at any size limit.
    QCOMPARE(services.size(), kServices);
    QCOMPARE(services.last().Title, QStringLiteral("Услуга номер 5000"));
    QCOMPARE(parsers.ParseTaxesDictionary(xml).size(), kThresholds);
    // Both version attributes on the root are read from the same large text.
    QCOMPARE(parsers.ParseDictionariesVersions(xml).size(), 2);
}

void KylParsersSuite::hasDictionary_data()
{
    // HasDictionary is static and needs no reporter; it only answers whether a section is present.
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("commission");
    // An empty commission element still counts as present.
    QTest::addRow("empty commission") << "<kyl><reference error=\"100\"><service><item/></service><commission/></reference></kyl>"
                                      << true << true;
    QTest::addRow("absent commission") << "<kyl><reference error=\"100\"><service/></reference></kyl>" << true << false;
    // A wrong error code hides both sections even though they are present.
    QTest::addRow("error 700") << "<kyl><reference error=\"700\"><service/><commission/></reference></kyl>" << false << false;
    // Unparsable text has neither section.
    QTest::addRow("not XML") << "<kyl>" << false << false;
}

void KylParsersSuite::hasDictionary()
{
    QFETCH(QString, xml);
    QFETCH(bool, service);
    QFETCH(bool, commission);
    QCOMPARE(KylReplyParsers::HasDictionary(xml, QStringLiteral("service")), service);
    QCOMPARE(KylReplyParsers::HasDictionary(xml, QStringLiteral("commission")), commission);
}

// Whitespace-only and entity texts must come back unchanged in every kind of reply.
void KylParsersSuite::blankTexts_data()
{
    QTest::addColumn<QString>("xmlText");
    QTest::addColumn<QString>("text");
    QTest::addRow("one blank") << " " << " ";
    QTest::addRow("three blanks") << "   " << "   ";
    QTest::addRow("a tab") << "\t" << "\t";
    QTest::addRow("blanks around a word") << "  a  " << "  a  ";
    // Two entity references with a blank between them must keep that blank, so it reads "& &".
    QTest::addRow("a blank between references") << "&amp; &amp;" << "& &";
    QTest::addRow("empty") << "" << "";
}

// Uses sign-in, report and services replies to show the rule is shared, not specific to one
// parser.
void KylParsersSuite::blankTexts()
{
    // A text element reads back as it was sent, blanks included.
    QFETCH(QString, xmlText);
    QFETCH(QString, text);
    Log log;
    const KylReplyParsers parsers(log.Reporter());

    // The empty accounts list keeps the success valid, so no log line interferes with the text
    // checks.
    const AuthResponse session = parsers.ParseAuthByLoginResponse(Doc(
        QStringLiteral("authbylogin"), QStringLiteral("100"),
        QStringLiteral("<auth><sid>%1</sid><person><name>%1</name></person></auth><accounts/>"
                       "<memos><memo><id>1</id><paydata>%1</paydata><comment>%1</comment></memo></memos>")
            .arg(xmlText)));
    QCOMPARE(session.sid, text);
    QCOMPARE(session.name, text);
    // value(0) gives a default memo when the list is empty, so a missing memo fails the comparison
    // instead of crashing.
    QCOMPARE(session.memos.value(0).paydata, text);
    QCOMPARE(session.memos.value(0).comment, text);

    const ReportsResponse report = parsers.ParseGetReportResponse(Doc(
        QStringLiteral("getreports"), QStringLiteral("100"),
        QStringLiteral("<reports><operation><paydata>%1</paydata><created>%1</created></operation></reports>")
            .arg(xmlText)));
    QCOMPARE(report.operations.value(0).paydata, text);
    QCOMPARE(report.operations.value(0).created, text);

    const QList<Service> services = parsers.ParseServicesDictionary(
        QStringLiteral("<kyl><reference error=\"100\"><service><item><service>1</service><title>%1</title>"
                       "<fields>%1</fields></item></service></reference></kyl>")
            .arg(xmlText));
    QCOMPARE(services.value(0).Title, text);
    QCOMPARE(services.value(0).PaymentFields, text);
    // The empty case must give an empty but not null title, so callers can tell a present empty
    // title from a missing one.
    QVERIFY(!services.value(0).Title.isNull());
    // Any logged line, for example from a reply taken as broken, fails the test.
    QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join('\n')));
}

namespace {

// Elements nested `depth` deep: <name>x<name>x...</name></name>.
QString Nested(const QString& open, const QString& close, int depth)
{
    // All openings come first, then all closings, so depth 2 of <a> and </a> gives <a><a></a></a>.
    // Text inside open repeats at each level.
    return open.repeated(depth) + close.repeated(depth);
}

// `count` attributes a0="0" a1="1" ...
QString Attributes(int count)
{
    // For example, count 3 gives  a0="0" a1="1" a2="2".
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral(" a%1=\"%1\"").arg(i);
    return text;
}

QString Dictionary(const QString& name, const QString& inside)
{
    // Wraps the content in a valid reply with two version attributes and code 100, so only the
    // content decides whether it is refused.
    return QStringLiteral("<kyl service=\"1\" commission=\"1\"><reference error=\"100\"><%1>%2</%1></reference></kyl>")
        .arg(name, inside);
}

}  // namespace

void KylParsersSuite::hostileReplies_data()
{
    // reader: a reply parser's name, or "services", "taxes", "versions";
    // result: the result code, or the number of records read.
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("line");  // empty: accepted, nothing logged
    // The shared reason text for every depth row; each row adds its reader's prefix.
    const QString deep = QStringLiteral("elements nested deeper than 12 levels");

    // Deep nesting is refused as a whole: no services are returned, not even the outer ones.
    QTest::addRow("service titles nested 20000 deep")
        << "services"
        << Dictionary(QStringLiteral("service"),
                      Nested(QStringLiteral("<item><service>1</service><title>Услуга"),
                             QStringLiteral("</title></item>"), 20000))
        << 0 << QStringLiteral("Error while parsing services dictionary: ") + deep;
    QTest::addRow("threshold items nested deep")
        << "taxes"
        << Dictionary(QStringLiteral("commission"),
                      Nested(QStringLiteral("<item><service>1</service>"), QStringLiteral("</item>"), 1000))
        << 0 << QStringLiteral("Error while parsing taxes dictionary: ") + deep;
    // The versions reader refuses the same depth, even though it only needs the root's attributes.
    QTest::addRow("versions of a deep document")
        << "versions"
        << QStringLiteral("<kyl service=\"1\">%1</kyl>").arg(Nested(QStringLiteral("<a>"), QStringLiteral("</a>"), 50))
        << 0 << QStringLiteral("Error while parsing dictionaries versions: ") + deep;
    QTest::addRow("memos nested in a sign-in reply")
        << "AuthByLogin"
        << Doc(QStringLiteral("authbylogin"), QStringLiteral("100"),
               QStringLiteral("<memos>%1</memos>")
                   .arg(Nested(QStringLiteral("<memo><comment>c"), QStringLiteral("</comment></memo>"), 5000)))
        << -1 << QStringLiteral("Error while parsing AuthByLogin response: ") + deep;
    QTest::addRow("operations nested in a report")
        << "GetReport"
        << Doc(QStringLiteral("getreports"), QStringLiteral("100"),
               QStringLiteral("<reports>%1</reports>")
                   .arg(Nested(QStringLiteral("<operation><paydata>p"), QStringLiteral("</paydata></operation>"), 5000)))
        << -1 << QStringLiteral("Error while parsing GetReport response: ") + deep;
    // kyl and payment are levels 1 and 2, and eleven x elements make 13, one past the limit.
    QTest::addRow("thirteen levels")
        << "Payment"
        << Doc(QStringLiteral("payment"), QStringLiteral("100"),
               Nested(QStringLiteral("<x>"), QStringLiteral("</x>"), 11))
        << -1 << QStringLiteral("Error while parsing Payment response: ") + deep;
    // kyl, authbylogin, memos and seven x elements make 10. The memo and its id placed in the
    // innermost x reach exactly 12, which is accepted, so the code is 100.
    QTest::addRow("twelve levels")
        << "AuthByLogin"
        << Doc(QStringLiteral("authbylogin"), QStringLiteral("100"),
               QStringLiteral("<accounts/><memos>%1</memos>")
                   .arg(Nested(QStringLiteral("<x>"), QStringLiteral("</x>"), 7).replace(
                       QStringLiteral("<x></x>"), QStringLiteral("<x><memo><id>5</id></memo></x>"))))
        << 100 << QString();

    // With 5000 attributes the element's tag passes a length bound first, so the reason is the
    // reader's long-tag message rather than an attribute count.
    QTest::addRow("many attributes on the operation element")
        << "Payment"
        << QStringLiteral("<kyl><payment error=\"100\"%1/></kyl>").arg(Attributes(5000))
        << -1 << "Error while parsing Payment response: " + BoundedXmlReader::LongTagMessage(QStringLiteral("payment"));
    // At most two attributes per element. The document element is held to it as well, so a third
    // attribute refuses even the versions read.
    QTest::addRow("three attributes on the document element")
        << "versions" << QStringLiteral("<kyl service=\"1\" commission=\"2\" extra=\"3\"/>")
        << 0 << QStringLiteral("Error while parsing dictionaries versions: element <kyl> has 3 attributes (at most 2)");
    QTest::addRow("many attributes on a service item")
        << "services"
        << Dictionary(QStringLiteral("service"), QStringLiteral("<item%1><service>1</service></item>").arg(Attributes(300)))
        << 0 << QStringLiteral("Error while parsing services dictionary: element <item> has 300 attributes (at most 2)");
    // The attribute bound also covers elements deep inside a reply, here sid inside auth.
    QTest::addRow("many attributes in a sign-in reply")
        << "AuthByTemplate"
        << Doc(QStringLiteral("authbytemplate"), QStringLiteral("100"),
               QStringLiteral("<auth><sid%1>S</sid></auth>").arg(Attributes(3)))
        << -1 << QStringLiteral("Error while parsing AuthByTemplate response: element <sid> has 3 attributes (at most 2)");
    // Exactly two attributes pass, and both versions are read.
    QTest::addRow("two attributes")
        << "versions" << QStringLiteral("<kyl service=\"4\" commission=\"2\"/>") << 2 << QString();

    // Every shape no reply has, in a reply and a dictionary.
    const QString payment = Doc(QStringLiteral("payment"), QStringLiteral("100"), QStringLiteral("<id>5</id>"));
    for (const hostilexml::Shape& shape : hostilexml::Shapes(payment, QStringLiteral("<id>"), KylXmlTree::Limits()))
        QTest::addRow("payment: %s", shape.name)
            << "Payment" << shape.text << -1 << QStringLiteral("Error while parsing Payment response: ") + shape.reason;
    // The same shapes around a service item, checked through the services reader.
    const QString services = Dictionary(QStringLiteral("service"), QStringLiteral("<item><service>1</service></item>"));
    for (const hostilexml::Shape& shape : hostilexml::Shapes(services, QStringLiteral("<item>"), KylXmlTree::Limits()))
        QTest::addRow("services: %s", shape.name)
            << "services" << shape.text << 0
            << QStringLiteral("Error while parsing services dictionary: ") + shape.reason;
}

// Dispatches to a dictionary reader by name, or to a reply parser, so one comparison covers record
// counts and result codes.
void KylParsersSuite::hostileReplies()
{
    QFETCH(QString, reader);
    QFETCH(QString, xml);
    QFETCH(int, result);
    QFETCH(QString, line);
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    // Stays 0 for dictionary readers that return nothing, matching the rows' expected 0.
    int got = 0;
    if (reader == QLatin1String("services")) {
        got = int(parsers.ParseServicesDictionary(xml).size());
    } else if (reader == QLatin1String("taxes")) {
        got = int(parsers.ParseTaxesDictionary(xml).size());
    } else if (reader == QLatin1String("versions")) {
        got = int(parsers.ParseDictionariesVersions(xml).size());
    } else {
        const ParserInfo* info = FindParser(reader);
        QVERIFY(info);
        got = info->parse(parsers, xml);
    }
    QCOMPARE(got, result);
    if (line.isEmpty())
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join('\n')));
    else
        QCOMPARE(log.lines, QStringList{QStringLiteral("2|") + line});
}

// One const parser set is shared across four pool threads, so parsing must not change the shared
// object, and only the Log is synchronised.
void KylParsersSuite::parsersOnPoolThreads()
{
    Log log;
    const KylReplyParsers parsers(log.Reporter());
    const QString accounts = Doc(QStringLiteral("getaccounts"), QStringLiteral("100"),
                                 QStringLiteral("<accounts>%1%1</accounts>").arg(kAccountItem));
    QList<QFuture<int>> runs;
    for (int worker = 0; worker < 4; ++worker) {
        // parsers is captured by reference and outlives the runs, because each result() is waited
        // on below; accounts is copied into each task.
        runs.append(QtConcurrent::run([&parsers, accounts]() {
            int good = 0;
            for (int i = 0; i < 300; ++i) {
                const AccountsResponse r = parsers.ParseGetAccountsResponse(accounts);
                // Each pass adds up to two points: one for a correct accounts read and one for the
                // broken text giving -1, so a worker's best is 2 × 300 = 600.
                good += r.error == 100 && r.accounts.size() == 2 && r.accounts.at(1).wait == 500;
                // Every broken parse logs one line, which gives the 4 × 300 total checked after
                // the runs.
                good += parsers.ParseChangePinResponse(QStringLiteral("broken")) == -1;
            }
            return good;
        }));
    }
    for (QFuture<int>& run : runs)
        QCOMPARE(run.result(), 600);
    QCOMPARE(log.lines.size(), 4 * 300);
    // std::as_const stops the range loop from detaching the shared list.
    for (const QString& line : std::as_const(log.lines))
        QVERIFY(line.startsWith(QStringLiteral("2|Error while parsing ChangePin response: ")));
}

// Checks that the core's IKylCore entry points route reports into LastResult and its log file.
void KylParsersSuite::parseThroughPlugin()
{
    // Through the interface, failures become the last result and a log line.
    QTemporaryDir dir;
    KylCore core;
    const QString log = dir.filePath(QStringLiteral("kyl.log"));
    // Init's result is not checked here; the test relies only on the log file path it writes to.
    core.Init(2, log, dir.filePath(QStringLiteral("kyl")), {}, QStringLiteral("11"), QString(), QStringLiteral("k"));
    IKylCore* wallet = &core;
    // The other element is not the resetpin operation, so the reply counts as an empty document.
    QCOMPARE(wallet->ParseResetPasswordResponse(QStringLiteral("<kyl><other/></kyl>")), -1);
    QCOMPARE(core.LastResult().level, 2);
    QCOMPARE(core.LastResult().text, QStringLiteral("Error while parsing ResetPassword response, document is empty"));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file format, "[Error] - text" ending in CRLF, is compared directly.
    QVERIFY(file.readAll().contains("[Error] - Error while parsing ResetPassword response, document is empty\r\n"));
    QCOMPARE(wallet->ParseAuthByLoginResponse(Doc("authbylogin", "100", "<auth><sid>x</sid></auth>")).sid,
             QStringLiteral("x"));
    // The root is named a, not kyl, and the taxes reader still accepts it; an empty item still
    // yields one record.
    QCOMPARE(wallet->ParseTaxesDictionary(QStringLiteral("<a><reference error=\"100\"><commission><item/></commission></reference></a>")).size(), 1);
}

// ---------------------------------------------------------------------------
// The dictionary request

void KylParsersSuite::updateDictionaries_data()
{
    // signIn is a sign-in reply whose root attributes carry the server's versions; the local
    // versions are stored before the call.
    QTest::addColumn<QString>("signIn");
    QTest::addColumn<int>("localService");
    QTest::addColumn<int>("localCommission");
    // The expected decoded request body: only the dictionaries whose server version differs are
    // asked for, each with the local version and full="1".
    QTest::addColumn<QString>("sent");  // empty: nothing sent
    const QString reply = QStringLiteral("<kyl%1><authbylogin error=\"100\"/></kyl>");
    // The server's service 12 differs from the local 0, while commission 0 equals the local 0, so
    // only service is requested.
    QTest::addRow("service differs") << reply.arg(QStringLiteral(" service=\"12\" commission=\"0\"")) << 0 << 0
                                     << QStringLiteral("<corvane><reference><service full=\"1\">0</service></reference></corvane>");
    QTest::addRow("both differ, local versions sent")
        << reply.arg(QStringLiteral(" commission=\"9\" service=\"12\"")) << 5 << 2
        << QStringLiteral("<corvane><reference><service full=\"1\">5</service><commission full=\"1\">2</commission>"
                          "</reference></corvane>");
    // service matches at 5, so only commission is requested, with the local 2.
    QTest::addRow("commission only") << reply.arg(QStringLiteral(" service=\"5\" commission=\"9\"")) << 5 << 2
                                     << QStringLiteral("<corvane><reference><commission full=\"1\">2</commission></reference></corvane>");
    QTest::addRow("equal") << reply.arg(QStringLiteral(" service=\"5\" commission=\"2\"")) << 5 << 2 << QString();
    // Without version attributes nothing is compared, so nothing is sent.
    QTest::addRow("absent") << reply.arg(QString()) << 5 << 2 << QString();
    // A non-numeric version reads as 0, which equals a local 0, so no request is made.
    QTest::addRow("not a number equals 0") << reply.arg(QStringLiteral(" service=\"abc\"")) << 0 << 2 << QString();
    // The same non-numeric version, read as 0, differs from a local 3, so the local 3 is sent.
    QTest::addRow("not a number against 3") << reply.arg(QStringLiteral(" service=\"abc\"")) << 3 << 2
                                            << QStringLiteral("<corvane><reference><service full=\"1\">3</service></reference></corvane>");
    // An empty reply has no versions, so nothing is sent.
    QTest::addRow("empty reply") << QString() << 0 << 0 << QString();
}

// Receives the dictionary reply.
class DictionarySink : public QObject
{
    Q_OBJECT
public:
    // The core must outlive the sink, because the slot calls back into it.
    explicit DictionarySink(IKylCore* wallet) : wallet(wallet) {}
    QStringList texts;
public slots:
    // sender() is the QNetworkReply only when this slot runs from that reply's signal;
    // ReadResponse turns the reply into the text kept in texts.
    void OnDictionariesUpdateReceived() { texts.append(wallet->ReadResponse(qobject_cast<QNetworkReply*>(sender()))); }

private:
    IKylCore* wallet;
};

// Runs the dictionary request against a TLS test peer and checks what is sent, what comes back and
// what is logged.
void KylParsersSuite::updateDictionaries()
{
    QFETCH(QString, signIn);
    QFETCH(int, localService);
    QFETCH(int, localCommission);
    QFETCH(QString, sent);

    // The peer uses the PKI from initTestCase, whose CA the default TLS configuration already
    // trusts.
    TestPeer server;
    Config config = Config::Standard();
    config.UseKeys(pki);
    QString error;
    QVERIFY2(server.Start(config, &error), qPrintable(error));
    const QString answer = QStringLiteral("<kyl service=\"12\"><reference error=\"100\"><service/></reference></kyl>");
    // Every request to /kylxmld gets this answer, so the sink's text can be compared against it.
    server.SetDefaultReply("/kylxmld", Reply::Envelope(answer));
    const Route route(ServerEndpoints::Service::Wallet, server.Port(QStringLiteral("key")));

    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("kyl.log"));
    KylCore core;
    QVERIFY(core.Init(0, log, dir.filePath(QStringLiteral("kyl")), {QStringLiteral("127.0.0.1")}, QStringLiteral("11"),
                      QString::fromUtf8(pki.agentPassphrase), QStringLiteral("dbkey")));
    // The agent's private key and the server's public key must be loaded before any request can be
    // built.
    QVERIFY(core.LoadKeys(pki.agentPrivateKey, pki.serverPublicKey));
    // Stores the local service version the request will compare against.
    QVERIFY(core.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("service"), localService)));
    QVERIFY(core.UpdateDictionaryVersion(DictionaryVersion(0, QStringLiteral("commission"), localCommission)));
    // Clears the log written during setup, so only lines from the request remain for the checks
    // below.
    QFile::remove(log);

    DictionarySink sink(&core);
    IKylCore* wallet = &core;
    // The leading 1 is the code Qt's SLOT() macro puts in front of a slot signature, so the core
    // can connect the reply to the sink's slot.
    wallet->UpdateDictionaries(signIn, &sink, "1OnDictionariesUpdateReceived()");

    if (sent.isEmpty()) {
        // Waits a short time so that a request sent by mistake could still arrive before the
        // absence of traffic is checked.
        QTest::qWait(300);
        QCOMPARE(server.ReceivedCount(), 0);
        QVERIFY(sink.texts.isEmpty());
        // The log may not exist at all if nothing was written after it was removed.
        QVERIFY(!QFile::exists(log) || QFileInfo(log).size() == 0);
        return;
    }
    // Waits up to 30 seconds for the reply, while letting the event loop run the network request.
    QTRY_COMPARE_WITH_TIMEOUT(sink.texts.size(), 1, 30000);
    QCOMPARE(sink.texts.first(), answer);
    QCOMPARE(server.ReceivedCount(), 1);
    // decodedText is the request body as the peer read it, which must match the row's expected
    // versions exactly.
    QCOMPARE(server.LastReceived().decodedText, sent);
    QCOMPARE(server.LastReceived().path, QByteArray("/kylxmld"));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The request is logged at Information level with the body between newlines, followed by CRLF.
    QVERIFY(QString::fromUtf8(file.readAll()).contains(QStringLiteral("[Information] - Dictionaries update request: \n%1\n\r\n").arg(sent)));
    // Sending writes nothing to the database.
    QCOMPARE(core.GetDictionaryVersion(QStringLiteral("service")).Version, localService);
}

QTEST_GUILESS_MAIN(KylParsersSuite)
#include "tst_kylparsers.moc"
