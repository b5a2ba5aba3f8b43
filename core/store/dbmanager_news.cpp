// News articles, the server's favourite accounts, the agent's details and the
// stored key texts.
//
// The key texts of Cryptokeys (the agent's private key among them) are kept as
// given: the whole database file is encrypted (SQLCipher), and no key text is
// ever written to the log: a failure reports only the database's error text.

#include "core/store/dbmanager.h"

#include "core/store/dbmanager_text.h"

using storetext::Text;
using storetext::RequiredText;

namespace {

// Binds all eight placeholders shared by kInsertArticle and kRefreshArticle, so one call serves
// either statement; in the refresh, :articleID is the WHERE key rather than a value set.
void BindArticle(QSqlQuery& query, const NewsArticle& article)
{
    query.bindValue(QStringLiteral(":articleID"), article.ArticleID);
    query.bindValue(QStringLiteral(":created"), DBManager::DateTimeValue(article.Created));
    query.bindValue(QStringLiteral(":type"), DBManager::BoolValue(article.Type));
    query.bindValue(QStringLiteral(":status"), DBManager::BoolValue(article.Status));
    query.bindValue(QStringLiteral(":title"), RequiredText(article.Title));
    query.bindValue(QStringLiteral(":body"), RequiredText(article.Body));
    query.bindValue(QStringLiteral(":imageVersion"), article.ImageVersion);
    query.bindValue(QStringLiteral(":deleted"), DBManager::BoolValue(article.Deleted));
}

// Shared by AddAgentInfo and UpdateAgentInfo: Name and Address pass through RequiredText, while
// TaxCode, Phone and PhoneTime are bound as given.
void BindAgentInfo(QSqlQuery& query, const AgentInfo& info)
{
    query.bindValue(QStringLiteral(":name"), RequiredText(info.Name));
    query.bindValue(QStringLiteral(":address"), RequiredText(info.Address));
    query.bindValue(QStringLiteral(":taxCode"), info.TaxCode);
    query.bindValue(QStringLiteral(":phone"), info.Phone);
    query.bindValue(QStringLiteral(":phoneTime"), info.PhoneTime);
}

const char kInsertArticle[] =
    "INSERT INTO [News] ([ArticleID], [Created], [Type], [Status], [Title], [Body], "
    "[ImageVersion], [Deleted]) VALUES (:articleID, :created, :type, :status, :title, :body, "
    ":imageVersion, :deleted)";

// The same article sent again replaces the stored one and keeps its local ID.
const char kRefreshArticle[] =
    "UPDATE [News] SET [Created]=:created, [Type]=:type, [Status]=:status, [Title]=:title, "
    "[Body]=:body, [ImageVersion]=:imageVersion, [Deleted]=:deleted WHERE "
    "[ArticleID]=:articleID";

}  // namespace

// ---------------------------------------------------------------------------
// News

QList<NewsArticle> DBManager::GetNews(int count)
{
    // The column list has no [ID], so the database assigns the local ID that GetNews counts back
    // from and that UpdateNewsArticle and DeleteNewsArticle address.
    KESTRUM_STORE_CARRY(QList<NewsArticle>(), GetNews(count));
    QList<NewsArticle> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    bool ran = false;
    // A negative count reads every article. Otherwise the window is by local ID, not by row count:
    // with IDs 1 to 10 and count 3, MAX(ID)-3 is 7, so IDs 8, 9 and 10 come back. Deleted IDs
    // inside the window make the list shorter, count 0 gives nothing, and an empty table gives a
    // NULL MAX and so no rows.
    if (count < 0) {
        ran = ExecDirect(query, QStringLiteral("SELECT * FROM [News] ORDER BY [Created] DESC"),
                         "GetNews");
    } else {
        // The articles within the last `count` local IDs, newest Created first.
        query.prepare(QStringLiteral("SELECT * FROM [News] WHERE [ID] > (SELECT MAX([ID]) - "
                                     ":count FROM [News]) ORDER BY [Created] DESC"));
        query.bindValue(QStringLiteral(":count"), qint64(count));
        ran = Exec(query, "GetNews");
    }
    if (!ran)
        return result;
    // Columns are read by position from SELECT *: 0 ID, 1 ArticleID, 2 Created, 3 Type, 4 Status,
    // 5 Title, 6 Body, 7 ImageVersion, 8 Deleted. A change to the table's column order shifts
    // every field read here.
    while (query.next())
        result.append(NewsArticle(query.value(0).toInt(), query.value(1).toInt(),
                                  ReadDateTime(query.value(2)), ReadBool(query.value(3)),
                                  ReadBool(query.value(4)), query.value(5).toString(),
                                  query.value(6).toString(), query.value(7).toInt(),
                                  ReadBool(query.value(8))));
    return result;
}

bool DBManager::AddNewsArticle(const NewsArticle& article)
{
    KESTRUM_STORE_CARRY(false, AddNewsArticle(article));
    if (!CheckOpen())
        return false;
    // Stored by ArticleID: the server sends an article again when it changes
    // (or marks it deleted), and a resent article must not be refused. The
    // connection runs one operation at a time, so nothing can come between
    // the two statements.
    QSqlQuery query = NewQuery();
    query.prepare(Text(kRefreshArticle));
    BindArticle(query, article);
    if (!Exec(query, "AddNewsArticle"))
        return false;
    // A changed row means an article with this ArticleID was already stored and has now been
    // overwritten in place. Zero rows means it is new and falls through to the insert.
    if (query.numRowsAffected() > 0)
        return true;
    // Releases the finished UPDATE before the same query object is prepared again with the INSERT.
    query.finish();
    // Reached only when the refresh ran without error and touched nothing. A failed refresh
    // returns false above and no insert is tried.
    query.prepare(Text(kInsertArticle));
    BindArticle(query, article);
    return Exec(query, "AddNewsArticle");
}

// Addresses the row by local ID and may also move its ArticleID. Unlike AddNewsArticle, no row
// count is checked, so an ID that matches nothing is not told apart from an update.
bool DBManager::UpdateNewsArticle(const NewsArticle& article)
{
    KESTRUM_STORE_CARRY(false, UpdateNewsArticle(article));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral(
        "UPDATE [News] SET [ArticleID]=:articleID, [Created]=:created, [Type]=:type, "
        "[Status]=:status, [Title]=:title, [Body]=:body, [ImageVersion]=:imageVersion, "
        "[Deleted]=:deleted WHERE [ID]=:id"));
    BindArticle(query, article);
    query.bindValue(QStringLiteral(":id"), article.ID);
    return Exec(query, "UpdateNewsArticle");
}

bool DBManager::DeleteNewsArticle(int id)
{
    KESTRUM_STORE_CARRY(false, DeleteNewsArticle(id));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Deletes by local ID; the server's ArticleID plays no part here.
    query.prepare(QStringLiteral("DELETE FROM [News] WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    return Exec(query, "DeleteNewsArticle");
}

bool DBManager::ClearNewsArticles()
{
    KESTRUM_STORE_CARRY(false, ClearNewsArticles());
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    return ExecDirect(query, QStringLiteral("DELETE FROM [News]"), "ClearNewsArticles");
}

// ---------------------------------------------------------------------------
// Favourite accounts (the server's dictionary; no local counterpart)

QList<FavoriteAccount> DBManager::GetFavoriteAccounts()
{
    KESTRUM_STORE_CARRY(QList<FavoriteAccount>(), GetFavoriteAccounts());
    QList<FavoriteAccount> result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    if (!ExecDirect(query,
                    QStringLiteral("SELECT [ProviderID], [Account] FROM [GlobalFavoriteAccounts] "
                                   "ORDER BY [ID] ASC"),
                    "GetFavoriteAccounts"))
        return result;
    while (query.next())
        result.append(FavoriteAccount(0, query.value(0).toInt(), query.value(1).toString()));
    return result;
}

bool DBManager::IsAccountInFavorites(int providerID, const QString& account)
{
    KESTRUM_STORE_CARRY(false, IsAccountInFavorites(providerID, account));
    if (!CheckOpen())
        return false;
    // Runs as the operator types an amount: the provider condition is served
    // by the index IX_GlobalFavoriteAccounts_ProviderID.
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM [GlobalFavoriteAccounts] WHERE "
                                 "[ProviderID]=:providerID AND [Account]=:account"));
    query.bindValue(QStringLiteral(":providerID"), providerID);
    query.bindValue(QStringLiteral(":account"), RequiredText(account));
    // A failed query and a missing result row both give false, the same answer as "not a
    // favourite".
    if (!Exec(query, "IsAccountInFavorites") || !query.next())
        return false;
    // Any count above zero is a match, so a pair stored more than once still answers true.
    return query.value(0).toLongLong() > 0;
}

bool DBManager::AddFavoriteAccount(const FavoriteAccount& account)
{
    KESTRUM_STORE_CARRY(false, AddFavoriteAccount(account));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Nothing here checks for an existing provider and account pair before inserting.
    query.prepare(QStringLiteral("INSERT INTO [GlobalFavoriteAccounts] ([ProviderID], [Account]) "
                                 "VALUES (:providerID, :account)"));
    query.bindValue(QStringLiteral(":providerID"), account.ProviderID);
    query.bindValue(QStringLiteral(":account"), RequiredText(account.Account));
    return Exec(query, "AddFavoriteAccount");
}

bool DBManager::UpdateFavoriteAccount(const FavoriteAccount& account)
{
    KESTRUM_STORE_CARRY(false, UpdateFavoriteAccount(account));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("UPDATE [GlobalFavoriteAccounts] SET [ProviderID]=:providerID, "
                                 "[Account]=:account WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":providerID"), account.ProviderID);
    query.bindValue(QStringLiteral(":account"), RequiredText(account.Account));
    query.bindValue(QStringLiteral(":id"), account.ID);
    return Exec(query, "UpdateFavoriteAccount");
}

bool DBManager::DeleteFavoriteAccount(int id)
{
    KESTRUM_STORE_CARRY(false, DeleteFavoriteAccount(id));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    query.prepare(QStringLiteral("DELETE FROM [GlobalFavoriteAccounts] WHERE [ID]=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    return Exec(query, "DeleteFavoriteAccount");
}

bool DBManager::ClearFavoriteAccounts()
{
    KESTRUM_STORE_CARRY(false, ClearFavoriteAccounts());
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    return ExecDirect(query, QStringLiteral("DELETE FROM [GlobalFavoriteAccounts]"),
                      "ClearFavoriteAccounts");
}

// ---------------------------------------------------------------------------
// Agent details (one row)

AgentInfo DBManager::GetAgentInfo()
{
    KESTRUM_STORE_CARRY(AgentInfo(), GetAgentInfo());
    if (!CheckOpen())
        return AgentInfo();
    QSqlQuery query = NewQuery();
    // Several rows are rewritten alike by UpdateAgentInfo; the first is taken.
    if (!ExecDirect(query, QStringLiteral("SELECT * FROM [AgentInfo] ORDER BY [ID] ASC"),
                    "GetAgentInfo")
        || !query.next())
        return AgentInfo();
    // Read by position from SELECT *: 0 ID, 1 Name, 2 Address, 3 TaxCode, 4 Phone, 5 PhoneTime.
    return AgentInfo(query.value(0).toInt(), query.value(1).toString(), query.value(2).toString(),
                     query.value(3).toString(), query.value(4).toString(),
                     query.value(5).toString());
}

bool DBManager::AddAgentInfo(const AgentInfo& info)
{
    KESTRUM_STORE_CARRY(false, AddAgentInfo(info));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Each call adds one more row. GetAgentInfo keeps returning the lowest ID, and only
    // UpdateAgentInfo brings every row into line.
    query.prepare(QStringLiteral("INSERT INTO [AgentInfo] ([Name], [Address], [TaxCode], [Phone], "
                                 "[PhoneTime]) VALUES (:name, :address, :taxCode, :phone, "
                                 ":phoneTime)"));
    BindAgentInfo(query, info);
    return Exec(query, "AddAgentInfo");
}

bool DBManager::UpdateAgentInfo(const AgentInfo& info)
{
    KESTRUM_STORE_CARRY(false, UpdateAgentInfo(info));
    if (!CheckOpen())
        return false;
    // No condition: every row (normally the one) takes the new details.
    QSqlQuery query = NewQuery();
    // With an empty table this changes no row, so new details become readable only after
    // AddAgentInfo has stored a first row.
    query.prepare(QStringLiteral("UPDATE [AgentInfo] SET [Name]=:name, [Address]=:address, "
                                 "[TaxCode]=:taxCode, [Phone]=:phone, [PhoneTime]=:phoneTime"));
    BindAgentInfo(query, info);
    return Exec(query, "UpdateAgentInfo");
}

// ---------------------------------------------------------------------------
// Stored key texts

bool DBManager::AddCryptokeys(const QString& agentPrivateKey, const QString& agentPublicKey,
                              const QString& serverPublicKey)
{
    KESTRUM_STORE_CARRY(false, AddCryptokeys(agentPrivateKey, agentPublicKey, serverPublicKey));
    if (!CheckOpen())
        return false;
    QSqlQuery query = NewQuery();
    // Never replaces a stored row. A new key set becomes the one in use because GetCryptokeys
    // takes the highest ID.
    query.prepare(QStringLiteral("INSERT INTO [Cryptokeys] ([AgentPrivateKey], [AgentPublicKey], "
                                 "[ServerPublicKey]) VALUES (:agentPrivateKey, :agentPublicKey, "
                                 ":serverPublicKey)"));
    query.bindValue(QStringLiteral(":agentPrivateKey"), RequiredText(agentPrivateKey));
    query.bindValue(QStringLiteral(":agentPublicKey"), RequiredText(agentPublicKey));
    query.bindValue(QStringLiteral(":serverPublicKey"), RequiredText(serverPublicKey));
    return Exec(query, "AddCryptokeys");
}

QStringList DBManager::GetCryptokeys()
{
    KESTRUM_STORE_CARRY(QStringList(), GetCryptokeys());
    QStringList result;
    if (!CheckOpen())
        return result;
    QSqlQuery query = NewQuery();
    // Keys stored again (a new key pair) are added as a new row: the newest
    // row holds the keys in use.
    if (!ExecDirect(query,
                    QStringLiteral("SELECT [AgentPrivateKey], [ServerPublicKey] FROM [Cryptokeys] "
                                   "ORDER BY [ID] DESC LIMIT 1"),
                    "GetCryptokeys")
        || !query.next())
        return result;
    // The list is either empty (no rows, or a failed query) or holds exactly two texts: index 0 is
    // the agent's private key and index 1 is the server's public key.
    result << query.value(0).toString() << query.value(1).toString();
    return result;
}
