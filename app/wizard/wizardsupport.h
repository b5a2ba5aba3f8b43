#ifndef WIZARDSUPPORT_H
#define WIZARDSUPPORT_H

#include <QNetworkProxy>
#include <QObject>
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

// Connects (or, with connect false, disconnects) one of the shell window's
// first-run signals ("RequestFinished(bool)", the picture progress) to a
// page's slot, both named as SIGNAL() and SLOT() name them. The pages know
// the shell only through its services, so the signal is found by name; a
// connection that cannot be made is written to the log, never silent.
bool ConnectShellSignal(bool connect, const char* signal, QObject* page, const char* slot);

} // namespace FirstRun

#endif // WIZARDSUPPORT_H
