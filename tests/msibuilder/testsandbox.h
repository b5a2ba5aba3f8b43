#ifndef KESTRUM_TESTSANDBOX_H
#define KESTRUM_TESTSANDBOX_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A fresh sandbox root for the Windows Installer engine: a temporary folder
// named by SETROVA_ROOT while the object lives (the previous value comes back
// afterwards), with a place for packages outside the sandbox.
class TestSandbox {
public:
    TestSandbox();
    ~TestSandbox();
    TestSandbox(const TestSandbox &) = delete;
    TestSandbox &operator=(const TestSandbox &) = delete;

    bool isValid() const { return dir.isValid(); }
    QString root() const;
    // Where a Windows path lies in the sandbox ("C:\a\b" -> ROOT/C/a/b).
    QString hostPath(const QString &windowsPath) const;
    // A path for a package file, outside the sandbox root.
    QString packagePath(const QString &name) const;
    // Writes a test control file (ROOT/control/NAME).
    bool writeControl(const QString &name, const QString &text) const;
    bool removeControl(const QString &name) const;
    QString readControl(const QString &name) const;
    // Every file below the root (relative, '/'-separated, sorted), without the
    // control folder; folders end with '/' when includeFolders is set.
    QStringList entries(bool includeFolders = false) const;
    QByteArray readFile(const QString &windowsPath) const;
    // Every entry below a folder (links not followed, each shown as its
    // target) with the bytes of its files: what a test compares to show that
    // nothing in a folder (outside the root) changed.
    static QMap<QString, QByteArray> snapshot(const QString &folder);
    // Makes a special file at `path`: "fifo", "device" (a character device
    // like /dev/zero), "socket" or "link" (a symbolic link to `linkTarget`).
    // False with the reason (a device needs the right to make one).
    static bool makeSpecial(const QString &kind, const QString &path, QString *why,
                            const QString &linkTarget = QStringLiteral("/dev/zero"));
    // Registers a product in the sandbox's registry as an earlier install
    // would (its Uninstall key), without installing any file.
    bool registerProduct(const QString &productCode, const QString &upgradeCode, const QString &version,
                         const QString &name, const QString &installLocation = QString()) const;

private:
    QTemporaryDir dir;
    QTemporaryDir packages;
    QByteArray previous;
    bool hadPrevious = false;
};

#endif
