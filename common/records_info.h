/*
 * Plain value records for news items, a provider's favourite account numbers and the agent's
 * details, each holding the columns of one table row; Q_DECLARE_METATYPE lets each be held in a
 * QVariant.
 */
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// One news item (table News).
struct NewsArticle
{
    int ID = 0;
    int ArticleID = 0;
    QDateTime Created;
    bool Type = false;
    bool Status = false;  // the article is marked big
    QString Title;
    QString Body;
    int ImageVersion = 0;
    bool Deleted = false;

    // A default-constructed article has ID and ArticleID 0, every flag false, empty texts and a
    // null Created.
    NewsArticle() = default;
    // Copies each argument into the field of the same place in declaration order, checking
    // nothing.
    NewsArticle(int id, int articleID, const QDateTime& created, bool type, bool status,
                const QString& title, const QString& body, int imageVersion, bool deleted)
        : ID(id), ArticleID(articleID), Created(created), Type(type), Status(status),
          Title(title), Body(body), ImageVersion(imageVersion), Deleted(deleted)
    {
    }
};

// A favourite account number of a provider (table GlobalFavoriteAccounts).
struct FavoriteAccount
{
    int ID = 0;
    int ProviderID = 0;
    QString Account;

    FavoriteAccount() = default;
    FavoriteAccount(int id, int providerID, const QString& account)
        : ID(id), ProviderID(providerID), Account(account)
    {
    }
};

// The agent's details (table AgentInfo).
struct AgentInfo
{
    int ID = 0;
    QString Name;
    QString Address;
    QString TaxCode;
    QString Phone;
    QString PhoneTime;

    // By default ID is 0 and every text is empty.
    AgentInfo() = default;
    AgentInfo(int id, const QString& name, const QString& address, const QString& taxCode,
              const QString& phone, const QString& phoneTime)
        : ID(id), Name(name), Address(address), TaxCode(taxCode), Phone(phone),
          PhoneTime(phoneTime)
    {
    }
};

// Q_DECLARE_METATYPE only makes these types known to QVariant; it does not register them by name
// for queued connections.
Q_DECLARE_METATYPE(NewsArticle)
Q_DECLARE_METATYPE(FavoriteAccount)
Q_DECLARE_METATYPE(AgentInfo)
