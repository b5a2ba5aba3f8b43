#ifndef FIRSTDICTIONARIES_H
#define FIRSTDICTIONARIES_H

#include <QList>
#include <QString>

#include <functional>

#include "common/records.h"

class ITavCore;

// The dictionaries of one full reference reply, parsed by the core, and their
// storing into a new core database as one whole.
struct FirstDictionaries
{
    enum class Parse {
        Ok,
        NoVersions,   // the reply names no dictionary version
        NoProviders   // the reply has no provider
    };

    QList<DictionaryVersion> versions;
    QList<Provider> providers;
    QList<ProviderOrder> order;
    QList<ProviderOrder> favorites;
    QList<Tax> taxes;
    QList<PaymentMargin> margins;
    QList<FavoriteAccount> accounts;
    QList<NewsArticle> news;
    AgentInfo agent;

    // Parses versions and providers first and stops when either is missing;
    // then the rest, in the order the reply is stored.
    Parse ParseFrom(ITavCore* core, const QString& text);

    // The number of store operations: every record, plus one for the agent.
    int OperationCount() const;

    enum class Store {
        Stored,         // everything was stored
        AlreadyStored,  // the database holds a complete load already; nothing stored again
        Failed          // a store operation failed; nothing is kept
    };

    // Stores everything in one transaction of the core database: providers,
    // order, favourites, thresholds, margins, favourite accounts, news, the
    // agent's details and, last, the versions. Any failing operation rolls the
    // whole load back. A database that already holds dictionary versions was
    // loaded completely before (versions are only ever stored last, with
    // everything else), so a second reply is not stored again. `step` runs
    // after each stored record.
    Store StoreInto(ITavCore* core, const std::function<void()>& step) const;
};

#endif // FIRSTDICTIONARIES_H
