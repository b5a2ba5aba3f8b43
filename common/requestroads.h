#pragma once

// What a request's road allows: the mark a sender puts on a request, read by
// the transport (which connection the request may ride, whether libcurl may
// send it again on a new connection) and by the host failover (whether it may
// go to the next host after it may have reached its server); and the mark the
// transport puts on a reply whose request may have reached its server.

#include <QNetworkReply>
#include <QNetworkRequest>

enum class RequestRoad {
    // Changes something, and its server cannot tell a repeat: the wallet's
    // requests that change something (a payment, a transfer, a template, the
    // settings, a registration...), the key upload, a collection notice,
    // every processing envelope not marked otherwise. What a request is when
    // it carries no mark (a GET excepted, see RoadOf).
    Changes = 0,
    // Changes something, and its server takes the very same request again
    // without acting on it twice: the processing server's payment batches (a
    // payment is accepted once by its local id).
    ChangesRepeatSafe = 1,
    // Changes nothing: the wallet's balance, history and dictionaries, the
    // processing server's status queries, pictures and update files (GET).
    OnlyReads = 2,
};

// The attribute that carries a request's road (an int of RequestRoad).
constexpr QNetworkRequest::Attribute kRequestRoadAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 2);

namespace RequestRoads {

inline void Mark(QNetworkRequest &request, RequestRoad road)
{
    request.setAttribute(kRequestRoadAttribute, int(road));
}

// The road of a request as sent: its mark; without one a GET only reads (the
// program sends no GET that changes anything) and everything else changes.
// A mark this program does not know is a change.
inline RequestRoad RoadOf(const QNetworkRequest &request, bool get)
{
    const QVariant mark = request.attribute(kRequestRoadAttribute);
    if (!mark.isValid())
        return get ? RequestRoad::OnlyReads : RequestRoad::Changes;
    switch (mark.toInt()) {
    case int(RequestRoad::ChangesRepeatSafe): return RequestRoad::ChangesRepeatSafe;
    case int(RequestRoad::OnlyReads): return RequestRoad::OnlyReads;
    default: return RequestRoad::Changes;
    }
}

// Whether the request may ride a connection kept from an earlier request, and
// be sent again by libcurl on a new connection when that one turns out closed.
// Only a request that changes nothing: one that changes something always
// goes on a connection of its own, made for it and closed after it, since a
// kept connection may be dead without a word (a NAT or a firewall that forgot
// it, a server that closes it as the request leaves) and the request would
// then end unknown although its server never saw it.
inline bool MayRideKeptConnection(RequestRoad road)
{
    return road == RequestRoad::OnlyReads;
}

// Whether the request may go to the next host after it was handed to its
// connection (its server may have it).
inline bool MayGoAgainAfterSent(RequestRoad road)
{
    return road == RequestRoad::OnlyReads || road == RequestRoad::ChangesRepeatSafe;
}

} // namespace RequestRoads

// Set (true) on a request whose asker tells its failures itself, in one line
// for a whole pass of such requests (the request queue's payment batches and
// status queries): the transport's own lines about this request's failure,
// its failover and its reply are written only at the verbose log levels (0
// and 1), so an outage writes a line a pass at the default level, not a few
// lines per request and host.
constexpr QNetworkRequest::Attribute kAskerLogsFailuresAttribute =
    QNetworkRequest::Attribute(QNetworkRequest::User + 3);

// The request's name in the log (the processing road's document, "balance",
// "reference", "statistics"...), set by its asker: the transport's one line
// at the default level for a request that failed names it (without one, the
// slot its reply goes to, or the address's path).
constexpr QNetworkRequest::Attribute kRequestNameAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 4);

// The property the transport sets (true) on a reply once its request has
// been handed to its connection: from then on the server may have it, and a
// failure of that reply leaves the request's outcome unknown.
inline constexpr char kRequestSentProperty[] = "requestSent";

// The property the wallet's reply reader sets on a reply whose envelope
// carried a code of its own (the header "Corv-Error" present and not 100):
// the header's value as it came. The text the reader hands back is then that
// value, not a document: it is read by the envelope's table of codes, and a
// reply without this mark is a document or nothing.
inline constexpr char kEnvelopeCodeProperty[] = "corvEnvelopeCode";

// The property the transport sets (true) on a request it sends to the next
// host after an earlier try of it had been handed to its connection: the
// server (another of its hosts) may have that earlier one, whatever this one
// is answered.
inline constexpr char kRequestSentBeforeProperty[] = "requestSentBefore";

namespace RequestRoads {

// Whether an earlier try of the request of a reply, on another host, may
// have reached the server: its bytes were handed to their connection.
inline bool MayHaveArrivedBefore(const QNetworkReply *reply)
{
    return reply && reply->property(kRequestSentBeforeProperty).toBool();
}

// Whether the request of a finished reply may have reached its server: its
// bytes were handed to the connection, or an HTTP answer came. When not, a
// request that changes something did nothing; when so, and no answer could
// be read, its outcome is unknown.
inline bool MayHaveArrived(const QNetworkReply *reply)
{
    return reply
           && (reply->property(kRequestSentProperty).toBool()
               || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0);
}

// Whether a finished reply ended with an error (no answer to read): the
// transport has told its request's failure in its one line at the default
// level (unless its asker tells it), and a reader adds none of its own.
inline bool Failed(const QNetworkReply *reply)
{
    return !reply || reply->error() != QNetworkReply::NoError;
}

} // namespace RequestRoads
