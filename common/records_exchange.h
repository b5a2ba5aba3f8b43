#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QStringList>

#include "serverendpoints.h"

// The start-up settings of the core plug-in. dbKey is an installation setting
// (it also opens the agent's private key file) and is never logged.
struct CoreSettings
{
    int logToFile = 0;  // 1: keep logFilePath as the log file
    int logLevel = 0;   // 0 to 3
    QString logFilePath;
    QString dbPath;
    QString dbKey;
    // The key SQLCipher works out from dbKey for the file at dbPath, when the
    // caller has worked it out already (SqlCipherKey::DeriveForFile);
    // tried first. Empty: worked out by the connection itself.
    QString dbDerivedKey;
    QStringList hosts;  // failover order, first = preferred
    // The processing server's public key as installed with the program
    // (<program folder>/keys/server_public.pem); key generation copies it
    // beside the new agent keys.
    QString serverPublicKeySource;
    // The program's version ("5.24"): a database the core makes records it,
    // so no update script of that version or an earlier one runs on it.
    QString programVersion;
    // The server ports of the installation settings (the key upload's and the
    // pictures'); a port not given keeps the well-known one.
    ServerEndpoints::Ports ports;
};

// The result of preparing a request: the parts of the post and its headers
// "Corv-Point", "Corv-Sign" and "Corv-Kod". Empty texts and body mean failure.
struct SignedRequest
{
    QString point;
    QString sign;
    QString code;
    QByteArray body;
    int bodyLength = 0;
};

// One request handed to the transport.
struct RequestJob
{
    QObject* receiver = nullptr;
    const char* member = nullptr;  // reply slot in connect form, e.g. "1OnDictionariesLoaded()"
    int method = 0;                // 1 = POST, anything else = GET
    QNetworkRequest request;
    QByteArray body;
};

Q_DECLARE_METATYPE(CoreSettings)
Q_DECLARE_METATYPE(SignedRequest)
Q_DECLARE_METATYPE(RequestJob)
