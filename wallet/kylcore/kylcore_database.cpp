// Services database operations: KylDatabase does the work on the connection's
// thread (calls from other threads are carried there).
#include "kylcore.h"

#include "kyldatabase.h"

// Hands the script to the KylDatabase member and returns its result unchanged; every method from
// here through StoreDictionaryUpdate is the same one-line pass-through, so checks, errors and side
// effects all belong to KylDatabase.
bool KylCore::ExecuteSqlScript(QString script)
{
    return database->ExecuteSqlScript(script);
}

QList<DictionaryVersion> KylCore::GetDictionariesVersions()
{
    return database->GetDictionariesVersions();
}

DictionaryVersion KylCore::GetDictionaryVersion(QString name)
{
    return database->GetDictionaryVersion(name);
}

bool KylCore::AddDictionaryVersion(DictionaryVersion version)
{
    return database->AddDictionaryVersion(version);
}

bool KylCore::UpdateDictionaryVersion(DictionaryVersion version)
{
    return database->UpdateDictionaryVersion(version);
}

bool KylCore::DeleteDictionaryVersion(QString name)
{
    return database->DeleteDictionaryVersion(name);
}

QList<ServiceSummary> KylCore::GetServicesSummary()
{
    return database->GetServicesSummary();
}

QString KylCore::GetServiceName(int serviceID)
{
    return database->GetServiceName(serviceID);
}

Service KylCore::GetServiceByID(int serviceID)
{
    return database->GetServiceByID(serviceID);
}

bool KylCore::AddService(Service service)
{
    return database->AddService(service);
}

bool KylCore::UpdateService(Service service)
{
    return database->UpdateService(service);
}

bool KylCore::DisableService(int serviceID)
{
    return database->DisableService(serviceID);
}

QList<TaxForService> KylCore::GetAllServicesTaxes()
{
    return database->GetAllServicesTaxes();
}

QList<TaxForService> KylCore::GetServiceTaxes(int serviceID)
{
    return database->GetServiceTaxes(serviceID);
}

bool KylCore::AddTaxForService(TaxForService tax)
{
    return database->AddTaxForService(tax);
}

bool KylCore::UpdateTaxForService(TaxForService tax)
{
    return database->UpdateTaxForService(tax);
}

bool KylCore::DeleteTaxForService(int serviceID)
{
    return database->DeleteTaxForService(serviceID);
}

bool KylCore::ClearServicesTaxes()
{
    return database->ClearServicesTaxes();
}

bool KylCore::StoreDictionaryUpdate(KylDictionaryUpdate update)
{
    return database->StoreDictionaryUpdate(update);
}

// Adds the ids to the in-memory set for this kind before storing them, so IdGiven sees them for
// the rest of this object's life even when the database write returns false; the return value
// reflects only that write.
bool KylCore::KeepGivenIds(QString kind, QList<qint64> ids)
{
    // operator[] creates an empty set the first time a kind is seen, and duplicate ids collapse in
    // the set.
    QSet<qint64>& run = givenInThisRun[kind];
    for (qint64 id : std::as_const(ids))
        run.insert(id);
    return database->KeepGivenIds(kind, ids);
}

// Answers 1 from memory for an id kept through KeepGivenIds on this object, without asking the
// database; any other id gets whatever int the database returns.
int KylCore::IdGiven(QString kind, qint64 id)
{
    // value() hands back an empty set for an unknown kind without adding an entry, unlike
    // operator[] in KeepGivenIds.
    if (givenInThisRun.value(kind).contains(id))
        return 1;
    return database->IdGiven(kind, id);
}
