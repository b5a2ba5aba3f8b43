// What a wallet server's answer means for a request that changes something:
// every code of the server's table (and codes it does not hold) for every
// such request, the forms a success must take to prove the request, and the
// answers that are no answer of the request at all.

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
        sent.takenIds = {5000};
    } else if (request == Request::Transfer) {
        sent.account = 701;
    } else if (request == Request::SaveTemplate) {
        sent.takenIds = {301, 302};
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
};

void KylChangeAnswerSuite::documentedRefusals()
{
    for (Request request : KylChange::AllRequests())
        QCOMPARE(KylChange::NothingDoneCodes(request), DocumentedRefusals(request));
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
        // The envelope's own code, which the reply reader gives as digits.
        QTest::addRow("%s envelope 201", qPrintable(RequestName(request)))
            << request << QStringLiteral("201") << Meaning::Refused << 201;
        QTest::addRow("%s envelope 300", qPrintable(RequestName(request)))
            << request << QStringLiteral("300") << Meaning::Unknown << 300;
        QTest::addRow("%s envelope 203", qPrintable(RequestName(request)))
            << request << QStringLiteral("203") << Meaning::Unknown << 203;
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
    QTest::newRow("transfer: nothing moved is still an answer")
        << transfer << "<account><id>701</id><transferwait>0</transferwait></account>" << true;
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
    QTest::newRow("any document element") << payment << Document(payment, "100", success, "kyl") << Meaning::Done;
    QTest::newRow("text beside the answer") << payment
        << QStringLiteral("<corvane>failed<payment error=\"100\">%1</payment></corvane>").arg(success)
        << Meaning::Unknown;
    QTest::newRow("refusal naming the payment sent") << payment
        << Document(payment, "709", "<payment><service>42</service><accepted>10000</accepted></payment>")
        << Meaning::Refused;
    QTest::newRow("refusal naming another payment") << payment
        << Document(payment, "709", "<payment><service>42</service><accepted>20000</accepted></payment>")
        << Meaning::Unknown;
    QTest::newRow("refusal with a payment id") << payment << Document(payment, "709", "<payment><id>5001</id></payment>")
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

QTEST_GUILESS_MAIN(KylChangeAnswerSuite)
#include "tst_kylchangeanswer.moc"
