/*
 * Sets up a first-run workstation test against a local test peer. Environment::Prepare runs once:
 * it makes the test keys and CA and fills a program folder with the core plug-in, the SQL driver
 * library and the server public key, then makes the process's default TLS configuration trust the
 * test CA. Each Station gets its own data folder and settings file, named through environment
 * variables, and its own peer. The peer's handlers read the Station's fields on every request.
 * Start builds the main window on the peer's ports only if StartPeer already ran, so call
 * WriteSettings and StartPeer before Start; WaitFor, ClickButton, FillKeysPage and WalkWizard then
 * drive the GUI through the event loop.
 */
#include "firstrunfixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTest>
#include <QWizard>

#include "authorizationwidget.h"
#include "firstrunwizard.h"
#include "generatekeyspage.h"
#include "loaddictionariespage.h"
#include "peerroute.h"
#include "usersettingspage.h"

namespace firstrun {

const QString Environment::kDatabaseKey = QStringLiteral("w9-station-database-key");
const QString Environment::kResetCode = QStringLiteral("RESET-code-4711");
const QString Environment::kResetPassword = QStringLiteral("after reset 1");
const QString Environment::kRegistrationCode = QStringLiteral("reg-CODE-93117");

// The condition is checked before the clock, so it returns true even if it only becomes true just
// past the deadline; each pass runs events for up to 20 ms and then waits 5 ms, so a timeout is
// noticed about 25 ms late at most.
bool WaitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        // Queued signals, socket replies and timers run only here, so a condition that waits on
        // the program's network work can come true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Stops at the first failing step with `error` set, leaving the later steps undone; QFile::copy
// does not overwrite, so a second Prepare on the same root fails at the plug-in copy.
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
    // With the SQL driver library it finds beside itself, as in an installation.
    const QString driver = QStringLiteral("/libkestrum_sqlcipher.so");
    // The driver is taken from the folder the given plug-in sits in, so both must come from the
    // same build folder.
    if (!QFile::copy(QFileInfo(corePlugin).absolutePath() + driver, ProgramDir() + driver)) {
        *error = QStringLiteral("cannot copy the SQL driver library");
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
    // mkpath then removeRecursively leaves no data folder at all, whatever the temporary folder
    // held.
    QDir().mkpath(DataDir());
    QDir(DataDir()).removeRecursively();  // a fresh data folder: not there yet
    // These variables are process-wide, so constructing a second Station replaces the first one's
    // values.
    qputenv("KESTRUM_DATA_DIR", QFile::encodeName(DataDir()));
    qputenv("KESTRUM_SETTINGS", QFile::encodeName(SettingsPath()));
}

Station::~Station()
{
    // Runs before the members are destroyed, so the listeners close while the station's folder and
    // fields still exist.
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
    // Owner read and write only, set after the contents are written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool Station::StartPeer(QString* error)
{
    // Standard() with no arguments takes the peer's own port choice; Start reads those ports back
    // through peer::Route::PortsOf.
    peer::Config config = peer::Config::Standard();
    config.serverPrivateKeyPath = env.Pki().serverPrivateKey;
    config.tlsCertificatePath = env.Pki().tlsCertificate;
    config.tlsPrivateKeyPath = env.Pki().tlsPrivateKey;
    if (!peer.Start(config, error))
        return false;

    const QString keyFile = Path(QStringLiteral("uploaded_agent_public.pem"));
    // Captures `this`, so keyAnswer, keyReply, keyFaults and holdKeyReply are read at each upload,
    // and a test may change them between uploads. The reply goes out even when no key was read;
    // uploadedKey changes only after the peer adopts the key for /fcgixmld.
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
        reply.text = keyAnswer ? keyAnswer() : keyReply;
        reply.raw = true;
        reply.contentType = "text/xml";
        reply.faults = keyFaults;
        reply.hold = holdKeyReply;
        return reply;
    });
    // A request the peer could not decode gets ServerError(200); otherwise the current `reference`
    // goes back in an envelope, whatever the request asked.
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
    // The program reaches the peer as a site's installation names its ports.
    ServerEndpoints::Ports ports = peer.IsRunning() ? peer::Route::PortsOf(peer) : ServerEndpoints::Ports();
    for (const ServerEndpoints::Service service :
         {ServerEndpoints::Service::Processing, ServerEndpoints::Service::Keys, ServerEndpoints::Service::Images,
          ServerEndpoints::Service::Updates, ServerEndpoints::Service::Wallet}) {
        if (otherPorts.Of(service) > 0)
            ports.Set(service, otherPorts.Of(service));
    }
    options.processingPort = ports.processing;
    options.keyPort = ports.keys;
    options.imagePort = ports.images;
    options.updatePort = ports.updates;
    options.walletPort = ports.wallet;
    options.checkForUpdates = false;
    // The program's quit request only counts up `quits`, so a test can check it without the
    // process ending.
    options.quit = [this]() { ++quits; };
    auto window = std::make_unique<MainWindow>(options);
    // The whole start, its later turns included.
    window->FinishStart();
    return window;
}

QString Station::LogText() const
{
    QString text;
    const QDir logs(DataDir() + QStringLiteral("/logs"));
    // Files are read in entryList order (by name), and unreadable ones are skipped; with no logs
    // folder the text is empty.
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool ClickButton(QWidget* parent, const char* objectName)
{
    // False when there is no parent, no QPushButton with that object name, or the button is
    // disabled; nothing is clicked then.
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
    // Nothing is filled unless all three boxes exist; the code goes into the box named
    // passwordBox.
    if (!pointBox || !loginBox || !codeBox)
        return false;
    pointBox->setText(point);
    loginBox->setText(login);
    codeBox->setText(code);
    return true;
}

bool WalkWizard(FirstRunWizard* wizard, const QString& point, const QString& code, const QString& password)
{
    wizard->show();
    // Each Next is clicked without checking the page it lands on; a step that fails shows up as a
    // missing button, a disabled button, or a 60-second wait that runs out.
    wizard->button(QWizard::NextButton)->click();
    GenerateKeysPage* keys = wizard->KeysPage();
    if (!FillKeysPage(wizard, point, QStringLiteral("agent"), code) || !ClickButton(keys, "generateKeysButton")
        || !WaitFor([keys]() { return !keys->IsWaiting(); }, 60000))
        return false;
    wizard->button(QWizard::NextButton)->click();
    LoadDictionariesPage* load = wizard->DictionariesPage();
    if (!ClickButton(load, "updateDictionariesButton") || !WaitFor([load]() { return !load->IsWaiting(); }, 60000))
        return false;
    wizard->button(QWizard::NextButton)->click();
    UserSettingsPage* page = wizard->PasswordPage();
    page->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(password);
    page->findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox"))->setText(password);
    if (!ClickButton(page, "changePasswordButton")
        || !WaitFor([page]() { return !page->IsStoring(); }, 60000))
        return false;
    // True once Finish is clicked; the wizard's own result is not checked here.
    wizard->button(QWizard::FinishButton)->click();
    return true;
}

} // namespace firstrun
