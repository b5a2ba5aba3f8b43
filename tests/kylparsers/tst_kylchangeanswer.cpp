// What a wallet server's answer means for a request that changes something:
// every code of the server's table (and codes it does not hold) for every
// such request, in the document and in the envelope, the forms a success
// must take to prove the request, the ids an answer gives, and the answers
// that are no answer of the request at all.

#include <QTest>

#include "kylchangeanswer.h"

using KylChange::Meaning;
using KylChange::Request;

namespace {

// The codes of the server's table, and some it does not hold.
const QList<int> kTableCodes{100, 200, 201, 202, 203, 204, 206, 212, 213, 300, 700, 701, 702,
                             703, 706, 707, 708, 709, 710, 711, 712, 713, 714, 715, 716, 717,
                             718, 719, 720, 721, 722, 723, 724, 725, 726, 727, 728, 729, 730};
const QList<int> kOtherCodes{0, 1, 99, 101, 205, 207, 211, 555, 704, 705, 731, 999, 9999};

// The refusals the documentation of the wallet lists: those of every change
// and those of one kind of request.
const QList<int> kEveryChange{200, 201, 202, 204, 206, 212, 213, 700, 701, 702,
                              706, 708, 711, 714, 715, 716, 717, 719, 720, 730};
// The envelope's own refusals (its header "Corv-Error"): 203, 300 and the
// codes it does not document are not among them.
const QList<int> kEnvelopeRefusals{200, 201, 202, 204, 206};

QList<int> DocumentedRefusals(Request request)
{
    QList<int> codes = kEveryChange;
    switch (request) {
    case Request::Payment:
        codes << 707 << 709 << 712 << 722 << 723 << 724 << 725;
        break;
    case Request::Transfer:
        codes << 712 << 722 << 723 << 724 << 725 << 728 << 729;
        break;
    case Request::SaveTemplate:
        codes << 707;
        break;
    case Request::Registration:
        codes << 703 << 718 << 721;
        break;
    case Request::RegistrationStart:
        codes << 703 << 721;
        codes.removeAll(714);  // its success: the password is on its way
        break;
    default:
        break;
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

// What the answer of a success carries inside its operation element, as the
// server sends it.
QString SuccessInner(Request request)
{
    switch (request) {
    case Request::Payment:
        return QStringLiteral("<auth><pincount>3</pincount></auth><payment><id>5001</id></payment>");
    case Request::Transfer:
        return QStringLiteral("<account><id>701</id><transferwait>2500</transferwait></account>");
    case Request::SaveTemplate:
        return QStringLiteral("<memo><id>305</id></memo>");
    case Request::Offer:
        return QStringLiteral("<auth><agree>2024-05-01 10:00:00</agree></auth>");
    case Request::Registration:
        return QStringLiteral("<auth><sid>ABC</sid><agree>0000-00-00 00:00:00</agree><pincount>3</pincount></auth>"
                              "<accounts/><memos/>");
    case Request::SignIn:
    case Request::FingerprintSignIn:
        return QStringLiteral("<auth><login>9001234567</login><sid>ABC</sid><agree>2024-05-01 10:00:00</agree>"
                              "<person><surname>Ким &amp; сын</surname></person></auth>"
                              "<accounts><account><id>701</id><number>40817</number></account></accounts>");
    case Request::Settings:
    case Request::Fingerprint:
    case Request::FinanceFingerprint:
        return QStringLiteral("<auth><pincount>3</pincount><lockdate></lockdate></auth>");
    default:
        return QString();
    }
}

QString Document(Request request, const QString& error, const QString& inner, const QString& root = "corvane")
{
    return QStringLiteral("<%1><%2 error=\"%3\">%4</%2></%1>")
        .arg(root, KylChange::Operation(request), error, inner);
}

KylChange::Sent SentOf(Request request)
{
    KylChange::Sent sent;
    if (request == Request::Payment) {
        sent.service = 42;
        sent.accepted = 10000;
        sent.givenBefore = [](qint64 id) { return id == 5000; };
    } else if (request == Request::Transfer) {
        sent.account = 701;
    } else if (request == Request::SaveTemplate) {
        sent.takenIds = {301, 302};
        sent.givenBefore = [](qint64 id) { return id == 303; };
    }
    return sent;
}

QString RequestName(Request request)
{
    return KylChange::Name(request) + QLatin1Char('/') + QString::number(int(request));
}

} // namespace

Q_DECLARE_METATYPE(KylChange::Request)
Q_DECLARE_METATYPE(KylChange::Meaning)

class KylChangeAnswerSuite : public QObject
{
    Q_OBJECT

private slots:
    void documentedRefusals();
    void everyCode_data();
    void everyCode();
    void successMustProveTheRequest_data();
    void successMustProveTheRequest();
    void noAnswerOfTheRequest_data();
    void noAnswerOfTheRequest();
    void envelopeCodes_data();
    void envelopeCodes();
    void undocumentedFormsAreUnknown_data();
    void undocumentedFormsAreUnknown();
    void idsGiven_data();
    void idsGiven();
    void signInLeadingToAChange_data();
    void signInLeadingToAChange();
};

void KylChangeAnswerSuite::documentedRefusals()
{
    for (Request request : KylChange::AllRequests())
        QCOMPARE(KylChange::NothingDoneCodes(request), DocumentedRefusals(request));
    QCOMPARE(KylChange::EnvelopeRefusalCodes(), kEnvelopeRefusals);
}

void KylChangeAnswerSuite::everyCode_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<Meaning>("meaning");
    QTest::addColumn<int>("code");
    for (Request request : KylChange::AllRequests()) {
        for (int code : kTableCodes + kOtherCodes) {
            // A success in the form it takes; any other code as a bare answer.
            const bool success = code == KylChange::DoneCode(request);
            const QString inner = success ? SuccessInner(request) : QString();
            const Meaning meaning = success                                     ? Meaning::Done
                                    : DocumentedRefusals(request).contains(code) ? Meaning::Refused
                                                                                 : Meaning::Unknown;
            QTest::addRow("%s %d", qPrintable(RequestName(request)), code)
                << request << Document(request, QString::number(code), inner) << meaning << code;
        }
        // A document that is only digits is no document: whatever the
        // digits, even those of a refusal.
        for (const char* digits : {"201", "701", "709", "100"})
            QTest::addRow("%s document of digits %s", qPrintable(RequestName(request)), digits)
                << request << QString::fromLatin1(digits) << Meaning::Unknown << -1;
    }
}

void KylChangeAnswerSuite::everyCode()
{
    QFETCH(Request, request);
    QFETCH(QString, reply);
    QFETCH(Meaning, meaning);
    QFETCH(int, code);
    const KylChange::Answer answer = KylChange::Judge(request, reply, SentOf(request));
    QCOMPARE(answer.meaning, meaning);
    QCOMPARE(answer.code, code);
    QCOMPARE(answer.why.isEmpty(), meaning != Meaning::Unknown);
}

void KylChangeAnswerSuite::successMustProveTheRequest_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<bool>("done");
    const Request payment = Request::Payment;
    QTest::newRow("payment: as sent") << payment << SuccessInner(payment) << true;
    QTest::newRow("payment: service and amount named") << payment
        << "<payment><id>5001</id><service>42</service><accepted>10000</accepted></payment>" << true;
    QTest::newRow("payment: nothing inside") << payment << "" << false;
    QTest::newRow("payment: no id") << payment << "<auth><pincount>3</pincount></auth><payment/>" << false;
    QTest::newRow("payment: id 0") << payment << "<payment><id>0</id></payment>" << false;
    QTest::newRow("payment: id not a number") << payment << "<payment><id>5001a</id></payment>" << false;
    QTest::newRow("payment: id with blanks") << payment << "<payment><id> 5001 </id></payment>" << false;
    QTest::newRow("payment: negative id") << payment << "<payment><id>-5001</id></payment>" << false;
    QTest::newRow("payment: id already answered") << payment << "<payment><id>5000</id></payment>" << false;
    QTest::newRow("payment: two ids") << payment << "<payment><id>5001</id><id>5002</id></payment>" << false;
    QTest::newRow("payment: service and amount named twice, right first")
        << payment
        << "<payment><id>5001</id><service>42</service><accepted>10000</accepted><service>43</service>"
           "<accepted>20000</accepted></payment>"
        << false;
    QTest::newRow("payment: another service") << payment
        << "<payment><id>5001</id><service>43</service></payment>" << false;
    QTest::newRow("payment: another amount") << payment
        << "<payment><id>5001</id><accepted>10001</accepted></payment>" << false;
    QTest::newRow("payment: two inner payments, the second another's")
        << payment
        << "<payment><id>5001</id><service>42</service><accepted>10000</accepted></payment>"
           "<payment><id>5002</id><service>7</service><accepted>99900</accepted></payment>"
        << false;
    QTest::newRow("payment: another login, account and a failed state")
        << payment
        << "<payment><id>5001</id></payment><auth><login>9007654321</login></auth>"
           "<account><id>999</id></account><state>failed</state>"
        << false;
    QTest::newRow("payment: a state inside") << payment << "<payment><id>5001</id><state>failed</state></payment>"
                                           << false;
    QTest::newRow("payment: an attribute inside") << payment << "<payment error=\"709\"><id>5001</id></payment>"
                                                << false;
    QTest::newRow("payment: text beside the elements") << payment << "failed<payment><id>5001</id></payment>"
                                                     << false;
    QTest::newRow("payment: a value holding an element")
        << payment << "<payment><id>5001<b>1</b></id></payment>" << false;

    const Request transfer = Request::Transfer;
    QTest::newRow("transfer: as sent") << transfer << SuccessInner(transfer) << true;
    // The server's word for nothing to move is 728: a success that moved
    // nothing proves nothing.
    QTest::newRow("transfer: nothing moved")
        << transfer << "<account><id>701</id><transferwait>0</transferwait></account>" << false;
    QTest::newRow("transfer: no account") << transfer << "" << false;
    QTest::newRow("transfer: no amount") << transfer << "<account><id>701</id></account>" << false;
    QTest::newRow("transfer: another account") << transfer
        << "<account><id>702</id><transferwait>2500</transferwait></account>" << false;
    QTest::newRow("transfer: two accounts") << transfer
        << "<account><id>701</id><transferwait>2500</transferwait></account>"
           "<account><id>702</id><transferwait>100</transferwait></account>"
        << false;
    QTest::newRow("transfer: amount twice") << transfer
        << "<account><id>701</id><transferwait>2500</transferwait><transferwait>1</transferwait></account>"
        << false;

    const Request memo = Request::SaveTemplate;
    QTest::newRow("template: as sent") << memo << SuccessInner(memo) << true;
    QTest::newRow("template: no memo") << memo << "" << false;
    QTest::newRow("template: an id the session has") << memo << "<memo><id>302</id></memo>" << false;
    QTest::newRow("template: another memo beside") << memo << "<memo><id>305</id></memo><memo><id>306</id></memo>"
                                                 << false;

    QTest::newRow("password: bare") << Request::Password << "" << true;
    QTest::newRow("password: attempts") << Request::Password << "<auth><pincount>3</pincount></auth>" << true;
    QTest::newRow("password: another element") << Request::Password << "<pin>1234</pin>" << false;
    QTest::newRow("settings: attempts") << Request::Settings << SuccessInner(Request::Settings) << true;
    QTest::newRow("settings: a session") << Request::Settings << "<auth><sid>X</sid></auth>" << false;
    QTest::newRow("fingerprint: bare") << Request::Fingerprint << "" << true;
    QTest::newRow("fingerprint: attempts twice") << Request::Fingerprint
        << "<auth><pincount>3</pincount><pincount>2</pincount></auth>" << false;
    QTest::newRow("finance fingerprint: another element") << Request::FinanceFingerprint << "<state>0</state>"
                                                        << false;
    QTest::newRow("account: bare") << Request::Account << "" << true;
    QTest::newRow("account: an account named") << Request::Account << "<account><id>5</id></account>" << false;
    QTest::newRow("offer: dated") << Request::Offer << SuccessInner(Request::Offer) << true;
    QTest::newRow("offer: no auth") << Request::Offer << "" << false;
    QTest::newRow("offer: no date") << Request::Offer << "<auth><agree></agree></auth>" << false;
    QTest::newRow("offer: the date of no acceptance") << Request::Offer
        << "<auth><agree>0000-00-00 00:00:00</agree></auth>" << false;
    QTest::newRow("reset: bare") << Request::PasswordReset << "" << true;
    QTest::newRow("reset: another element") << Request::PasswordReset << "<pin>1</pin>" << false;
    QTest::newRow("registration: a session") << Request::Registration << SuccessInner(Request::Registration)
                                             << true;
    QTest::newRow("registration: no accounts list") << Request::Registration
        << "<auth><sid>ABC</sid></auth><memos/>" << false;
    QTest::newRow("registration: no session id") << Request::Registration << "<auth><sid> </sid></auth><accounts/>"
                                                 << false;
    QTest::newRow("registration: two sessions") << Request::Registration
        << "<auth><sid>A</sid></auth><auth><sid>B</sid></auth><accounts/>" << false;
}

void KylChangeAnswerSuite::successMustProveTheRequest()
{
    QFETCH(Request, request);
    QFETCH(QString, inner);
    QFETCH(bool, done);
    const QString error = QString::number(KylChange::DoneCode(request));
    const KylChange::Answer answer = KylChange::Judge(request, Document(request, error, inner), SentOf(request));
    QCOMPARE(answer.meaning, done ? Meaning::Done : Meaning::Unknown);
    QCOMPARE(answer.code, KylChange::DoneCode(request));
}

void KylChangeAnswerSuite::noAnswerOfTheRequest_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<Meaning>("meaning");
    const Request payment = Request::Payment;
    const QString success = SuccessInner(payment);
    QTest::newRow("empty") << payment << QString() << Meaning::Unknown;
    QTest::newRow("not XML") << payment << QStringLiteral("<corvane><payment error=\"100\">") << Meaning::Unknown;
    QTest::newRow("text") << payment << QStringLiteral("Технические проблемы") << Meaning::Unknown;
    QTest::newRow("envelope code with blanks") << payment << QStringLiteral(" 201") << Meaning::Unknown;
    QTest::newRow("no code") << payment << QStringLiteral("<corvane><payment>%1</payment></corvane>").arg(success)
                             << Meaning::Unknown;
    QTest::newRow("no code, refusal") << payment << QStringLiteral("<corvane><payment/></corvane>")
                                      << Meaning::Unknown;
    QTest::newRow("empty code") << payment << Document(payment, QString(), success) << Meaning::Unknown;
    QTest::newRow("code with blanks") << payment << Document(payment, QStringLiteral(" 100 "), success)
                                      << Meaning::Unknown;
    QTest::newRow("refusal with blanks") << payment << Document(payment, QStringLiteral(" 709"), QString())
                                         << Meaning::Unknown;
    QTest::newRow("signed code") << payment << Document(payment, QStringLiteral("+100"), success)
                                 << Meaning::Unknown;
    QTest::newRow("code not a number") << payment << Document(payment, QStringLiteral("ok"), success)
                                       << Meaning::Unknown;
    QTest::newRow("code with a fraction") << payment << Document(payment, QStringLiteral("709.0"), QString())
                                          << Meaning::Unknown;
    QTest::newRow("a success, then a refusal")
        << payment
        << QStringLiteral("<corvane><payment error=\"100\">%1</payment><payment error=\"709\"/></corvane>")
               .arg(success)
        << Meaning::Unknown;
    QTest::newRow("a refusal, then a success")
        << payment
        << QStringLiteral("<corvane><payment error=\"709\"/><payment error=\"100\">%1</payment></corvane>")
               .arg(success)
        << Meaning::Unknown;
    QTest::newRow("two refusals") << payment
                                  << QStringLiteral("<corvane><payment error=\"709\"/><payment error=\"709\"/></corvane>")
                                  << Meaning::Unknown;
    QTest::newRow("another answer beside") << payment
        << QStringLiteral("<corvane><payment error=\"100\">%1</payment><getaccounts error=\"100\"/></corvane>")
               .arg(success)
        << Meaning::Unknown;
    QTest::newRow("another answer only") << payment
                                         << QStringLiteral("<corvane><changepin error=\"709\"/></corvane>")
                                         << Meaning::Unknown;
    QTest::newRow("another attribute on the answer") << payment
        << QStringLiteral("<corvane><payment error=\"100\" state=\"failed\">%1</payment></corvane>").arg(success)
        << Meaning::Unknown;
    QTest::newRow("another attribute on the document") << payment
        << QStringLiteral("<corvane id=\"9\"><payment error=\"100\">%1</payment></corvane>").arg(success)
        << Meaning::Unknown;
    QTest::newRow("the versions on the document") << payment
        << QStringLiteral("<corvane service=\"1\" commission=\"2\"><payment error=\"100\">%1</payment></corvane>")
               .arg(success)
        << Meaning::Done;
    QTest::newRow("another document element") << payment << Document(payment, "100", success, "kyl")
                                              << Meaning::Unknown;
    QTest::newRow("text beside the answer") << payment
        << QStringLiteral("<corvane>failed<payment error=\"100\">%1</payment></corvane>").arg(success)
        << Meaning::Unknown;
    QTest::newRow("refusal naming the payment sent") << payment
        << Document(payment, "709", "<payment><service>42</service><accepted>10000</accepted></payment>")
        << Meaning::Refused;
    QTest::newRow("refusal naming another payment") << payment
        << Document(payment, "709", "<payment><service>42</service><accepted>20000</accepted></payment>")
        << Meaning::Unknown;
    // A refusal that names a payment the server made is unknown, as on the
    // processing road (AnswerMeaning::NamesNothingMade); one naming none, 0,
    // is a refusal.
    QTest::newRow("refusal with a payment id") << payment << Document(payment, "709", "<payment><id>5001</id></payment>")
                                               << Meaning::Unknown;
    QTest::newRow("refusal with payment id 0") << payment << Document(payment, "709", "<payment><id>0</id></payment>")
                                               << Meaning::Refused;
    QTest::newRow("refusal with payment id 00") << payment
                                                << Document(payment, "709", "<payment><id>00</id></payment>")
                                                << Meaning::Unknown;
    QTest::newRow("refusal with attempts") << payment
        << Document(payment, "701", "<auth><pincount>2</pincount><lockdate/></auth>") << Meaning::Refused;
    QTest::newRow("refusal with a session") << Request::Password
        << Document(Request::Password, "716", "<auth><sid>S</sid></auth>") << Meaning::Unknown;
    QTest::newRow("transfer refusal naming the account") << Request::Transfer
        << Document(Request::Transfer, "728", "<account><id>701</id></account>") << Meaning::Refused;
    QTest::newRow("transfer refusal naming another account") << Request::Transfer
        << Document(Request::Transfer, "728", "<account><id>702</id></account>") << Meaning::Unknown;
    QTest::newRow("transfer refusal with an amount moved") << Request::Transfer
        << Document(Request::Transfer, "728", "<account><id>701</id><transferwait>10</transferwait></account>")
        << Meaning::Unknown;
}

void KylChangeAnswerSuite::noAnswerOfTheRequest()
{
    QFETCH(Request, request);
    QFETCH(QString, reply);
    QFETCH(Meaning, meaning);
    QCOMPARE(KylChange::Judge(request, reply, SentOf(request)).meaning, meaning);
}

// The envelope's own code is read by the envelope's table: its documented
// refusals refuse every request; 203, 300 and every code it does not
// document (the document's refusals among them) are unknown.
void KylChangeAnswerSuite::envelopeCodes_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("code");
    QTest::addColumn<Meaning>("meaning");
    for (Request request : KylChange::AllRequests()) {
        for (int code : kTableCodes + kOtherCodes)
            QTest::addRow("%s %d", qPrintable(RequestName(request)), code)
                << request << QString::number(code)
                << (kEnvelopeRefusals.contains(code) ? Meaning::Refused : Meaning::Unknown);
        for (const char* odd : {" 201", "0201", "201 ", "+201", "20l", ""})
            QTest::addRow("%s \"%s\"", qPrintable(RequestName(request)), odd)
                << request << QString::fromLatin1(odd) << Meaning::Unknown;
    }
}

void KylChangeAnswerSuite::envelopeCodes()
{
    QFETCH(Request, request);
    QFETCH(QString, code);
    QFETCH(Meaning, meaning);
    const KylChange::Answer answer = KylChange::JudgeEnvelope(request, code);
    QCOMPARE(answer.meaning, meaning);
    if (meaning == Meaning::Refused)
        QCOMPARE(QString::number(answer.code), code);
    QCOMPARE(answer.why.isEmpty(), meaning != Meaning::Unknown);
    QVERIFY(answer.given.isEmpty());
}

// What the server's documentation does not write proves nothing, whatever
// the parser would read from it.
void KylChangeAnswerSuite::undocumentedFormsAreUnknown_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<Meaning>("meaning");
    const Request payment = Request::Payment;
    const QString success = SuccessInner(payment);
    const QString done = Document(payment, "100", success);
    QTest::newRow("as written") << payment << done << Meaning::Done;
    QTest::newRow("after an XML declaration") << payment
        << QStringLiteral("<?xml version=\"1.0\" encoding=\"KOI8-R\"?>") + done << Meaning::Done;
    QTest::newRow("a byte order mark") << payment << QChar(0xFEFF) + done << Meaning::Unknown;
    QTest::newRow("a blank first") << payment << QStringLiteral(" ") + done << Meaning::Unknown;
    QTest::newRow("another document element") << payment << Document(payment, "100", success, "answer")
                                              << Meaning::Unknown;
    QTest::newRow("a comment") << payment
        << Document(payment, "100", QStringLiteral("<!-- x -->") + success) << Meaning::Unknown;
    QTest::newRow("a processing instruction") << payment << Document(payment, "100", QStringLiteral("<?x y?>") + success)
                                              << Meaning::Unknown;
    QTest::newRow("code 0100") << payment << Document(payment, "0100", success) << Meaning::Unknown;
    QTest::newRow("code by a character reference") << payment << Document(payment, "10&#48;", success)
                                                   << Meaning::Unknown;
    QTest::newRow("code by a hexadecimal reference") << payment << Document(payment, "&#x31;00", success)
                                                     << Meaning::Unknown;
    QTest::newRow("code in single quotes") << payment
        << QStringLiteral("<corvane><payment error='100'>%1</payment></corvane>").arg(success) << Meaning::Unknown;
    QTest::newRow("code after a double blank") << payment
        << QStringLiteral("<corvane><payment  error=\"100\">%1</payment></corvane>").arg(success) << Meaning::Unknown;
    QTest::newRow("refusal 0709") << payment << Document(payment, "0709", QString()) << Meaning::Unknown;
    QTest::newRow("refusal by a character reference") << payment << Document(payment, "70&#57;", QString())
                                                      << Meaning::Unknown;
    QTest::newRow("id in CDATA") << payment << Document(payment, "100", "<payment><id><![CDATA[5001]]></id></payment>")
                                 << Meaning::Unknown;
    QTest::newRow("id with a leading zero") << payment << Document(payment, "100", "<payment><id>05001</id></payment>")
                                            << Meaning::Unknown;
    QTest::newRow("id by a character reference") << payment
        << Document(payment, "100", "<payment><id>500&#49;</id></payment>") << Meaning::Unknown;
    QTest::newRow("amount with a leading zero") << payment
        << Document(payment, "100", "<payment><id>5001</id><accepted>010000</accepted></payment>") << Meaning::Unknown;
    QTest::newRow("a reference in an answer of numbers") << payment
        << Document(payment, "100", "<auth><lockdate>&amp;</lockdate></auth><payment><id>5001</id></payment>")
        << Meaning::Unknown;
    QTest::newRow("transfer: amount with a leading zero") << Request::Transfer
        << Document(Request::Transfer, "100", "<account><id>701</id><transferwait>02500</transferwait></account>")
        << Meaning::Unknown;
    QTest::newRow("transfer: account with a leading zero") << Request::Transfer
        << Document(Request::Transfer, "100", "<account><id>0701</id><transferwait>2500</transferwait></account>")
        << Meaning::Unknown;
    QTest::newRow("template: id in CDATA") << Request::SaveTemplate
        << Document(Request::SaveTemplate, "100", "<memo><id><![CDATA[305]]></id></memo>") << Meaning::Unknown;
    // A session's texts may hold references; its code may not.
    QTest::newRow("sign-in: a reference in a name") << Request::SignIn
        << Document(Request::SignIn, "100", SuccessInner(Request::SignIn)) << Meaning::Done;
    QTest::newRow("sign-in: code by a reference") << Request::SignIn
        << Document(Request::SignIn, "10&#48;", SuccessInner(Request::SignIn)) << Meaning::Unknown;
}

void KylChangeAnswerSuite::undocumentedFormsAreUnknown()
{
    QFETCH(Request, request);
    QFETCH(QString, reply);
    QFETCH(Meaning, meaning);
    const KylChange::Answer answer = KylChange::Judge(request, reply, SentOf(request));
    QCOMPARE(answer.meaning, meaning);
    QCOMPARE(answer.why.isEmpty(), meaning != Meaning::Unknown);
}

// Every id an answer gives is handed back to be kept, whatever the answer
// means and however the id is written; an id given by an earlier answer
// proves nothing.
void KylChangeAnswerSuite::idsGiven_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<Meaning>("meaning");
    QTest::addColumn<QList<qint64>>("given");
    const Request payment = Request::Payment;
    QTest::newRow("a success") << payment << Document(payment, "100", "<payment><id>5001</id></payment>")
                               << Meaning::Done << QList<qint64>{5001};
    QTest::newRow("an id an earlier answer gave") << payment
        << Document(payment, "100", "<payment><id>5000</id></payment>") << Meaning::Unknown << QList<qint64>{5000};
    QTest::newRow("an unknown answer's id") << payment << Document(payment, "300", "<payment><id>5002</id></payment>")
                                            << Meaning::Unknown << QList<qint64>{5002};
    QTest::newRow("a refusal's id") << payment << Document(payment, "709", "<payment><id>5003</id></payment>")
                                    << Meaning::Unknown << QList<qint64>{5003};
    QTest::newRow("two answers' ids") << payment
        << QStringLiteral("<corvane><payment error=\"100\"><payment><id>5004</id></payment></payment>"
                          "<payment error=\"100\"><payment><id>5005</id></payment></payment></corvane>")
        << Meaning::Unknown << QList<qint64>{5004, 5005};
    QTest::newRow("an id in CDATA") << payment
        << Document(payment, "100", "<payment><id><![CDATA[5006]]></id></payment>") << Meaning::Unknown
        << QList<qint64>{5006};
    QTest::newRow("an id with leading zeros") << payment
        << Document(payment, "100", "<payment><id>005007</id></payment>") << Meaning::Unknown << QList<qint64>{5007};
    QTest::newRow("an id with blanks") << payment << Document(payment, "100", "<payment><id> 5008 </id></payment>")
                                       << Meaning::Unknown << QList<qint64>{5008};
    QTest::newRow("no id") << payment << Document(payment, "709", QString()) << Meaning::Refused << QList<qint64>();
    QTest::newRow("an account's id is no payment's") << payment
        << Document(payment, "100", "<payment><id>5009</id></payment><account><id>999</id></account>")
        << Meaning::Unknown << QList<qint64>{5009};
    const Request memo = Request::SaveTemplate;
    QTest::newRow("template: a success") << memo << Document(memo, "100", "<memo><id>305</id></memo>") << Meaning::Done
                                         << QList<qint64>{305};
    QTest::newRow("template: an id an earlier answer gave") << memo << Document(memo, "100", "<memo><id>303</id></memo>")
                                                            << Meaning::Unknown << QList<qint64>{303};
    QTest::newRow("template: an unknown answer's id") << memo << Document(memo, "300", "<memo><id>306</id></memo>")
                                                      << Meaning::Unknown << QList<qint64>{306};
    QTest::newRow("transfer: gives no id") << Request::Transfer
        << Document(Request::Transfer, "100", "<account><id>701</id><transferwait>2500</transferwait></account>")
        << Meaning::Done << QList<qint64>();
}

void KylChangeAnswerSuite::idsGiven()
{
    QFETCH(Request, request);
    QFETCH(QString, reply);
    QFETCH(Meaning, meaning);
    QFETCH(QList<qint64>, given);
    const KylChange::Answer answer = KylChange::Judge(request, reply, SentOf(request));
    QCOMPARE(answer.meaning, meaning);
    QCOMPARE(answer.given, given);
    // A store that cannot tell counts every id as given.
    KylChange::Sent unsure = SentOf(request);
    unsure.givenBefore = [](qint64) { return true; };
    if (!KylChange::IdKind(request).isEmpty())
        QCOMPARE(KylChange::Judge(request, reply, unsure).meaning,
                 meaning == Meaning::Done ? Meaning::Unknown : meaning);
}

// A sign-in's success leads to the main account's creation when its list is
// empty: it is read by the one-answer rule.
void KylChangeAnswerSuite::signInLeadingToAChange_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<Meaning>("meaning");
    const QString auth = QStringLiteral("<auth><sid>ABC</sid><agree>2024-05-01 10:00:00</agree></auth>");
    const QString list = QStringLiteral("<accounts><account><id>701</id></account></accounts>");
    for (Request request : {Request::SignIn, Request::FingerprintSignIn}) {
        const QString name = RequestName(request);
        auto row = [&](const char* what, const QString& reply, Meaning meaning) {
            QTest::addRow("%s: %s", qPrintable(name), what) << request << reply << meaning;
        };
        row("one list", Document(request, "100", auth + list), Meaning::Done);
        row("one empty list", Document(request, "100", auth + QStringLiteral("<accounts/>")), Meaning::Done);
        row("no list", Document(request, "100", auth), Meaning::Unknown);
        row("two lists, the first empty", Document(request, "100", auth + QStringLiteral("<accounts/>") + list),
            Meaning::Unknown);
        row("two lists, the second empty", Document(request, "100", auth + list + QStringLiteral("<accounts/>")),
            Meaning::Unknown);
        row("two sessions", Document(request, "100", auth + auth + list), Meaning::Unknown);
        row("no session id", Document(request, "100", QStringLiteral("<auth/>") + list), Meaning::Unknown);
        row("two answers, the first with an empty list",
            QStringLiteral("<corvane><%1 error=\"100\">%2<accounts/></%1><%1 error=\"100\">%2%3</%1></corvane>")
                .arg(KylChange::Operation(request), auth, list),
            Meaning::Unknown);
        row("a list inside another element",
            Document(request, "100", auth + QStringLiteral("<x><accounts/></x>") + list), Meaning::Unknown);
        row("a refusal", Document(request, "701", QString()), Meaning::Refused);
    }
}

void KylChangeAnswerSuite::signInLeadingToAChange()
{
    QFETCH(Request, request);
    QFETCH(QString, reply);
    QFETCH(Meaning, meaning);
    QCOMPARE(KylChange::Judge(request, reply).meaning, meaning);
}

QTEST_GUILESS_MAIN(KylChangeAnswerSuite)
#include "tst_kylchangeanswer.moc"
