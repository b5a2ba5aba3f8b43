#ifndef IKYLCORE_H
#define IKYLCORE_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtPlugin>

#include "kylrecords.h"

// What the main program sees of the wallet plug-in KylCore. The main program
// loads the plug-in once, casts its instance to this interface by the
// identifier below and keeps the pointer for the life of the process.
//
// The operations here are the ones the start-up and the main window use; the
// wallet's request, reply and dictionary operations follow them.
class IKylCore : public QObject
{
public:
    ~IKylCore() override {}

    // Keeps the log level and file, opens the wallet database at `dbPath` with
    // `databaseKey`, starts the wallet transport with `hosts`, creates the
    // scanner handler and keeps the point id and the key pass phrase. True only
    // when both the database and the transport came up. `keyPassphrase` and
    // `databaseKey` are installation settings and are never logged.
    virtual bool Init(int logLevel, QString logPath, QString dbPath, QStringList hosts, QString pointId,
                      QString keyPassphrase, QString databaseKey) = 0;
    // Closes the wallet database connection when it is open.
    virtual void CloseDatabase() = 0;
    // Loads the wallet agent private key (PEM, opened with the pass phrase given
    // to Init) and the wallet server's public key; true only when both load.
    virtual bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) = 0;

    // Initialises the fingerprint scanner once and caches the result.
    virtual bool InitScanner() = 0;

    // Connect the scanner's signals ScanError(), Log(LogEntry),
    // IdentifyTemplate(QByteArray), EnrollTemplate(QByteArray),
    // FirstFingerTouchRequested(), AnotherFingerTouchRequested(),
    // RemoveFingerRequested() and FingerprintBitmapReceived() to `member` of
    // `receiver` (Qt's slot form, e.g. "1ScanErrorOccured()"); the result of
    // the connection.
    virtual bool ConnectScanError(QObject* receiver, const char* member) = 0;
    virtual bool ConnectLog(QObject* receiver, const char* member) = 0;
    virtual bool ConnectIdentifyTemplate(QObject* receiver, const char* member) = 0;
    virtual bool ConnectEnrollTemplate(QObject* receiver, const char* member) = 0;
    virtual bool ConnectFirstFingerTouchRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectRemoveFingerRequested(QObject* receiver, const char* member) = 0;
    virtual bool ConnectFingerprintBitmapReceived(QObject* receiver, const char* member) = 0;

    // A slot in the plug-in object: appends one line to the day's wallet log.
    virtual void WriteLogEntry(LogEntry entry) = 0;
};

#define IKylCore_iid "Pellix.IKylCore/1.0"
Q_DECLARE_INTERFACE(IKylCore, IKylCore_iid)

#endif // IKYLCORE_H
