/*
 * Stands in for the wallet plug-in. Init, LoadKeys and InitScanner fail when their name is in
 * "fail", and most calls append a line to "calls". The Connect methods all go through Connect,
 * which makes a real string-based Qt connection from one of this object's own signals to the
 * caller's receiver and records whether it worked. A test can then emit that signal to drive the
 * main window as a scanner event would.
 */
#include "fakewallet.h"

FakeWallet::FakeWallet()
{
    setObjectName(QStringLiteral("FakeWallet"));
}

bool FakeWallet::Fails(const char* operation) const
{
    return property("fail").toStringList().contains(QLatin1String(operation));
}

void FakeWallet::Record(const QString& line)
{
    setProperty("calls", property("calls").toStringList() << line);
}

bool FakeWallet::Init(int logLevel, QString logPath, QString dbPath, QStringList hosts, QString pointId,
                      QString keyPassphrase, QString databaseKey)
{
    // The passphrase and database key are recorded only as "none" or "set". The other values go
    // into the line as given.
    Record(QStringLiteral("Init level=%1 log=%2 db=%3 hosts=%4 point=%5 pass=%6 dbkey=%7")
               .arg(logLevel)
               .arg(logPath, dbPath, hosts.join(QLatin1Char(',')), pointId,
                    keyPassphrase.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"),
                    databaseKey.isEmpty() ? QStringLiteral("none") : QStringLiteral("set")));
    return !Fails("Init");
}

void FakeWallet::CloseDatabase()
{
    // There is no result to script here, so CloseDatabase is only recorded.
    Record(QStringLiteral("CloseDatabase"));
}

bool FakeWallet::LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath)
{
    Record(QStringLiteral("LoadKeys %1 %2").arg(agentPrivateKeyPath, serverPublicKeyPath));
    return !Fails("LoadKeys");
}

void FakeWallet::SetLogLevel(int level)
{
    Record(QStringLiteral("SetLogLevel %1").arg(level));
}

void FakeWallet::SetServerHosts(QStringList hosts)
{
    Record(QStringLiteral("SetServerHosts %1").arg(hosts.join(QLatin1Char(','))));
}

bool FakeWallet::InitScanner()
{
    Record(QStringLiteral("InitScanner"));
    return !Fails("InitScanner");
}

bool FakeWallet::Connect(const char* name, const char* signal, QObject* receiver, const char* member)
{
    // The connection fails, and returns false, when the receiver is null or the member does not
    // match the signal's arguments. The shell receives the same answer.
    const bool connected = bool(QObject::connect(this, signal, receiver, member));
    // The member is recorded exactly as passed, including the code digit that SLOT() puts in
    // front. An example line is "ConnectLog <member> ok".
    Record(QStringLiteral("%1 %2 %3").arg(QLatin1String(name), QLatin1String(member), connected ? "ok" : "failed"));
    return connected;
}

bool FakeWallet::ConnectScanError(QObject* receiver, const char* member)
{
    // The first argument only labels the record. The SIGNAL macro picks which of this object's
    // signals gets connected.
    return Connect("ConnectScanError", SIGNAL(ScanError()), receiver, member);
}

bool FakeWallet::ConnectLog(QObject* receiver, const char* member)
{
    return Connect("ConnectLog", SIGNAL(Log(LogEntry)), receiver, member);
}

bool FakeWallet::ConnectIdentifyTemplate(QObject* receiver, const char* member)
{
    return Connect("ConnectIdentifyTemplate", SIGNAL(IdentifyTemplate(QByteArray)), receiver, member);
}

bool FakeWallet::ConnectEnrollTemplate(QObject* receiver, const char* member)
{
    return Connect("ConnectEnrollTemplate", SIGNAL(EnrollTemplate(QByteArray)), receiver, member);
}

bool FakeWallet::ConnectFirstFingerTouchRequested(QObject* receiver, const char* member)
{
    return Connect("ConnectFirstFingerTouchRequested", SIGNAL(FirstFingerTouchRequested()), receiver, member);
}

bool FakeWallet::ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member)
{
    return Connect("ConnectAnotherFingerTouchRequested", SIGNAL(AnotherFingerTouchRequested()), receiver, member);
}

bool FakeWallet::ConnectRemoveFingerRequested(QObject* receiver, const char* member)
{
    return Connect("ConnectRemoveFingerRequested", SIGNAL(RemoveFingerRequested()), receiver, member);
}

bool FakeWallet::ConnectFingerprintBitmapReceived(QObject* receiver, const char* member)
{
    return Connect("ConnectFingerprintBitmapReceived", SIGNAL(FingerprintBitmapReceived()), receiver, member);
}

void FakeWallet::WriteLogEntry(LogEntry entry)
{
    // Only the entry's text is recorded.
    Record(QStringLiteral("WriteLogEntry %1").arg(entry.text));
}

#include "moc_fakewallet.cpp"
