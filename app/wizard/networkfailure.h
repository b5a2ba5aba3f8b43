#ifndef NETWORKFAILURE_H
#define NETWORKFAILURE_H

#include <QString>

class QNetworkReply;

// What went wrong with a request, in words a site's installer can act on:
// no connection to host:port, no answer in time, the server's HTTP status, a
// reply cut short, a malformed address. Read from a finished reply before its
// body is taken.
namespace NetworkFailure {

// Empty when the reply came whole with a successful HTTP status.
QString Describe(const QNetworkReply* reply);

} // namespace NetworkFailure

#endif // NETWORKFAILURE_H
