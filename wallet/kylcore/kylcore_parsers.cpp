// Reply parsers: KylReplyParsers reads the text; its failures become the last
// result and a wallet log line. No state: safe on pool threads.
#include "kylcore.h"

// Each Parse method here passes the reply text straight to the parsers member and returns its
// result untouched, so the parsing rules and the handling of bad replies live entirely in
// KylReplyParsers.
AuthResponse KylCore::ParseAuthByTemplateResponse(QString xml)
{
    return parsers.ParseAuthByTemplateResponse(xml);
}

AuthResponse KylCore::ParseAuthByLoginResponse(QString xml)
{
    return parsers.ParseAuthByLoginResponse(xml);
}

// Replies to account creation, memo creation and deletion, PIN change and password reset come back
// from the parser as a plain int rather than as a response struct.
int KylCore::ParseCreateAccountResponse(QString xml)
{
    return parsers.ParseCreateAccountResponse(xml);
}

AgreeResponse KylCore::ParseAcceptAgreementResponse(QString xml)
{
    return parsers.ParseAcceptAgreementResponse(xml);
}

PaymentResponse KylCore::ParsePaymentResponse(QString xml)
{
    return parsers.ParsePaymentResponse(xml);
}

ReportsResponse KylCore::ParseGetReportResponse(QString xml)
{
    return parsers.ParseGetReportResponse(xml);
}

AccountsResponse KylCore::ParseGetAccountsResponse(QString xml)
{
    return parsers.ParseGetAccountsResponse(xml);
}

int KylCore::ParseCreateMemoResponse(QString xml)
{
    return parsers.ParseCreateMemoResponse(xml);
}

// Settings changes and both template changes share PinStateResponse as their result type.
PinStateResponse KylCore::ParseChangeSettingsResponse(QString xml)
{
    return parsers.ParseChangeSettingsResponse(xml);
}

int KylCore::ParseChangePinResponse(QString xml)
{
    return parsers.ParseChangePinResponse(xml);
}

int KylCore::ParseDeleteMemoResponse(QString xml)
{
    return parsers.ParseDeleteMemoResponse(xml);
}

int KylCore::ParseResetPasswordResponse(QString xml)
{
    return parsers.ParseResetPasswordResponse(xml);
}

PinStateResponse KylCore::ParseChangeTemplateResponse(QString xml)
{
    return parsers.ParseChangeTemplateResponse(xml);
}

PinStateResponse KylCore::ParseChangeFinanceTemplateResponse(QString xml)
{
    return parsers.ParseChangeFinanceTemplateResponse(xml);
}

// The reply to a TransferWaitToBalance request comes back as a TransferResponse.
TransferResponse KylCore::ParseTransferWaitToBalanceResponse(QString xml)
{
    return parsers.ParseTransferWaitToBalanceResponse(xml);
}
