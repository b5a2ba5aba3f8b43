// Reply parsers: not built yet; each fails visibly.
#include "kylcore.h"

AuthResponse KylCore::ParseAuthByTemplateResponse(QString)
{
    NotAvailable("ParseAuthByTemplateResponse");
    return AuthResponse();
}

AuthResponse KylCore::ParseAuthByLoginResponse(QString)
{
    NotAvailable("ParseAuthByLoginResponse");
    return AuthResponse();
}

int KylCore::ParseCreateAccountResponse(QString)
{
    NotAvailable("ParseCreateAccountResponse");
    return -1;
}

AgreeResponse KylCore::ParseAcceptAgreementResponse(QString)
{
    NotAvailable("ParseAcceptAgreementResponse");
    return AgreeResponse();
}

PaymentResponse KylCore::ParsePaymentResponse(QString)
{
    NotAvailable("ParsePaymentResponse");
    return PaymentResponse();
}

ReportsResponse KylCore::ParseGetReportResponse(QString)
{
    NotAvailable("ParseGetReportResponse");
    return ReportsResponse();
}

AccountsResponse KylCore::ParseGetAccountsResponse(QString)
{
    NotAvailable("ParseGetAccountsResponse");
    return AccountsResponse();
}

int KylCore::ParseCreateMemoResponse(QString)
{
    NotAvailable("ParseCreateMemoResponse");
    return -1;
}

PinStateResponse KylCore::ParseChangeSettingsResponse(QString)
{
    NotAvailable("ParseChangeSettingsResponse");
    return PinStateResponse();
}

int KylCore::ParseChangePinResponse(QString)
{
    NotAvailable("ParseChangePinResponse");
    return -1;
}

int KylCore::ParseDeleteMemoResponse(QString)
{
    NotAvailable("ParseDeleteMemoResponse");
    return -1;
}

int KylCore::ParseResetPasswordResponse(QString)
{
    NotAvailable("ParseResetPasswordResponse");
    return -1;
}

PinStateResponse KylCore::ParseChangeTemplateResponse(QString)
{
    NotAvailable("ParseChangeTemplateResponse");
    return PinStateResponse();
}

PinStateResponse KylCore::ParseChangeFinanceTemplateResponse(QString)
{
    NotAvailable("ParseChangeFinanceTemplateResponse");
    return PinStateResponse();
}

TransferResponse KylCore::ParseTransferWaitToBalanceResponse(QString)
{
    NotAvailable("ParseTransferWaitToBalanceResponse");
    return TransferResponse();
}
