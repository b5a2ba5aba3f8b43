// The core's road end to end against the local test peer: start-up, agent
// key generation and upload, key loading, a reference request through the
// envelope, every parser, and the dictionaries stored whole, versions last.
#include <QTest>

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "common/metatypes.h"
#include "peerpki.h"
#include "tavcore.h"
#include "peerroute.h"
#include "testpeer.h"

using namespace peer;

namespace {

// Serves as both the database key and the agent key passphrase, so the closing log check can look
// for a single string.
const QString kPassphrase = QStringLiteral("agent pass 'phrase'");

// Takes every reply the transport hands over, as the main program's reply
// slots do, and releases it through the core's reader.
class ReplySink : public QObject
{
    Q_OBJECT
public:
    // The raw flag is fixed at construction and picks the reader for every reply: ReadRawResponse
    // keeps bytes in raws, ReadResponse keeps text in texts. The core pointer is only borrowed.
    explicit ReplySink(ITavCore* core, bool raw) : core(core), raw(raw) {}
    QStringList texts;
    QList<QByteArray> raws;
    // Counts every reply, whichever list took it; the tests poll this with QTest::qWaitFor to know
    // a reply has arrived.
    int calls = 0;

public Q_SLOTS:
    // Reached through the member string "1OnReply()", which is the form Qt's SLOT macro produces,
    // so the transport can connect it by name.
    void OnReply()
    {
        // sender() is the reply object that emitted the signal, so one sink can serve replies
        // without holding them itself.
        auto* reply = qobject_cast<QNetworkReply*>(sender());
        ++calls;
        if (raw)
            raws << core->ReadRawResponse(reply);
        else
            texts << core->ReadResponse(reply);
    }

private:
    ITavCore* core;
    bool raw;
};

QString Item(const QString& body) { return QStringLiteral("<item>%1</item>").arg(body); }

// Only the id and name vary. For example, ProviderItem(101, "Связь") yields one item with id 101,
// a ten-digit account field, and payments from 100 to 1500000.
QString ProviderItem(int id, const QString& name)
{
    return Item(QStringLiteral("<id>%1</id><name>%2</name><group>1</group><image_version>0</image_version>"
                               "<fields>Номер|^\\d{10}$|10</fields>"
                               "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                               "<commission><min>0</min><min_p>0</min_p><fix>0</fix><max>0</max>"
                               "<max_p>0</max_p><default_p>1.5</default_p></commission>"
                               "<deleted>0</deleted>")
                    .arg(id)
                    .arg(name));
}

// A reference reply: versions on the document element, the result element
// with "error" 100, and one element per dictionary.
QString ReferenceReply(int version, const QString& fastprovItems)
{
    QString body;
    // Two providers, 101 and 102, so the first store is expected to leave exactly two providers.
    body += QStringLiteral("<providers>%1%2</providers>")
                .arg(ProviderItem(101, QStringLiteral("Связь")), ProviderItem(102, QStringLiteral("Интернет")));
    // The order dictionary lists 102 before 101, the reverse of their ids.
    body += QStringLiteral("<firstprov>%1%2</firstprov>")
                .arg(Item(QStringLiteral("<provider>102</provider>")), Item(QStringLiteral("<provider>101</provider>")));
    // The favourites are inserted verbatim, which lets the second reply carry a duplicate
    // provider.
    body += QStringLiteral("<fastprov>%1</fastprov>").arg(fastprovItems);
    // The tax value equals the version, so version 1 gives a stored Value of 1.0 and version 2
    // gives 2.0. The test checks both values through GetTaxesForProvider.
    body += QStringLiteral("<commission>%1</commission>")
                .arg(Item(QStringLiteral("<provider>101</provider><threshold>1000</threshold><type>1</type><value>%1</value>")
                              .arg(version)));
    body += QStringLiteral("<margin>%1</margin>")
                .arg(Item(QStringLiteral("<provider>0</provider><night><enable>1</enable><value>1.5</value>"
                                         "<time><begin>22:00:00</begin><end>06:00:00</end></time></night>"
                                         "<holiday><enable>0</enable><value>0</value></holiday>")));
    body += QStringLiteral("<mynumber>%1</mynumber>")
                .arg(Item(QStringLiteral("<provider>101</provider><account>9161234567</account>")));
    body += QStringLiteral("<news>%1</news>")
                .arg(Item(QStringLiteral("<id>7</id><created>2026-12-01 10:00:00</created><type>0</type><big>0</big>"
                                         "<deleted>0</deleted><title>Новость %1</title><body>Текст</body>"
                                         "<image_version>0</image_version>")
                              .arg(version)));
    // The title becomes the agent's Name, so "Агент 1" and "Агент 2" show which reply was stored
    // last.
    body += QStringLiteral("<userinfo><title>Агент %1</title><address>Москва</address><inn>7701234567</inn>"
                           "<support><phone>+7 495 000-00-00</phone><time>9-18</time></support></userinfo>")
                .arg(version);
    // All eight dictionary names carry the same version, which matches the eight versions the test
    // expects after the first store.
    const QString versions = QStringLiteral(
                                 "providers=\"%1\" news=\"%1\" commission=\"%1\" fastprov=\"%1\" firstprov=\"%1\" "
                                 "margin=\"%1\" mynumber=\"%1\" userinfo=\"%1\"")
                                 .arg(version);
    // The two-argument arg fills both placeholders in one pass, so any percent sequence inside the
    // version attributes is not substituted again.
    return QStringLiteral("<corvane %1><reference error=\"100\">%2</reference></corvane>").arg(versions, body);
}

// Keeps every id as given, duplicates included, one item per id.
QString Favorites(const QList<int>& ids)
{
    QString items;
    for (int id : ids)
        items += Item(QStringLiteral("<provider>%1</provider>").arg(id));
    return items;
}

// Replaces one dictionary and its version in one transaction: the version is
// written last, and only when every row was stored.
bool StoreDictionary(ITavCore* core, const QString& name, int version, const std::function<bool()>& rows)
{
    // The lambda's result decides the transaction. The test relies on a false result also undoing
    // the rows that were cleared or added before the failure.
    return core->RunInTransaction([&]() {
        if (!rows())
            return false;
        // An empty Name means no version row exists yet, so the row is added. Otherwise the
        // existing row is updated and keeps its ID.
        const DictionaryVersion current = core->GetDictionaryVersion(name);
        const DictionaryVersion next(current.ID, name, version);
        return current.Name.isEmpty() ? core->AddDictionaryVersion(next) : core->UpdateDictionaryVersion(next);
    });
}

// Every dictionary of a reference reply, each stored whole or not at all.
QMap<QString, bool> StoreReply(ITavCore* core, const QString& text)
{
    // Versions are read from the document element. A name missing there reads as 0 through
    // value(), so its dictionary would be stored as version 0.
    QMap<QString, int> versions;
    for (const DictionaryVersion& v : core->ParseDictionariesVersions(text))
        versions.insert(v.Name, v.Version);
    QMap<QString, bool> stored;
    // Each dictionary is parsed before its own transaction, so a parse result never depends on an
    // earlier store.
    const QList<Provider> providers = core->ParseProvidersDictionary(text);
    stored["providers"] = StoreDictionary(core, "providers", versions.value("providers"), [&]() {
        for (const Provider& p : providers) {
            // A provider counts as known when the lookup returns its own id. Providers are updated
            // or added but never cleared, so one missing from a reply stays stored.
            const bool known = core->GetProviderByID(p.ProviderID).ProviderID == p.ProviderID;
            if (!(known ? core->UpdateProvider(p) : core->AddProvider(p)))
                return false;
        }
        return true;
    });
    const QList<ProviderOrder> order = core->ParseProvidersOrderDictionary(text);
    stored["firstprov"] = StoreDictionary(core, "firstprov", versions.value("firstprov"), [&]() {
        // Clearing runs inside the same transaction as the adds. If an add later fails, the
        // previous rows come back along with the previous version.
        if (!core->ClearProvidersOrders())
            return false;
        for (const ProviderOrder& o : order)
            if (!core->AddProviderOrder(o, false))
                return false;
        return true;
    });
    const QList<ProviderOrder> favorites = core->ParseFavoriteProvidersDictionary(text);
    stored["fastprov"] = StoreDictionary(core, "fastprov", versions.value("fastprov"), [&]() {
        if (!core->ClearFavoriteProviders())
            return false;
        for (const ProviderOrder& f : favorites)
            if (!core->AddFavoriteProvider(f, false))
                return false;
        return true;
    });
    const QList<Tax> taxes = core->ParseTaxesDictionary(text);
    stored["commission"] = StoreDictionary(core, "commission", versions.value("commission"), [&]() {
        if (!core->ClearTaxes())
            return false;
        for (const Tax& t : taxes)
            if (!core->AddTax(t, false))
                return false;
        return true;
    });
    const QList<PaymentMargin> margins = core->ParsePaymentMarginsDictionary(text);
    stored["margin"] = StoreDictionary(core, "margin", versions.value("margin"), [&]() {
        if (!core->ClearPaymentMargins())
            return false;
        for (const PaymentMargin& m : margins)
            if (!core->AddPaymentMargin(m))
                return false;
        return true;
    });
    const QList<FavoriteAccount> accounts = core->ParseFavoriteAccountsDictionary(text);
    stored["mynumber"] = StoreDictionary(core, "mynumber", versions.value("mynumber"), [&]() {
        if (!core->ClearFavoriteAccounts())
            return false;
        for (const FavoriteAccount& a : accounts)
            if (!core->AddFavoriteAccount(a))
                return false;
        return true;
    });
    const QList<NewsArticle> news = core->ParseNewsDictionary(text);
    // News is only added; nothing is cleared first.
    stored["news"] = StoreDictionary(core, "news", versions.value("news"), [&]() {
        for (const NewsArticle& n : news)
            if (!core->AddNewsArticle(n))
                return false;
        return true;
    });
    const AgentInfo info = core->ParseAgentInfo(text);
    stored["userinfo"] = StoreDictionary(core, "userinfo", versions.value("userinfo"), [&]() {
        // An empty Name stands for "no agent row yet", the same rule as for dictionary versions.
        return core->GetAgentInfo().Name.isEmpty() ? core->AddAgentInfo(info) : core->UpdateAgentInfo(info);
    });
    return stored;
}

} // namespace

class CoreRoadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void referenceRequestIsStoredWholeWithVersionsLast();

private:
    QString SendReference(TavCore& core, TestPeer& peer);

    // Holds the generated certificates and keys for the whole test case; pki records their paths.
    QTemporaryDir pkiDir;
    Pki pki;
};

// Builds the test PKI once. It then adds its CA to the default SSL configuration, so later HTTPS
// connections, such as the key upload, accept the peer's TLS certificate.
void CoreRoadTest::initTestCase()
{
    RegisterCommonMetaTypes();
    QVERIFY(pkiDir.isValid());
    QString error;
    QVERIFY2(MakePki(pkiDir.path(), &pki, &error), qPrintable(error));
    QFile ca(pki.caCertificate);
    QVERIFY(ca.open(QIODevice::ReadOnly));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(ca.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QString CoreRoadTest::SendReference(TavCore& core, TestPeer& peer)
{
    // Asks for every dictionary from version 0, with providers requested in full.
    const QString request = QStringLiteral(
        "<corvane><reference><providers full=\"1\">0</providers><news>0</news><commission>0</commission>"
        "<margin>0</margin><fastprov>0</fastprov><firstprov>0</firstprov><mynumber>0</mynumber>"
        "<userinfo>0</userinfo></reference></corvane>");
    // An empty body means preparation failed. The loop allows up to five more attempts, six calls
    // in all, before giving up with an empty result.
    SignedRequest signedRequest = core.PrepareRequest(QStringLiteral("7001"), request);
    for (int attempt = 0; attempt < 5 && signedRequest.body.isEmpty(); ++attempt)
        signedRequest = core.PrepareRequest(QStringLiteral("7001"), request);
    if (signedRequest.body.isEmpty())
        return QString();

    // Plain HTTP to the peer's processing port; the request's protection rests on the signed,
    // encoded body and the headers below.
    QNetworkRequest networkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/fcgixmld")
                                            .arg(peer.Port(QStringLiteral("processing")))));
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("corvane/xml"));
    networkRequest.setRawHeader("Accept-Encoding", "gzip");
    networkRequest.setRawHeader("Content-Encoding", "gzip");
    // Point, signature and code come from PrepareRequest, and the peer uses them to verify the
    // body.
    networkRequest.setRawHeader("Corv-Point", signedRequest.point.toLatin1());
    networkRequest.setRawHeader("Corv-Sign", signedRequest.sign.toLatin1());
    networkRequest.setRawHeader("Corv-Kod", signedRequest.code.toLatin1());
    networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, signedRequest.bodyLength);

    // The sink lives on the stack until the wait below ends; the job only carries a pointer to it.
    ReplySink sink(&core, false);
    RequestJob job;
    job.receiver = &sink;
    job.member = "1OnReply()";
    job.method = 1;
    job.request = networkRequest;
    job.body = signedRequest.body;
    if (!core.SendRequest(job))
        return QString();
    // Waits up to 20 seconds for exactly one reply. A timeout returns an empty string, which
    // callers treat as failure.
    if (!QTest::qWaitFor([&]() { return sink.calls == 1; }, 20000))
        return QString();
    // value(0) gives an empty string if no text was collected.
    return sink.texts.value(0);
}

void CoreRoadTest::referenceRequestIsStoredWholeWithVersionsLast()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // program/keys holds the provisioned server key; data/keys receives the agent keys and the
    // server key copied beside them.
    QDir(dir.path()).mkpath(QStringLiteral("program/keys"));
    QDir(dir.path()).mkpath(QStringLiteral("data/keys"));
    const QString provisioned = dir.filePath(QStringLiteral("program/keys/server_public.pem"));
    QVERIFY(QFile::copy(pki.serverPublicKey, provisioned));
    const QString privateKey = dir.filePath(QStringLiteral("data/keys/private.pem"));
    const QString publicKey = dir.filePath(QStringLiteral("data/keys/public.pem"));
    const QString serverKey = dir.filePath(QStringLiteral("data/keys/server_public.pem"));

    // Start-up.
    TavCore core;
    CoreSettings settings;
    settings.logToFile = 1;
    settings.logLevel = 0;
    // The test later reads this file to check that no secret was written to it.
    settings.logFilePath = dir.filePath(QStringLiteral("core.log"));
    settings.dbPath = dir.filePath(QStringLiteral("data/tavo5"));
    settings.dbKey = kPassphrase;
    settings.hosts = QStringList{QStringLiteral("127.0.0.1")};
    settings.serverPublicKeySource = provisioned;
    QVERIFY(core.Init(settings));

    // Agent keys, with the server's key copied beside them.
    QVERIFY(core.GenerateKeys(privateKey, publicKey, kPassphrase, 512));
    // Masks the permissions down to group and other read bits and requires both to be clear.
    QCOMPARE(QFileInfo(privateKey).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QFile provisionedFile(provisioned), copiedFile(serverKey);
    QVERIFY(provisionedFile.open(QIODevice::ReadOnly) && copiedFile.open(QIODevice::ReadOnly));
    // Proves GenerateKeys copied the provisioned server key byte for byte.
    QCOMPARE(copiedFile.readAll(), provisionedFile.readAll());

    // The peer verifies requests with the newly generated agent key.
    TestPeer peer;
    Config config = Config::Standard();
    // The peer checks signatures with the agent public key just generated and replies using the
    // server private key.
    config.agentPublicKeyPath = publicKey;
    config.serverPrivateKeyPath = pki.serverPrivateKey;
    config.tlsCertificatePath = pki.tlsCertificate;
    config.tlsPrivateKeyPath = pki.tlsPrivateKey;
    QString error;
    QVERIFY2(peer.Start(config, &error), qPrintable(error));

    // Key upload over HTTPS.
    const Route route(peer);
    // The canned reply is queued before the upload is sent.
    peer.Enqueue("/loadkeyxml", Reply::Raw(QByteArrayLiteral(
                                               "<?xml version=\"1.0\" encoding=\"koi8-r\"?>"
                                               "<response><error>0</error><local_id>0</local_id></response>")));
    core.SetServerHost(QStringLiteral("127.0.0.1"));
    // A raw sink, because the upload reply is checked as bytes for its error element.
    ReplySink upload(&core, true);
    QVERIFY(core.LoadKeyToServer(publicKey, QStringLiteral("7001"), QStringLiteral("agent"),
                                 QStringLiteral("registration-code-XYZ"), &upload, "1OnReply()"));
    QVERIFY(QTest::qWaitFor([&]() { return upload.calls == 1; }, 20000));
    QVERIFY(upload.raws.value(0).contains("<error>0</error>"));
    const Received keyRequest = peer.LastReceived();
    QCOMPARE(keyRequest.path, QByteArray("/loadkeyxml"));
    QFile publicFile(publicKey);
    QVERIFY(publicFile.open(QIODevice::ReadOnly));
    const QByteArray publicPem = publicFile.readAll();
    const QByteArray pemBody = publicPem.split('\n').value(1).trimmed();
    QVERIFY(!pemBody.isEmpty());
    QVERIFY2(keyRequest.body.contains(pemBody), keyRequest.body.constData());

    // Keys loaded as a regular start loads them.
    QVERIFY(core.LoadKeys(privateKey, serverKey));

    // First reference reply: every dictionary stored, versions last.
    peer.Enqueue("/fcgixmld", Reply::Envelope(ReferenceReply(1, Favorites({101, 102}))));
    const QString first = SendReference(core, peer);
    QVERIFY2(!first.isEmpty(), "no decoded reply");
    // The peer decoded the envelope, and the request text arrived intact.
    QVERIFY(peer.LastReceived().decoded);
    QVERIFY(peer.LastReceived().decodedText.contains(QStringLiteral("<providers full=\"1\">0</providers>")));
    const QMap<QString, bool> stored = StoreReply(&core, first);
    // Any dictionary that failed to store is reported by its name.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        QVERIFY2(it.value(), qPrintable(it.key()));
    QCOMPARE(core.GetProviders().size(), 2);
    QCOMPARE(core.GetFavoriteProviders(false).size(), 2);
    QCOMPARE(core.GetTaxesForProvider(101, false).value(0).Value, 1.0f);
    QCOMPARE(core.GetAgentInfo().Name, QStringLiteral("Агент 1"));
    const QList<DictionaryVersion> versions = core.GetDictionariesVersions();
    // One version row per dictionary name, each at version 1.
    QCOMPARE(versions.size(), 8);
    for (const DictionaryVersion& v : versions)
        QCOMPARE(v.Version, 1);

    // Second reply: the favourites name one provider twice, which the store
    // refuses. That dictionary and its version stay as they were; the others
    // move on to version 2.
    peer.Enqueue("/fcgixmld", Reply::Envelope(ReferenceReply(2, Favorites({102, 102}))));
    const QString second = SendReference(core, peer);
    QVERIFY(!second.isEmpty());
    const QMap<QString, bool> secondStored = StoreReply(&core, second);
    QVERIFY(!secondStored.value("fastprov"));
    QCOMPARE(core.GetDictionaryVersion(QStringLiteral("fastprov")).Version, 1);
    const QList<ProviderOrder> favorites = core.GetFavoriteProviders(false);
    // Still two favourites after ClearFavoriteProviders ran, so the failed transaction restored
    // them.
    QCOMPARE(favorites.size(), 2);
    // Commission moved to version 2 on its own, independent of the failed favourites.
    QCOMPARE(core.GetDictionaryVersion(QStringLiteral("commission")).Version, 2);
    QCOMPARE(core.GetTaxesForProvider(101, false).value(0).Value, 2.0f);
    QCOMPARE(core.GetAgentInfo().Name, QStringLiteral("Агент 2"));

    // The registration code never reached the log, though the level was 0.
    QFile log(settings.logFilePath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logBytes = log.readAll();
    QVERIFY(!logBytes.isEmpty());
    QVERIFY(!logBytes.contains("registration-code-XYZ"));
    // Neither the registration code nor the passphrase may appear among the logged bytes.
    QVERIFY(!logBytes.contains(kPassphrase.toUtf8()));
}

// No GUI application object, but an event loop still runs for QTest::qWaitFor and the network
// replies.
QTEST_GUILESS_MAIN(CoreRoadTest)
#include "tst_coreroad.moc"
