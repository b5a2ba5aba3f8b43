#ifndef SETROVA_PAGERUNNER_H
#define SETROVA_PAGERUNNER_H

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QStringList>

#include <memory>

class CBitmapDialog;
class InstallerSession;
class QWidget;

// Runs the installer's pages modally and returns their results (IDOK 1,
// IDCANCEL 2, IDRETRY 4, the Windows values). One replaceable service for
// the whole run, so tests answer the pages instead of a user. The default
// keeps each page until the run ends and gives the page shown last as parent
// to the pages that follow it in the wizard.
class PageRunner
{
public:
    virtual ~PageRunner();

    virtual int SimpleInstallWelcome(const QString& caption, const QString& productName);
    virtual int LicenseAgreement(const QString& caption, const QByteArray& licence);
    // *setupType: 0 install now, 1 custom, -1 none chosen.
    virtual int SetupType(const QString& caption, int* setupType);
    // flag 0: first install; 1: change of the installed features.
    virtual int CustomProduct(const QString& caption, InstallerSession& session, int flag);
    virtual int UpdateProduct(const QString& caption, const QString& installedVersion, const QString& newVersion);
    // *choice: 2 repair, 3 modify, 4 remove.
    virtual int Maintenance(const QString& caption, bool hideAddRemove, bool removeOnly, int* choice);
    virtual int FilesInUse(const QString& caption, const QStringList& fields);
    virtual int Finish(const QString& caption, const QString& productName, int mode, int outcome,
                       const QString& finalText);

    // The page shown last (null before the first, or when a test runs them).
    QWidget* LastPage() const { return m_last; }
    // Deletes the pages kept so far.
    void ReleasePages();

protected:
    int Run(CBitmapDialog* page);

private:
    QList<QPointer<QWidget>> m_pages;  // a page may own the next one
    QPointer<QWidget> m_last;
};

// The runner in use; null restores the default. Returns the previous one (not owned).
PageRunner* SetPageRunner(PageRunner* runner);
PageRunner& Pages();

#endif // SETROVA_PAGERUNNER_H
