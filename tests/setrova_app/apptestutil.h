#ifndef APPTESTUTIL_H
#define APPTESTUTIL_H

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "resources.h"
#include "testpackage.h"
#include "testsandbox.h"

// A test program file carrying a built package as its resource "MSI" 1027,
// made the running program for the test's lifetime, with a private TMPDIR.
class CarriedPackage
{
public:
    CarriedPackage() : m_oldTmp(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    }
    ~CarriedPackage()
    {
        winplat::SetModuleFileNameForTesting(QString());
        qputenv("TMPDIR", m_oldTmp);
    }

    bool Carry(const TestPackage& package, const TestSandbox& sandbox, QString* error)
    {
        const QString msi = sandbox.packagePath(QStringLiteral("carried%1.msi").arg(++m_serial));
        if (!package.build(msi, error))
            return false;
        QFile file(msi);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        return CarryBytes(file.readAll());
    }

    bool CarryBytes(const QByteArray& bytes)
    {
        const QString program = m_dir.path() + QStringLiteral("/Setrova");
        QFile file(program);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("program");
        file.close();
        winplat::ResourceUpdate* update = winplat::BeginUpdateResource(program, false);
        if (!update || !winplat::UpdateResource(update, QStringLiteral("MSI"), 1027, 0, bytes)
            || !winplat::EndUpdateResource(update, false))
            return false;
        winplat::SetModuleFileNameForTesting(program);
        return true;
    }

    QString TempFolder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldTmp;
    int m_serial = 0;
};

// Calls act once on the first visible top-level window of type T while the
// GUI thread runs events (the install flow's loops).
template <typename T>
class WhenShown
{
public:
    explicit WhenShown(std::function<void(T*)> act) : m_act(std::move(act))
    {
        m_timer.setInterval(0);  // at every pass of the flow's event processing
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
                    m_timer.stop();
                    ++fired;
                    m_act(t);
                    return;
                }
            }
        });
        m_timer.start();
    }
    int fired = 0;

private:
    std::function<void(T*)> m_act;
    QTimer m_timer;
};

#endif // APPTESTUTIL_H
