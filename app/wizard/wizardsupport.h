#ifndef WIZARDSUPPORT_H
#define WIZARDSUPPORT_H

#include <QNetworkProxy>
#include <QString>
#include <QStringList>

// Small pieces the first-run wizard's pages share: the server group lists,
// the full reference request and the proxy entered on the first page.
namespace FirstRun {

// The hosts of one server group, in order: its comma-separated list split,
// blanks around each host removed, empty entries dropped. Empty for an index
// outside the list.
QStringList GroupHosts(const QStringList& groupHosts, int index);

// The first host of a group; empty when the group has none.
QString FirstHost(const QStringList& groupHosts, int index);

// The reference request of the first load: every dictionary at version 0,
// "providers" asked for in full. No declaration, no blanks.
QString ReferenceRequestBody();

// The proxy of the first page: SOCKS5 for a type index of 0 or less, HTTP
// otherwise; a port that is not a number gives 0.
QNetworkProxy ProxyFromFields(const QString& address, const QString& port, const QString& login,
                              const QString& password, int type);

} // namespace FirstRun

#endif // WIZARDSUPPORT_H
