/*
 * Registers the shared record types with Qt's meta-type system under fixed names, most of them
 * together with their QList form. RegisterCommonMetaTypes routes every call into a single run of
 * RegisterAll, so any caller on any thread can call it first, with no ordering needed among
 * callers.
 */
#include "common/metatypes.h"

#include "common/records.h"

#include <QList>
#include <QMetaType>
#include <QStringList>

namespace {

void RegisterAll()
{
    RegisterWithList<LogEntryContainer>("LogEntryContainer", "QList<LogEntryContainer>");
    RegisterWithList<DictionaryVersion>("DictionaryVersion", "QList<DictionaryVersion>");
    RegisterWithList<Provider>("Provider", "QList<Provider>");
    RegisterWithList<ProviderOrder>("ProviderOrder", "QList<ProviderOrder>");
    RegisterWithList<ProvidersCacheEntry>("ProvidersCacheEntry", "QList<ProvidersCacheEntry>");
    // ProvidersCache, CoreSettings, SignedRequest and RequestJob are registered without a QList
    // form, unlike the types passed to RegisterWithList.
    qRegisterMetaType<ProvidersCache>("ProvidersCache");
    RegisterWithList<Tax>("Tax", "QList<Tax>");
    RegisterWithList<PaymentMargin>("PaymentMargin", "QList<PaymentMargin>");
    RegisterWithList<Payment>("Payment", "QList<Payment>");
    RegisterWithList<PaymentsCacheEntry>("PaymentsCacheEntry", "QList<PaymentsCacheEntry>");
    RegisterWithList<PaymentStatisticsRow>("PaymentStatisticsRow", "QList<PaymentStatisticsRow>");
    RegisterWithList<User>("User", "QList<User>");
    RegisterWithList<Role>("Role", "QList<Role>");
    RegisterWithList<Permission>("Permission", "QList<Permission>");
    RegisterWithList<NewsArticle>("NewsArticle", "QList<NewsArticle>");
    RegisterWithList<FavoriteAccount>("FavoriteAccount", "QList<FavoriteAccount>");
    RegisterWithList<AgentInfo>("AgentInfo", "QList<AgentInfo>");
    RegisterWithList<Encashment>("Encashment", "QList<Encashment>");
    qRegisterMetaType<CoreSettings>("CoreSettings");
    qRegisterMetaType<SignedRequest>("SignedRequest");
    qRegisterMetaType<RequestJob>("RequestJob");
}

}  // namespace

void RegisterCommonMetaTypes()
{
    // A function-local static runs the registration once, thread-safely.
    static const bool registered = (RegisterAll(), true);
    // The flag is never read; the macro only keeps the compiler from warning about an unused
    // variable.
    Q_UNUSED(registered);
}
