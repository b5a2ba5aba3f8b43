#ifndef SETTINGSRULES_H
#define SETTINGSRULES_H

#include <QList>
#include <QString>
#include <QStringList>

#include "common/records.h"

class QUrl;

// What the settings window decides without any widget: dictionary names and
// the full-reload request, server group hosts, the console's allowed
// addresses, and the permission objects of the roles tab.
namespace SettingsRules {

// The operator's name of a dictionary ("providers" -> "Провайдеры");
// "Неизвестный" for a name the workstation does not know.
QString DictionaryDisplayName(const QString& name);

// The request that reloads every listed dictionary in full, in list order:
// "<corvane><reference><NAME full="1">VERSION</NAME>...</reference></corvane>".
// Empty when the list is empty. A name that is not a plain XML name is left
// out, so no stored text can change the document's structure.
QString FullReloadRequest(const QList<DictionaryVersion>& versions);

// A server group's hosts text split at ",", empty parts dropped, order kept.
QStringList SplitHosts(const QString& hostsText);

// Whether the console may post to this address: an http or https URL whose
// host is one of the configured server groups' hosts (or of the current host
// list), compared without regard to case.
bool ConsoleAddressAllowed(const QUrl& url, const QStringList& serverGroupHosts, const QStringList& hostList);

// One permission object of the roles tab.
struct PermissionObject
{
    QString name;         // "Balance", ...
    QString displayName;  // "Баланс агента", ...
    QString hint;         // what its read ("Доступ") and write ("Изменение") flags allow
    // The write box is offered (on a new role's row and a stored one's)
    // where an act needs the object's write flag (Permissions::WriteMatters):
    // every right a check asks for can be given here, and no flag that
    // gates nothing is offered.
    bool write = false;
};

// The six permission objects, ordered by name.
const QList<PermissionObject>& PermissionObjects();
// The object of that name, null when there is none.
const PermissionObject* FindPermissionObject(const QString& name);
// The object whose display name this is (first in order); empty name when none.
QString ObjectNameForDisplayName(const QString& displayName);
// 2 for read, plus 1 for write.
int PermissionFlags(bool read, bool write);

} // namespace SettingsRules

#endif // SETTINGSRULES_H
