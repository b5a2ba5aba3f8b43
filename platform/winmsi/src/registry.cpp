/*
 * Keeps the sandbox registry in memory as a JSON object whose keys are normalised key paths, each
 * holding an object that maps lower-cased value names to strings. load replaces that object with
 * the file under the sandbox root, and save writes it back or removes the file when the registry
 * is empty. The accessors in between change only memory, so a change is lost unless save follows.
 */
#include "registry.h"

#include "sandbox.h"

#include <QFile>
#include <QJsonDocument>

namespace winmsi {

namespace {
// Keys compare lower-cased with trailing backslashes dropped: "HKLM\Software\" and "hklm\software"
// name the same entry.
QString norm(const QString &key)
{
    QString k = key.toLower();
    while (k.endsWith(QLatin1Char('\\')))
        k.chop(1);
    return k;
}
} // namespace

QString SandboxRegistry::path()
{
    const QString r = sandbox::root();
    return r.isEmpty() ? QString() : r + QLatin1String("/registry.json");
}

QString SandboxRegistry::uninstallKey(const QString &productCode)
{
    return QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + productCode;
}

bool SandboxRegistry::load(QString *why)
{
    // Cleared first, so a failed load leaves an empty registry rather than the previous contents.
    data = QJsonObject();
    const QString p = path();
    if (p.isEmpty()) {
        if (why)
            *why = QStringLiteral("there is no sandbox root");
        return false;
    }
    // Read through the descriptor of a no-follow walk, like every write.
    QByteArray bytes;
    bool exists = false;
    if (!sandbox::readFile(p, &bytes, &exists, why))
        return false;
    // A missing file is an empty registry, not an error.
    if (!exists)
        return true;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        if (why)
            *why = QStringLiteral("%1 is not a registry: %2").arg(p, err.error != QJsonParseError::NoError
                                                                          ? err.errorString()
                                                                          : QStringLiteral("no object"));
        return false;
    }
    data = doc.object();
    return true;
}

bool SandboxRegistry::save(QString *why) const
{
    const QString p = path();
    if (p.isEmpty() || !sandbox::contains(p, why))
        return false;
    // An empty registry has no file, so any old one is removed.
    if (data.isEmpty())
        return sandbox::remove(p, why);
    return sandbox::writeFile(p, serialised(), why);
}

QByteArray SandboxRegistry::serialised() const
{
    return data.isEmpty() ? QByteArray() : QJsonDocument(data).toJson(QJsonDocument::Indented);
}

QString SandboxRegistry::value(const QString &key, const QString &name, bool *found) const
{
    const QJsonObject k = data.value(norm(key)).toObject();
    const QJsonValue v = k.value(name.toLower());
    if (found)
        *found = !v.isUndefined();
    return v.toString();
}

void SandboxRegistry::setValue(const QString &key, const QString &name, const QString &value)
{
    QJsonObject k = data.value(norm(key)).toObject();
    k.insert(name.toLower(), value);
    // The key's object is copied, changed and stored back, since QJsonObject::value returns a
    // copy.
    data.insert(norm(key), k);
}

void SandboxRegistry::removeValue(const QString &key, const QString &name)
{
    if (!data.contains(norm(key)))
        return;
    QJsonObject k = data.value(norm(key)).toObject();
    k.remove(name.toLower());
    // A key left with no values is dropped, so hasKey then answers false.
    if (k.isEmpty())
        data.remove(norm(key));
    else
        data.insert(norm(key), k);
}

void SandboxRegistry::removeKey(const QString &key)
{
    data.remove(norm(key));
}

bool SandboxRegistry::hasKey(const QString &key) const
{
    return data.contains(norm(key));
}

QStringList SandboxRegistry::subKeys(const QString &key) const
{
    // Sub-keys are found by prefix over every stored key; for "a" with stored "a\b\c" and "a\d",
    // the result is b and d, each once.
    const QString prefix = norm(key) + QLatin1Char('\\');
    QStringList out;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        const QString rest = it.key().mid(prefix.size());
        const QString first = rest.section(QLatin1Char('\\'), 0, 0);
        if (!first.isEmpty() && !out.contains(first))
            out << first;
    }
    return out;
}

} // namespace winmsi
