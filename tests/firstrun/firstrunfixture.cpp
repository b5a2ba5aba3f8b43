#include "firstrunfixture.h"

#include <QBuffer>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTest>
#include <QWizard>

#include "authorizationwidget.h"
#include "firstrunwizard.h"
#include "generatekeyspage.h"

namespace firstrun {

const QString Environment::kDatabaseKey = QStringLiteral("w9-station-database-key");
const QString Environment::kResetCode = QStringLiteral("RESET-code-4711");
const QString Environment::kResetPassword = QStringLiteral("after reset 1");
const QString Environment::kRegistrationCode = QStringLiteral("reg-CODE-93117");

void Recorder::Notify(int level, const QString& text)
{
    NotifyTitled(level, TitleForLevel(level), text);
}

void Recorder::NotifyTitled(int level, const QString& title, const QString& text)
{
    notices.append({level, title, text});
    if (onNotice)
        onNotice(notices.last());
}

bool Recorder::Ask(const QString&, const QString&)
{
    return false;
}

int Recorder::Exec(QDialog* dialog)
{
    return exec ? exec(dialog) : int(QDialog::Rejected);
}

QStringList Recorder::Texts() const
{
    QStringList texts;
    for (const Notice& notice : notices)
        texts.append(notice.text);
    return texts;
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

QString ProviderItem(int id, int imageVersion, bool deleted, int group)
{
    return QStringLiteral("<item><id>%1</id><name>Провайдер %1</name><group>%2</group>"
                          "<image_version>%3</image_version><phonets>8-800-555-0000</phonets>"
                          "<message>Проверьте номер</message><tocheck>Спасибо</tocheck>"
                          "<fields>Номер|^\\d{10}$|10</fields>"
                          "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                          "<commission><min>0</min><min_p>0.5</min_p><fix>0</fix><max>0</max><max_p>3.5</max_p>"
                          "<default_p>1.5</default_p></commission>"
                          "<paymentcost><costforpayer>0</costforpayer><costforpayer_p>0</costforpayer_p>"
                          "<costforpayer_append>0</costforpayer_append></paymentcost>"
                          "<checkpaydata>0</checkpaydata><hasnocommissiongate>0</hasnocommissiongate>"
                          "<deleted>%4</deleted><abandon>0</abandon></item>")
        .arg(id)
        .arg(group)
        .arg(imageVersion)
        .arg(deleted ? 1 : 0);
}

QString Dictionary(const QString& name, const QString& items)
{
    return QStringLiteral("<%1>%2</%1>").arg(name, items);
}

QString AllVersions()
{
    return QStringLiteral("providers=\"101\" news=\"45\" commission=\"12\" fastprov=\"7\" firstprov=\"9\" "
                          "margin=\"3\" mynumber=\"5\" userinfo=\"2\"");
}

QString Reference(const QString& dictionaries, const QString& versions)
{
    const QString attributes = versions.isNull() ? AllVersions() : versions;
    return QStringLiteral("<corvane%1><reference error=\"100\">%2</reference></corvane>")
        .arg(attributes.isEmpty() ? QString() : QLatin1Char(' ') + attributes, dictionaries);
}

QString StandardReference(int providers, int taxes, int news)
{
    QString providerItems, order, taxItems, newsItems;
    for (int id = 1; id <= providers; ++id) {
        providerItems += ProviderItem(id, id % 2);
        order += QStringLiteral("<item><provider>%1</provider></item>").arg(id);
    }
    for (int i = 0; i < taxes; ++i)
        taxItems += QStringLiteral("<item><provider>%1</provider><threshold>%2</threshold><type>%3</type>"
                                   "<value>%4</value></item>")
                        .arg(providers > 0 ? i % providers + 1 : 0)
                        .arg((i / qMax(1, providers) + 1) * 1000)
                        .arg(i % 2)
                        .arg(1.5);
    for (int i = 1; i <= news; ++i)
        newsItems += QStringLiteral("<item><id>%1</id><created>2024-03-05 08:09:10</created><type>1</type>"
                                    "<big>0</big><deleted>0</deleted><title>Новость %1</title><text>Текст</text>"
                                    "<image_version>1</image_version></item>")
                         .arg(i);
    return Reference(
        Dictionary(QStringLiteral("providers"), providerItems) + Dictionary(QStringLiteral("firstprov"), order)
        + Dictionary(QStringLiteral("fastprov"), QStringLiteral("<item><provider>1</provider></item>"))
        + Dictionary(QStringLiteral("commission"), taxItems)
        + Dictionary(QStringLiteral("margin"),
                     QStringLiteral("<item><provider>0</provider><night><enable>1</enable><value>1.5</value>"
                                    "<time><begin>22:00:00</begin><end>06:00:00</end></time></night>"
                                    "<holiday><enable>0</enable><value>0</value></holiday></item>"))
        + Dictionary(QStringLiteral("mynumber"),
                     QStringLiteral("<item><provider>1</provider><account>9161234567</account></item>"))
        + Dictionary(QStringLiteral("news"), newsItems)
        + QStringLiteral("<userinfo><title>ООО Агент</title><address>Москва</address><inn>7701234567</inn>"
                         "<support><phone>+7 495 000-00-00</phone><time>9:00-18:00</time></support></userinfo>"));
}

QByteArray PngBytes(int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor(20, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool Environment::Prepare(const QString& corePlugin, QString* error)
{
    if (!root.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString pkiDir = root.path() + QStringLiteral("/pki");
    QDir().mkpath(pkiDir);
    if (!peer::MakePki(pkiDir, &pki, error, kDatabaseKey.toUtf8()))
        return false;
    QDir().mkpath(ProgramDir() + QStringLiteral("/keys"));
    if (!QFile::copy(corePlugin, ProgramDir() + QStringLiteral("/libTavCore.so"))) {
        *error = QStringLiteral("cannot copy the core plug-in");
        return false;
    }
    // The processing server's public key, as the installation provides it.
    if (!QFile::copy(pki.serverPublicKey, ProgramDir() + QStringLiteral("/keys/server_public.pem"))) {
        *error = QStringLiteral("cannot provision the server key");
        return false;
    }
    // The key upload goes over HTTPS to the peer, whose certificate the test
    // CA signed.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(pki.caCertificate);
    QSslConfiguration::setDefaultConfiguration(ssl);
    return true;
}

Station::Station(const Environment& environment) : env(environment)
{
    QDir().mkpath(DataDir());
    QDir(DataDir()).removeRecursively();  // a fresh data folder: not there yet
    qputenv("KESTRUM_DATA_DIR", QFile::encodeName(DataDir()));
    qputenv("KESTRUM_SETTINGS", QFile::encodeName(SettingsPath()));
}

Station::~Station()
{
    peer.Stop();
}

bool Station::WriteSettings(bool withReset, const QStringList& groups)
{
    QString text = QStringLiteral("[database]\nkey = %1\n\n[wallet]\npoint_id = 11\nkey_pass_phrase =\n"
                                  "database_key =\n\n[servers]\n")
                       .arg(Environment::kDatabaseKey);
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("group%1 = %2\n").arg(i).arg(i < groups.size() ? groups.at(i) : QStringLiteral("127.0.0.1"));
    text += QStringLiteral("\n[administrator]\nreset_code = %1\nreset_password = %2\n")
                .arg(withReset ? Environment::kResetCode : QString(),
                     withReset ? QStringLiteral("\"%1\"").arg(Environment::kResetPassword) : QString());
    QFile file(SettingsPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool Station::StartPeer(QString* error)
{
    peer::Config config = peer::Config::Standard();
    config.serverPrivateKeyPath = env.Pki().serverPrivateKey;
    config.tlsCertificatePath = env.Pki().tlsCertificate;
    config.tlsPrivateKeyPath = env.Pki().tlsPrivateKey;
    if (!peer.Start(config, error))
        return false;
    qputenv("KESTRUM_PORT_PROCESSING", QByteArray::number(peer.Port(QStringLiteral("processing"))));
    qputenv("KESTRUM_PORT_KEYS", QByteArray::number(peer.Port(QStringLiteral("key"))));
    qputenv("KESTRUM_PORT_IMAGES", QByteArray::number(peer.Port(QStringLiteral("image"))));
    qputenv("KESTRUM_PORT_UPDATES", QByteArray::number(peer.Port(QStringLiteral("update"))));

    const QString keyFile = Path(QStringLiteral("uploaded_agent_public.pem"));
    peer.SetHandler("/loadkeyxml", [this, keyFile](const peer::Received& request) {
        // The server learns the agent's key from the upload.
        QDomDocument document;
        if (document.setContent(QString::fromUtf8(request.body))) {
            const QByteArray key = document.documentElement().firstChildElement(QStringLiteral("key")).text().toUtf8();
            QFile file(keyFile);
            if (!key.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                file.write(key);
                file.close();
                if (peer.SetEnvelopeKeys("/fcgixmld", keyFile, env.Pki().serverPrivateKey))
                    uploadedKey = key;
            }
        }
        peer::Reply reply;
        reply.text = keyReply;
        reply.raw = true;
        reply.contentType = "text/xml";
        return reply;
    });
    peer.SetHandler("/fcgixmld", [this](const peer::Received& request) {
        if (!request.decoded)
            return peer::Reply::ServerError(200);
        return peer::Reply::Envelope(reference);
    });
    return true;
}

std::unique_ptr<MainWindow> Station::Start()
{
    MainWindowOptions options;
    options.programDir = env.ProgramDir();
    options.dialogs = &dialogs;
    options.processingPort = peer.IsRunning() ? peer.Port(QStringLiteral("processing")) : 0;
    options.checkForUpdates = false;
    options.quit = [this]() { ++quits; };
    return std::make_unique<MainWindow>(options);
}

QString Station::LogText() const
{
    QString text;
    const QDir logs(DataDir() + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool SignIn(MainWindow* window, const QString& password, int userIndex)
{
    AuthorizationWidget* signIn = window ? window->GetAuthorizationWidget() : nullptr;
    if (!signIn)
        return false;
    auto* users = signIn->findChild<QComboBox*>(QStringLiteral("userNameBox"));
    auto* box = signIn->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
    auto* login = signIn->findChild<QPushButton*>(QStringLiteral("loginButton"));
    if (!users || !box || !login)
        return false;
    users->setCurrentIndex(userIndex);
    box->setText(password);
    login->click();
    return true;
}

bool ClickButton(QWidget* parent, const char* objectName)
{
    auto* button = parent ? parent->findChild<QPushButton*>(QLatin1String(objectName)) : nullptr;
    if (!button || !button->isEnabled())
        return false;
    button->click();
    return true;
}

bool FillKeysPage(FirstRunWizard* wizard, const QString& point, const QString& login, const QString& code)
{
    GenerateKeysPage* page = wizard->KeysPage();
    auto* pointBox = page->findChild<QLineEdit*>(QStringLiteral("pointIDBox"));
    auto* loginBox = page->findChild<QLineEdit*>(QStringLiteral("loginBox"));
    auto* codeBox = page->findChild<QLineEdit*>(QStringLiteral("passwordBox"));
    if (!pointBox || !loginBox || !codeBox)
        return false;
    pointBox->setText(point);
    loginBox->setText(login);
    codeBox->setText(code);
    return true;
}

} // namespace firstrun
