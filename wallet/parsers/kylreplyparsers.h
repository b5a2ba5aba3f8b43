#ifndef KYLREPLYPARSERS_H
#define KYLREPLYPARSERS_H

#include <QList>
#include <QString>

#include <functional>

#include "common/records_dictionary.h"
#include "common/records_wallet.h"

// The wallet server's replies read into the wallet records. Every parser is a
// pure function of its text: it keeps nothing, and reports its failures only
// through the reporter (level, text), which the plug-in object turns into its
// last result and a wallet log line. Safe to call from several threads at once.
//
// Lookup rules: the operation element is the first child of the document
// element with the operation's name, its "error" attribute the result code;
// values and groups are the first child element of their name; list items are
// every element of the item's name at any depth below the list element.
// Integers outside 32 bits, and any text that is not a number, read as 0;
// a flag is true exactly for "1".
class KylReplyParsers
{
public:
    using Reporter = std::function<void(int level, const QString& text)>;

    explicit KylReplyParsers(Reporter reporter) : reporter(std::move(reporter)) {}

    // Code 100 without "accounts" is a broken reply: -1, so that a customer
    // is never taken for one without accounts (whose main account is made).
    AuthResponse ParseAuthByTemplateResponse(const QString& xml) const;
    AuthResponse ParseAuthByLoginResponse(const QString& xml) const;
    int ParseCreateAccountResponse(const QString& xml) const;
    AgreeResponse ParseAcceptAgreementResponse(const QString& xml) const;
    PaymentResponse ParsePaymentResponse(const QString& xml) const;
    // Code 100 without "reports" is a broken reply: -1, so a window keeps what it shows.
    ReportsResponse ParseGetReportResponse(const QString& xml) const;
    // Code 100 without "accounts" is a broken reply: -1, so a window keeps what it shows.
    AccountsResponse ParseGetAccountsResponse(const QString& xml) const;
    int ParseCreateMemoResponse(const QString& xml) const;
    PinStateResponse ParseChangeSettingsResponse(const QString& xml) const;
    int ParseChangePinResponse(const QString& xml) const;
    int ParseDeleteMemoResponse(const QString& xml) const;
    int ParseResetPasswordResponse(const QString& xml) const;
    PinStateResponse ParseChangeTemplateResponse(const QString& xml) const;
    PinStateResponse ParseChangeFinanceTemplateResponse(const QString& xml) const;
    TransferResponse ParseTransferWaitToBalanceResponse(const QString& xml) const;

    // Dictionaries: the versions on the document element ("service" first,
    // then "commission", each only when present and not empty), and the two
    // dictionaries below "reference" (its "error" must be 100, blanks aside).
    QList<DictionaryVersion> ParseDictionariesVersions(const QString& xml) const;
    QList<Service> ParseServicesDictionary(const QString& xml) const;
    QList<TaxForService> ParseTaxesDictionary(const QString& xml) const;

    // Whether the reply carries the named dictionary ("service",
    // "commission") in a successful "reference", even an empty one. Logs
    // nothing. Tells an absent dictionary from an empty one.
    static bool HasDictionary(const QString& xml, const QString& name);

private:
    void Report(const QString& text) const
    {
        if (reporter)
            reporter(2, text);
    }

    Reporter reporter;
};

#endif // KYLREPLYPARSERS_H
