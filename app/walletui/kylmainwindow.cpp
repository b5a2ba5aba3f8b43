#include "kylmainwindow.h"

#include "ikylcore.h"
#include "walletshell.h"

KylMainWindow::KylMainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("KylMainWindow"));
}

void KylMainWindow::ShowSession()
{
    show();
}

void KylMainWindow::ScanErrorOccured()
{
}

void KylMainWindow::ScannerLoggingNeeded(LogEntry entry)
{
    if (IKylCore* wallet = walletui::Wallet())
        wallet->WriteLogEntry(entry);
}

void KylMainWindow::OnIdentifyTemplateReceived(QByteArray fingerTemplate)
{
    Q_UNUSED(fingerTemplate);
}

void KylMainWindow::OnEnrollTemplateReceived(QByteArray fingerTemplate)
{
    Q_UNUSED(fingerTemplate);
}

void KylMainWindow::OnFirstFingerTouchRequested()
{
}

void KylMainWindow::OnAnotherFingerTouchRequested()
{
}

void KylMainWindow::OnRemoveFingerRequested()
{
}

void KylMainWindow::OnFingerprintBitmapReceived()
{
}
