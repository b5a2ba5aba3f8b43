/*
 * Runs the wallet end to end against a local test peer. `Keys::Make` builds two key sets in a
 * temporary folder and adds the core set's CA to the process-wide TLS defaults. `Road::Prepare`
 * copies the wallet keys into the station's program folder, writes installation settings and
 * starts the peer with a wallet listener, then attaches payment and wallet servers to it. `Start`
 * opens a real `MainWindow`; when the data folder has no config.xml, it first runs a registration
 * pass and closes it. The other methods drive widgets by object name, script the scanner through
 * `hlv`, and read state back for failure messages. Every dialog goes through `dialogs.exec`, which
 * `Open` wraps for the first-run wizard and restores afterwards.
 */
#include "walletroad.h"

#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSslConfiguration>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>

#include "fastpaymentwidget.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kyltpindialog.h"
#include "paymentfield.h"
#include "providerslistwidget.h"
#include "itavcore.h"
#include "requestsmanager.h"

namespace walletroad {

// The first run sets this as the administrator's password, and every later start types it at
// sign-in.
const QString kOperatorPassword = QStringLiteral("operator-password-1");

const QString Road::kWalletPassPhrase = QStringLiteral("0123456789abcdef0123456789abcdef");

// Each round handles pending events for up to 20 ms and then sleeps 2 ms, so a timeout can overrun
// `ms` by about one round. If `done` already holds, this returns true at once, even with `ms` 0.
bool WaitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

bool Keys::Make(QString* error)
{
    // `dir` is invalid when the temporary folder could not be created; both key sets live under
    // it.
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString coreDir = dir.filePath(QStringLiteral("core"));
    const QString walletDir = dir.filePath(QStringLiteral("wallet"));
    QDir().mkpath(coreDir);
    QDir().mkpath(walletDir);
    // The core set is protected by the station's database key and the wallet set by
    // `kWalletPassPhrase`; on failure `MakePki` has already filled `error`.
    if (!peer::MakePki(coreDir, &core, error, shelltest::Station::kDatabaseKey.toUtf8()))
        return false;
    if (!peer::MakePki(walletDir, &wallet, error, Road::kWalletPassPhrase.toUtf8()))
        return false;
    // The wallet trusts the test CA of the peer's TLS certificate.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(core.caCertificate));
    // This replaces the default for the whole process, so it must run before any wallet connection
    // is opened.
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

Road::Road(const Keys& keys)
    : keys(keys), station(QStringLiteral(TAVCORE_PLUGIN_PATH), QStringLiteral(KYLCORE_PLUGIN_PATH))
{
    // Messages are recorded; the offer is accepted; nothing else is run.
    dialogs.exec = [this](QDialog* dialog) {
        // Only the agreement widget is accepted and counted in `offersShown`; every other dialog
        // is rejected after being recorded.
        if (dialog->objectName() == QLatin1String("KylAgreementWidget")) {
            ++offersShown;
            return int(QDialog::Accepted);
        }
        return int(QDialog::Rejected);
    };
}

Road::~Road()
{
    // The scan is stopped and the window destroyed before the scanner script is reset.
    Stop();
    hlv.Reset();
}

bool Road::Prepare(QString* error)
{
    // If the scanner library failed to load, its own error text is passed on.
    if (!hlv.IsLoaded()) {
        *error = QStringLiteral("scanner library: ") + hlv.ErrorString();
        return false;
    }
    // Clears any script left over, so each road starts with no queued scans.
    hlv.Reset();
    if (!station.IsValid() || !station.WriteInstallSettings(QStringLiteral("127.0.0.4"))) {
        *error = QStringLiteral("installation settings not written");
        return false;
    }
    const QString keysDir = station.ProgramDir() + QStringLiteral("/keys");
    QDir().mkpath(keysDir);
    // `QFile::copy` does not overwrite, so the keys folder must not already hold these two files.
    if (!QFile::copy(keys.wallet.agentPrivateKey, keysDir + QStringLiteral("/kyl_priv.key"))
        || !QFile::copy(keys.wallet.serverPublicKey, keysDir + QStringLiteral("/kyl_pub.pem"))) {
        *error = QStringLiteral("wallet keys not provisioned");
        return false;
    }

    peer::Config config = peer::Config::Standard();
    config.address = QHostAddress(QStringLiteral("127.0.0.4"));
    // The "wallet" listener's actual port is read back later through `peer.Port` in `Open`.
    config.listeners.append({QStringLiteral("wallet"), 0, true});
    config.agentPublicKeyPath = keys.core.agentPublicKey;
    config.serverPrivateKeyPath = keys.core.serverPrivateKey;
    config.tlsCertificatePath = keys.core.tlsCertificate;
    config.tlsPrivateKeyPath = keys.core.tlsPrivateKey;
    config.walletAgentPublicKeyPath = keys.wallet.agentPublicKey;
    config.walletServerPrivateKeyPath = keys.wallet.serverPrivateKey;
    if (!peer.Start(config, error))
        return false;
    // Both servers are created only after the peer has started, so they stay null when `Prepare`
    // fails; `Describe` dereferences `server` and so needs a successful `Prepare`.
    payments = new peer::PaymentServer(&peer);
    server = new peer::WalletServer(&peer);
    server->SetServices(peer::WalletServer::DemoServices());
    server->SetThresholds(peer::WalletServer::DemoThresholds());
    return true;
}

bool Road::Start()
{
    Stop();
    // The first run is detected by the absence of the configuration file that the wizard's
    // `SaveConfig` writes.
    const bool firstRun = !QFileInfo::exists(station.DataDir() + QStringLiteral("/config.xml"));
    if (firstRun) {
        // The wallet gets its hosts at start, from the registered point's
        // server group: the first run registers, then the program starts again.
        if (!Open(true))
            return false;
        Stop();
    }
    return Open(false);
}

bool Road::Open(bool firstRun)
{
    // The current handler is kept so it can be restored after sign-in, whether sign-in succeeds or
    // not.
    std::function<int(QDialog*)> answer = dialogs.exec;
    if (firstRun) {
        // The first-run wizard: the point registered, everything logged.
        dialogs.exec = [this, answer](QDialog* dialog) {
            // Dialogs other than the wizard fall through to the saved handler, so the offer is
            // still accepted during the first run.
            if (dialog->objectName() != QLatin1String("FirstRunWizard"))
                return answer(dialog);
            MainWindow* main = window.get();
            main->settings.PointID = QStringLiteral("4242");
            main->settings.Hosts = 0;
            // `value(0)` yields an empty string when no server group is known, and splitting it
            // gives a one-element list holding an empty host.
            main->settings.HostList = main->serverGroupHosts.value(0).split(QLatin1Char(','));
            main->settings.LoggingLevel = 0;
            // Any failed step rejects the wizard, which makes the first-run sign-in, and so
            // `Start`, fail.
            if (!main->SaveConfig())
                return int(QDialog::Rejected);
            // The administrator's password, asked for at every later start.
            const User admin(1, QStringLiteral("Администратор"), kOperatorPassword, QString(), QString(), QString(),
                             QString(), 1, QString(), false);
            if (main->core->UpdateUser(admin) != 0)
                return int(QDialog::Rejected);
            const QString keysDir = main->GetDataPath() + QStringLiteral("/keys/");
            if (!QFile::copy(keys.core.agentPrivateKey, keysDir + QStringLiteral("private.pem"))
                || !QFile::copy(keys.core.serverPublicKey, keysDir + QStringLiteral("server_public.pem")))
                return int(QDialog::Rejected);
            return int(QDialog::Accepted);
        };
    }
    // The processing port goes into the options, and the wallet's port is set separately just
    // below.
    MainWindowOptions options = station.Options(&dialogs, peer.Port(QStringLiteral("processing")));
    options.walletPort = peer.Port(QStringLiteral("wallet"));
    window = std::make_unique<MainWindow>(options);
    // On the first run no administrator exists yet, so sign-in gets an empty password.
    // `WorkspaceReady` is checked only after `SignIn` succeeds.
    const bool signedIn =
        guitest::SignIn(window.get(), firstRun ? QString() : kOperatorPassword) && window->WorkspaceReady();
    dialogs.exec = answer;
    if (!signedIn) {
        // The recorded dialog texts are the only clue to why sign-in stopped.
        qWarning("workstation not started (first run: %d): %s", firstRun, qPrintable(dialogs.Texts().join(QStringLiteral("; "))));
        return false;
    }
    // The statistics message queued at sign-in leaves before the wallet's requests.
    if (window->requestsManager && !window->requestsManager->PendingRequests().isEmpty()) {
        // The peer's received count is taken first; processing is then forced and awaited until
        // the count grows. The result of `WaitFor` is ignored, so after 20 s without the message
        // the method still goes on.
        const int before = peer.ReceivedCount();
        window->requestsManager->OnRequestsProcessingNeeded();
        WaitFor([&] { return peer.ReceivedCount() > before; });
        QTest::qWait(50);
    }
    // Notices from start-up are dropped, so `Describe` reports only what the test itself caused.
    dialogs.notices.clear();
    return true;
}

void Road::Stop()
{
    // This does nothing when no window is open, so `Start` and the destructor can call it at any
    // time.
    if (!window)
        return;
    if (window->wallet)
        window->wallet->StopScan();
    window.reset();
    // Lets events queued by the window's destruction run before the next window or step.
    QCoreApplication::processEvents();
}

KylAuthWindow* Road::AuthWindow() const
{
    return window ? window->GetKylAuthWindow() : nullptr;
}

KylMainWindow* Road::Cabinet() const
{
    return window ? window->GetKylMainWindow() : nullptr;
}

KylPaymentWindow* Road::PaymentWindow() const
{
    // Null when there is no window or no cabinet.
    return Cabinet() ? Cabinet()->PaymentWindow() : nullptr;
}

void Road::PressWalletButton()
{
    // When the button is not found, nothing happens.
    if (auto* button = window->findChild<QToolButton*>(QStringLiteral("kylToolButton")))
        button->click();
}

void Road::SignInByLogin(const QString& login, const QString& password)
{
    KylAuthWindow* auth = AuthWindow();
    // Requires a shown auth window holding these named children; each `findChild` result is used
    // without a check.
    auth->findChild<QRadioButton*>(QStringLiteral("authByLoginBox"))->setChecked(true);
    auth->findChild<QLineEdit*>(QStringLiteral("loginBox"))->setText(login);
    auth->findChild<QLineEdit*>(QStringLiteral("pinBox"))->setText(password);
    auth->findChild<QPushButton*>(QStringLiteral("identifyButton"))->click();
}

bool Road::WaitForCabinet()
{
    // Uses the default 20 s limit. The cabinet must exist, be visible and report no updates in
    // flight all at once.
    return WaitFor([&] { return Cabinet() && Cabinet()->isVisible() && Cabinet()->UpdatesInFlight() == 0; });
}

QStringList Road::Tree() const
{
    QStringList rows;
    QTreeWidget* tree = Cabinet()->ServicesDock()->providersListWidget->Tree();
    // Only two levels are read. A group with no children adds no row, and a child "B" of group "A"
    // gives "A/B".
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            rows << group->text(0) + QLatin1Char('/') + group->child(i)->text(0);
    }
    return rows;
}

bool Road::ActivateService(int serviceId)
{
    QTreeWidget* tree = Cabinet()->ServicesDock()->providersListWidget->Tree();
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i) {
            // Every child item is cast to `ProvidersListWidgetItem`.
            auto* item = static_cast<ProvidersListWidgetItem*>(group->child(i));
            if (item->id == serviceId) {
                // The signal is emitted directly instead of simulating a click; the payment
                // window's visibility is checked right after the emit returns.
                emit tree->itemActivated(item, 0);
                return PaymentWindow() && PaymentWindow()->isVisible();
            }
        }
    }
    return false;
}

void Road::FillPayment(const QStringList& fields, const QString& amount, const QString& password)
{
    KylPaymentWindow* payment = PaymentWindow();
    // Stops at the shorter list: surplus texts are dropped and surplus fields keep their text.
    for (int i = 0; i < fields.size() && i < payment->Fields().size(); ++i)
        payment->Fields().at(i)->SetText(fields.at(i));
    QLineEdit* box = payment->Form().enteredAmountBox;
    box->clear();
    // Typing key by key, unlike `setText`, sends the key events the amount box would get from a
    // user.
    QTest::keyClicks(box, amount);
    payment->Form().passwordBox->setText(password);
}

void Road::Apply()
{
    QTest::mouseClick(PaymentWindow()->Form().applyPaymentButton, Qt::LeftButton);
}

bool Road::EnterPaymentCode(const QString& code)
{
    KylTpinDialog* dialog = PaymentWindow()->TpinDialog();
    // The SMS-code dialog may appear only after the server answers, so this waits up to the
    // default 20 s.
    if (!WaitFor([&] { return dialog->isVisible(); }))
        return false;
    dialog->findChild<QLineEdit*>(QStringLiteral("tpinBox"))->setText(code);
    dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    return true;
}

void Road::CloseCabinet()
{
    Cabinet()->close();
    QCoreApplication::processEvents();
}

QString Road::Describe() const
{
    QStringList parts;
    for (const guitest::Notice& notice : dialogs.notices)
        parts << QStringLiteral("message %1: %2").arg(notice.level).arg(notice.text);
    for (const peer::WalletExchange& exchange : server->Exchanges())
        parts << QStringLiteral("%1 -> %2").arg(exchange.operation).arg(exchange.code);
    parts << QStringLiteral("cabinet shown: %1, updates running: %2, auth window shown: %3")
                 .arg(Cabinet() && Cabinet()->isVisible())
                 .arg(Cabinet() ? Cabinet()->UpdatesInFlight() : -1)
                 .arg(AuthWindow() && AuthWindow()->isVisible());
    parts << QStringLiteral("peer received %1").arg(peer.ReceivedCount());
    if (qEnvironmentVariableIsSet("WALLETROAD_LOG")) {
        QFile out(qEnvironmentVariable("WALLETROAD_LOG"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Append))
            out.write(WalletLog().toUtf8());
    }
    return parts.join(QStringLiteral("; "));
}

QString Road::WalletLog() const
{
    // The file name carries today's date in dd-MM-yyyy form; an empty string is returned when it
    // cannot be opened.
    QFile file(station.DataDir()
               + QStringLiteral("/logs/kyl_%1.log").arg(QDate::currentDate().toString(QStringLiteral("dd-MM-yyyy"))));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList Road::LocalVersions() const
{
    QStringList out;
    // Needs an open window, since `Wallet()` is used without a null check; each entry reads as
    // "service=1".
    for (const DictionaryVersion& v : Wallet()->GetDictionariesVersions())
        out << QStringLiteral("%1=%2").arg(v.Name).arg(v.Version);
    return out;
}

void Road::ScriptIdleScan()
{
    // One scan whose only event is a 60000 ms wait, so no finger arrives while the sign-in window
    // is tested.
    hlv.AddScan();
    hlv.Event(HLV_TEST_WAIT, 60000);
}

void Road::ScriptScan(const QByteArray& templateBytes)
{
    hlv.AddScan();
    // The order is touch, a 20 ms delay, one frame, lift, then the template bytes the scan yields.
    hlv.Event(HLV_TEST_TOUCH);
    hlv.Event(HLV_TEST_DELAY, 20);
    hlv.Frame(HlvControl::MakeFrame(QByteArray("\x10\x20", 2)));
    hlv.Event(HLV_TEST_TAKE_OFF);
    hlv.Template(templateBytes);
}

} // namespace walletroad
