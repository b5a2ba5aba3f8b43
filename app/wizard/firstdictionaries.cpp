/*
 * Parses one reference reply into lists through the core, then writes them into the core database
 * inside a single transaction, calling a step callback after each stored record. OperationCount
 * gives the number of such callbacks a full store makes, so a caller can size a progress range
 * before calling StoreInto. Versions are parsed first and stored last, and their presence in the
 * database is what StoreInto takes as proof of an earlier complete load.
 */
#include "firstdictionaries.h"

#include "itavcore.h"

FirstDictionaries::Parse FirstDictionaries::ParseFrom(ITavCore* core, const QString& text)
{
    versions = core->ParseDictionariesVersions(text);
    // With no versions, or after that no providers, parsing stops there and the later lists are
    // not parsed again.
    if (versions.isEmpty())
        return Parse::NoVersions;
    providers = core->ParseProvidersDictionary(text);
    if (providers.isEmpty())
        return Parse::NoProviders;
    order = core->ParseProvidersOrderDictionary(text);
    favorites = core->ParseFavoriteProvidersDictionary(text);
    taxes = core->ParseTaxesDictionary(text);
    margins = core->ParsePaymentMarginsDictionary(text);
    accounts = core->ParseFavoriteAccountsDictionary(text);
    news = core->ParseNewsDictionary(text);
    agent = core->ParseAgentInfo(text);
    return Parse::Ok;
}

int FirstDictionaries::OperationCount() const
{
    // Counts every list, versions included, plus one for the agent. Example: 2 versions, 3
    // providers and all other lists empty give 3 + 2 + 1 = 6, matching six step() calls: three
    // providers, the agent, two versions.
    return int(versions.size() + providers.size() + order.size() + favorites.size() + taxes.size()
               + margins.size() + accounts.size() + news.size())
           + 1;
}

FirstDictionaries::Store FirstDictionaries::StoreInto(ITavCore* core, const std::function<void()>& step) const
{
    bool already = false;
    // Returns true so it can chain after each Add call inside the same condition. An empty step is
    // skipped.
    auto done = [&step]() {
        if (step)
            step();
        return true;
    };
    const bool committed = core->RunInTransaction([&]() -> bool {
        // The check runs inside the transaction, so it sees the same database the stores would
        // write to. Existing versions end the lambda with success and nothing added.
        if (!core->GetDictionariesVersions().isEmpty()) {
            already = true;
            return true;
        }
        for (const Provider& provider : providers) {
            if (!core->AddProvider(provider) || !done())
                return false;
        }
        for (const ProviderOrder& entry : order) {
            if (!core->AddProviderOrder(entry, false) || !done())
                return false;
        }
        for (const ProviderOrder& favorite : favorites) {
            if (!core->AddFavoriteProvider(favorite, false) || !done())
                return false;
        }
        for (const Tax& tax : taxes) {
            if (!core->AddTax(tax, false) || !done())
                return false;
        }
        for (const PaymentMargin& margin : margins) {
            if (!core->AddPaymentMargin(margin) || !done())
                return false;
        }
        for (const FavoriteAccount& account : accounts) {
            if (!core->AddFavoriteAccount(account) || !done())
                return false;
        }
        for (const NewsArticle& article : news) {
            if (!core->AddNewsArticle(article) || !done())
                return false;
        }
        if (!core->AddAgentInfo(agent) || !done())
            return false;
        // Last: a version says its dictionary is complete.
        for (const DictionaryVersion& version : versions) {
            if (!core->AddDictionaryVersion(version) || !done())
                return false;
        }
        return true;
    });
    // A false from the lambda, or a failed transaction, both give Failed; otherwise `already`
    // tells a skipped load from a new one.
    if (!committed)
        return Store::Failed;
    return already ? Store::AlreadyStored : Store::Stored;
}
