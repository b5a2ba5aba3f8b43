#pragma once

// What a request's road allows when its host fails: the mark a sender puts on
// a request whose server takes a repeat, and the mark the transport puts on a
// reply whose request may have reached its server.

#include <QNetworkRequest>

// Set (true) on a request whose server takes the very same request again
// without acting on it twice: the processing server's payment batches (a
// payment is accepted once by its local id) and their status queries, and the
// wallet's requests that only read (the balance, the history, the
// dictionaries), which change nothing. Only such a request, or a GET (which
// only reads), is sent to the next host after it may have reached its
// server; every other request (the wallet's that change something, the key
// upload, the processing road's other envelopes) goes to the next host only
// when it cannot have left: no connection made, or its bytes not yet handed
// over.
constexpr QNetworkRequest::Attribute kRepeatSafeAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 2);

// Set (true) on a request whose asker tells its failures itself, in one line
// for a whole pass of such requests (the request queue's payment batches and
// status queries): the transport's own lines about this request's failure,
// its failover and its reply are written only at the verbose log levels (0
// and 1), so an outage writes a line a pass at the default level, not a few
// lines per request and host.
constexpr QNetworkRequest::Attribute kAskerLogsFailuresAttribute =
    QNetworkRequest::Attribute(QNetworkRequest::User + 3);

// The property the transport sets (true) on a reply once its request has
// been handed to its connection: from then on the server may have it, and a
// failure of that reply leaves the request's outcome unknown.
inline constexpr char kRequestSentProperty[] = "requestSent";
