/*
 * Parses a reference reply into every dictionary it may carry, then stores those dictionaries one
 * step at a time. Parse asks the core for each dictionary's records. It also reads the reply's
 * outline to learn which dictionary elements arrived and how many items each held. ApplyStep
 * stores one named step in a transaction that writes its rows before its version, then files the
 * name under stored or kept. After a committed provider or news step, it requests pictures whose
 * version changed or whose file is missing, and counts the requests.
 */
#include "dictionaryupdate.h"

#include <QFileInfo>
#include <QThread>
#include <limits>

#include "common/replylimits.h"
#include "itavcore.h"

namespace {

QString PicturePath(const QString& dataPath, bool news, int id)
{
    return QStringLiteral("%1/images/%2/%3.png").arg(dataPath, news ? QStringLiteral("news") : QStringLiteral("providers")).arg(id);
}

// Clears the stored dictionary, then adds every record; false at the first
// step that fails.
template <typename T, typename Clear, typename Add>
bool ReplaceAll(Clear clear, const QList<T>& records, Add add)
{
    // The first false stops the work and is returned to StoreWithVersion's transaction.
    if (!clear())
        return false;
    for (const T& record : records) {
        if (!add(record))
            return false;
    }
    return true;
}

} // namespace

QString DictionaryUpdate::NameOf(int step)
{
    // The name keys the outline's parts and is matched against DictionaryVersion::Name when the
    // version is written.
    switch (step) {
    case Providers: return QStringLiteral("providers");
    case Order: return QStringLiteral("firstprov");
    case Favorites: return QStringLiteral("fastprov");
    case Taxes: return QStringLiteral("commission");
    case Margins: return QStringLiteral("margin");
    case Accounts: return QStringLiteral("mynumber");
    case News: return QStringLiteral("news");
    case Agent: return QStringLiteral("userinfo");
    default: return QString();
    }
}

DictionaryUpdate DictionaryUpdate::Parse(ITavCore* core, const QString& text, bool useInfoBlock)
{
    DictionaryUpdate update;
    update.text = text;
    update.useInfoBlock = useInfoBlock;
    update.parsedOn = QThread::currentThread();
    update.versions = core->ParseDictionariesVersions(text);
    update.providers = core->ParseProvidersDictionary(text);
    update.order = core->ParseProvidersOrderDictionary(text);
    update.favorites = core->ParseFavoriteProvidersDictionary(text);
    update.taxes = core->ParseTaxesDictionary(text);
    update.margins = core->ParsePaymentMarginsDictionary(text);
    update.accounts = core->ParseFavoriteAccountsDictionary(text);
    // News is parsed only with the info block, and ApplyStep skips the News step without it.
    if (useInfoBlock)
        update.news = core->ParseNewsDictionary(text);
    update.agent = core->ParseAgentInfo(text);
    // Which dictionaries the reply carries whole-looking: as the core's parser
    // reads a reference reply, the first child element of the document
    // element is the result, its children the dictionaries, and every "item"
    // below a dictionary, at any depth, one of its records.
    const BoundedXml::Outline outline = BoundedXml::ReadOutline(text, ReplyLimits::Reference());
    // Only a trimmed result of "100" marks the parts present. Any other result leaves every part
    // absent, so Whole refuses every dictionary.
    const bool succeeded = outline.resultError.trimmed() == QLatin1String("100");
    for (auto it = outline.items.constBegin(); it != outline.items.constEnd(); ++it)
        update.parts.insert(it.key(), Part{succeeded, it.value()});
    return update;
}

bool DictionaryUpdate::Whole(const QString& name, qsizetype parsed) const
{
    // A count that differs from the items in the outline means records were lost in parsing, and
    // the dictionary is not stored.
    const Part part = parts.value(name);
    return part.present && parsed == part.items;
}

bool DictionaryUpdate::StoreWithVersion(ITavCore* core, const QString& name, const std::function<bool()>& rows)
{
    // The version is written only after every row has succeeded, inside the same transaction as
    // the rows.
    const bool committed = core->RunInTransaction([&]() -> bool {
        if (!rows())
            return false;
        // Last: the version says the dictionary is complete.
        for (const DictionaryVersion& version : std::as_const(versions)) {
            if (version.Name == name && !core->UpdateDictionaryVersion(version))
                return false;
        }
        return true;
    });
    (committed ? stored : kept).append(name);
    return committed;
}

bool DictionaryUpdate::EmptyButWhole(ITavCore* core, const QString& name)
{
    // The server sent the element whole with nothing in it: the rows stay,
    // the version is the server's, so the next reply does not ask again.
    return Whole(name, 0) && StoreWithVersion(core, name, []() { return true; });
}

QString DictionaryUpdate::ApplyStep(int step, ITavCore* core, const QString& dataPath, QObject* imageReceiver)
{
    const QString name = NameOf(step);
    bool done = false;
    switch (step) {
    case Providers: {
        if (providers.isEmpty()) {
            done = EmptyButWhole(core, name);
            break;
        }
        if (!Whole(name, providers.size()))
            break;
        // Image versions are read before the update, so the comparison below sees the versions
        // from before this reply.
        QHash<int, int> pictures;
        for (const Provider& known : core->GetProviders())
            pictures.insert(known.ProviderID, known.ImageVersion);
        // Providers are updated one by one without clearing first, so providers missing from the
        // reply stay stored.
        done = StoreWithVersion(core, name, [&]() {
            for (const Provider& provider : std::as_const(providers)) {
                if (!core->UpdateProvider(provider))
                    return false;
            }
            return true;
        });
        if (!done || !imageReceiver)
            break;
        for (const Provider& provider : std::as_const(providers)) {
            // Deleted providers and providers with image version 0 get no picture request.
            if (provider.Deleted || provider.ImageVersion == 0)
                continue;
            const auto known = pictures.constFind(provider.ProviderID);
            const bool changed = known == pictures.constEnd() || known.value() != provider.ImageVersion;
            // Example: a provider whose ImageVersion went from 3 to 4, or whose png is missing on
            // disk, is requested again.
            if (changed || !QFileInfo::exists(PicturePath(dataPath, false, provider.ProviderID))) {
                core->RequestImage(false, imageReceiver, "1OnProviderImageLoaded()", provider.ProviderID);
                ++imagesRequested;
            }
        }
        break;
    }
    case Order:
    case Favorites: {
        const QList<ProviderOrder>& list = step == Order ? order : favorites;
        if (list.isEmpty()) {
            done = EmptyButWhole(core, name);
            break;
        }
        if (!Whole(name, list.size()))
            break;
        const bool isOrder = step == Order;
        done = StoreWithVersion(core, name, [&]() {
            // ReplaceAll clears the list and then adds each entry, so the stored list becomes the
            // reply's list.
            return ReplaceAll(
                [&]() { return isOrder ? core->ClearProvidersOrders() : core->ClearFavoriteProviders(); }, list,
                [&](const ProviderOrder& entry) {
                    return isOrder ? core->AddProviderOrder(entry, false) : core->AddFavoriteProvider(entry, false);
                });
        });
        break;
    }
    case Taxes:
        // An explicitly empty scale clears the stored one.
        if (!Whole(name, taxes.size()))
            break;
        done = StoreWithVersion(core, name, [&]() {
            return ReplaceAll([&]() { return core->ClearTaxes(); }, taxes,
                              [&](const Tax& tax) { return core->AddTax(tax, false); });
        });
        break;
    case Margins:
        if (!Whole(name, margins.size()))
            break;
        done = StoreWithVersion(core, name, [&]() {
            return ReplaceAll([&]() { return core->ClearPaymentMargins(); }, margins,
                              [&](const PaymentMargin& margin) { return core->AddPaymentMargin(margin); });
        });
        break;
    case Accounts:
        if (accounts.isEmpty()) {
            done = EmptyButWhole(core, name);
            break;
        }
        if (!Whole(name, accounts.size()))
            break;
        done = StoreWithVersion(core, name, [&]() {
            return ReplaceAll([&]() { return core->ClearFavoriteAccounts(); }, accounts,
                              [&](const FavoriteAccount& account) { return core->AddFavoriteAccount(account); });
        });
        break;
    case News: {
        if (!useInfoBlock)
            break;
        if (news.isEmpty()) {
            done = EmptyButWhole(core, name);
            break;
        }
        if (!Whole(name, news.size()))
            break;
        QHash<int, NewsArticle> known;
        for (const NewsArticle& article : core->GetNews(-1))
            known.insert(article.ArticleID, article);
        done = StoreWithVersion(core, name, [&]() {
            for (NewsArticle article : std::as_const(news)) {
                // An article sent again replaces its earlier copy.
                const auto earlier = known.constFind(article.ArticleID);
                if (earlier != known.constEnd()) {
                    // Carrying the stored ID into the article lets UpdateNewsArticle replace that
                    // row.
                    article.ID = earlier->ID;
                    if (!core->UpdateNewsArticle(article))
                        return false;
                } else if (!core->AddNewsArticle(article)) {
                    return false;
                }
            }
            return true;
        });
        if (!done || !imageReceiver)
            break;
        for (const NewsArticle& article : std::as_const(news)) {
            // Articles without a positive image version get no request.
            if (article.ImageVersion <= 0)
                continue;
            const auto earlier = known.constFind(article.ArticleID);
            const bool changed = earlier == known.constEnd() || earlier->ImageVersion != article.ImageVersion;
            if (changed || !QFileInfo::exists(PicturePath(dataPath, true, article.ArticleID))) {
                core->RequestImage(true, imageReceiver, "1OnNewsArticleImageLoaded()", article.ArticleID);
                ++imagesRequested;
            }
        }
        break;
    }
    case Agent:
        // The agent step has no Whole check, so a named record whose ID is not -1 is stored
        // whenever it was parsed.
        if (agent.ID == -1 || agent.Name.isEmpty()) {
            // A record without a name is not stored, but the element came.
            done = EmptyButWhole(core, name);
            break;
        }
        done = StoreWithVersion(core, name, [&]() { return core->UpdateAgentInfo(agent); });
        break;
    default:
        break;
    }
    // A step whose element came but was not stored is kept. The contains test avoids a second
    // entry when StoreWithVersion already added the name.
    if (!done && parts.value(name).present && !kept.contains(name))
        kept.append(name);
    // An empty string tells the caller that nothing was stored for this step.
    return done ? name : QString();
}
