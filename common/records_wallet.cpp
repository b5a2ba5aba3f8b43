/*
 * Registers the wallet records with Qt's meta-type system, several together with their QList
 * forms, so that the registration runs once per process however often RegisterWalletMetaTypes is
 * called.
 */
#include "common/records_wallet.h"

#include "common/metatypes.h"

#include <QList>
#include <QMetaType>

namespace {

// Records that cross as lists go through RegisterWithList with both the element's and the list's
// name; each response record is registered alone.
void RegisterWalletRecords()
{
    RegisterWithList<LogEntry>("LogEntry", "QList<LogEntry>");
    RegisterWithList<Account>("Account", "QList<Account>");
    RegisterWithList<Memo>("Memo", "QList<Memo>");
    qRegisterMetaType<AuthResponse>("AuthResponse");
    RegisterWithList<Operation>("Operation", "QList<Operation>");
    qRegisterMetaType<AgreeResponse>("AgreeResponse");
    qRegisterMetaType<PaymentResponse>("PaymentResponse");
    qRegisterMetaType<PinStateResponse>("PinStateResponse");
    qRegisterMetaType<TransferResponse>("TransferResponse");
    qRegisterMetaType<ReportsResponse>("ReportsResponse");
    qRegisterMetaType<AccountsResponse>("AccountsResponse");
    RegisterWithList<Service>("Service", "QList<Service>");
    RegisterWithList<ServiceSummary>("ServiceSummary", "QList<ServiceSummary>");
    RegisterWithList<TaxForService>("TaxForService", "QList<TaxForService>");
    qRegisterMetaType<KylDictionaryUpdate>("KylDictionaryUpdate");
}

}  // namespace

void RegisterWalletMetaTypes()
{
    // A function-local static is initialised once, and concurrent first callers wait for that one
    // initialisation, so the comma expression runs RegisterWalletRecords a single time.
    static const bool registered = (RegisterWalletRecords(), true);
    Q_UNUSED(registered);
}
