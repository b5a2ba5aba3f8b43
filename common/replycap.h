#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QNetworkReply;

// A bound on the bytes one reply may bring, held while the reply arrives.
// On a reply of the program's client (CurlReply) the bound is counted by the
// client where the bytes arrive, however the body is framed or cut, and the
// transfer stops at once past it; a declared length past it is refused before
// a byte of body is kept. On any other reply the bytes are gathered here into
// one buffer on every readyRead. A refused reply ends like any network failure
// (QNetworkReply::OperationCanceledError, finished()); Refused() tells it
// apart and Reason() says why.
//
// Readers of a capped reply take its bytes with Available() and Read(), which
// serve any other reply straight from the reply itself.
namespace ReplyCap {

// Called once when the reply is refused, before it is aborted.
using RefusalHandler = std::function<void(QNetworkReply *reply, qint64 cap)>;

// Arms the cap on a reply just made (before the event loop runs again).
void Apply(QNetworkReply *reply, qint64 cap, const RefusalHandler &onRefused = {});

// Whether this reply was refused for its size.
bool Refused(const QNetworkReply *reply);

// "Reply from [host] refused: larger than N bytes"; empty unless refused.
QString Reason(const QNetworkReply *reply);

// The bytes of the reply not yet read.
qint64 Available(QNetworkReply *reply);

// Takes up to `maximum` of those bytes. A capped reply found over its cap
// here (its last piece crossed it as it finished) is refused and gives none.
QByteArray Read(QNetworkReply *reply, qint64 maximum);

// A whole-transfer deadline: Qt's transfer time-out counts only the time no
// byte moves, so a peer that trickles a byte now and then never trips it.
// Past `milliseconds` from now the reply, if still open, is marked, handed
// to onExpired (to log) and aborted: it ends like any network failure.
void ApplyDeadline(QNetworkReply *reply, int milliseconds,
                   const std::function<void(QNetworkReply *reply)> &onExpired = {});

// Whether this reply was stopped at its deadline.
bool Expired(const QNetworkReply *reply);

} // namespace ReplyCap
