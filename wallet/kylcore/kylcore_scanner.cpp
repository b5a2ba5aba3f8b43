// Scanner operations: not built yet; each fails visibly.
#include "kylcore.h"

bool KylCore::InitScanner()
{
    NotAvailable("InitScanner");
    return false;
}

bool KylCore::StartIdentifySession()
{
    NotAvailable("StartIdentifySession");
    return false;
}

bool KylCore::StartEnrollSession()
{
    NotAvailable("StartEnrollSession");
    return false;
}

void KylCore::StopScan()
{
    NotAvailable("StopScan");
}

void KylCore::SetMaxModels(int)
{
    NotAvailable("SetMaxModels");
}

uchar* KylCore::GetImageBuffer()
{
    NotAvailable("GetImageBuffer");
    return nullptr;
}

bool KylCore::ConnectScanError(QObject*, const char*)
{
    NotAvailable("ConnectScanError");
    return false;
}

bool KylCore::ConnectLog(QObject*, const char*)
{
    NotAvailable("ConnectLog");
    return false;
}

bool KylCore::ConnectIdentifyTemplate(QObject*, const char*)
{
    NotAvailable("ConnectIdentifyTemplate");
    return false;
}

bool KylCore::ConnectEnrollTemplate(QObject*, const char*)
{
    NotAvailable("ConnectEnrollTemplate");
    return false;
}

bool KylCore::ConnectFirstFingerTouchRequested(QObject*, const char*)
{
    NotAvailable("ConnectFirstFingerTouchRequested");
    return false;
}

bool KylCore::ConnectAnotherFingerTouchRequested(QObject*, const char*)
{
    NotAvailable("ConnectAnotherFingerTouchRequested");
    return false;
}

bool KylCore::ConnectRemoveFingerRequested(QObject*, const char*)
{
    NotAvailable("ConnectRemoveFingerRequested");
    return false;
}

bool KylCore::ConnectFingerprintBitmapReceived(QObject*, const char*)
{
    NotAvailable("ConnectFingerprintBitmapReceived");
    return false;
}
void KylCore::CreateScannerHandler()
{
    // No scanner handler in this build: the scanner operations above fail.
}
