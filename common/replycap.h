#pragma once

#include <QString>

#include <functional>

class QNetworkReply;

// A bound on the bytes one reply may bring, held while the reply arrives:
// the reply is aborted as soon as it declares a larger length or more bytes
// than the cap have come, so that a server streaming without end costs no
// more memory than the cap. An aborted reply ends like any network failure
// (QNetworkReply::OperationCanceledError, finished()); Refused() tells it
// apart and Reason() says why.
namespace ReplyCap {

// Called once when the reply is refused, before it is aborted.
using RefusalHandler = std::function<void(QNetworkReply *reply, qint64 cap)>;

// Arms the cap on a reply just made (before the event loop runs again), for
// a reply read once it has finished. Keeps the reply's read buffer to the
// cap, so the network layer stops reading the socket once the cap is passed
// instead of gathering more. A reply refused only as it finished (its last
// piece crossed the cap) cannot be aborted any more: readers check Refused().
void Apply(QNetworkReply *reply, qint64 cap, const RefusalHandler &onRefused = {});

// Whether this reply was aborted for its size.
bool Refused(const QNetworkReply *reply);

// "Reply from [host] refused: larger than N bytes"; empty unless refused.
QString Reason(const QNetworkReply *reply);

} // namespace ReplyCap
