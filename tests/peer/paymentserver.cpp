/*
 * Plays the processing server's payment endpoint for tests. A TestPeer handler passes each decoded
 * envelope to Handle, which wraps the document built by Answer and may mark it with scripted wire
 * faults. Answer parses the request's child elements with ReadElements and answers each one in
 * request order, using the held payments and the scripts the setters fill. It also records what it
 * received so the test can inspect it. Payments live in m_payments keyed by local id, with
 * transaction ids drawn from m_nextTransaction; SetStateFile loads them from JSON and SaveState
 * rewrites the file.
 */
#include "paymentserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace peer {

namespace {

// One child element of the request's document element: its name and the
// text of every element below it, by name (later ones win).
struct Element
{
    QString name;
    // The key is the innermost start tag the text sits under. Text following an inner end tag is
    // dropped because current is cleared there, so only text directly inside a leaf tag is kept.
    QHash<QString, QString> fields;
};

// Skips the document element's own start tag, then collects one Element per direct child,
// following each child to its matching end tag by counting depth. Returns false when there is no
// root element or the reader reports an error; elements read before the error are still appended.
bool ReadElements(const QString &text, QList<Element> *elements)
{
    QXmlStreamReader reader(text);
    if (!reader.readNextStartElement())
        return false;
    while (reader.readNextStartElement()) {
        Element element;
        element.name = reader.name().toString();
        // depth counts open tags inside the child, starting at 1 for the child itself; the atEnd
        // check stops the loop on truncated or malformed text.
        int depth = 1;
        QString current;
        while (depth > 0 && !reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement()) {
                ++depth;
                current = reader.name().toString();
                // Clearing makes a repeated tag start over rather than concatenate, and leaves an
                // empty entry for a tag that carries no text.
                element.fields[current].clear();
            } else if (reader.isCharacters() && !current.isEmpty()) {
                // Text outside any inner tag (current empty) is ignored, so a child element's own
                // direct text is never stored.
                element.fields[current] += reader.text();
            } else if (reader.isEndElement()) {
                --depth;
                current.clear();
            }
        }
        elements->append(element);
    }
    return !reader.hasError();
}

// A missing or non-numeric field gives 0, since QString::toInt returns 0 on failure; whitespace
// around the digits is trimmed first.
int Int(const Element &element, const char *name)
{
    return element.fields.value(QLatin1String(name)).trimmed().toInt();
}

// Same as Int, for 64-bit amounts.
qint64 Long(const Element &element, const char *name)
{
    return element.fields.value(QLatin1String(name)).trimmed().toLongLong();
}

// These codes leave a payment open for another attempt; every other code makes its answer final.
bool Temporary(int code)
{
    return code == 300 || code == 301 || code == 303;
}

// Maps a 1-based attempt number onto a script, clamping so attempts past the end reuse the last
// entry. With script {300, 100}, attempt 1 gives 300 and attempts 2, 3, ... give 100. An empty
// script gives 0.
int Pick(const QList<int> &script, int attempt)
{
    if (script.isEmpty())
        return 0;
    return script.at(qBound(0, attempt - 1, int(script.size()) - 1));
}

} // namespace

// The QObject parent is the peer, so the server is destroyed with it.
PaymentServer::PaymentServer(TestPeer *peer, const QByteArray &path) : QObject(peer), m_peer(peer)
{
    peer->SetHandler(path, [this](const Received &request) { return Handle(request); });
    ServeKeyUpload(peer);
}

// Unlike the constructor, this does not reparent, so the server's lifetime stays tied to the first
// peer.
void PaymentServer::Attach(TestPeer *other, const QByteArray &path)
{
    other->SetHandler(path, [this](const Received &request) { return Handle(request); });
    ServeKeyUpload(other);
}

void PaymentServer::ServeKeyUpload(TestPeer *peer)
{
    // A key-upload handler already on this peer, whether the test's own or one set by an earlier
    // call, is left in place.
    if (peer->HasHandler("/loadkeyxml"))
        return;
    peer->SetHandler("/loadkeyxml", [this](const Received &) {
        Reply reply;
        // Built per request, so the answer reflects the payments and collections held at that
        // moment.
        reply.text = KeyUploadAnswer();
        reply.raw = true;
        reply.contentType = "text/xml";
        return reply;
    });
}

int PaymentServer::LastLocalId() const
{
    // m_payments is a QMap ordered by local id, so lastKey is the highest one.
    return m_payments.isEmpty() ? 0 : m_payments.lastKey();
}

QString PaymentServer::KeyUploadAnswer() const
{
    // With payments under local ids 3 and 7 and collection 12 reported, the answer carries
    // local_id 7 and collection_local_id 12.
    return QStringLiteral("<corvane><error>0</error><text>OK</text><local_id>%1</local_id>"
                          "<collection_local_id>%2</collection_local_id></corvane>")
        .arg(LastLocalId())
        .arg(m_lastCollection);
}

void PaymentServer::AddAcceptedPayment(int localId, int providerId, qint64 accepted, qint64 accounted,
                                       const QString &payData, int transactionId)
{
    ServerPayment payment;
    payment.localId = localId;
    payment.providerId = providerId;
    payment.accepted = accepted;
    payment.accounted = accounted;
    payment.payData = payData;
    // Stored as one send answered 100 and final. A resend with the same content is therefore
    // answered 100 with this transaction id, not accepted again.
    payment.attempts = 1;
    payment.lastCode = 100;
    payment.final = true;
    // A positive id is stored as given without advancing m_nextTransaction; 0 or less takes the
    // next counter value.
    payment.transactionId = transactionId > 0 ? transactionId : m_nextTransaction++;
    payment.acceptedCount = 1;
    // insert replaces any payment already held under this local id.
    m_payments.insert(localId, payment);
}

bool PaymentServer::SetStateFile(const QString &path, QString *error)
{
    // The path is kept even when loading fails, so later requests still write to it.
    m_stateFile = path;
    QFile file(path);
    // No file yet means nothing to load, which counts as success.
    if (!file.exists())
        return true;
    QJsonParseError parseError;
    const QJsonDocument document = file.open(QIODevice::ReadOnly)
                                       ? QJsonDocument::fromJson(file.readAll(), &parseError)
                                       : QJsonDocument();
    // A file that cannot be opened, invalid JSON, or a top-level array all end here.
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("cannot read the payment server's state %1").arg(path);
        return false;
    }
    const QJsonObject state = document.object();
    // qMax keeps the counters from going backwards when the file holds lower values than this
    // server already has.
    m_nextTransaction = qMax(m_nextTransaction, state.value(QStringLiteral("next_transaction")).toInt());
    m_lastCollection = qMax(m_lastCollection, state.value(QStringLiteral("last_collection")).toInt());
    // Loaded payments replace held ones with the same local id; a missing key reads as 0, false or
    // an empty string.
    for (const QJsonValue &value : state.value(QStringLiteral("payments")).toArray()) {
        const QJsonObject o = value.toObject();
        ServerPayment payment;
        payment.localId = o.value(QStringLiteral("local_id")).toInt();
        payment.providerId = o.value(QStringLiteral("provider_id")).toInt();
        payment.accepted = o.value(QStringLiteral("accepted")).toInteger();
        payment.accounted = o.value(QStringLiteral("accounted")).toInteger();
        payment.payData = o.value(QStringLiteral("pay_data")).toString();
        payment.attempts = o.value(QStringLiteral("attempts")).toInt();
        payment.lastCode = o.value(QStringLiteral("last_code")).toInt();
        payment.final = o.value(QStringLiteral("final")).toBool();
        payment.transactionId = o.value(QStringLiteral("transaction_id")).toInt();
        payment.acceptedCount = o.value(QStringLiteral("accepted_count")).toInt();
        payment.statusQueries = o.value(QStringLiteral("status_queries")).toInt();
        payment.cancelled = o.value(QStringLiteral("cancelled")).toBool();
        m_payments.insert(payment.localId, payment);
        // Never below an id already given out, whatever the file says.
        m_nextTransaction = qMax(m_nextTransaction, payment.transactionId + 1);
    }
    return true;
}

void PaymentServer::SaveState() const
{
    // A memory-only server writes nothing.
    if (m_stateFile.isEmpty())
        return;
    QJsonArray payments;
    // Every ServerPayment field is written under the same keys SetStateFile reads back.
    for (const ServerPayment &payment : m_payments)
        payments.append(QJsonObject{{QStringLiteral("local_id"), payment.localId},
                                    {QStringLiteral("provider_id"), payment.providerId},
                                    {QStringLiteral("accepted"), payment.accepted},
                                    {QStringLiteral("accounted"), payment.accounted},
                                    {QStringLiteral("pay_data"), payment.payData},
                                    {QStringLiteral("attempts"), payment.attempts},
                                    {QStringLiteral("last_code"), payment.lastCode},
                                    {QStringLiteral("final"), payment.final},
                                    {QStringLiteral("transaction_id"), payment.transactionId},
                                    {QStringLiteral("accepted_count"), payment.acceptedCount},
                                    {QStringLiteral("status_queries"), payment.statusQueries},
                                    {QStringLiteral("cancelled"), payment.cancelled}});
    const QJsonObject state{{QStringLiteral("next_transaction"), m_nextTransaction},
                            {QStringLiteral("last_collection"), m_lastCollection},
                            {QStringLiteral("payments"), payments}};
    // QSaveFile writes to a temporary file and replaces the target only on commit. If the open
    // fails, the save is skipped without notice.
    QSaveFile file(m_stateFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(state).toJson());
        file.commit();
    }
}

void PaymentServer::SetPaymentCodes(int providerId, const QList<int> &codesPerAttempt)
{
    // Replaces the provider's whole script. It is indexed per payment by that payment's own
    // attempt count, not by provider-wide sends.
    m_codes[providerId] = codesPerAttempt;
}

void PaymentServer::SetDefaultPaymentCodes(const QList<int> &codesPerAttempt)
{
    m_defaultCodes = codesPerAttempt;
}

void PaymentServer::SetStatusStates(int providerId, const QList<int> &states)
{
    m_states[providerId] = states;
}

void PaymentServer::SetDefaultStatusStates(const QList<int> &states)
{
    m_defaultStates = states;
}

void PaymentServer::SetCheckAnswer(int providerId, const CheckAnswer &answer)
{
    m_checkAnswers[providerId] = answer;
}

void PaymentServer::SetDefaultCheckAnswer(const CheckAnswer &answer)
{
    m_defaultCheck = answer;
}

void PaymentServer::SetAbandonCode(int transactionId, int code)
{
    m_abandonCodes[transactionId] = code;
}

void PaymentServer::SetDefaultAbandonCode(int code)
{
    m_defaultAbandon = code;
}

void PaymentServer::SetHasMoney(int hasMoney)
{
    m_hasMoney = hasMoney;
}

void PaymentServer::SetBalance(qint64 value, qint64 overdraft)
{
    m_balanceValue = value;
    m_balanceOverdraft = overdraft;
}

void PaymentServer::SetVersions(const QMap<QString, int> &versions)
{
    m_versions = versions;
}

void PaymentServer::SetReferenceReply(std::function<QString(const QString &)> reply)
{
    m_reference = std::move(reply);
}

// An empty operation matches every request.
void PaymentServer::FailNextReplies(Faults faults, int count, int delayMs)
{
    FailNextRepliesTo(QString(), faults, count, delayMs);
}

void PaymentServer::FailNextRepliesTo(const QString &operation, Faults faults, int count, int delayMs)
{
    // A new call replaces any count left from an earlier call rather than adding to it.
    m_failOperation = operation;
    m_failFaults = faults;
    m_failCount = count;
    m_failDelayMs = delayMs;
}

int PaymentServer::MaxAcceptedCount() const
{
    // Gives 0 when no payment is held.
    int most = 0;
    for (const ServerPayment &payment : m_payments)
        most = qMax(most, payment.acceptedCount);
    return most;
}

void PaymentServer::Reset()
{
    // Only held payments, records and counters return to their starting values. Scripts, versions,
    // pending faults and the state file path are kept, and the state file is not rewritten here.
    m_payments.clear();
    m_documents.clear();
    m_paymentAnswers.clear();
    m_statusQueries.clear();
    m_statisticsCount = 0;
    m_balanceCount = 0;
    m_collections.clear();
    m_checks.clear();
    m_abandons.clear();
    m_cancelledElsewhere.clear();
    m_referenceCount = 0;
    m_lastCollection = 0;
    m_nextTransaction = 1000;
}

Reply PaymentServer::Handle(const Received &request)
{
    // An undecoded request gets a server error before Answer runs, so nothing is recorded. The
    // code is 204 when its signature was valid and 200 otherwise.
    if (!request.decoded)
        return Reply::ServerError(request.signatureValid ? 204 : 200);
    // The document is built and the state changed before any fault is applied, so a faulted reply
    // still counts as work the server has done.
    Reply reply = Reply::Envelope(Answer(request.decodedText));
    // Each matching request uses up one scripted failure.
    if (m_failCount > 0 && (m_failOperation.isEmpty() || request.operation == m_failOperation)) {
        --m_failCount;
        reply.faults = m_failFaults;
        reply.delayMs = m_failDelayMs;
    }
    return reply;
}

QString PaymentServer::Answer(const QString &requestText)
{
    // Every request text is recorded, including ones that fail to parse.
    m_documents.append(requestText);
    QList<Element> elements;
    // Unparsable text gets a single result error and changes no state.
    if (!ReadElements(requestText, &elements))
        return QStringLiteral("<corvane><result error=\"204\"/></corvane>");

    // A reference request is recognised only by its first element; any other elements in it are
    // not answered.
    if (!elements.isEmpty() && elements.first().name == QLatin1String("reference")) {
        ++m_referenceCount;
        return m_reference ? m_reference(requestText) : QStringLiteral("<corvane/>");
    }

    QString out;
    QXmlStreamWriter writer(&out);
    writer.writeStartElement(QStringLiteral("corvane"));
    // QMap iteration puts the version attributes in key order.
    for (auto it = m_versions.constBegin(); it != m_versions.constEnd(); ++it)
        writer.writeAttribute(it.key(), QString::number(it.value()));

    for (const Element &element : std::as_const(elements)) {
        if (element.name == QLatin1String("payment")) {
            const int localId = Int(element, "localid");
            ServerPayment incoming;
            incoming.localId = localId;
            incoming.providerId = Int(element, "providerid");
            incoming.accepted = Long(element, "accepted");
            incoming.accounted = Long(element, "accounted");
            incoming.payData = element.fields.value(QStringLiteral("paydata"));
            int code = 0;
            int transaction = 0;
            // The first send of a local id stores its content. Different content under a held
            // local id is refused with 510 and leaves the held payment, attempt count included,
            // untouched.
            auto known = m_payments.find(localId);
            if (known == m_payments.end()) {
                known = m_payments.insert(localId, incoming);
            } else if (known->providerId != incoming.providerId || known->accepted != incoming.accepted
                       || known->accounted != incoming.accounted || known->payData != incoming.payData) {
                code = 510;   // the local id is taken by another payment
            }
            if (code == 0) {
                ServerPayment &payment = *known;
                // attempts counts every identical send, so the first send of a new payment is
                // attempt 1.
                ++payment.attempts;
                // With SetRepeatCode(510), a payment answered 100 on its first send gets 510 and
                // payment id 0 on every later identical send. Without it, the send gets 100 and
                // its original transaction id again.
                const bool repeat = payment.final && m_repeatCode != 0;
                if (repeat) {
                    code = m_repeatCode;
                } else if (payment.final) {
                    code = payment.lastCode;
                } else {
                    // A provider without a script falls back to the default script ({100} unless
                    // changed). With script {300, 100}, the first send gets 300 and stays open.
                    // The second gets 100, which closes it and assigns the next transaction id,
                    // e.g. 1000.
                    code = Pick(m_codes.value(payment.providerId, m_defaultCodes), payment.attempts);
                    payment.lastCode = code;
                    payment.final = !Temporary(code);
                    // Only 100 and 200 count as acceptance. Other final codes leave transactionId
                    // 0, so the reply's paymentid is 0 and later status queries get 520.
                    if (code == 100 || code == 200) {
                        payment.transactionId = m_nextTransaction++;
                        ++payment.acceptedCount;
                    }
                }
                transaction = repeat ? 0 : payment.transactionId;
            }
            // Conflicts are recorded too, with code 510.
            m_paymentAnswers.append(qMakePair(localId, code));
            writer.writeStartElement(QStringLiteral("payment"));
            writer.writeAttribute(QStringLiteral("error"), QString::number(code));
            writer.writeTextElement(QStringLiteral("localid"), QString::number(localId));
            writer.writeTextElement(QStringLiteral("paymentid"), QString::number(transaction));
            writer.writeEndElement();
        } else if (element.name == QLatin1String("state")) {
            const int localId = Int(element, "localid");
            m_statusQueries.append(localId);
            auto known = m_payments.find(localId);
            writer.writeStartElement(QStringLiteral("state"));
            // Unknown local ids and payments never accepted both get 520 and do not advance the
            // query count.
            if (known == m_payments.end() || known->transactionId == 0) {
                writer.writeAttribute(QStringLiteral("error"), QStringLiteral("520"));
                writer.writeTextElement(QStringLiteral("localid"), QString::number(localId));
            } else {
                // The count is per payment, so two payments of one provider each start at that
                // provider's first state.
                ++known->statusQueries;
                const int state = Pick(m_states.value(known->providerId, m_defaultStates), known->statusQueries);
                writer.writeAttribute(QStringLiteral("error"), QStringLiteral("100"));
                writer.writeTextElement(QStringLiteral("localid"), QString::number(localId));
                writer.writeTextElement(QStringLiteral("state"), QString::number(state));
            }
            writer.writeEndElement();
        } else if (element.name == QLatin1String("check")) {
            // An online check changes no payment; only its paydata is recorded and the provider's
            // scripted answer is returned.
            m_checks.append(element.fields.value(QStringLiteral("paydata")));
            const CheckAnswer answer = m_checkAnswers.value(Int(element, "providerid"), m_defaultCheck);
            writer.writeStartElement(QStringLiteral("check"));
            writer.writeAttribute(QStringLiteral("error"), QString::number(answer.error));
            writer.writeTextElement(QStringLiteral("state"), QString::number(answer.state));
            writer.writeTextElement(QStringLiteral("comment"), answer.comment);
            writer.writeTextElement(QStringLiteral("print"), answer.print);
            writer.writeEndElement();
        } else if (element.name == QLatin1String("abandon")) {
            const int transaction = Int(element, "transid");
            const bool checkOnly = Int(element, "check") != 0;
            m_abandons.append(qMakePair(transaction, checkOnly ? 1 : 0));
            ServerPayment *payment = nullptr;
            // This is a linear search over all payments; if several carry the id, the last in
            // local-id order wins. Transaction 0 never matches, so a payment not yet accepted
            // cannot be cancelled.
            for (ServerPayment &candidate : m_payments) {
                if (transaction != 0 && candidate.transactionId == transaction)
                    payment = &candidate;
            }
            // With default 100 and a held transaction 1005, the first abandon is answered 100 and
            // marks the payment cancelled; the next is answered 215.
            int code = m_abandonCodes.value(transaction, m_defaultAbandon);
            if ((payment && payment->cancelled) || m_cancelledElsewhere.contains(transaction))
                code = 215;
            // A check-only abandon is answered with the code but marks nothing, so a real one can
            // follow. A transaction no held payment carries goes into m_cancelledElsewhere, so a
            // repeat of it also gets 215.
            if (code == 100 && !checkOnly) {
                if (payment)
                    payment->cancelled = true;
                else if (transaction != 0)
                    m_cancelledElsewhere.insert(transaction);
            }
            writer.writeStartElement(QStringLiteral("abandon"));
            writer.writeAttribute(QStringLiteral("error"), QString::number(code));
            // Only a successful answer echoes the transaction id.
            if (code == 100)
                writer.writeTextElement(QStringLiteral("transid"), QString::number(transaction));
            writer.writeEndElement();
        } else if (element.name == QLatin1String("statistics")) {
            ++m_statisticsCount;
            writer.writeStartElement(QStringLiteral("statistics"));
            writer.writeAttribute(QStringLiteral("error"), QStringLiteral("100"));
            writer.writeTextElement(QStringLiteral("hasmoney"), QString::number(m_hasMoney));
            writer.writeEndElement();
        } else if (element.name == QLatin1String("balance")) {
            ++m_balanceCount;
            writer.writeStartElement(QStringLiteral("balance"));
            writer.writeAttribute(QStringLiteral("error"), QStringLiteral("100"));
            writer.writeTextElement(QStringLiteral("value"), QString::number(m_balanceValue));
            writer.writeTextElement(QStringLiteral("overdraft"), QString::number(m_balanceOverdraft));
            writer.writeEndElement();
        } else if (element.name == QLatin1String("collection")) {
            // The whole request text is stored, not just this element.
            m_collections.append(requestText);
            // The highest collection id seen is kept, so an older id sent later does not lower it.
            m_lastCollection = qMax(m_lastCollection, Int(element, "id"));
            writer.writeStartElement(QStringLiteral("collection"));
            writer.writeAttribute(QStringLiteral("error"), QStringLiteral("100"));
            writer.writeEndElement();
        }
    }
    writer.writeEndElement();
    // State is written at most once per request, and only when the request held an element that
    // can change payments, query counts or the collection id. Check, statistics, balance and
    // reference requests leave the file as it is.
    for (const Element &element : std::as_const(elements)) {
        if (element.name == QLatin1String("payment") || element.name == QLatin1String("state")
            || element.name == QLatin1String("abandon") || element.name == QLatin1String("collection")) {
            SaveState();
            break;
        }
    }
    return out;
}

} // namespace peer

#include "moc_paymentserver.cpp"
