// The sixteen wallet request operations against the wallet listener of the
// local test peer: argument tests and their texts, the documents the peer
// decodes, the request line, the envelope retries, the address, the headers,
// escaping, and replies reaching the named slot.

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QTest>

#include <functional>
#include <memory>

#include "kylcore.h"
#include "peerpki.h"
#include "peerroute.h"
#include "testpeer.h"

using namespace peer;

namespace {

// kPin and kOldPin hold Cyrillic letters, so their UTF-8 bytes differ from any Latin-1 form and
// the digest test can tell the two encodings apart.
const QString kLogin = QStringLiteral("9001234567");
const QString kSid = QStringLiteral("S1D-0042");
const QString kPin = QStringLiteral("Пароль1");
const QString kOldPin = QStringLiteral("старый");
const QString kTpin = QStringLiteral("5555");
// Passed as the template bytes; the expected documents carry these same characters unchanged
// inside template and templatefinance elements.
const QByteArray kTemplate = QByteArrayLiteral("VEVNUExBVEU=");
const QString kPaydata = QStringLiteral("9001234567\t\t100");  // real tabs between the fields

// Returns the whole file, or an empty array when it cannot be opened, so a check against a log
// that was never written sees empty text instead of failing here.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Leaf elements of a document in order, "name=text"; "!" when it is no
// well-formed document.
QStringList Leaves(const QString& document)
{
    QStringList out;
    QXmlStreamReader reader(document);
    QString name;
    QString text;
    // leaf is set by each start tag and cleared by each end tag, so only an element whose end
    // follows its own start with no child between is emitted; for <a><b>x</b></a> the result is
    // just "b=x", and an empty <help/> gives "help=".
    bool leaf = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            name = reader.name().toString();
            // Text is reset only at a start tag; text after a child's end tag is still appended,
            // but it is never emitted because leaf is already false by then.
            text.clear();
            leaf = true;
            break;
        case QXmlStreamReader::Characters:
            // The reader hands over character data with entity and character references already
            // resolved, so &#x09; becomes a real tab and &amp; becomes &; text split over several
            // events is joined.
            text += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            if (leaf)
                out << name + QLatin1Char('=') + text;
            leaf = false;
            break;
        default:
            break;
        }
    }
    // A parse error discards everything collected so far, so a comparison against expected leaves
    // fails on the single "!" entry instead of on partial output.
    if (reader.hasError())
        return {QStringLiteral("!")};
    return out;
}

}  // namespace

// Counts and records what the request operations hand to the envelope and
// the transport; the envelope can be made incomplete for a number of calls.
class ProbeCore : public KylCore
{
public:
    // Counts every PrepareRequest call, including the ones whose envelope was spoiled; tests that
    // reuse one core reset it before each call.
    int prepareCalls = 0;
    // The first incompleteCalls calls, numbered from 1, get a spoiled envelope; zero spoils none.
    int incompleteCalls = 0;
    // Any text other than the first four names, "empty body" included, makes the body an empty but
    // non-null array.
    QString incompleteField;  // "point", "sign", "code", "null body", "empty body"
    // A copy of every job handed to the transport, in order of sending.
    QList<RequestJob> jobs;

    SignedRequest PrepareRequest(QString point, QString xml) override
    {
        ++prepareCalls;
        // The real envelope is always built first, so a spoiled call still runs the base code and
        // differs from a good one only in the single cleared field.
        SignedRequest envelope = KylCore::PrepareRequest(point, xml);
        // Example: with incompleteCalls 2, calls 1 and 2 lose the field and call 3 returns the
        // envelope untouched.
        if (prepareCalls <= incompleteCalls) {
            if (incompleteField == QLatin1String("point")) envelope.point.clear();
            else if (incompleteField == QLatin1String("sign")) envelope.sign.clear();
            else if (incompleteField == QLatin1String("code")) envelope.code.clear();
            else if (incompleteField == QLatin1String("null body")) envelope.body = QByteArray();
            else envelope.body = QByteArray("");
        }
        return envelope;
    }
    bool SendRequest(RequestJob job) override
    {
        // The job is recorded before it is forwarded, so it is kept even when the base transport
        // refuses it.
        jobs.append(job);
        return KylCore::SendRequest(job);
    }
};

// The reply slots of a wallet window.
class ReplySink : public QObject
{
    Q_OBJECT

public:
    // The wallet is not owned; each test declares the sink after its core, so the sink is
    // destroyed first.
    explicit ReplySink(IKylCore* wallet) : wallet(wallet) {}
    // Each entry is the slot name, a colon and the reply text, so a test can tell which slot
    // received which reply.
    QStringList replies;  // "slot:text"

public slots:
    void OnReply() { replies << QStringLiteral("OnReply:") + Read(); }
    void OnOther() { replies << QStringLiteral("OnOther:") + Read(); }

private:
    // sender() is only set while the slot runs from a signal; if the sender is not a
    // QNetworkReply, qobject_cast yields null and that null is what ReadResponse receives.
    QString Read() { return wallet->ReadResponse(qobject_cast<QNetworkReply*>(sender())); }
    IKylCore* wallet;
};

using Call = std::function<bool(IKylCore*, QObject*, const char*)>;

// One row of the operations test: an empty operation means the call must be refused and document
// holds the exact refusal text; otherwise document is the exact text the peer must decode.
struct Case
{
    QString name;
    Call call;
    QString operation;  // empty for an argument failure
    QString document;   // or the failure text
    // Only the Help row sets this false, because it passes no receiver; the job must then carry a
    // null receiver and no reply is awaited.
    bool withReceiver = true;
};

class KylRequestsSuite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void operations_data();
    void operations();
    void pinDigestMatchesOpenssl();
    void requestLineByLevel_data();
    void requestLineByLevel();
    void envelopeRetries_data();
    void envelopeRetries();
    void emptyPointIdFailsEveryOperation();
    void emptyHostListRefuses();
    void firstHostAndNamedSlot();
    void valuesArriveAsText_data();
    void valuesArriveAsText();

private:
    // Rebuilt on every call and dependent on m_digests, so it gives correct documents only after
    // initTestCase has run.
    QList<Case> Cases() const;
    // The point defaults to "11", the value the Corv-Point header checks expect.
    std::unique_ptr<ProbeCore> MakeCore(int level, const QStringList& hosts, const QString& point = "11");
    // Yields an empty string for any PIN that was not digested in initTestCase.
    QString Md5(const QString& pin) const { return m_digests.value(pin); }
    QString LogPath() const { return m_dir->filePath(QStringLiteral("kyl.log")); }
    QString WalletUrl() const
    {
        return QStringLiteral("https://127.0.0.2:%1/kylxmld").arg(m_peer.Port(QStringLiteral("wallet")));
    }

    // Lives for the whole run because the key pairs and the peer's certificate serve every test
    // function.
    QTemporaryDir m_pkiDir;
    Pki m_pki;
    TestPeer m_peer;
    Route m_route;
    QHash<QString, QString> m_digests;  // PIN -> openssl md5 of its UTF-8 bytes
    // Recreated in init for every test function and data row, so each one starts with no log file.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void KylRequestsSuite::initTestCase()
{
    QVERIFY(m_pkiDir.isValid());
    QString error;
    // The wallet agent's key pair and the wallet server's key pair, and the
    // test CA that signed the peer's certificate.
    QVERIFY2(MakePki(m_pkiDir.path(), &m_pki, &error), qPrintable(error));
    TrustTestCa(m_pki);
    QVERIFY2(m_peer.Start(Config::WalletServer(m_pki, QStringLiteral("127.0.0.2")), &error), qPrintable(error));
    m_route.To(m_peer);

    // Each PIN goes to openssl on stdin as UTF-8; with -r the digest comes first, followed by a
    // space, so the first field is the hex digest.
    for (const QString& pin : {kPin, kOldPin}) {
        QByteArray out;
        QCOMPARE(RunOpenssl({QStringLiteral("dgst"), QStringLiteral("-md5"), QStringLiteral("-r")}, &out, nullptr,
                            pin.toUtf8()),
                 0);
        m_digests.insert(pin, QString::fromLatin1(out.split(' ').value(0)));
        // An MD5 digest in hex is 32 characters; a missing or failing openssl stops the run here
        // instead of in every later comparison.
        QCOMPARE(m_digests.value(pin).size(), 32);
    }
}

void KylRequestsSuite::init()
{
    // A new directory gives every test function and row its own empty log path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Drops scripted replies and received records from the previous test, so ReceivedCount starts
    // at zero and default replies apply again.
    m_peer.ClearScripts();
    m_peer.ClearReceived();
}

void KylRequestsSuite::cleanup()
{
    // Deleting the directory removes the log and the "kyl" path before the next test.
    m_dir.reset();
}

std::unique_ptr<ProbeCore> KylRequestsSuite::MakeCore(int level, const QStringList& hosts, const QString& point)
{
    auto core = std::make_unique<ProbeCore>();
    core->Init(level, LogPath(), m_dir->filePath(QStringLiteral("kyl")), hosts, point,
               QString::fromUtf8(m_pki.agentPassphrase), QStringLiteral("abcdefg"));
    // A null result on a key load failure; every caller checks it with QVERIFY before use.
    if (!core->LoadKeys(m_pki.agentPrivateKey, m_pki.serverPublicKey))
        return nullptr;
    return core;
}

QList<Case> KylRequestsSuite::Cases() const
{
    // Short names keep the rows readable; the lambdas capture them by value, so the returned list
    // does not depend on this frame.
    const QString l = kLogin, s = kSid, p = kPin, t = kTpin;
    const QByteArray tp = kTemplate;
    const QString pd = Md5(kPin), od = Md5(kOldPin);
    // %1 is the operation element, %2 what goes inside auth, %3 what follows auth; e.g.
    // ok.arg("agree", auth, "") gives
    // <corvane><agree><auth><login>9001234567</login><sid>S1D-0042</sid></auth></agree></corvane>.
    // The multi-argument arg fills all placeholders in one pass, so %N inside a value is not
    // substituted again.
    const QString ok = QStringLiteral("<corvane><%1><auth>%2</auth>%3</%1></corvane>");
    const QString auth = QStringLiteral("<login>%1</login><sid>%2</sid>").arg(l, s);
    // The two tabs of kPaydata are expected as &#x09; character references in the decoded text,
    // not as raw tabs.
    const QString payment = QStringLiteral("<payment><service>42</service><accepted>15000</accepted>"
                                           "<paydata>9001234567&#x09;&#x09;100</paydata></payment>");
    // The expected memocreate document carries 42, "a\tb" with its tab written as &#x09;, and the
    // comment; the 77 appears in none of it.
    Memo memo(77, 42, QStringLiteral("a\tb"), QStringLiteral("Маме"));
    // Builds a refusal row: empty operation, and the UTF-8 refusal text in place of the document.
    auto fail = [](const QString& name, Call call, const char* text) {
        return Case{name, call, QString(), QString::fromUtf8(text)};
    };
    // The refusal rows fix the order of checks: AuthByLogin with an empty PIN and TPIN reports the
    // PIN, ChangePin with both PINs empty reports the old one, and Payment with a TPIN but neither
    // PIN nor template is refused. Payment rows with a PIN leave the template out of the document.
    // "QUJD\0junk" is nine bytes, yet only the four before the zero byte are expected in the
    // template element.
    return {
        // sign-in by fingerprint
        {"AuthByTemplate", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByTemplate(tp, r, m); },
         "authbytemplate", "<corvane><authbytemplate><auth><template>VEVNUExBVEU=</template></auth></authbytemplate></corvane>"},
        {"AuthByTemplate up to a zero byte",
         [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByTemplate(QByteArray("QUJD\0junk", 9), r, m); },
         "authbytemplate", "<corvane><authbytemplate><auth><template>QUJD</template></auth></authbytemplate></corvane>"},
        fail("AuthByTemplate no template", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByTemplate({}, r, m); },
             "Error while performing authorization by finger template, no template specified"),
        fail("AuthByTemplate no receiver", [=](IKylCore* w, QObject*, const char* m) { return w->AuthByTemplate(tp, nullptr, m); },
             "Error while performing authorization by finger template, no response handler specified"),
        fail("AuthByTemplate no member", [=](IKylCore* w, QObject* r, const char*) { return w->AuthByTemplate(tp, r, nullptr); },
             "Error while performing authorization by finger template, no response handler specified"),
        // sign-in by login: four documents
        {"AuthByLogin pin and tpin", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, p, t, r, m, true, true); },
         "authbylogin", ok.arg("authbylogin", "<login>" + l + "</login><pin>" + pd + "</pin><tpin>5555</tpin>", "")},
        {"AuthByLogin tpin only", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, p, t, r, m, false, true); },
         "authbylogin", ok.arg("authbylogin", "<login>" + l + "</login><tpin>5555</tpin>", "")},
        {"AuthByLogin pin only", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, p, t, r, m, true, false); },
         "authbylogin", ok.arg("authbylogin", "<login>" + l + "</login><pin>" + pd + "</pin>", "")},
        {"AuthByLogin login only", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, p, t, r, m, false, false); },
         "authbylogin", ok.arg("authbylogin", "<login>" + l + "</login>", "")},
        {"AuthByLogin login only, nothing else given", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, "", "", r, m, false, false); },
         "authbylogin", ok.arg("authbylogin", "<login>" + l + "</login>", "")},
        fail("AuthByLogin no login", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin("", p, t, r, m, true, true); },
             "Error while performing authorization by login, no login specified"),
        fail("AuthByLogin no pin", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, "", "", r, m, true, true); },
             "Error while performing authorization by login, no PIN specified"),
        fail("AuthByLogin no tpin", [=](IKylCore* w, QObject* r, const char* m) { return w->AuthByLogin(l, p, "", r, m, true, true); },
             "Error while performing authorization by login, no TPIN specified"),
        fail("AuthByLogin no receiver", [=](IKylCore* w, QObject*, const char* m) { return w->AuthByLogin(l, p, t, nullptr, m, true, false); },
             "Error while performing authorization by login, no response handler specified"),
        // account and offer
        {"CreateAccount", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateAccount(l, s, r, m); },
         "accountcreate", ok.arg("accountcreate", auth, "")},
        fail("CreateAccount no login", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateAccount("", s, r, m); },
             "Error while performing account creation, no login specified"),
        fail("CreateAccount no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateAccount(l, "", r, m); },
             "Error while performing account creation, no session ID specified"),
        {"AcceptAgreement", [=](IKylCore* w, QObject* r, const char* m) { return w->AcceptAgreement(l, s, r, m); },
         "agree", ok.arg("agree", auth, "")},
        fail("AcceptAgreement no login", [=](IKylCore* w, QObject* r, const char* m) { return w->AcceptAgreement("", s, r, m); },
             "Error while performing agreement acceptance, no login specified"),
        fail("AcceptAgreement no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->AcceptAgreement(l, "", r, m); },
             "Error while performing agreement acceptance, no session ID specified"),
        // payment: three documents
        {"Payment pin", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, s, p, "", tp, 42, 15000, kPaydata, r, m); },
         "payment", ok.arg("payment", auth + "<pin>" + pd + "</pin>", payment)},
        {"Payment pin and tpin", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, s, p, t, tp, 42, 15000, kPaydata, r, m); },
         "payment", ok.arg("payment", auth + "<pin>" + pd + "</pin><tpin>5555</tpin>", payment)},
        {"Payment template", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, s, "", "", tp, 42, 15000, kPaydata, r, m); },
         "payment", ok.arg("payment", auth + "<templatefinance>VEVNUExBVEU=</templatefinance>", payment)},
        {"Payment template with tpin", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, s, "", t, tp, 42, 15000, kPaydata, r, m); },
         "payment", ok.arg("payment", auth + "<tpin>5555</tpin><templatefinance>VEVNUExBVEU=</templatefinance>", payment)},
        fail("Payment no login", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment("", s, p, "", tp, 42, 1, kPaydata, r, m); },
             "Error while sending payment, no login specified"),
        fail("Payment no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, "", p, "", tp, 42, 1, kPaydata, r, m); },
             "Error while sending payment, no session ID specified"),
        fail("Payment neither pin nor template", [=](IKylCore* w, QObject* r, const char* m) { return w->Payment(l, s, "", t, {}, 42, 1, kPaydata, r, m); },
             "Error while sending payment, no PIN or finance template specified"),
        // history, accounts, templates
        {"GetReport", [=](IKylCore* w, QObject* r, const char* m) { return w->GetReport(l, s, 3, r, m); },
         "getreports", ok.arg("getreports", auth, "<page>3</page>")},
        fail("GetReport no login", [=](IKylCore* w, QObject* r, const char* m) { return w->GetReport("", s, 3, r, m); },
             "Error while sending GetReport request, no login specified"),
        fail("GetReport no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->GetReport(l, "", 3, r, m); },
             "Error while sending GetReport request, no session ID specified"),
        {"GetAccounts", [=](IKylCore* w, QObject* r, const char* m) { return w->GetAccounts(l, s, r, m); },
         "getaccounts", ok.arg("getaccounts", auth, "")},
        fail("GetAccounts no login", [=](IKylCore* w, QObject* r, const char* m) { return w->GetAccounts("", s, r, m); },
             "Error while sending GetAccounts request, no login specified"),
        fail("GetAccounts no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->GetAccounts(l, "", r, m); },
             "Error while sending GetAccounts request, no session ID specified"),
        {"CreateMemoRecord", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateMemoRecord(l, s, memo, r, m); },
         "memocreate", ok.arg("memocreate", auth, "<memo><provider>42</provider><paydata>a&#x09;b</paydata><comment>Маме</comment></memo>")},
        fail("CreateMemoRecord no login", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateMemoRecord("", s, memo, r, m); },
             "Error while sending CreateMemoRecord request, no login specified"),
        fail("CreateMemoRecord no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->CreateMemoRecord(l, "", memo, r, m); },
             "Error while sending CreateMemoRecord request, no session ID specified"),
        // settings
        {"ChangeSettings", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeSettings(l, s, p, true, false, r, m); },
         "changesettings", ok.arg("changesettings", auth + "<pin>" + pd + "</pin>", "<change><useauthtpin>1</useauthtpin><usefintpin>0</usefintpin></change>")},
        fail("ChangeSettings no login", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeSettings("", s, p, true, true, r, m); },
             "Error while sending ChangeSettings request, no login specified"),
        fail("ChangeSettings no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeSettings(l, "", p, true, true, r, m); },
             "Error while sending ChangeSettings request, no session ID specified"),
        fail("ChangeSettings no pin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeSettings(l, s, "", true, true, r, m); },
             "Error while sending ChangeSettings request, no pin specified"),
        {"ChangePin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangePin(l, s, kOldPin, p, r, m); },
         "changepin", ok.arg("changepin", auth, "<change><oldpin>" + od + "</oldpin><pin>" + pd + "</pin></change>")},
        fail("ChangePin no login", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangePin("", s, kOldPin, p, r, m); },
             "Error while sending ChangePin request, no login specified"),
        fail("ChangePin no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangePin(l, "", kOldPin, p, r, m); },
             "Error while sending ChangePin request, no session ID specified"),
        fail("ChangePin no old pin, before the new one", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangePin(l, s, "", "", r, m); },
             "Error while sending ChangePin request, no pin specified"),
        fail("ChangePin no new pin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangePin(l, s, kOldPin, "", r, m); },
             "Error while sending ChangePin request, no new pin specified"),
        {"DeleteMemoRecord", [=](IKylCore* w, QObject* r, const char* m) { return w->DeleteMemoRecord(l, s, 77, r, m); },
         "memodelete", ok.arg("memodelete", auth, "<delete><memoid>77</memoid></delete>")},
        fail("DeleteMemoRecord no login", [=](IKylCore* w, QObject* r, const char* m) { return w->DeleteMemoRecord("", s, 77, r, m); },
             "Error while sending DeleteMemoRecord request, no login specified"),
        fail("DeleteMemoRecord no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->DeleteMemoRecord(l, "", 77, r, m); },
             "Error while sending DeleteMemoRecord request, no session ID specified"),
        {"ResetPassword", [=](IKylCore* w, QObject* r, const char* m) { return w->ResetPassword(l, r, m); },
         "resetpin", ok.arg("resetpin", "<login>" + l + "</login>", "")},
        fail("ResetPassword no login", [=](IKylCore* w, QObject* r, const char* m) { return w->ResetPassword("", r, m); },
             "Error while sending ResetPassword request, no login specified"),
        // fingerprints
        {"ChangeFingerTemplate", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerTemplate(l, s, p, tp, r, m); },
         "changetemplate", ok.arg("changetemplate", auth + "<pin>" + pd + "</pin>", "<change><template>VEVNUExBVEU=</template></change>")},
        fail("ChangeFingerTemplate no login", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerTemplate("", s, p, tp, r, m); },
             "Error while sending ChangeFingerTemplate request, no login specified"),
        fail("ChangeFingerTemplate no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerTemplate(l, "", p, tp, r, m); },
             "Error while sending ChangeFingerTemplate request, no session id specified"),
        fail("ChangeFingerTemplate no pin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerTemplate(l, s, "", tp, r, m); },
             "Error while sending ChangeFingerTemplate request, no pin specified"),
        fail("ChangeFingerTemplate no template", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerTemplate(l, s, p, {}, r, m); },
             "Error while sending ChangeFingerTemplate request, no template specified"),
        {"ChangeFingerFinanceTemplate", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate(l, s, p, "", tp, r, m); },
         "changetemplatefinance", ok.arg("changetemplatefinance", auth + "<pin>" + pd + "</pin>", "<change><templatefinance>VEVNUExBVEU=</templatefinance></change>")},
        {"ChangeFingerFinanceTemplate tpin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate(l, s, p, t, tp, r, m); },
         "changetemplatefinance", ok.arg("changetemplatefinance", auth + "<pin>" + pd + "</pin><tpin>5555</tpin>", "<change><templatefinance>VEVNUExBVEU=</templatefinance></change>")},
        fail("ChangeFingerFinanceTemplate no login", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate("", s, p, t, tp, r, m); },
             "Error while sending ChangeFingerFinanceTemplate request, no login specified"),
        fail("ChangeFingerFinanceTemplate no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate(l, "", p, t, tp, r, m); },
             "Error while sending ChangeFingerFinanceTemplate request, no session id specified"),
        fail("ChangeFingerFinanceTemplate no pin", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate(l, s, "", t, tp, r, m); },
             "Error while sending ChangeFingerFinanceTemplate request, no pin specified"),
        fail("ChangeFingerFinanceTemplate no template", [=](IKylCore* w, QObject* r, const char* m) { return w->ChangeFingerFinanceTemplate(l, s, p, t, {}, r, m); },
             "Error while sending ChangeFingerFinanceTemplate request, no template specified"),
        // accounts page
        {"TransferWaitToBalance", [=](IKylCore* w, QObject* r, const char* m) { return w->TransferWaitToBalance(l, s, -3, r, m); },
         "transferwaittobalance", ok.arg("transferwaittobalance", auth, "<account><id>-3</id></account>")},
        fail("TransferWaitToBalance no login", [=](IKylCore* w, QObject* r, const char* m) { return w->TransferWaitToBalance("", s, 1, r, m); },
             "Error while sending TransferWaitToBalance request, no login specified"),
        fail("TransferWaitToBalance no sid", [=](IKylCore* w, QObject* r, const char* m) { return w->TransferWaitToBalance(l, "", 1, r, m); },
             "Error while sending TransferWaitToBalance request, no session id specified"),
        // help: posted even without a receiver
        {"Help without receiver", [=](IKylCore* w, QObject*, const char*) { return w->Help(nullptr, nullptr); },
         "help", "<corvane><help/></corvane>", false},
    };
}

void KylRequestsSuite::operations_data()
{
    // Rows carry only an index because Case holds a std::function; the test rebuilds the list and
    // takes its case by that index, each row named after its case.
    QTest::addColumn<int>("index");
    const QList<Case> cases = Cases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(qPrintable(cases.at(i).name)) << i;
}

void KylRequestsSuite::operations()
{
    QFETCH(int, index);
    const Case c = Cases().at(index);
    // Level 2 and one host: the level that writes errors but no request line.
    auto core = MakeCore(2, {QStringLiteral("127.0.0.2")});
    QVERIFY(core);
    ReplySink sink(core.get());
    // The leading 1 is the code Qt's SLOT macro puts before a slot signature, so this string names
    // ReplySink::OnReply.
    const char* member = "1OnReply()";
    const bool result = c.call(core.get(), &sink, member);

    if (c.operation.isEmpty()) {
        // Refused: its text at error level, nothing prepared or sent.
        QVERIFY(!result);
        // Refusals are expected at level 2, the same level the "[Error] - " prefix in the log
        // shows.
        QCOMPARE(core->LastResult().level, 2);
        QCOMPARE(core->LastResult().text, c.document);
        // No PrepareRequest call proves the arguments are tested before any envelope is built.
        QCOMPARE(core->prepareCalls, 0);
        QVERIFY(core->jobs.isEmpty());
        QVERIFY(QString::fromUtf8(ReadAll(LogPath())).contains("[Error] - " + c.document));
        // " request: " occurs only in the request line, which level 2 does not write; a refusal
        // must not write it either.
        QVERIFY(!QString::fromUtf8(ReadAll(LogPath())).contains(QStringLiteral(" request: ")));
        return;
    }

    // On an unexpected failure the last result text is printed as the reason.
    QVERIFY2(result, qPrintable(core->LastResult().text));
    QCOMPARE(core->prepareCalls, 1);
    QCOMPARE(core->jobs.size(), 1);
    const RequestJob job = core->jobs.first();
    // Every operation, Help included, is expected to use method 1.
    QCOMPARE(job.method, 1);
    QCOMPARE(job.request.url().toString(), WalletUrl());
    // The exact list fixes both the set and the order of headers; an added, dropped or reordered
    // header fails here.
    QCOMPARE(job.request.rawHeaderList(),
             QList<QByteArray>({"Content-Type", "Accept-Encoding", "Content-Encoding", "Corv-Point", "Corv-Sign",
                                "Corv-Kod", "Content-Length"}));
    QCOMPARE(job.request.rawHeader("Content-Type"), QByteArray("corvane/xml"));
    QCOMPARE(job.request.rawHeader("Accept-Encoding"), QByteArray("gzip"));
    QCOMPARE(job.request.rawHeader("Content-Encoding"), QByteArray("gzip"));
    QCOMPARE(job.request.rawHeader("Corv-Point"), QByteArray("11"));
    // Content-Length must equal the size of the body handed to the transport.
    QCOMPARE(job.request.rawHeader("Content-Length").toInt(), job.body.size());
    QCOMPARE(job.receiver, c.withReceiver ? &sink : nullptr);

    // The peer runs in this test's event loop; QTRY keeps processing events until the count
    // reaches 1 or 20 seconds pass.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer.ReceivedCount(), 1, 20000);
    const Received got = m_peer.LastReceived();
    QCOMPARE(got.listener, QStringLiteral("wallet"));
    QCOMPARE(got.method, QByteArray("POST"));
    QCOMPARE(got.path, QByteArray("/kylxmld"));
    // When the peer cannot decode the request, its decode error is printed.
    QVERIFY2(got.decoded, qPrintable(got.decodeError));
    // An exact match, so element order, omitted elements and the &#x09; references all count.
    QCOMPARE(got.decodedText, c.document);
    QCOMPARE(got.operation, c.operation);
    QCOMPARE(got.Header("Corv-Point"), QByteArray("11"));
    // No PIN in the clear, whatever the document.
    QVERIFY(!got.decodedText.contains(kPin) && !got.decodedText.contains(kOldPin));

    if (c.withReceiver) {
        QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 1, 20000);
        // With no script set, the peer answers each operation with an empty element carrying
        // error="100", and ReadResponse is expected to hand that text back unchanged.
        QCOMPARE(sink.replies.first(), QStringLiteral("OnReply:<corvane><%1 error=\"100\"/></corvane>").arg(c.operation));
    }
    // Successful requests at level 2 also leave no request line.
    QVERIFY(!QString::fromUtf8(ReadAll(LogPath())).contains(QStringLiteral(" request: ")));  // level 2
}

void KylRequestsSuite::pinDigestMatchesOpenssl()
{
    auto core = MakeCore(2, {QStringLiteral("127.0.0.2")});
    QVERIFY(core);
    ReplySink sink(core.get());
    // Payment with a PIN only, so the pin element is the one to check.
    QVERIFY(core->Payment(kLogin, kSid, kPin, QString(), QByteArray(), 1, 100, QStringLiteral("x"), &sink,
                          "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer.ReceivedCount(), 1, 20000);
    const QString text = m_peer.LastReceived().decodedText;
    // Leaves resolves references, so this finds the pin element wherever it sits in the document.
    QVERIFY(Leaves(text).contains(QStringLiteral("pin=") + Md5(kPin)));
    // The same digest as openssl made of the UTF-8 bytes, which are not Latin-1.
    QCOMPARE(Md5(kPin), QString::fromLatin1(QCryptographicHash::hash(kPin.toUtf8(), QCryptographicHash::Md5).toHex()));
    // toLatin1 turns each Cyrillic letter into '?', so this digest is made of other bytes and must
    // differ from the UTF-8 one.
    QVERIFY(Md5(kPin) != QString::fromLatin1(QCryptographicHash::hash(kPin.toLatin1(), QCryptographicHash::Md5).toHex()));
    QVERIFY(!text.contains(kPin));
    // Waiting for the reply keeps it from landing during the next test.
    QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 1, 20000);
}

void KylRequestsSuite::requestLineByLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("line");
    // Levels 0 and 1 write the request line; levels 2 and 3 do not.
    QTest::newRow("0") << 0 << true;
    QTest::newRow("1") << 1 << true;
    QTest::newRow("2") << 2 << false;
    QTest::newRow("3") << 3 << false;
}

void KylRequestsSuite::requestLineByLevel()
{
    QFETCH(int, level);
    QFETCH(bool, line);
    auto core = MakeCore(level, {QStringLiteral("127.0.0.2")});
    QVERIFY(core);
    ReplySink sink(core.get());
    // PIN and TPIN are both given, so the template is left out and the expected line has no
    // templatefinance.
    QVERIFY(core->Payment(kLogin, kSid, kPin, kTpin, kTemplate, 42, 15000, kPaydata, &sink, "1OnReply()"));
    // The reply arrives only after the request went out, so its log line is complete before the
    // log is read.
    QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 1, 20000);
    // A refused request is written at every level.
    QVERIFY(!core->ChangePin(kLogin, kSid, QString(), kPin, &sink, "1OnReply()"));

    const QString log = QString::fromUtf8(ReadAll(LogPath()));
    QVERIFY(log.contains(QStringLiteral("Error while sending ChangePin request, no pin specified")));
    // Neither secrets nor the customer's login.
    const QString expected = QStringLiteral("[Information] - Payment request: \n<corvane><payment><auth><login>********"
                                            "</login><sid>********</sid><pin>********</pin><tpin>********</tpin></auth>"
                                            "<payment><service>42</service><accepted>15000</accepted>");
    // Each masked value is eight asterisks whatever its length, and the document follows "Payment
    // request: " after a newline.
    QCOMPARE(log.contains(expected), line);
    // These hold for the whole log at every level, the error line included.
    QVERIFY(!log.contains(kLogin));
    QVERIFY(!log.contains(kSid));
    QVERIFY(!log.contains(Md5(kPin)));
    QVERIFY(!log.contains(kPin));
}

void KylRequestsSuite::envelopeRetries_data()
{
    QTest::addColumn<int>("incomplete");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("calls");
    QTest::addColumn<bool>("posted");
    // Up to five spoiled calls cost one extra call each, so 2 spoiled calls give 3 and 5 give 6
    // with the request sent on the sixth; from six on the operation stops after six calls and
    // sends nothing, so 100 gives 6.
    QTest::newRow("complete at once") << 0 << "sign" << 1 << true;
    QTest::newRow("no sign twice") << 2 << "sign" << 3 << true;
    QTest::newRow("no code twice") << 2 << "code" << 3 << true;
    QTest::newRow("no point twice") << 2 << "point" << 3 << true;
    QTest::newRow("null body twice") << 2 << "null body" << 3 << true;
    QTest::newRow("empty body five times") << 5 << "empty body" << 6 << true;
    QTest::newRow("never complete") << 100 << "sign" << 6 << false;
    QTest::newRow("never a body") << 100 << "empty body" << 6 << false;
}

void KylRequestsSuite::envelopeRetries()
{
    QFETCH(int, incomplete);
    QFETCH(QString, field);
    QFETCH(int, calls);
    QFETCH(bool, posted);
    auto core = MakeCore(2, {QStringLiteral("127.0.0.2")});
    QVERIFY(core);
    core->incompleteCalls = incomplete;
    core->incompleteField = field;
    ReplySink sink(core.get());
    // Payment with a PIN only; each row varies just the envelope.
    const bool result = core->Payment(kLogin, kSid, kPin, QString(), QByteArray(), 42, 100, kPaydata, &sink,
                                      "1OnReply()");
    QCOMPARE(result, posted);
    QCOMPARE(core->prepareCalls, calls);
    // However many attempts it took, a request is handed to the transport at most once.
    QCOMPARE(core->jobs.size(), posted ? 1 : 0);
    if (posted) {
        QTRY_COMPARE_WITH_TIMEOUT(m_peer.ReceivedCount(), 1, 20000);
        QVERIFY(m_peer.LastReceived().decoded);
        QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 1, 20000);
    } else {
        QCOMPARE(core->LastResult().level, 2);
        QCOMPARE(core->LastResult().text, QStringLiteral("Payment request failed, unable to create Corvane request"));
        QVERIFY(QString::fromUtf8(ReadAll(LogPath())).contains(
            QStringLiteral("[Error] - Payment request failed, unable to create Corvane request")));
        // The pause gives any stray request time to reach the peer before the test checks that
        // none did.
        QTest::qWait(200);
        QCOMPARE(m_peer.ReceivedCount(), 0);
    }
}

void KylRequestsSuite::emptyPointIdFailsEveryOperation()
{
    // An explicitly empty point id replaces the default "11".
    auto core = MakeCore(2, {QStringLiteral("127.0.0.2")}, QString());
    QVERIFY(core);
    ReplySink sink(core.get());
    QSet<QString> operations;
    // Every success row is run on one core, so several rows can name the same operation.
    for (const Case& c : Cases()) {
        if (c.operation.isEmpty())
            continue;
        // Reset because the core is reused; each call must make exactly six attempts on its own.
        core->prepareCalls = 0;
        QVERIFY2(!c.call(core.get(), &sink, "1OnReply()"), qPrintable(c.name));
        QCOMPARE(core->prepareCalls, 6);
        // The first word of the row name is the operation name used in the text: "AuthByLogin pin
        // only" gives "AuthByLogin", "Help without receiver" gives "Help".
        const QString name = c.name.section(QLatin1Char(' '), 0, 0);
        QCOMPARE(core->LastResult().text, name + QStringLiteral(" request failed, unable to create Corvane request"));
        operations.insert(name);
    }
    // Sixteen distinct names: every wallet operation failed this way at least once.
    QCOMPARE(operations.size(), 16);
    QVERIFY(core->jobs.isEmpty());
    QTest::qWait(100);
    QCOMPARE(m_peer.ReceivedCount(), 0);
}

void KylRequestsSuite::emptyHostListRefuses()
{
    // Level 0 and no hosts at all.
    auto core = MakeCore(0, {});
    QVERIFY(core);
    ReplySink sink(core.get());
    QVERIFY(!core->GetAccounts(kLogin, kSid, &sink, "1OnReply()"));
    QCOMPARE(core->LastResult().level, 2);
    QCOMPARE(core->LastResult().text, QStringLiteral("GetAccounts request failed, no wallet server host specified"));
    // The refusal comes before anything is handed to the transport.
    QVERIFY(core->jobs.isEmpty());
    QVERIFY(QString::fromUtf8(ReadAll(LogPath()))
                .contains(QStringLiteral("[Error] - GetAccounts request failed, no wallet server host specified")));
}

void KylRequestsSuite::firstHostAndNamedSlot()
{
    // A second wallet server on 127.0.0.3, on the same port.
    TestPeer second;
    // The core's URL carries the port of the first peer, so the second must listen on the same
    // port for only the host to differ.
    const quint16 port = m_peer.Port(QStringLiteral("wallet"));
    QString error;
    QVERIFY2(second.Start(Config::WalletServer(m_pki, QStringLiteral("127.0.0.3"), port), &error), qPrintable(error));

    const QString first = QStringLiteral("<corvane><getaccounts error=\"100\"><accounts/></getaccounts></corvane>");
    const QString fromSecond = QStringLiteral("<corvane><getaccounts error=\"100\">second</getaccounts></corvane>");
    const QString report = QStringLiteral("<corvane><getreports error=\"100\"><reports/></getreports></corvane>");
    // Different reply bodies show which server answered each GetAccounts.
    second.SetOperationReply(QStringLiteral("getaccounts"), Reply::Envelope(fromSecond));
    m_peer.SetOperationReply(QStringLiteral("getaccounts"), Reply::Envelope(first));
    // getreports is scripted only on the first peer.
    m_peer.SetOperationReply(QStringLiteral("getreports"), Reply::Envelope(report));

    // A first host that cannot be reached (nothing listens on 127.0.0.4):
    // the request never left, so the transport moves it to the second.
    {
        // Kept in a block so this core and its sink are gone before the next part starts.
        auto unreachable = MakeCore(2, {QStringLiteral("127.0.0.4"), QStringLiteral("127.0.0.3")});
        QVERIFY(unreachable);
        ReplySink sink(unreachable.get());
        QVERIFY(unreachable->GetAccounts(kLogin, kSid, &sink, "1OnReply()"));
        QTRY_COMPARE_WITH_TIMEOUT(second.ReceivedCount(), 1, 20000);
        // contains instead of a size check, so the test checks only that the second server's reply
        // reached the slot.
        QTRY_VERIFY_WITH_TIMEOUT(sink.replies.contains("OnReply:" + fromSecond), 20000);
    }

    auto core = MakeCore(2, {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")});
    QVERIFY(core);
    ReplySink sink(core.get());
    // The first host fails after a request that changes something reached
    // it: the server may have acted on it, so it is not sent to the second;
    // its failure is the answer.
    m_peer.EnqueueOperation(QStringLiteral("transferwaittobalance"), Reply::WithFault(Fault::Http500));
    QVERIFY(core->TransferWaitToBalance(kLogin, kSid, 500, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 1, 20000);
    // A failed reply reaches the slot with empty text.
    QCOMPARE(sink.replies.first(), QStringLiteral("OnReply:"));
    // Still the one request from the block above: the changing request was not repeated on the
    // second host.
    QCOMPARE(second.ReceivedCount(), 1);
    // A request that only reads goes to the second all the same: a repeat
    // changes nothing.
    m_peer.EnqueueOperation(QStringLiteral("getaccounts"), Reply::WithFault(Fault::Http500));
    QVERIFY(core->GetAccounts(kLogin, kSid, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 2, 20000);
    QCOMPARE(sink.replies.at(1), "OnReply:" + fromSecond);
    // The second host now has the repeated GetAccounts as well.
    QCOMPARE(second.ReceivedCount(), 2);
    // The next requests still go to the first host, each reply to its own slot.
    QVERIFY(core->GetReport(kLogin, kSid, 0, &sink, "1OnOther()"));
    QVERIFY(core->GetAccounts(kLogin, kSid, &sink, "1OnReply()"));
    // Four on the first peer: the transfer, the failed GetAccounts, GetReport and the last
    // GetAccounts.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer.ReceivedCount(), 4, 20000);
    // The two replies may arrive in either order, so each is looked up by content.
    QTRY_VERIFY_WITH_TIMEOUT(sink.replies.contains("OnOther:" + report) && sink.replies.contains("OnReply:" + first),
                             20000);
    QCOMPARE(second.ReceivedCount(), 2);
    // Four jobs, all for the first host: repeating a request on the second host needs no further
    // SendRequest call.
    QCOMPARE(core->jobs.size(), 4);
    for (const RequestJob& job : std::as_const(core->jobs))
        QCOMPARE(job.request.url().host(), QStringLiteral("127.0.0.2"));
    // Exactly one reply reached OnOther, so no reply was delivered twice.
    QCOMPARE(sink.replies.filter(QStringLiteral("OnOther:")).size(), 1);
}

void KylRequestsSuite::valuesArriveAsText_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("paydata");
    QTest::newRow("angle bracket") << "a<b" << "1<2";
    QTest::newRow("ampersand") << "AT&T" << "&amp; stays text";
    // These values try to close elements and open new ones; the same leaf list as plain text would
    // give shows they stay text.
    QTest::newRow("closing element") << "x</login><sid>forged</sid><login>y" << "</paydata></payment><service>1</service>";
    QTest::newRow("quotes and tabs") << "\"q\" 'a'" << "f1\tf2\t\tf4";
    // Values that look like arg placeholders must arrive unchanged.
    QTest::newRow("percent placeholders") << "%2%3" << "%1";
    QTest::newRow("cyrillic") << "Пётр" << "Счёт 5, ёлка";
}

void KylRequestsSuite::valuesArriveAsText()
{
    QFETCH(QString, login);
    QFETCH(QString, paydata);
    auto core = MakeCore(2, {QStringLiteral("127.0.0.2")});
    QVERIFY(core);
    ReplySink sink(core.get());
    // AuthByLogin with the PIN and without a TPIN, so an empty TPIN is allowed.
    QVERIFY(core->AuthByLogin(login, kPin, QString(), &sink, "1OnReply()", true, false));
    QVERIFY(core->Payment(kLogin, kSid, kPin, QString(), QByteArray(), 42, 15000, paydata, &sink, "1OnReply()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer.ReceivedCount(), 2, 20000);
    const QList<Received> got = m_peer.ReceivedRequests();
    // Index 0 holds the authbylogin leaves and 1 the payment leaves, so the order of arrival does
    // not matter.
    QStringList byOperation[2];
    for (const Received& r : got)
        byOperation[r.operation == QLatin1String("payment") ? 1 : 0] = Leaves(r.decodedText);
    // Leaves resolves references, so equality with the raw inputs shows every character survived
    // escaping; an unescaped value would add leaves or break parsing into "!".
    QCOMPARE(byOperation[0], QStringList({"login=" + login, "pin=" + Md5(kPin)}));
    QCOMPARE(byOperation[1], QStringList({"login=" + kLogin, "sid=" + kSid, "pin=" + Md5(kPin), "service=42",
                                          "accepted=15000", "paydata=" + paydata}));
    // For the tab row the raw document must also carry each tab as &#x09;, e.g. "f1\tf2\t\tf4" as
    // f1&#x09;f2&#x09;&#x09;f4.
    for (const Received& r : got)
        if (r.operation == QLatin1String("payment") && paydata.contains(QLatin1Char('\t')))
            QVERIFY(r.decodedText.contains(QStringLiteral("<paydata>f1&#x09;f2&#x09;&#x09;f4</paydata>")));
    // Both replies are awaited so none arrives during the next row.
    QTRY_COMPARE_WITH_TIMEOUT(sink.replies.size(), 2, 20000);
}

// Runs the suite under a QCoreApplication, whose event loop carries the network replies and the
// QTRY waits.
QTEST_GUILESS_MAIN(KylRequestsSuite)
#include "tst_kylrequests.moc"
