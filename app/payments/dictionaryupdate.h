#ifndef DICTIONARYUPDATE_H
#define DICTIONARYUPDATE_H

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "common/records.h"

class ITavCore;
class QObject;
class QThread;

// One dictionary update of the processing server: parsed on a worker thread
// (Parse touches nothing but the reply text and the core's parse operations)
// and stored on the GUI thread one dictionary at a time (ApplyStep), each in
// one transaction of the core database with its version written last.
//
// A dictionary is stored only when the reply carries it whole: its element is
// inside a result element whose "error" is 100, and the parser returned as
// many records as the element has items. A dictionary that is missing, whose
// part failed to parse, or whose storing failed keeps its rows and version.
// An empty list keeps the stored rows, except the commissions and the margins,
// which an explicitly empty element clears; an element that came whole but
// empty (or an agent record without a name) still has its version stored.
struct DictionaryUpdate
{
    // What the reply says of one dictionary.
    struct Part
    {
        bool present = false;   // its element is in a result element with "error" 100
        int items = 0;          // the element's "item" children
    };

    // The steps of ApplyStep, in order.
    enum Step { Providers, Order, Favorites, Taxes, Margins, Accounts, News, Agent, StepCount };

    static DictionaryUpdate Parse(ITavCore* core, const QString& text, bool useInfoBlock);

    // Stores one dictionary; returns its name when it was stored, an empty
    // text when it was left as it was. Picture requests for stored providers
    // and news go to `imageReceiver`, only for those whose picture version
    // changed or whose file is missing under `dataPath`.
    QString ApplyStep(int step, ITavCore* core, const QString& dataPath, QObject* imageReceiver);

    // The protocol name of a step's dictionary.
    static QString NameOf(int step);

    QString text;
    bool useInfoBlock = false;
    QThread* parsedOn = nullptr;
    QList<DictionaryVersion> versions;
    QList<Provider> providers;
    QList<ProviderOrder> order;
    QList<ProviderOrder> favorites;
    QList<Tax> taxes;
    QList<PaymentMargin> margins;
    QList<FavoriteAccount> accounts;
    QList<NewsArticle> news;
    AgentInfo agent;
    QHash<QString, Part> parts;
    // What ApplyStep did, for the log and the tests.
    QStringList stored;
    QStringList kept;
    int imagesRequested = 0;

private:
    bool Whole(const QString& name, qsizetype parsed) const;
    bool EmptyButWhole(ITavCore* core, const QString& name);
    bool StoreWithVersion(ITavCore* core, const QString& name, const std::function<bool()>& rows);
};

#endif // DICTIONARYUPDATE_H
