// Scanner operations: forwarded one to one to the scan sessions handler,
// which Init creates. Before Init there is no handler and each operation
// fails with a level-2 line.
#include "kylcore.h"

#include "halvaronhandler.h"

// Makes the handler only when none exists, so every later forwarding call reaches the same object;
// until this runs, ScannerReady turns each operation away.
void KylCore::CreateScannerHandler()
{
    // One scanner per process: a second Init keeps the handler it made.
    if (!scannerHandler)
        scannerHandler = new HalvaronHandler(this);
}

// The guard each forwarding method calls first. With a handler it returns true; without one it
// reports at level 2 naming the caller, e.g. "Unable to perform [KylCore::StopScan], ...", and
// returns false.
bool KylCore::ScannerReady(const char* operation)
{
    if (scannerHandler)
        return true;
    Report(2, QStringLiteral("Unable to perform [KylCore::%1], wallet plug-in not inited")
                  .arg(QLatin1String(operation)));
    return false;
}

bool KylCore::InitScanner()
{
    // && short-circuits, so the handler is used only once the guard has found it. False means
    // either no handler or the handler's own failure, and the caller cannot tell which.
    return ScannerReady("InitScanner") && scannerHandler->InitScanner();
}

bool KylCore::StartIdentifySession()
{
    return ScannerReady("StartIdentifySession") && scannerHandler->StartIdentifySession();
}

bool KylCore::StartEnrollSession()
{
    return ScannerReady("StartEnrollSession") && scannerHandler->StartEnrollSession();
}

void KylCore::StopScan()
{
    // Without a handler nothing is stopped, and the reported line is the only trace.
    if (ScannerReady("StopScan"))
        scannerHandler->StopScan();
}

void KylCore::SetMaxModels(int count)
{
    // count goes to the handler unchanged; no range is checked here.
    if (ScannerReady("SetMaxModels"))
        scannerHandler->SetMaxModels(count);
}

uchar* KylCore::GetImageBuffer()
{
    // nullptr without a handler, so a caller must test the pointer before reading the buffer.
    return ScannerReady("GetImageBuffer") ? scannerHandler->GetImageBuffer() : nullptr;
}

bool KylCore::ConnectScanError(QObject* receiver, const char* member)
{
    // Every Connect* method follows this shape: false without a handler, otherwise the handler's
    // own answer for joining receiver's member.
    return ScannerReady("ConnectScanError") && scannerHandler->ConnectScanError(receiver, member);
}

bool KylCore::ConnectLog(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectLog") && scannerHandler->ConnectLog(receiver, member);
}

bool KylCore::ConnectIdentifyTemplate(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectIdentifyTemplate") && scannerHandler->ConnectIdentifyTemplate(receiver, member);
}

bool KylCore::ConnectEnrollTemplate(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectEnrollTemplate") && scannerHandler->ConnectEnrollTemplate(receiver, member);
}

bool KylCore::ConnectFirstFingerTouchRequested(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectFirstFingerTouchRequested")
           && scannerHandler->ConnectFirstFingerTouchRequested(receiver, member);
}

bool KylCore::ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectAnotherFingerTouchRequested")
           && scannerHandler->ConnectAnotherFingerTouchRequested(receiver, member);
}

bool KylCore::ConnectRemoveFingerRequested(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectRemoveFingerRequested") && scannerHandler->ConnectRemoveFingerRequested(receiver, member);
}

bool KylCore::ConnectFingerprintBitmapReceived(QObject* receiver, const char* member)
{
    return ScannerReady("ConnectFingerprintBitmapReceived")
           && scannerHandler->ConnectFingerprintBitmapReceived(receiver, member);
}
