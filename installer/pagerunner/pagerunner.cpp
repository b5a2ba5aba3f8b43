/*
 * Shows each wizard page modally through a PageRunner and returns the page's result to the caller.
 * Pages started through Run are created on the heap and kept in m_pages until ReleasePages or the
 * destructor deletes them. The page shown last becomes the parent of the setup-type and custom
 * pages created after it. The files-in-use and finish pages live on the stack instead, so they are
 * neither kept nor recorded as last. Pages() returns the runner installed with SetPageRunner, or a
 * process-wide default built on first use.
 */
#include "pagerunner.h"

#include "bitmapdialog.h"
#include "customproductdlg.h"
#include "fileinuse.h"
#include "finishdlg.h"
#include "licenseagreementdlg.h"
#include "maintenacedlg.h"
#include "services.h"
#include "setuptypedlg.h"
#include "simpleinstallwelcomedlg.h"
#include "updateproductdlg.h"

namespace {

// Installed runner, not owned; while it is null, Pages() falls back to the default.
PageRunner* g_runner = nullptr;

PageRunner& DefaultRunner()
{
    static PageRunner runner;
    return runner;
}

} // namespace

PageRunner::~PageRunner()
{
    ReleasePages();
}

void PageRunner::ReleasePages()
{
    // Later pages first: a page given another as parent goes with it.
    while (!m_pages.isEmpty()) {
        // A page already deleted along with its parent has left a null QPointer here, and deleting
        // null does nothing.
        QPointer<QWidget> page = m_pages.takeLast();
        delete page.data();
    }
    // Cleared so that LastPage() reports none and a page created afterwards gets no parent.
    m_last = nullptr;
}

// Hidden rather than deleted after its modal run, so it can still parent the next page; the result
// is passed back unchanged.
int PageRunner::Run(CBitmapDialog* page)
{
    m_pages.append(page);
    const int result = page->DoModal();
    page->hide();
    m_last = page;
    return result;
}

int PageRunner::SimpleInstallWelcome(const QString& caption, const QString& productName)
{
    return Run(new CSimpleInstallWelcomeDlg(caption, productName, nullptr));
}

int PageRunner::LicenseAgreement(const QString& caption, const QByteArray& licence)
{
    return Run(new CLicenseAgreementDlg(caption, licence, nullptr));
}

int PageRunner::SetupType(const QString& caption, int* setupType)
{
    auto* page = new CSetupTypeDlg(caption, m_last);
    const int result = Run(page);
    *setupType = page->SetupType();
    return result;
}

int PageRunner::CustomProduct(const QString& caption, InstallerSession& session, int flag)
{
    // After the setup-type page (flag 0) every tab that applies; after the
    // maintenance page (flag 1) the components only. The page before it is
    // the parent.
    return Run(new CCustomProductDlg(&session, caption, flag != 0, m_last));
}

int PageRunner::UpdateProduct(const QString& caption, const QString& installedVersion, const QString& newVersion)
{
    return Run(new CUpdateProductDlg(caption, installedVersion, newVersion, nullptr));
}

int PageRunner::Maintenance(const QString& caption, bool hideAddRemove, bool removeOnly, int* choice)
{
    auto* page = new CMaintenaceDlg(caption, hideAddRemove, removeOnly, nullptr);
    const int result = Run(page);
    *choice = page->Choice();
    return result;
}

int PageRunner::FilesInUse(const QString& caption, const QStringList& fields)
{
    CFileInUse page(caption, nullptr, fields);
    return page.DoModal();
}

int PageRunner::Finish(const QString& caption, const QString& productName, int mode, int outcome,
                       const QString& finalText)
{
    CFinishDlg page(caption, productName, mode, outcome, finalText, nullptr);
    return page.DoModal();
}

PageRunner* SetPageRunner(PageRunner* runner)
{
    PageRunner* previous = g_runner;
    g_runner = runner;
    return previous;
}

PageRunner& Pages()
{
    return g_runner ? *g_runner : DefaultRunner();
}
