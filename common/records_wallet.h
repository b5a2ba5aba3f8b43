#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include "common/records_dictionary.h"

// Records of the wallet plug-in KylCore that cross its interface by value:
// the wallet log entry, the wallet session and the other server replies, and
// the rows of the wallet's services database. Every number and flag has a
// defined value in a default-constructed record; amounts are kopecks.

// One wallet log entry: level 0 information, 1 warning, 2 error.
struct LogEntry
{
    int level = 0;
    QString text;

    LogEntry() = default;
    LogEntry(int level, const QString& text) : level(level), text(text) {}
    // 8-bit texts are UTF-8, the process-wide 8-bit conversion.
    LogEntry(int level, const char* text) : level(level), text(QString::fromUtf8(text)) {}
};

// One wallet account.
struct Account
{
    int id = 0;
    QString bank;
    QString number;
    bool general = false;
    bool disabled = false;
    int available = 0;
    int processing = 0;
    int wait = 0;
    int turnoverDay = 0;
    int turnoverMonth = 0;
};

// One payment template of a wallet customer.
struct Memo
{
    int id = 0;
    int provider = 0;
    QString paydata;
    QString comment;

    Memo() = default;
    Memo(int id, int provider, const QString& paydata, const QString& comment)
        : id(id), provider(provider), paydata(paydata), comment(comment)
    {
    }
};

// The wallet session as the wallet server returns it on sign-in. The main
// window keeps the current one; -1 in `error` means no session.
struct AuthResponse
{
    int error = -1;
    int authKind = 0;  // 1 fingerprint, 2 login and password
    QString login;
    QString password;  // kept in the record's layout; the session holds no password (nothing needs it)
    QString sid;
    QString agree;
    QString personalized;
    QString name;
    QString patronymic;
    QString surname;
    bool moderated = false;
    bool useauthtpin = false;
    bool usefintpin = false;
    bool hasfintemplate = false;
    int pincount = -1;  // attempts left; -1 when the server did not say
    QString lockdate;
    int maxBalance = 0;
    int maxRefill = 0;
    int maxPayment = 0;
    int maxTurnoverDay = 0;
    int maxTurnoverMonth = 0;
    QList<Account> accounts;
    QList<Memo> memos;
};

// One row of the operations report.
struct Operation
{
    int id = 0;
    QString created;
    QString checked;
    int account = 0;
    bool type = false;  // true: money coming into the wallet
    int debit = 0;
    int credit = 0;
    int service = 0;
    int accepted = 0;
    int accounted = 0;
    int state = 0;
    QString paydata;
};

struct AgreeResponse
{
    int error = -1;
    QString agree;
};

struct PaymentResponse
{
    int error = -1;
    int pincount = -1;
    int id = 0;
    // What the reply says it answers, where it names it (the service and the
    // accepted amount in its inner "payment"): the flag tells whether it does.
    bool serviceNamed = false;
    int service = 0;
    bool acceptedNamed = false;
    int accepted = 0;
};

struct PinStateResponse
{
    int error = -1;
    int pincount = -1;
    QString lockdate;
};

struct TransferResponse
{
    int error = -1;
    int account = 0;
    int transferwait = 0;
    // The reply names the account it moved (its "account" element is there).
    bool accountNamed = false;
};

struct ReportsResponse
{
    int error = -1;
    QList<Operation> operations;
};

struct AccountsResponse
{
    int error = -1;
    QList<Account> accounts;
};

// One row of the wallet's "Services" table. ServiceID -1: not found.
struct Service
{
    int ID = 0;
    int ServiceID = -1;
    QString Title;
    int Group = 0;
    int MinAmount = 0;
    int MaxAmount = 0;
    int RoundAmount = 0;
    int MinTax = 0;
    float MinTaxPercents = 0;
    int FixedTax = 0;
    float MaxTax = 0;
    float DefaultTax = 0;
    int PayCost = 0;
    float PayCostPercents = 0;
    int PayCostAppend = 0;
    QString PaymentFields;
    bool CheckPayData = false;
    bool Disabled = false;
    bool HasNoCommissionGate = false;
};

// One entry of the services list: an enabled service with its group's name.
struct ServiceSummary
{
    int ServiceID = 0;
    QString Title;
    int Group = 0;
    QString GroupName;
};

// One commission threshold; ServiceID 0 is the default scale.
struct TaxForService
{
    int ID = 0;
    int ServiceID = 0;
    float Threshold = 0;
    bool Type = false;
    float Value = 0;
};

// A parsed dictionary update to be stored whole: services are inserted or
// updated by ServiceID (none deleted); when `hasTaxes` the thresholds are
// replaced by `taxes` (an empty list clears them). A version is stored only
// for a dictionary stored with it ("service" with `hasServices`,
// "commission" with `hasTaxes`); other names are left alone.
struct KylDictionaryUpdate
{
    QList<DictionaryVersion> versions;
    bool hasServices = false;
    QList<Service> services;
    bool hasTaxes = false;
    QList<TaxForService> taxes;
};

Q_DECLARE_METATYPE(LogEntry)
Q_DECLARE_METATYPE(Account)
Q_DECLARE_METATYPE(Memo)
Q_DECLARE_METATYPE(AuthResponse)
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(AgreeResponse)
Q_DECLARE_METATYPE(PaymentResponse)
Q_DECLARE_METATYPE(PinStateResponse)
Q_DECLARE_METATYPE(TransferResponse)
Q_DECLARE_METATYPE(ReportsResponse)
Q_DECLARE_METATYPE(AccountsResponse)
Q_DECLARE_METATYPE(Service)
Q_DECLARE_METATYPE(ServiceSummary)
Q_DECLARE_METATYPE(TaxForService)
Q_DECLARE_METATYPE(KylDictionaryUpdate)

// Registers the wallet records with Qt's meta-type system, LogEntry under the
// name "LogEntry", so they travel through queued connections (the scanner's
// Log(LogEntry) signal crosses threads). Safe to call any number of times.
void RegisterWalletMetaTypes();
