#ifndef KESTRUM_RUNSUPPORT_H
#define KESTRUM_RUNSUPPORT_H

// Runs of the engine as the installer makes them (open, costing, the
// properties of the kind of run, ExecuteAction), and the sandbox's state to
// compare runs by, for the tests that stop runs on the way.
#include "msitestutil.h"
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

// The properties of each kind of run, as the installer sets them ("install"
// and "upgrade" set none).
inline QMap<QString, QString> propertiesOf(const QString &kind)
{
    if (kind == QLatin1String("repair"))
        return {{QStringLiteral("REINSTALL"), QStringLiteral("ALL")},
                {QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus")}};
    if (kind == QLatin1String("remove"))
        return {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}};
    return {};
}

// Opens the package and runs the costing actions, as the installer does
// before its pages; 0 with *result set when the opening or an action fails.
inline MSIHANDLE openAndCost(const QString &path, const QString &kind, UINT *result)
{
    MSIHANDLE h = openPackage(path, result);
    if (!h)
        return 0;
    for (const char16_t *a : {u"FindRelatedProducts", u"AppSearch", u"CostInitialize", u"FileCost", u"CostFinalize"})
        if ((*result = MsiDoActionW(h, a)) != winmsi_error::ERROR_SUCCESS) {
            MsiCloseHandle(h);
            return 0;
        }
    const QMap<QString, QString> props = propertiesOf(kind);
    for (auto it = props.begin(); it != props.end(); ++it)
        msiSetProperty(h, it.key(), it.value());
    msiSetProperty(h, QStringLiteral("CLIENTUILEVEL"), QStringLiteral("0"));
    msiSetProperty(h, QStringLiteral("EXECUTEACTION"), QStringLiteral("INSTALL"));
    return h;
}

inline UINT runKind(const QString &path, const QString &kind)
{
    UINT r = 0;
    const MSIHANDLE h = openAndCost(path, kind, &r);
    if (!h)
        return r;
    r = MsiDoActionW(h, u"ExecuteAction");
    MsiCloseHandle(h);
    return r;
}

// The sandbox's files with their bytes, the dates the engine writes into the
// records left out (a run made a moment later on another day is the same run).
inline QMap<QString, QByteArray> sandboxState(const QString &root)
{
    static const QRegularExpression date(QStringLiteral("(\"install_?date\"\\s*:\\s*\")\\d{8}\""),
                                         QRegularExpression::CaseInsensitiveOption);
    QMap<QString, QByteArray> out = TestSandbox::snapshot(root);
    for (auto it = out.begin(); it != out.end(); ++it)
        if (it.key().endsWith(QLatin1String(".json")))
            it.value() = QString::fromUtf8(it.value()).replace(date, QStringLiteral("\\1DATE\"")).toUtf8();
    return out;
}

// The files of `before` whose bytes are nowhere in `now` (neither at their
// place nor as a copy in a rollback folder).
inline QStringList lostFiles(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &now)
{
    QSet<QByteArray> present;
    for (const QByteArray &bytes : now)
        present.insert(bytes);
    QStringList lost;
    for (auto it = before.begin(); it != before.end(); ++it)
        if (it.value() != "folder" && !present.contains(it.value()))
            lost << it.key();
    return lost;
}

// The one run folder a stopped run left under C/Config.Msi; empty when not one.
inline QString runFolder(const QString &root)
{
    const QDir base(root + QStringLiteral("/C/Config.Msi"));
    QStringList runs = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    runs.removeAll(QStringLiteral("Pending"));
    return runs.size() == 1 ? base.filePath(runs[0]) : QString();
}

#endif
