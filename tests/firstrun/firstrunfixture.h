#ifndef FIRSTRUNFIXTURE_H
#define FIRSTRUNFIXTURE_H

// A workstation on its first run against the local test peer: a program
// folder holding a copy of the core plug-in and the provisioned server key,
// and per test an installation settings file and a data folder of its own;
// the peer takes the key upload over HTTPS (adopting the uploaded key for
// the envelope), answers the reference request and serves pictures.

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "mainwindow.h"
#include "operatordialogs.h"
#include "recordingdialogs.h"
#include "peerpki.h"
#include "referencereplies.h"
#include "testpeer.h"

class AuthorizationWidget;
class FirstRunWizard;

namespace firstrun {

using guitest::Notice;
using guitest::SignIn;

// Records every message; a modal dialog the test does not answer is rejected.
class Recorder : public guitest::RecordingDialogs
{
public:
    Recorder() { execResult = 0; }
};

// Waits, running the event loop, until `done` holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 20000);

class Environment
{
public:
    static const QString kDatabaseKey;
    static const QString kResetCode;
    static const QString kResetPassword;
    static const QString kRegistrationCode;

    // Made once per test run: keys, test CA, the program folder.
    bool Prepare(const QString& corePlugin, QString* error);

    QString ProgramDir() const { return root.path() + QStringLiteral("/program"); }
    const peer::Pki& Pki() const { return pki; }

private:
    QTemporaryDir root;
    peer::Pki pki;
};

// One workstation with its own data folder and settings, and its own peer.
class Station
{
public:
    explicit Station(const Environment& environment);
    ~Station();

    // Installation settings: every server group "127.0.0.1"; `groups` may
    // give other lists; the reset code and password are set when asked.
    bool WriteSettings(bool withReset = true, const QStringList& groups = QStringList());

    // Starts the peer: key upload accepted (adopting the key), reference
    // request answered with `reference` (may be changed later).
    bool StartPeer(QString* error);

    std::unique_ptr<MainWindow> Start();

    QString DataDir() const { return dir.path() + QStringLiteral("/data"); }
    QString SettingsPath() const { return dir.path() + QStringLiteral("/kestrum.ini"); }
    QString Path(const QString& relative) const { return dir.path() + QLatin1Char('/') + relative; }
    // Every line of the day's log files so far.
    QString LogText() const;

    const Environment& env;
    QTemporaryDir dir;
    Recorder dialogs;
    peer::TestPeer peer;
    // What the peer answers to the key upload and the reference request.
    QString keyReply = QStringLiteral(
        "<corvane><error>0</error><text>OK</text><local_id>41</local_id><collection_local_id>7</collection_local_id>"
        "</corvane>");
    QString reference = StandardReference(3, 2, 1);
    // When set, the key upload's answer is made when it comes (a payment
    // server's, answering what it holds), in place of keyReply.
    std::function<QString()> keyAnswer;
    // Faults of the key upload's answer, and whether it is held until the
    // test releases it (peer.ReleaseHeld).
    peer::Faults keyFaults;
    bool holdKeyReply = false;
    // Ports the program is given in place of the peer's (0: the peer's).
    ServerEndpoints::Ports otherPorts;
    // The agent public key the peer took from the last accepted upload.
    QByteArray uploadedKey;
    int quits = 0;
};

// Signs in through the main window's open sign-in window.

// Wizard steps, run inside Recorder::exec.
bool FillKeysPage(FirstRunWizard* wizard, const QString& point, const QString& login, const QString& code);
// Walks the whole wizard as an operator does: the server group kept, the
// point registered with new keys (login "agent"), the dictionaries loaded,
// the administrator's password set, "Готово" pressed. False when a step did
// not end well.
bool WalkWizard(FirstRunWizard* wizard, const QString& point, const QString& code, const QString& password);
bool ClickButton(QWidget* parent, const char* objectName);

} // namespace firstrun

#endif // FIRSTRUNFIXTURE_H
