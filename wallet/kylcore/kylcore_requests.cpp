// Wallet requests: each operation tests its arguments, fills its document,
// and hands it to SendWalletRequest (kylcore_send.cpp), which logs the
// request line, makes the envelope (up to six tries), and posts it to the
// first wallet host.
//
// Every value is XML-escaped before it goes into a document, a tab as
// "&#x09;"; a PIN goes out only as the hex MD5 digest of its UTF-8 bytes.
#include "kylcore.h"

#include <QCryptographicHash>

#include "protocolhandler.h"

namespace {

// Escapes a caller-supplied value before it goes between tags, so text such as a login holding <
// or & cannot alter the document's structure; values built here from ints and bools skip it.
QString Text(const QString& value)
{
    return ProtocolHandler::EscapeXml(value);
}

// Hashes the UTF-8 bytes with MD5 and hex-encodes the 16-byte digest in lowercase, giving 32
// characters; every caller checks that the PIN is non-empty before it gets here, so an empty PIN
// is never digested.
QString PinDigest(const QString& pin)
{
    return QString::fromLatin1(QCryptographicHash::hash(pin.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A template's base64 text, up to its first zero byte.
QString TemplateText(const QByteArray& templ)
{
    // indexOf returns -1 when there is no zero byte, and then the whole array is used; for the
    // bytes "abcd\0xy" end is 4 and only "abcd" is kept.
    const qsizetype end = templ.indexOf('\0');
    // fromLatin1 maps each byte to one character, so ASCII base64 text comes through unchanged
    // before it is escaped.
    return Text(QString::fromLatin1(end < 0 ? templ : templ.left(end)));
}

// Decimal text with no range check, so -5 becomes "-5"; ints go through this because the
// multi-argument QString::arg used below accepts only strings.
QString Number(int value)
{
    return QString::number(value);
}

// A bool is sent as "1" or "0".
QString Flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// Reports the text with code 2 and returns false, letting a request method refuse in one
// statement; nothing is sent when it is used.
bool KylCore::Refuse(const char* text)
{
    Report(2, QString::fromUtf8(text));
    return false;
}

// Needs a non-empty template and both a receiver and a member; only this method and AuthByLogin
// refuse a missing handler, while the rest pass receiver and member on as given.
bool KylCore::AuthByTemplate(QByteArray templateBase64, QObject* receiver, const char* member)
{
    if (templateBase64.isEmpty())
        return Refuse("Error while performing authorization by finger template, no template specified");
    if (!receiver || !member)
        return Refuse("Error while performing authorization by finger template, no response handler specified");
    // No Road argument is given, as for every request here except GetReport, GetAccounts and Help,
    // which pass Road::OnlyReads.
    return SendWalletRequest(QStringLiteral("AuthByTemplate"),
                QStringLiteral("<corvane><authbytemplate><auth><template>%1</template></auth></authbytemplate>"
                               "</corvane>")
                    .arg(TemplateText(templateBase64)),
                receiver, member);
}

// The flags, not the strings, choose among four document shapes: a PIN passed with usePin false is
// left out, and an empty PIN or TPIN is refused only when its flag asks for it.
bool KylCore::AuthByLogin(QString login, QString pin, QString tpin, QObject* receiver, const char* member,
                          bool usePin, bool useTpin)
{
    if (login.isEmpty())
        return Refuse("Error while performing authorization by login, no login specified");
    if (usePin && pin.isEmpty())
        return Refuse("Error while performing authorization by login, no PIN specified");
    if (useTpin && tpin.isEmpty())
        return Refuse("Error while performing authorization by login, no TPIN specified");
    if (!receiver || !member)
        return Refuse("Error while performing authorization by login, no response handler specified");
    QString document;
    // Example: usePin true and useTpin false picks the third shape, sending the login and the PIN
    // digest; the TPIN, whenever sent, goes as escaped plain text, not as a digest.
    if (useTpin && usePin)
        document = QStringLiteral("<corvane><authbylogin><auth><login>%1</login><pin>%2</pin><tpin>%3</tpin></auth>"
                                  "</authbylogin></corvane>")
                       .arg(Text(login), PinDigest(pin), Text(tpin));
    else if (useTpin)
        document = QStringLiteral("<corvane><authbylogin><auth><login>%1</login><tpin>%2</tpin></auth></authbylogin>"
                                  "</corvane>")
                       .arg(Text(login), Text(tpin));
    else if (usePin)
        document = QStringLiteral("<corvane><authbylogin><auth><login>%1</login><pin>%2</pin></auth></authbylogin>"
                                  "</corvane>")
                       .arg(Text(login), PinDigest(pin));
    else
        document = QStringLiteral("<corvane><authbylogin><auth><login>%1</login></auth></authbylogin></corvane>")
                       .arg(Text(login));
    return SendWalletRequest(QStringLiteral("AuthByLogin"), document, receiver, member);
}

// Checks only login and session ID; receiver and member go through unchecked.
bool KylCore::CreateAccount(QString login, QString sid, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while performing account creation, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while performing account creation, no session ID specified");
    // The multi-argument arg fills every placeholder in one pass, so a login that itself contains
    // "%2" is not substituted a second time.
    return SendWalletRequest(QStringLiteral("CreateAccount"),
                QStringLiteral("<corvane><accountcreate><auth><login>%1</login><sid>%2</sid></auth></accountcreate>"
                               "</corvane>")
                    .arg(Text(login), Text(sid)),
                receiver, member);
}

// Same checks and document shape as CreateAccount, under the agree element.
bool KylCore::AcceptAgreement(QString login, QString sid, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while performing agreement acceptance, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while performing agreement acceptance, no session ID specified");
    return SendWalletRequest(QStringLiteral("AcceptAgreement"),
                QStringLiteral("<corvane><agree><auth><login>%1</login><sid>%2</sid></auth></agree></corvane>")
                    .arg(Text(login), Text(sid)),
                receiver, member);
}

// The credentials decide the document, tested in order: PIN alone, PIN with TPIN, finance template
// with TPIN, finance template alone; when a PIN is given any finance template is ignored, and with
// neither a PIN nor a template the payment is refused.
bool KylCore::Payment(QString login, QString sid, QString pin, QString tpin, QByteArray financeTemplate,
                      int service, int accepted, QString paydata, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending payment, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending payment, no session ID specified");
    // service and accepted are inserted as decimal text without range checks, while paydata is
    // escaped like every other string.
    QString document;
    // Example: pin "1234" with tpin "" takes this branch; the same pin with tpin "5678" takes the
    // next one.
    if (!pin.isEmpty() && tpin.isEmpty())
        document = QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><pin>%3</pin></auth>"
                                  "<payment><service>%4</service><accepted>%5</accepted><paydata>%6</paydata>"
                                  "</payment></payment></corvane>")
                       .arg(Text(login), Text(sid), PinDigest(pin), Number(service), Number(accepted),
                            Text(paydata));
    else if (!pin.isEmpty())
        document = QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><pin>%3</pin>"
                                  "<tpin>%4</tpin></auth><payment><service>%5</service><accepted>%6</accepted>"
                                  "<paydata>%7</paydata></payment></payment></corvane>")
                       .arg(Text(login), Text(sid), PinDigest(pin), Text(tpin), Number(service), Number(accepted),
                            Text(paydata));
    else if (!financeTemplate.isEmpty() && !tpin.isEmpty())
        // A payment confirmed by fingerprint and then asked for its SMS code:
        // the code goes with the same finance template.
        document = QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid><tpin>%3</tpin>"
                                  "<templatefinance>%4</templatefinance></auth><payment><service>%5</service>"
                                  "<accepted>%6</accepted><paydata>%7</paydata></payment></payment></corvane>")
                       .arg(Text(login), Text(sid), Text(tpin), TemplateText(financeTemplate), Number(service),
                            Number(accepted), Text(paydata));
    else if (!financeTemplate.isEmpty())
        document = QStringLiteral("<corvane><payment><auth><login>%1</login><sid>%2</sid>"
                                  "<templatefinance>%3</templatefinance></auth><payment><service>%4</service>"
                                  "<accepted>%5</accepted><paydata>%6</paydata></payment></payment></corvane>")
                       .arg(Text(login), Text(sid), TemplateText(financeTemplate), Number(service),
                            Number(accepted), Text(paydata));
    else
        // Nothing confirms this payment: no document fits it.
        return Refuse("Error while sending payment, no PIN or finance template specified");
    // Reached only when one of the four branches built a document.
    return SendWalletRequest(QStringLiteral("Payment"), document, receiver, member);
}

// page goes out as decimal text with no range check, so 0 or a negative page is sent as is.
bool KylCore::GetReport(QString login, QString sid, int page, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending GetReport request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending GetReport request, no session ID specified");
    return SendWalletRequest(QStringLiteral("GetReport"),
                QStringLiteral("<corvane><getreports><auth><login>%1</login><sid>%2</sid></auth><page>%3</page>"
                               "</getreports></corvane>")
                    .arg(Text(login), Text(sid), Number(page)),
                receiver, member, Road::OnlyReads);
}

// Same checks as GetReport; the document carries nothing beyond the login and session ID.
bool KylCore::GetAccounts(QString login, QString sid, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending GetAccounts request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending GetAccounts request, no session ID specified");
    return SendWalletRequest(QStringLiteral("GetAccounts"),
                QStringLiteral("<corvane><getaccounts><auth><login>%1</login><sid>%2</sid></auth></getaccounts>"
                               "</corvane>")
                    .arg(Text(login), Text(sid)),
                receiver, member, Road::OnlyReads);
}

// Only login and session ID are checked; an empty memo paydata or comment yields an empty element
// rather than a refusal, and provider goes out as a decimal.
bool KylCore::CreateMemoRecord(QString login, QString sid, Memo memo, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending CreateMemoRecord request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending CreateMemoRecord request, no session ID specified");
    return SendWalletRequest(QStringLiteral("CreateMemoRecord"),
                QStringLiteral("<corvane><memocreate><auth><login>%1</login><sid>%2</sid></auth><memo>"
                               "<provider>%3</provider><paydata>%4</paydata><comment>%5</comment></memo>"
                               "</memocreate></corvane>")
                    .arg(Text(login), Text(sid), Number(memo.provider), Text(memo.paydata), Text(memo.comment)),
                receiver, member);
}

// The PIN is required and sent as a digest; the two flags become "1" or "0", so useAuthTpin true
// and useFinTpin false yield useauthtpin 1 and usefintpin 0.
bool KylCore::ChangeSettings(QString login, QString sid, QString pin, bool useAuthTpin, bool useFinTpin,
                             QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending ChangeSettings request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending ChangeSettings request, no session ID specified");
    if (pin.isEmpty())
        return Refuse("Error while sending ChangeSettings request, no pin specified");
    return SendWalletRequest(QStringLiteral("ChangeSettings"),
                QStringLiteral("<corvane><changesettings><auth><login>%1</login><sid>%2</sid><pin>%3</pin></auth>"
                               "<change><useauthtpin>%4</useauthtpin><usefintpin>%5</usefintpin></change>"
                               "</changesettings></corvane>")
                    .arg(Text(login), Text(sid), PinDigest(pin), Flag(useAuthTpin), Flag(useFinTpin)),
                receiver, member);
}

// Both the old and the new PIN go out as digests; nothing here checks that they differ.
bool KylCore::ChangePin(QString login, QString sid, QString oldPin, QString pin, QObject* receiver,
                        const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending ChangePin request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending ChangePin request, no session ID specified");
    if (oldPin.isEmpty())
        return Refuse("Error while sending ChangePin request, no pin specified");
    if (pin.isEmpty())
        return Refuse("Error while sending ChangePin request, no new pin specified");
    return SendWalletRequest(QStringLiteral("ChangePin"),
                QStringLiteral("<corvane><changepin><auth><login>%1</login><sid>%2</sid></auth><change>"
                               "<oldpin>%3</oldpin><pin>%4</pin></change></changepin></corvane>")
                    .arg(Text(login), Text(sid), PinDigest(oldPin), PinDigest(pin)),
                receiver, member);
}

// memoId is sent as decimal text with no range check.
bool KylCore::DeleteMemoRecord(QString login, QString sid, int memoId, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending DeleteMemoRecord request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending DeleteMemoRecord request, no session ID specified");
    return SendWalletRequest(QStringLiteral("DeleteMemoRecord"),
                QStringLiteral("<corvane><memodelete><auth><login>%1</login><sid>%2</sid></auth><delete>"
                               "<memoid>%3</memoid></delete></memodelete></corvane>")
                    .arg(Text(login), Text(sid), Number(memoId)),
                receiver, member);
}

// Needs no session ID, only a login; receiver and member are not checked.
bool KylCore::ResetPassword(QString login, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending ResetPassword request, no login specified");
    return SendWalletRequest(QStringLiteral("ResetPassword"),
                QStringLiteral("<corvane><resetpin><auth><login>%1</login></auth></resetpin></corvane>").arg(Text(login)),
                receiver, member);
}

// All four inputs are required; the PIN goes as a digest and the template is cut at its first zero
// byte by TemplateText.
bool KylCore::ChangeFingerTemplate(QString login, QString sid, QString pin, QByteArray templateBase64,
                                   QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending ChangeFingerTemplate request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending ChangeFingerTemplate request, no session id specified");
    if (pin.isEmpty())
        return Refuse("Error while sending ChangeFingerTemplate request, no pin specified");
    if (templateBase64.isEmpty())
        return Refuse("Error while sending ChangeFingerTemplate request, no template specified");
    return SendWalletRequest(QStringLiteral("ChangeFingerTemplate"),
                QStringLiteral("<corvane><changetemplate><auth><login>%1</login><sid>%2</sid><pin>%3</pin></auth>"
                               "<change><template>%4</template></change></changetemplate></corvane>")
                    .arg(Text(login), Text(sid), PinDigest(pin), TemplateText(templateBase64)),
                receiver, member);
}

// Same required inputs as ChangeFingerTemplate, but the TPIN is optional: when empty it leaves the
// tpin element out, otherwise it is sent as escaped plain text.
bool KylCore::ChangeFingerFinanceTemplate(QString login, QString sid, QString pin, QString tpin,
                                          QByteArray templateBase64, QObject* receiver, const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending ChangeFingerFinanceTemplate request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending ChangeFingerFinanceTemplate request, no session id specified");
    if (pin.isEmpty())
        return Refuse("Error while sending ChangeFingerFinanceTemplate request, no pin specified");
    if (templateBase64.isEmpty())
        return Refuse("Error while sending ChangeFingerFinanceTemplate request, no template specified");
    QString document;
    // Example: pin "1234" with tpin "" takes this first shape, whose auth holds only the login,
    // the session ID and the PIN digest.
    if (tpin.isEmpty())
        document = QStringLiteral("<corvane><changetemplatefinance><auth><login>%1</login><sid>%2</sid><pin>%3</pin>"
                                  "</auth><change><templatefinance>%4</templatefinance></change>"
                                  "</changetemplatefinance></corvane>")
                       .arg(Text(login), Text(sid), PinDigest(pin), TemplateText(templateBase64));
    else
        document = QStringLiteral("<corvane><changetemplatefinance><auth><login>%1</login><sid>%2</sid><pin>%3</pin>"
                                  "<tpin>%4</tpin></auth><change><templatefinance>%5</templatefinance></change>"
                                  "</changetemplatefinance></corvane>")
                       .arg(Text(login), Text(sid), PinDigest(pin), Text(tpin), TemplateText(templateBase64));
    return SendWalletRequest(QStringLiteral("ChangeFingerFinanceTemplate"), document, receiver, member);
}

// accountId goes out as decimal text with no range check.
bool KylCore::TransferWaitToBalance(QString login, QString sid, int accountId, QObject* receiver,
                                    const char* member)
{
    if (login.isEmpty())
        return Refuse("Error while sending TransferWaitToBalance request, no login specified");
    if (sid.isEmpty())
        return Refuse("Error while sending TransferWaitToBalance request, no session id specified");
    return SendWalletRequest(QStringLiteral("TransferWaitToBalance"),
                QStringLiteral("<corvane><transferwaittobalance><auth><login>%1</login><sid>%2</sid></auth><account>"
                               "<id>%3</id></account></transferwaittobalance></corvane>")
                    .arg(Text(login), Text(sid), Number(accountId)),
                receiver, member);
}

// Checks nothing and sends a fixed document, so a null receiver or member is passed on as given;
// it uses Road::OnlyReads.
bool KylCore::Help(QObject* receiver, const char* member)
{
    return SendWalletRequest(QStringLiteral("Help"), QStringLiteral("<corvane><help/></corvane>"), receiver, member,
                             Road::OnlyReads);
}
