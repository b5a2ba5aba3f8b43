// Wallet requests: not built yet; each fails visibly.
#include "kylcore.h"

bool KylCore::AuthByTemplate(QByteArray, QObject*, const char*)
{
    NotAvailable("AuthByTemplate");
    return false;
}

bool KylCore::AuthByLogin(QString, QString, QString, QObject*, const char*, bool, bool)
{
    NotAvailable("AuthByLogin");
    return false;
}

bool KylCore::CreateAccount(QString, QString, QObject*, const char*)
{
    NotAvailable("CreateAccount");
    return false;
}

bool KylCore::AcceptAgreement(QString, QString, QObject*, const char*)
{
    NotAvailable("AcceptAgreement");
    return false;
}

bool KylCore::Payment(QString, QString, QString, QString, QByteArray, int, int, QString, QObject*, const char*)
{
    NotAvailable("Payment");
    return false;
}

bool KylCore::GetReport(QString, QString, int, QObject*, const char*)
{
    NotAvailable("GetReport");
    return false;
}

bool KylCore::GetAccounts(QString, QString, QObject*, const char*)
{
    NotAvailable("GetAccounts");
    return false;
}

bool KylCore::CreateMemoRecord(QString, QString, Memo, QObject*, const char*)
{
    NotAvailable("CreateMemoRecord");
    return false;
}

bool KylCore::ChangeSettings(QString, QString, QString, bool, bool, QObject*, const char*)
{
    NotAvailable("ChangeSettings");
    return false;
}

bool KylCore::ChangePin(QString, QString, QString, QString, QObject*, const char*)
{
    NotAvailable("ChangePin");
    return false;
}

bool KylCore::DeleteMemoRecord(QString, QString, int, QObject*, const char*)
{
    NotAvailable("DeleteMemoRecord");
    return false;
}

bool KylCore::ResetPassword(QString, QObject*, const char*)
{
    NotAvailable("ResetPassword");
    return false;
}

bool KylCore::ChangeFingerTemplate(QString, QString, QString, QByteArray, QObject*, const char*)
{
    NotAvailable("ChangeFingerTemplate");
    return false;
}

bool KylCore::ChangeFingerFinanceTemplate(QString, QString, QString, QString, QByteArray, QObject*, const char*)
{
    NotAvailable("ChangeFingerFinanceTemplate");
    return false;
}

bool KylCore::TransferWaitToBalance(QString, QString, int, QObject*, const char*)
{
    NotAvailable("TransferWaitToBalance");
    return false;
}

bool KylCore::Help(QObject*, const char*)
{
    NotAvailable("Help");
    return false;
}
