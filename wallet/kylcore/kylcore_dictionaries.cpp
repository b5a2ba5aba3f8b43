// Dictionary parsers and update: not built yet; each fails visibly.
#include "kylcore.h"

QList<DictionaryVersion> KylCore::ParseDictionariesVersions(QString)
{
    NotAvailable("ParseDictionariesVersions");
    return QList<DictionaryVersion>();
}

QList<Service> KylCore::ParseServicesDictionary(QString)
{
    NotAvailable("ParseServicesDictionary");
    return QList<Service>();
}

QList<TaxForService> KylCore::ParseTaxesDictionary(QString)
{
    NotAvailable("ParseTaxesDictionary");
    return QList<TaxForService>();
}

void KylCore::UpdateDictionaries(QString, QObject*, const char*)
{
    NotAvailable("UpdateDictionaries");
}
