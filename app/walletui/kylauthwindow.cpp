#include "kylauthwindow.h"

#include "ikylcore.h"
#include "mainwindow.h"

KylAuthWindow::KylAuthWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("KylAuthWindow"));
}

void KylAuthWindow::StartAuthorization()
{
    IKylCore* wallet = g_mainWindow ? g_mainWindow->wallet : nullptr;
    fingerprintMode = wallet && wallet->InitScanner();
    show();
}
