// Operations the plug-in object hands unchanged to its transport, its reply
// parsers or its database.
#include "tavcore.h"

#include "core/store/dbmanager.h"
#include "protocolhandler.h"
#include "replyparsers.h"

// Builds the request through the transport and returns its SignedRequest as is. None of the
// transport forwarders here checks transport for null, so it must be set before any of them is
// called.
SignedRequest TavCore::PrepareRequest(QString point, QString xml)
{
    return transport->PrepareRequest(point, xml);
}

// The job is passed by value and the transport's bool comes back unchanged; this layer adds no
// retry or logging.
bool TavCore::SendRequest(RequestJob job)
{
    return transport->SendRequest(job);
}

// Gives the reply body as a QString, while ReadRawResponse below gives the same reply as a
// QByteArray. The reply pointer is passed as is; this method neither reads nor deletes it.
QString TavCore::ReadResponse(QNetworkReply* reply)
{
    return transport->ReadResponse(reply);
}

// Raw counterpart of ReadResponse: the transport's bytes are returned with no text decoding at
// this layer.
QByteArray TavCore::ReadRawResponse(QNetworkReply* reply)
{
    return transport->ReadRawResponse(reply);
}

// The paths, passphrase and bits reach the transport unchanged; no range check on bits is made
// here, so any limit on key size lies in the transport.
bool TavCore::GenerateKeys(QString privateKeyPath, QString publicKeyPath, QString passphrase, int bits)
{
    return transport->GenerateKeys(privateKeyPath, publicKeyPath, passphrase, bits);
}

// The key file path, credentials, receiver and member are handed on unchanged, and this method
// keeps none of them after the call returns.
bool TavCore::LoadKeyToServer(QString keyFilePath, QString terminal, QString login, QString password, QObject* receiver, const char* member)
{
    return transport->LoadKeyToServer(keyFilePath, terminal, login, password, receiver, member);
}

// The parser forwarders from here through ParseStatisticsResponse dereference parsers without a
// null check, so parsers must exist first. The xml text reaches the parser untouched.
QList<DictionaryVersion> TavCore::ParseDictionariesVersions(QString xml)
{
    return parsers->ParseDictionariesVersions(xml);
}

QList<Provider> TavCore::ParseProvidersDictionary(QString xml)
{
    return parsers->ParseProvidersDictionary(xml);
}

QList<ProviderOrder> TavCore::ParseProvidersOrderDictionary(QString xml)
{
    return parsers->ParseProvidersOrderDictionary(xml);
}

// Returns the same ProviderOrder list type as ParseProvidersOrderDictionary, but through the
// parser's separate favourites method.
QList<ProviderOrder> TavCore::ParseFavoriteProvidersDictionary(QString xml)
{
    return parsers->ParseFavoriteProvidersDictionary(xml);
}

QList<Tax> TavCore::ParseTaxesDictionary(QString xml)
{
    return parsers->ParseTaxesDictionary(xml);
}

QList<PaymentMargin> TavCore::ParsePaymentMarginsDictionary(QString xml)
{
    return parsers->ParsePaymentMarginsDictionary(xml);
}

QList<FavoriteAccount> TavCore::ParseFavoriteAccountsDictionary(QString xml)
{
    return parsers->ParseFavoriteAccountsDictionary(xml);
}

QList<NewsArticle> TavCore::ParseNewsDictionary(QString xml)
{
    return parsers->ParseNewsDictionary(xml);
}

// The ok pointer goes straight to the parser; nothing is written to it here, so its value after
// the call is whatever the parser sets.
double TavCore::ParseBalance(QString xml, bool* ok)
{
    return parsers->ParseBalance(xml, ok);
}

AgentInfo TavCore::ParseAgentInfo(QString xml)
{
    return parsers->ParseAgentInfo(xml);
}

// The int is returned exactly as the parser produces it; its meaning is the parser's.
int TavCore::ParseStatisticsResponse(QString xml)
{
    return parsers->ParseStatisticsResponse(xml);
}

// The news flag, receiver, member and id are passed together to the transport in the same order.
bool TavCore::RequestImage(bool news, QObject* receiver, const char* member, int id)
{
    return transport->RequestImage(news, receiver, member, id);
}

// The database forwarders from here to the end of the file dereference database without a null
// check. The cache pointer is handed on, and any filling of it is done by the database.
bool TavCore::FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive)
{
    return database->FillProvidersCache(cache, local, exclusive);
}

bool TavCore::ExecuteUpdateScript(QString script)
{
    return database->ExecuteUpdateScript(script);
}

// Unlike ExecuteUpdateScript, this returns an int, so callers must not read it as a plain success
// flag without knowing the database's codes.
int TavCore::ExecuteUpdateScriptOnce(QString update, QString script)
{
    return database->ExecuteUpdateScriptOnce(update, script);
}

// The reason out-pointer goes to the database unchanged; this method writes nothing to it.
int TavCore::CheckUpdateScript(QString update, QString script, QString* reason)
{
    return database->CheckUpdateScript(update, script, reason);
}

void TavCore::SetScriptTimeLimit(qint64 milliseconds)
{
    database->SetScriptTimeLimit(milliseconds);
}

// std::move hands the callable to the database, leaving this method's parameter empty, so this
// object keeps no copy of the notifier.
void TavCore::SetScriptNotifier(std::function<void(bool keep, qint64 elapsedMs, qint64 limitMs, bool finished)> notifier)
{
    database->SetScriptNotifier(std::move(notifier));
}

QString TavCore::LastUpdateScriptError()
{
    return database->LastUpdateScriptError();
}

// The version out-pointer is passed through; any text written to it comes from the database.
bool TavCore::DatabaseOfNewerProgram(QString* version)
{
    return database->DatabaseOfNewerProgram(version);
}

bool TavCore::SetLastPaymentID(int id)
{
    return database->SetLastPaymentID(id);
}

bool TavCore::SetLastEncashmentID(int id)
{
    return database->SetLastEncashmentID(id);
}

int TavCore::GetNextPaymentID()
{
    return database->GetNextPaymentID();
}

QList<DictionaryVersion> TavCore::GetDictionariesVersions()
{
    return database->GetDictionariesVersions();
}

DictionaryVersion TavCore::GetDictionaryVersion(QString name)
{
    return database->GetDictionaryVersion(name);
}

bool TavCore::AddDictionaryVersion(DictionaryVersion version)
{
    return database->AddDictionaryVersion(version);
}

bool TavCore::UpdateDictionaryVersion(DictionaryVersion version)
{
    return database->UpdateDictionaryVersion(version);
}

bool TavCore::DeleteDictionaryVersion(QString name)
{
    return database->DeleteDictionaryVersion(name);
}

QList<Provider> TavCore::GetProviders()
{
    return database->GetProviders();
}

Provider TavCore::GetProviderByID(int providerID)
{
    return database->GetProviderByID(providerID);
}

bool TavCore::AddProvider(Provider provider)
{
    return database->AddProvider(provider);
}

bool TavCore::UpdateProvider(Provider provider)
{
    return database->UpdateProvider(provider);
}

bool TavCore::DeleteProvider(int providerID)
{
    return database->DeleteProvider(providerID);
}

// The local flag, here and in the order, favourite and tax methods below, is forwarded as given
// and never read at this layer.
QList<ProviderOrder> TavCore::GetProvidersOrder(bool local)
{
    return database->GetProvidersOrder(local);
}

QList<ProviderOrder> TavCore::GetFavoriteProviders(bool local)
{
    return database->GetFavoriteProviders(local);
}

bool TavCore::AddProviderOrder(ProviderOrder order, bool local)
{
    return database->AddProviderOrder(order, local);
}

bool TavCore::AddFavoriteProvider(ProviderOrder favorite, bool local)
{
    return database->AddFavoriteProvider(favorite, local);
}

bool TavCore::UpdateProviderOrder(ProviderOrder order, bool local)
{
    return database->UpdateProviderOrder(order, local);
}

bool TavCore::UpdateFavoriteProvider(ProviderOrder favorite, bool local)
{
    return database->UpdateFavoriteProvider(favorite, local);
}

bool TavCore::DeleteProviderOrder(int providerID, bool local)
{
    return database->DeleteProviderOrder(providerID, local);
}

bool TavCore::ClearProvidersOrders()
{
    return database->ClearProvidersOrders();
}

bool TavCore::DeleteFavoriteProvider(int providerID, bool local)
{
    return database->DeleteFavoriteProvider(providerID, local);
}

bool TavCore::ClearFavoriteProviders()
{
    return database->ClearFavoriteProviders();
}

QList<PaymentMargin> TavCore::GetPaymentsMargins()
{
    return database->GetPaymentsMargins();
}

PaymentMargin TavCore::GetPaymentMarginForProvider(int providerID)
{
    return database->GetPaymentMarginForProvider(providerID);
}

bool TavCore::AddPaymentMargin(PaymentMargin margin)
{
    return database->AddPaymentMargin(margin);
}

bool TavCore::UpdatePaymentMargin(PaymentMargin margin)
{
    return database->UpdatePaymentMargin(margin);
}

bool TavCore::DeletePaymentMargin(int providerID)
{
    return database->DeletePaymentMargin(providerID);
}

bool TavCore::ClearPaymentMargins()
{
    return database->ClearPaymentMargins();
}

QList<Tax> TavCore::GetTaxesForProvider(int providerID, bool local)
{
    return database->GetTaxesForProvider(providerID, local);
}

QList<Tax> TavCore::GetAllTaxes()
{
    return database->GetAllTaxes();
}

bool TavCore::AddTax(Tax tax, bool local)
{
    return database->AddTax(tax, local);
}

bool TavCore::UpdateTax(Tax tax, bool local)
{
    return database->UpdateTax(tax, local);
}

bool TavCore::DeleteTax(int providerID, bool local)
{
    return database->DeleteTax(providerID, local);
}

bool TavCore::ClearTaxes()
{
    return database->ClearTaxes();
}

QList<Payment> TavCore::GetUnprocessedPayments()
{
    return database->GetUnprocessedPayments();
}

QList<Payment> TavCore::GetPaymentsWithUnknownStatus()
{
    return database->GetPaymentsWithUnknownStatus();
}

// The id and both SaleState values go to the database in the same order; this method does not
// compare from and to itself.
bool TavCore::ChangeFiscalSale(int id, SaleState from, SaleState to)
{
    return database->ChangeFiscalSale(id, from, to);
}

bool TavCore::ChangeFiscalSaleDated(int id, SaleState from, SaleState to, QDateTime date)
{
    return database->ChangeFiscalSaleDated(id, from, to, date);
}

int TavCore::CountPaymentsOwingFiscalSale()
{
    return database->CountPaymentsOwingFiscalSale();
}

QList<Payment> TavCore::GetPaymentsOwingFiscalSale()
{
    return database->GetPaymentsOwingFiscalSale();
}

QList<Payment> TavCore::GetPayments(QDateTime from, QDateTime to, int status)
{
    return database->GetPayments(from, to, status);
}

QList<Payment> TavCore::GetCancelledPayments(QDateTime from, QDateTime to)
{
    return database->GetCancelledPayments(from, to);
}

PaymentCounts TavCore::CountPayments(QDateTime from, QDateTime to)
{
    return database->CountPayments(from, to);
}

// The encashment id, both qint64 bounds and the firstId out-pointer are forwarded unchanged; any
// value in firstId is written by the database.
PaymentCounts TavCore::CountPeriodPayments(int encashmentID, qint64 fromId, qint64 toId, qint64* firstId)
{
    return database->CountPeriodPayments(encashmentID, fromId, toId, firstId);
}

// Both out-pointers are handed on; this method never writes to them.
bool TavCore::GetPaymentIdBounds(qint64* first, qint64* last)
{
    return database->GetPaymentIdBounds(first, last);
}

QList<Payment> TavCore::GetPaymentsWithData(QDateTime from, QDateTime to, QString paymentData)
{
    return database->GetPaymentsWithData(from, to, paymentData);
}

Payment TavCore::GetPaymentByLocalID(int id)
{
    return database->GetPaymentByLocalID(id);
}

// The parameter named corvaneID goes unchanged into GetPaymentByTransID.
Payment TavCore::GetPaymentByTransID(int corvaneID)
{
    return database->GetPaymentByTransID(corvaneID);
}

// Returns the database's int, unlike the bool returned by most Add methods here.
int TavCore::AddPayment(Payment payment)
{
    return database->AddPayment(payment);
}

int TavCore::AddPaymentToEncashmentPeriod(Payment payment)
{
    return database->AddPaymentToEncashmentPeriod(payment);
}

// All six values are forwarded in the order received; none of them is checked or changed at this
// layer.
bool TavCore::UpdatePaymentStatus(int id, int stateCode, int status, int corvaneID, QDateTime nextProcessingTime, int timesProcessed)
{
    return database->UpdatePaymentStatus(id, stateCode, status, corvaneID, nextProcessingTime, timesProcessed);
}

bool TavCore::CancellPayment(int id)
{
    return database->CancellPayment(id);
}

bool TavCore::AbandonPayment(int corvaneID)
{
    return database->AbandonPayment(corvaneID);
}

bool TavCore::FillPaymentsCache(PaymentsCache* cache, QDateTime from, QDateTime to)
{
    return database->FillPaymentsCache(cache, from, to);
}

// idRanges is taken by const reference and passed on the same way, so the vector is not copied at
// this layer.
bool TavCore::FillPaymentsCacheByIds(PaymentsCache* cache, QDateTime from, QDateTime to,
                                     const QVector<QPair<int, int>>& idRanges)
{
    return database->FillPaymentsCacheByIds(cache, from, to, idRanges);
}

// The runs and payments out-pointers go straight to the database, which alone fills them.
bool TavCore::PeriodIdRuns(QDateTime from, QDateTime to, QVector<QPair<int, int>>* runs, int* payments)
{
    return database->PeriodIdRuns(from, to, runs, payments);
}

// The unique_ptr returned by the database is moved out to the caller, so the caller alone owns the
// reader once this returns.
std::unique_ptr<IJournalReader> TavCore::OpenJournalReader()
{
    return database->OpenJournalReader();
}

// The reads callable is copied into the call, and the busy and error out-pointers are passed on
// unchanged.
bool TavCore::ReadWithoutWaiting(std::function<bool()> reads, bool* busy, QString* error)
{
    return database->ReadWithoutWaiting(reads, busy, error);
}

// As with OpenJournalReader, ownership of the writer moves to the caller through the returned
// unique_ptr.
std::unique_ptr<IStoreWriter> TavCore::OpenStoreWriter()
{
    return database->OpenStoreWriter();
}

// Calls the database's OpenMetHold, not a method named DatabaseHeld, so a search for this name on
// the database type finds nothing.
bool TavCore::DatabaseHeld()
{
    return database->OpenMetHold();
}

// Both out-pointers are handed on; the returned StoreFilePlace comes unchanged from the database.
StoreFilePlace TavCore::StoreFileAt(QString* path, QString* heldAt)
{
    return database->StoreFileAt(path, heldAt);
}

bool TavCore::CopyHeldStore(QString target, QString* error)
{
    return database->CopyHeldStore(target, error);
}

// samples and the three out-pointers lowest, highest and share are forwarded as given; this method
// fills none of them.
bool TavCore::PeriodIdShare(QDateTime from, QDateTime to, int samples, int* lowest, int* highest, double* share)
{
    return database->PeriodIdShare(from, to, samples, lowest, highest, share);
}

// The run and its records travel by value in one call, and the int returned is the database's.
int TavCore::AddImportRun(ImportRun run, QList<ImportRecord> records)
{
    return database->AddImportRun(run, records);
}

int TavCore::AddImportedPaymentToEncashmentPeriod(Payment payment, int runId, int line)
{
    return database->AddImportedPaymentToEncashmentPeriod(payment, runId, line);
}

bool TavCore::NoteImportRecord(int runId, int line, ImportRecordState state, QString reason)
{
    return database->NoteImportRecord(runId, line, state, reason);
}

bool TavCore::EndImportRun(int runId, QDateTime ended)
{
    return database->EndImportRun(runId, ended);
}

bool TavCore::TakeImportRun(int runId, QString from, QString to)
{
    return database->TakeImportRun(runId, from, to);
}

QList<ImportRun> TavCore::GetUnendedImportRuns()
{
    return database->GetUnendedImportRuns();
}

ImportRun TavCore::GetImportRun(int runId)
{
    return database->GetImportRun(runId);
}

QList<ImportRecord> TavCore::GetImportRecords(int runId)
{
    return database->GetImportRecords(runId);
}

// The ok pointer and the paidNothing choice reach the database unchanged.
QList<ImportAnswer> TavCore::GetImportAnswers(int runId, bool* ok, ImportPaidNothing paidNothing)
{
    return database->GetImportAnswers(runId, ok, paidNothing);
}

ImportRunSummary TavCore::GetImportRunSummary(int runId, ImportPaidNothing paidNothing)
{
    return database->GetImportRunSummary(runId, paidNothing);
}

QList<PaymentStatisticsRow> TavCore::GetPaymentsStatistics(QDateTime from, QDateTime to, bool grouped)
{
    return database->GetPaymentsStatistics(from, to, grouped);
}

QStringList TavCore::GetUserNames()
{
    return database->GetUserNames();
}

QList<User> TavCore::GetUsersList()
{
    return database->GetUsersList();
}

User TavCore::GetUserByName(QString name)
{
    return database->GetUserByName(name);
}

bool TavCore::PasswordValid(QString name, QString password)
{
    return database->PasswordValid(name, password);
}

// Returns the PasswordCheckFn built by the database; this layer neither calls it nor inspects it.
PasswordCheckFn TavCore::PasswordCheck(QString name, QString password)
{
    return database->PasswordCheck(name, password);
}

bool TavCore::AddUser(User user)
{
    return database->AddUser(user);
}

// Returns an int, while AddUser returns a bool, so the two results cannot be handled alike.
int TavCore::UpdateUser(User user)
{
    return database->UpdateUser(user);
}

bool TavCore::RemoveRole(int roleID)
{
    return database->RemoveRole(roleID);
}

bool TavCore::DeleteUser(QString name)
{
    return database->DeleteUser(name);
}

QList<Role> TavCore::GetRoles()
{
    return database->GetRoles();
}

QStringList TavCore::GetRoleNames()
{
    return database->GetRoleNames();
}

Role TavCore::GetUserRole(int userID)
{
    return database->GetUserRole(userID);
}

int TavCore::AddRole(Role role)
{
    return database->AddRole(role);
}

int TavCore::UpdateRole(Role role)
{
    return database->UpdateRole(role);
}

bool TavCore::DeleteRole(int roleID)
{
    return database->DeleteRole(roleID);
}

QList<Permission> TavCore::GetPermissions(int roleID)
{
    return database->GetPermissions(roleID);
}

bool TavCore::AddPermissions(QList<Permission> permissions)
{
    return database->AddPermissions(permissions);
}

bool TavCore::UpdatePermissions(QList<Permission> permissions)
{
    return database->UpdatePermissions(permissions);
}

bool TavCore::DeletePermissions(int roleID)
{
    return database->DeletePermissions(roleID);
}

QList<NewsArticle> TavCore::GetNews(int count)
{
    return database->GetNews(count);
}

bool TavCore::AddNewsArticle(NewsArticle article)
{
    return database->AddNewsArticle(article);
}

bool TavCore::UpdateNewsArticle(NewsArticle article)
{
    return database->UpdateNewsArticle(article);
}

bool TavCore::DeleteNewsArticle(int id)
{
    return database->DeleteNewsArticle(id);
}

bool TavCore::ClearNewsArticles()
{
    return database->ClearNewsArticles();
}

QList<FavoriteAccount> TavCore::GetFavoriteAccounts()
{
    return database->GetFavoriteAccounts();
}

bool TavCore::IsAccountInFavorites(int providerID, QString account)
{
    return database->IsAccountInFavorites(providerID, account);
}

bool TavCore::AddFavoriteAccount(FavoriteAccount account)
{
    return database->AddFavoriteAccount(account);
}

bool TavCore::UpdateFavoriteAccount(FavoriteAccount account)
{
    return database->UpdateFavoriteAccount(account);
}

bool TavCore::DeleteFavoriteAccount(int id)
{
    return database->DeleteFavoriteAccount(id);
}

bool TavCore::ClearFavoriteAccounts()
{
    return database->ClearFavoriteAccounts();
}

AgentInfo TavCore::GetAgentInfo()
{
    return database->GetAgentInfo();
}

bool TavCore::AddAgentInfo(AgentInfo info)
{
    return database->AddAgentInfo(info);
}

bool TavCore::UpdateAgentInfo(AgentInfo info)
{
    return database->UpdateAgentInfo(info);
}

// The encashment period methods below pass amount then profit to the database in that order; no
// sign or range check is made here.
bool TavCore::InitEncashmentPeriod(double amount, double profit)
{
    return database->InitEncashmentPeriod(amount, profit);
}

bool TavCore::AddRecordToEncashmentPeriod(double amount, double profit)
{
    return database->AddRecordToEncashmentPeriod(amount, profit);
}

bool TavCore::RemoveRecordFromEncashmentPeriod(double amount, double profit)
{
    return database->RemoveRecordFromEncashmentPeriod(amount, profit);
}

// The Encashment returned is whatever the database produces when it closes the period.
Encashment TavCore::CloseEncashmentPeriod()
{
    return database->CloseEncashmentPeriod();
}

Encashment TavCore::GetCurrentEncashmentPeriod()
{
    return database->GetCurrentEncashmentPeriod();
}

QList<Encashment> TavCore::GetEncashments()
{
    return database->GetEncashments();
}

EncashmentFigures TavCore::GetEncashmentFigures(int encashmentID)
{
    return database->GetEncashmentFigures(encashmentID);
}

EncashmentFigures TavCore::GetEncashmentReturns(int encashmentID)
{
    return database->GetEncashmentReturns(encashmentID);
}

// The read pointer and rows count are forwarded; any filling of read is the database's.
bool TavCore::ReadEncashmentFigures(int encashmentID, EncashmentFiguresRead* read, int rows)
{
    return database->ReadEncashmentFigures(encashmentID, read, rows);
}

// Returns the PasswordHashFn built by the database for this password; nothing is hashed at this
// layer.
PasswordHashFn TavCore::PasswordHash(QString password)
{
    return database->PasswordHash(password);
}

// passwordHash is forwarded as given, with no hashing or check here.
bool TavCore::AddUserHashed(User user, QString passwordHash)
{
    return database->AddUserHashed(user, passwordHash);
}

int TavCore::UpdateUserHashed(User user, QString passwordHash)
{
    return database->UpdateUserHashed(user, passwordHash);
}

// The three key strings go to the database in the order received, and this object keeps no copy.
bool TavCore::AddCryptokeys(QString agentPrivateKey, QString agentPublicKey, QString serverPublicKey)
{
    return database->AddCryptokeys(agentPrivateKey, agentPublicKey, serverPublicKey);
}

QStringList TavCore::GetCryptokeys()
{
    return database->GetCryptokeys();
}

// The body callable is copied into the call, and the database's bool is returned unchanged.
bool TavCore::RunInTransaction(std::function<bool()> body)
{
    return database->RunInTransaction(body);
}

// This layer tracks no open transaction, so Begin, Commit and Rollback reach the database exactly
// in the order callers make them.
bool TavCore::BeginTransaction()
{
    return database->BeginTransaction();
}

bool TavCore::CommitTransaction()
{
    return database->CommitTransaction();
}

bool TavCore::RollbackTransaction()
{
    return database->RollbackTransaction();
}
