#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// The version of one server dictionary held by the workstation
// (table DictionaryVersions).
struct DictionaryVersion
{
    int ID = 0;
    QString Name;  // "providers", "news", "commission", "fastprov", "firstprov", "margin", "mynumber", "userinfo"
    int Version = 0;

    DictionaryVersion() = default;
    DictionaryVersion(int id, const QString& name, int version) : ID(id), Name(name), Version(version) {}
};

Q_DECLARE_METATYPE(DictionaryVersion)
