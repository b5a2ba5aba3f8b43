#ifndef FAKEWALLET_H
#define FAKEWALLET_H

#include <QByteArray>
#include <QStringList>

#include "fakewalletbase.h"

// A scriptable stand-in for the wallet plug-in; every operation it does not
// script answers with a default (false, -1, null, empty). Script property "fail"
// (QStringList: Init, LoadKeys, InitScanner); records "calls". Its own
// signals stand for the scanner's, so the Connect operations make real
// connections whose result the main window gets.
class FakeWallet : public FakeWalletBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IKylCore_iid)
    Q_INTERFACES(IKylCore)

public:
    FakeWallet();

    bool Init(int logLevel, QString logPath, QString dbPath, QStringList hosts, QString pointId,
              QString keyPassphrase, QString databaseKey) override;
    void CloseDatabase() override;
    bool LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath) override;
    void SetLogLevel(int level) override;
    void SetServerHosts(QStringList hosts) override;
    bool InitScanner() override;
    bool ConnectScanError(QObject* receiver, const char* member) override;
    bool ConnectLog(QObject* receiver, const char* member) override;
    bool ConnectIdentifyTemplate(QObject* receiver, const char* member) override;
    bool ConnectEnrollTemplate(QObject* receiver, const char* member) override;
    bool ConnectFirstFingerTouchRequested(QObject* receiver, const char* member) override;
    bool ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member) override;
    bool ConnectRemoveFingerRequested(QObject* receiver, const char* member) override;
    bool ConnectFingerprintBitmapReceived(QObject* receiver, const char* member) override;

signals:
    void ScanError();
    void Log(LogEntry entry);
    void IdentifyTemplate(QByteArray fingerTemplate);
    void EnrollTemplate(QByteArray fingerTemplate);
    void FirstFingerTouchRequested();
    void AnotherFingerTouchRequested();
    void RemoveFingerRequested();
    void FingerprintBitmapReceived();

public slots:
    void WriteLogEntry(LogEntry entry) override;

private:
    bool Fails(const char* operation) const;
    void Record(const QString& line);
    bool Connect(const char* name, const char* signal, QObject* receiver, const char* member);
};

#endif // FAKEWALLET_H
