#pragma once

// The wallet end to end: a workstation (the real main window with the real
// core plug-in and the built libKylCore.so) whose wallet talks to the test
// peer's wallet server over HTTPS with the test CA, and whose scanner is our
// libHLVAPI.so, linked beside this program (the wallet loads it from the
// program's folder) and scripted through its test control API.

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "hlvcontrol.h"
#include "ikylcore.h"
#include "mainwindow.h"
#include "paymentserver.h"
#include "peerpki.h"
#include "recordingdialogs.h"
#include "shelltestsupport.h"
#include "testpeer.h"
#include "walletserver.h"

class KylAuthWindow;
class KylMainWindow;
class KylPaymentWindow;
class QTreeWidgetItem;

namespace walletroad {

// Waits, running the event loop, until `done` holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 20000);

// What every test shares: keys and the test CA, made once.
class Keys
{
public:
    bool Make(QString* error);

    QTemporaryDir dir;
    peer::Pki core;     // the processing server and the agent (pass phrase: the database key)
    peer::Pki wallet;   // the wallet server and the wallet agent (pass phrase: the wallet's)
};

// One workstation, its peer (processing and wallet on 127.0.0.4) and the
// wallet server behind it.
class Road
{
public:
    static const QString kWalletPassPhrase;

    explicit Road(const Keys& keys);
    ~Road();

    // Program folder with both plug-ins and the wallet's provisioned keys,
    // installation settings, the peer started. Then Start() for a window.
    bool Prepare(QString* error);
    // A main window: the first run registers the point (everything logged at
    // level 0 then, the wallet too; the wizard configures firstRunLevel) and
    // signs the operator in, and the program starts again; a later start
    // signs in again. False when the workspace is not reached.
    bool Start();
    // Only the first run, signed in: the session that registered the point
    // goes on (the wizard configured `firstRunLevel` as the log level).
    bool StartFirstRun();
    // Closes the main window (the plug-ins stay loaded, as in a new start of
    // the program the database is opened again with its key).
    void Stop();

    MainWindow* Window() const { return window.get(); }
    IKylCore* Wallet() const { return window ? window->wallet : nullptr; }
    KylAuthWindow* AuthWindow() const;
    KylMainWindow* Cabinet() const;
    KylPaymentWindow* PaymentWindow() const;
    AuthResponse& Session() { return window->WalletSession(); }

    // The wallet button of the workspace.
    void PressWalletButton();
    // Login mode, login and password typed, "Войти".
    void SignInByLogin(const QString& login, const QString& password);
    // Waits until the cabinet is shown and no dictionary update is running.
    bool WaitForCabinet();
    // The services tree of the cabinet's dock: "group/title" per service.
    QStringList Tree() const;
    // Activates the service's item in the tree (opens the payment window).
    bool ActivateService(int serviceId);
    // Fills the open payment window: field texts, amount, password.
    void FillPayment(const QStringList& fields, const QString& amount, const QString& password);
    void Apply();
    // The SMS code dialog of the payment window: code typed, "Ok".
    bool EnterPaymentCode(const QString& code);
    // Closes the cabinet (window close, as the customer would).
    void CloseCabinet();

    // What happened, for failure messages: the messages shown and the
    // server's exchanges with their codes.
    QString Describe() const;
    // The day's wallet log.
    QString WalletLog() const;
    // Local versions: "service=N", "commission=N".
    QStringList LocalVersions() const;
    // A scan that waits (a finger never comes) for the sign-in window.
    void ScriptIdleScan();
    // A scan that touches, lifts and yields the template bytes.
    void ScriptScan(const QByteArray& templateBytes);

    const Keys& keys;
    shelltest::Station station;
    guitest::RecordingDialogs dialogs;
    peer::TestPeer peer;
    peer::WalletServer* server = nullptr;
    peer::PaymentServer* payments = nullptr;
    HlvControl hlv;
    std::unique_ptr<MainWindow> window;
    int offersShown = 0;
    // The log level the first run's wizard configures.
    int firstRunLevel = 0;

private:
    bool Open(bool firstRun);
};

} // namespace walletroad
