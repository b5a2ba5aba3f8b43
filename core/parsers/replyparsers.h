#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include "common/records.h"

namespace ReplyReader {
class EntrySchema;
}

// Turns the processing server's replies into records: the reference reply
// (dictionary versions, the seven dictionaries, the agent details), the
// balance reply and the statistics reply. Nothing is stored here.
//
// Every operation is reentrant and may run on any thread at the same time as
// another (the dictionary update parses on a pool worker while the GUI
// thread parses balance replies): each works on its argument alone. The one
// shared value it writes is the last entry, under a lock. The reference-reply
// operations read a reply once per thread and hand each its own part of that
// reading (referencecache.h); no thread sees another's. Failures come back
// as an empty list, -1 or a default record, and as a level 2 entry on
// OnLoggingNeeded (a queued connection carries entries made on a worker to
// the log writer's thread). The entries are error entries: they are made at
// log levels 0, 1 and 2 and left out at level 3.
class ReplyParsers : public QObject
{
    Q_OBJECT

public:
    // logLevel is the plug-in object's shared level; nullptr means level 2
    // until SetLogLevel gives one.
    explicit ReplyParsers(int *logLevel = nullptr, QObject *parent = nullptr);

    void SetLogLevel(int *logLevel);
    int GetLogLevel() const;

    // A copy of the entry last reported, taken under the lock.
    LogEntryContainer GetLastEntry() const;

    // ---- the reference reply ----

    // The document element's version attributes, present and non-empty, in
    // the order providers, news, commission, fastprov, firstprov, margin,
    // mynumber, userinfo. The result code is not looked at.
    QList<DictionaryVersion> ParseDictionariesVersions(QString xml);
    QList<Provider> ParseProvidersDictionary(QString xml);             // "providers"
    QList<ProviderOrder> ParseProvidersOrderDictionary(QString xml);   // "firstprov"
    QList<ProviderOrder> ParseFavoriteProvidersDictionary(QString xml);// "fastprov"
    QList<Tax> ParseTaxesDictionary(QString xml);                      // "commission"
    QList<PaymentMargin> ParsePaymentMarginsDictionary(QString xml);   // "margin"
    QList<FavoriteAccount> ParseFavoriteAccountsDictionary(QString xml);// "mynumber"
    QList<NewsArticle> ParseNewsDictionary(QString xml);               // "news"
    // "userinfo"; the default record (ID 0, every text empty) when the reply
    // cannot be read or carries no agent details.
    AgentInfo ParseAgentInfo(QString xml);

    // ---- other replies ----

    // (value + overdraft) / 100: the agent's balance in roubles, in double
    // precision. When the reply cannot be read, or the sum is not finite, the
    // result is -1 and *ok is false: a real balance may be -1.00 as well, so
    // a caller that must tell them apart passes ok.
    double ParseBalance(QString xml, bool *ok = nullptr);
    // The "hasmoney" value; -1 when the reply cannot be read.
    int ParseStatisticsResponse(QString xml);

signals:
    void OnLoggingNeeded(LogEntryContainer entry);

private:
    // The three messages every reference-reply parser has: the reply is not
    // XML (%1 the reader's message), it has no result element, the server
    // returned an error code (%1 the code as read).
    struct Messages
    {
        const char *xmlError;
        const char *noResult;
        const char *serverError;
    };

    // Takes one dictionary's entries out of the reply, after the checks all
    // seven dictionary parsers (and the agent details) share, with that
    // part's messages; false when the reply failed them, which has been
    // reported then.
    bool TakeDictionary(const QString &xml, int part, QList<QStringList> *entries);

    // One dictionary as records, one per entry, made by toRecord from the
    // entry's values and its position in the list.
    template <typename Record>
    QList<Record> ReadDictionary(const QString &xml, int part,
                                 Record (*toRecord)(const QStringList &, int));

    // Reads the values of a balance or statistics reply (its first child
    // element `childName`), after the checks both share; false when the reply
    // failed them, which has been reported then.
    bool TakeChildEntry(const QString &xml, const char *childName,
                        const ReplyReader::EntrySchema &schema, const Messages &messages,
                        QStringList *values);

    // Stores the entry as the last one and emits it, unless the level is 3.
    void ReportError(const QString &text);

    int *m_logLevel = nullptr;
    mutable QMutex m_lastEntryLock;
    LogEntryContainer m_lastEntry;
};
