/*
 * Stands in for the core plug-in: each call answers from dynamic properties set on the instance
 * and writes what it received into other properties. Fails checks a name against the "fail" list,
 * and Record appends a line to "calls". SendRequest appends a map to "sent" and LoggingNeeded
 * appends to "log". All state lives in QObject properties and is read again on each call, so a
 * test that changes a property between calls changes the later answers.
 */
#include "fakecore.h"

#include <QFile>
#include <QNetworkReply>
#include <QVariantMap>

FakeCore::FakeCore()
{
    // A test can find the instance by this name, and it is also what SendRequest records when a
    // job's receiver is this object.
    setObjectName(QStringLiteral("FakeCore"));
}

bool FakeCore::Fails(const char* operation) const
{
    // Only an exact, case-sensitive name in "fail" makes an operation fail. An unset property
    // reads as an empty list, so nothing fails.
    return property("fail").toStringList().contains(QLatin1String(operation));
}

void FakeCore::Record(const QString& line)
{
    // property() returns a copy, so the grown list must be set back. An unset "calls" starts out
    // empty.
    setProperty("calls", property("calls").toStringList() << line);
}

bool FakeCore::Init(CoreSettings settings)
{
    // The database key is recorded only as "none" or "set". The multi-argument arg fills %3 to %6
    // in one pass, so a path containing "%4" is not substituted a second time.
    Record(QStringLiteral("Init level=%1 file=%2 log=%3 db=%4 key=%5 hosts=%6")
               .arg(settings.logLevel)
               .arg(settings.logToFile)
               .arg(settings.logFilePath, settings.dbPath, settings.dbKey.isEmpty() ? QStringLiteral("none")
                                                                                     : QStringLiteral("set"),
                    settings.hosts.join(QLatin1Char(','))));
    // Kept as a property so a test can read back which source the shell passed.
    setProperty("serverKeySource", settings.serverPublicKeySource);
    // "writes": what a start writes to its database file before anything
    // else (an upgrade of its schema, say), whether or not it then fails.
    const QByteArray writes = property("writes").toByteArray();
    // The bytes are appended before the fail check, so a start scripted to fail still leaves them
    // in the file. If the file cannot be opened, the write is skipped without a word.
    if (!writes.isEmpty()) {
        QFile database(settings.dbPath);
        if (database.open(QIODevice::Append))
            database.write(writes);
    }
    return !Fails("Init");
}

bool FakeCore::CloseDatabase()
{
    Record(QStringLiteral("CloseDatabase"));
    return !Fails("CloseDatabase");
}

void FakeCore::SetServerHost(QString host)
{
    Record(QStringLiteral("SetServerHost %1").arg(host));
}

void FakeCore::SetServerHosts(QStringList hosts)
{
    Record(QStringLiteral("SetServerHosts %1").arg(hosts.join(QLatin1Char(','))));
}

bool FakeCore::LoadKeys(QString agentPrivateKeyPath, QString serverPublicKeyPath)
{
    Record(QStringLiteral("LoadKeys %1 %2").arg(agentPrivateKeyPath, serverPublicKeyPath));
    return !Fails("LoadKeys");
}

SignedRequest FakeCore::PrepareRequest(QString point, QString xml)
{
    Record(QStringLiteral("PrepareRequest %1 %2").arg(point, xml));
    SignedRequest prepared;
    // Any marker found as a substring blocks preparation: the marker "Pay" matches "<Payment>".
    // The call is still recorded, and the returned request keeps its empty defaults.
    for (const QString& marker : property("unprepared").toStringList()) {
        if (xml.contains(marker))
            return prepared;
    }
    prepared.point = point;
    // Sign and code are fixed strings whatever the input.
    prepared.sign = QStringLiteral("c2lnbg==");
    prepared.code = QStringLiteral("Y29kZQ==");
    prepared.body = xml.toUtf8();
    // This is the UTF-8 byte count, not the character count: "é" gives 2.
    prepared.bodyLength = int(prepared.body.size());
    return prepared;
}

bool FakeCore::SendRequest(RequestJob job)
{
    QVariantMap headers;
    for (const QByteArray& name : job.request.rawHeaderList())
        headers.insert(QString::fromLatin1(name), QString::fromLatin1(job.request.rawHeader(name)));
    QVariantMap sent;
    sent.insert(QStringLiteral("url"), job.request.url().toString());
    sent.insert(QStringLiteral("headers"), headers);
    sent.insert(QStringLiteral("body"), QString::fromUtf8(job.body));
    // A null member or receiver is recorded as an empty string.
    sent.insert(QStringLiteral("member"), QString::fromLatin1(job.member ? job.member : ""));
    sent.insert(QStringLiteral("receiver"), job.receiver ? job.receiver->objectName() : QString());
    sent.insert(QStringLiteral("method"), job.method);
    // This stays an invalid QVariant when the request never set a redirect policy.
    sent.insert(QStringLiteral("redirects"), job.request.attribute(QNetworkRequest::RedirectPolicyAttribute));
    // The job is recorded before the fail check, so a failed send still shows in "sent".
    // SendRequest adds nothing to "calls".
    setProperty("sent", property("sent").toList() << sent);
    return !Fails("SendRequest");
}

QByteArray FakeCore::ReadRawResponse(QNetworkReply* reply)
{
    return reply ? reply->readAll() : QByteArray();
}

bool FakeCore::FillProvidersCache(ProvidersCache* cache, bool local, bool exclusive)
{
    Record(QStringLiteral("FillProvidersCache local=%1 exclusive=%2").arg(local).arg(exclusive));
    // On failure the cache is left untouched.
    if (Fails("FillProvidersCache"))
        return false;
    // An unset "providers" reads as 0, which adds no entries. A non-null cache is needed only when
    // the count is above zero.
    const int count = property("providers").toInt();
    for (int i = 1; i <= count; ++i) {
        ProvidersCacheEntry entry;
        entry.ProviderID = i;
        entry.Name = QStringLiteral("Provider %1").arg(i);
        // Groups cycle 2, 3, 1: provider 1 goes to group 2, provider 3 to group 1, and provider 4
        // to group 2. Existing entries in others are kept.
        entry.Group = 1 + i % 3;
        entry.GroupName = QStringLiteral("Group %1").arg(entry.Group);
        cache->others.append(entry);
    }
    return true;
}

AgentInfo FakeCore::GetAgentInfo()
{
    // Missing list entries come back as empty strings from value().
    const QStringList agent = property("agent").toStringList();
    AgentInfo info;
    info.ID = 1;
    info.Name = agent.value(0);
    info.TaxCode = agent.value(1);
    info.Phone = agent.value(2);
    info.PhoneTime = agent.value(3);
    info.Address = QStringLiteral("not shown");
    return info;
}

QStringList FakeCore::GetUserNames()
{
    return property("users").toStringList();
}

bool FakeCore::PasswordValid(QString name, QString password)
{
    Record(QStringLiteral("PasswordValid %1").arg(name));
    // The name is recorded but never checked. Only the password is compared, after the fail check.
    return !Fails("PasswordValid") && password == property("password").toString();
}

bool FakeCore::ReadWithoutWaiting(std::function<bool()> reads, bool* busy, QString* error)
{
    // Out-pointers are optional. The reads run only when the store is not "held" and a callable
    // was given, and their result is returned.
    const bool held = property("held").toBool();
    if (busy)
        *busy = held;
    if (error)
        *error = held ? QStringLiteral("database is locked") : QString();
    return !held && reads && reads();
}

PasswordCheckFn FakeCore::PasswordCheck(QString name, QString password)
{
    // Worked out now, so later changes to "password" or "fail" do not alter the returned check.
    const bool valid = PasswordValid(name, password);
    return [valid]() { return valid; };
}

User FakeCore::GetUserByName(QString name)
{
    User user;
    // ID 7 and role 3 are fixed for any name, and GetUserRole answers role 3 for any user.
    user.ID = 7;
    user.Name = name;
    user.RoleID = 3;
    return user;
}

Role FakeCore::GetUserRole(int userID)
{
    Record(QStringLiteral("GetUserRole %1").arg(userID));
    return Role(3, QStringLiteral("Operators"), QString(), false);
}

QList<Permission> FakeCore::GetPermissions(int roleID)
{
    Record(QStringLiteral("GetPermissions %1").arg(roleID));
    QList<Permission> permissions;
    int id = 1;
    for (const QString& entry : property("permissions").toStringList()) {
        const QStringList parts = entry.split(QLatin1Char('='));
        // "Payments=3" gives Permission(1, roleID, "Payments", 3). An entry with no "=" gets flags
        // 0. IDs count from 1 in list order.
        permissions.append(Permission(id++, roleID, parts.value(0), parts.value(1).toInt()));
    }
    return permissions;
}

QList<DictionaryVersion> FakeCore::GetDictionariesVersions()
{
    QList<DictionaryVersion> versions;
    int id = 1;
    for (const QString& entry : property("versions").toStringList()) {
        const QStringList parts = entry.split(QLatin1Char('='));
        // Parsed the same way as permissions: "name=version", with the version 0 when it is
        // missing.
        versions.append(DictionaryVersion(id++, parts.value(0), parts.value(1).toInt()));
    }
    return versions;
}

Encashment FakeCore::GetCurrentEncashmentPeriod()
{
    return Encashment();
}

QList<Payment> FakeCore::GetPayments(QDateTime from, QDateTime to, int status)
{
    // Only the status is recorded. The range is ignored and the result is empty.
    Record(QStringLiteral("GetPayments %1").arg(status));
    Q_UNUSED(from);
    Q_UNUSED(to);
    return {};
}

PaymentCounts FakeCore::CountPayments(QDateTime from, QDateTime to)
{
    Record(QStringLiteral("CountPayments"));
    Q_UNUSED(from);
    Q_UNUSED(to);
    return {};
}

Provider FakeCore::GetProviderByID(int providerID)
{
    Provider provider;
    // Both ID fields take the requested id.
    provider.ID = providerID;
    provider.ProviderID = providerID;
    provider.Name = QStringLiteral("Provider %1").arg(providerID);
    return provider;
}

QList<Payment> FakeCore::GetUnprocessedPayments()
{
    return {};
}

QList<Payment> FakeCore::GetPaymentsWithUnknownStatus()
{
    return {};
}

void FakeCore::LoggingNeeded(LogEntryContainer entry)
{
    // Level 2 with text "x" is stored as "2|x".
    setProperty("log", property("log").toStringList() << QStringLiteral("%1|%2").arg(entry.level).arg(entry.text));
}

#include "moc_fakecore.cpp"
