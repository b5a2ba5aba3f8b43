#ifndef WINMSI_REGISTRY_H
#define WINMSI_REGISTRY_H

#include <QJsonObject>
#include <QString>

namespace winmsi {

// The sandbox's registry: one JSON file ($ROOT/registry.json) mapping key
// paths ("HKLM\Software\...", compared without case) to their named values.
// Writes are atomic and never go through a link; a missing file is an empty
// registry.
class SandboxRegistry {
public:
    static QString uninstallKey(const QString &productCode);
    // Where the registry lies ($ROOT/registry.json); empty without a root.
    static QString path();

    // Both refuse a registry file that is a link (the reason goes to *why).
    bool load(QString *why = nullptr);
    bool save(QString *why = nullptr) const;
    // The file's bytes; empty for an empty registry (which has no file).
    QByteArray serialised() const;

    QString value(const QString &key, const QString &name, bool *found = nullptr) const;
    void setValue(const QString &key, const QString &name, const QString &value);
    void removeValue(const QString &key, const QString &name);
    void removeKey(const QString &key);
    bool hasKey(const QString &key) const;
    // Immediate sub-keys' last components of a key.
    QStringList subKeys(const QString &key) const;

    QJsonObject data;
};

} // namespace winmsi

#endif
