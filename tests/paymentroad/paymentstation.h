#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "fakeshell.h"
#include "paymentserver.h"
#include "peerpki.h"
#include "tavcore.h"
#include "testpeer.h"

namespace roadtest {

// Test keys made once per process (the openssl runs take a while): the
// agent's key pass phrase is kDatabaseKey, as on a real workstation.
const peer::Pki* SharedPki(QString* error = nullptr);
// Takes the test keys from a folder SharedPki made in another process (a
// helper program of the test); false when they are not all there.
bool UsePkiFolder(const QString& folder);

// A port on 127.0.0.1 where nobody listens.
quint16 DeadPort();

inline const QString kDatabaseKey = QStringLiteral("station database key");
inline const QString kPointId = QStringLiteral("7001");

// A workstation without a main window: the real core over a database in a
// folder of its own, a fake shell that points the processing address at a
// local test peer, and the peer's payment server.
//
//   roadtest::PaymentStation station;
//   QVERIFY2(station.Start(&error), qPrintable(error));
//   station.AddProvider(501, "Связь");
//   station.server->SetPaymentCodes(501, {300, 100});
class PaymentStation
{
public:
    // folder: where the database, the log and the data folder go; empty: a
    // temporary folder of its own.
    explicit PaymentStation(const QString& folder = QString());
    ~PaymentStation();

    // Starts the core (database, keys), the peer and the shell. The log
    // level is the core's and the settings' "LoggingLevel".
    bool Start(QString* error, int logLevel = 0);
    // The same without a peer of its own: the processing server is at
    // "http://127.0.0.1:PORT/fcgixmld".
    bool StartWithoutPeer(quint16 port, QString* error, int logLevel = 0);
    // Closes the database and starts the core again on the same files, as a
    // restart of the program does; the peer keeps what it holds.
    bool RestartCore(QString* error);

    // Stores a provider the payments can name.
    bool AddProvider(int providerId, const QString& name);
    // The core's log so far.
    QString LogText() const;
    QString Folder() const { return folder; }
    QString DatabasePath() const { return folder + QStringLiteral("/data/db/tavo5"); }
    QString ProcessingUrl() const;

    // The server hosts of the core and the shell (before Start).
    QStringList hosts{QStringLiteral("127.0.0.1")};

    std::unique_ptr<TavCore> core;
    peer::TestPeer peer;
    peer::PaymentServer* server = nullptr;
    guitest::FakeShell shell;

private:
    bool StartCore(QString* error);
    void SetUpShell(quint16 port);

    QTemporaryDir ownFolder;
    QString folder;
    int logLevel = 0;
};

} // namespace roadtest
