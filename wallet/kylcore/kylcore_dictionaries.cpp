// Dictionary versions and dictionaries read from replies, and the request
// for the dictionaries whose versions differ from the local ones.
#include "kylcore.h"

QList<DictionaryVersion> KylCore::ParseDictionariesVersions(QString xml)
{
    return parsers.ParseDictionariesVersions(xml);
}

QList<Service> KylCore::ParseServicesDictionary(QString xml)
{
    return parsers.ParseServicesDictionary(xml);
}

QList<TaxForService> KylCore::ParseTaxesDictionary(QString xml)
{
    return parsers.ParseTaxesDictionary(xml);
}

void KylCore::UpdateDictionaries(QString serverVersionsXml, QObject* receiver, const char* member)
{
    if (serverVersionsXml.isEmpty())
        return;
    IKylCore* self = this;
    const QList<DictionaryVersion> server = self->ParseDictionariesVersions(serverVersionsXml);
    const QList<DictionaryVersion> local = self->GetDictionariesVersions();

    // Service first, then commission (the server list's order); each asked
    // for with the local version when the two differ.
    QString elements;
    for (const DictionaryVersion& wanted : server) {
        for (const DictionaryVersion& stored : local) {
            if (stored.Name != wanted.Name)
                continue;
            if (stored.Version != wanted.Version)
                elements += QStringLiteral("<%1 full=\"1\">%2</%1>").arg(stored.Name).arg(stored.Version);
            break;
        }
    }
    if (elements.isEmpty())
        return;
    SendWalletRequest(QStringLiteral("Dictionaries update"),
                      QStringLiteral("<corvane><reference>%1</reference></corvane>").arg(elements), receiver,
                      member, Road::OnlyReads);
}
