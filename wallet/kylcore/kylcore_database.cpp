// Services database operations: not built yet; each fails visibly.
#include "kylcore.h"

bool KylCore::ExecuteSqlScript(QString)
{
    NotAvailable("ExecuteSqlScript");
    return false;
}

QList<DictionaryVersion> KylCore::GetDictionariesVersions()
{
    NotAvailable("GetDictionariesVersions");
    return QList<DictionaryVersion>();
}

DictionaryVersion KylCore::GetDictionaryVersion(QString)
{
    NotAvailable("GetDictionaryVersion");
    return DictionaryVersion();
}

bool KylCore::AddDictionaryVersion(DictionaryVersion)
{
    NotAvailable("AddDictionaryVersion");
    return false;
}

bool KylCore::UpdateDictionaryVersion(DictionaryVersion)
{
    NotAvailable("UpdateDictionaryVersion");
    return false;
}

bool KylCore::DeleteDictionaryVersion(QString)
{
    NotAvailable("DeleteDictionaryVersion");
    return false;
}

QList<ServiceSummary> KylCore::GetServicesSummary()
{
    NotAvailable("GetServicesSummary");
    return QList<ServiceSummary>();
}

QString KylCore::GetServiceName(int)
{
    NotAvailable("GetServiceName");
    return QString();
}

Service KylCore::GetServiceByID(int)
{
    NotAvailable("GetServiceByID");
    return Service();
}

bool KylCore::AddService(Service)
{
    NotAvailable("AddService");
    return false;
}

bool KylCore::UpdateService(Service)
{
    NotAvailable("UpdateService");
    return false;
}

bool KylCore::DisableService(int)
{
    NotAvailable("DisableService");
    return false;
}

QList<TaxForService> KylCore::GetAllServicesTaxes()
{
    NotAvailable("GetAllServicesTaxes");
    return QList<TaxForService>();
}

QList<TaxForService> KylCore::GetServiceTaxes(int)
{
    NotAvailable("GetServiceTaxes");
    return QList<TaxForService>();
}

bool KylCore::AddTaxForService(TaxForService)
{
    NotAvailable("AddTaxForService");
    return false;
}

bool KylCore::UpdateTaxForService(TaxForService)
{
    NotAvailable("UpdateTaxForService");
    return false;
}

bool KylCore::DeleteTaxForService(int)
{
    NotAvailable("DeleteTaxForService");
    return false;
}

bool KylCore::ClearServicesTaxes()
{
    NotAvailable("ClearServicesTaxes");
    return false;
}
