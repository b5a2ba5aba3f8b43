/*
 * Times two panels of the custom-product dialog, each against a package built in a sandbox and
 * opened by OpenSession, which runs the UI sequence and loads product info before any dialog is
 * made. PrintedBoxes takes over the message-box service for each measurement and counts boxes. Any
 * box shown, or a wrong end state, turns the figure into -1. The end state is the tree's item
 * count or the session's install location.
 */
#include "custompanels.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QTreeWidget>

#include <cstdio>
#include <memory>

#include "customproductdlg.h"
#include "installersession.h"
#include "installfolderpanel.h"
#include "msiexception.h"
#include "msiquery.h"
#include "services.h"
#include "startmenupanel.h"
#include "testpackage.h"
#include "testsandbox.h"

namespace {

// The pointer is into the text's own buffer, so it is valid only while that QString lives
// unchanged.
const char16_t* Wide(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.utf16());
}

// An opened package with its session, as the flow has it before the pages.
struct OpenSession
{
    MSIHANDLE handle = 0;
    std::unique_ptr<InstallerSession> session;

    bool Open(const TestSandbox& sandbox, const TestPackage& package)
    {
        const QString path = sandbox.packagePath(QStringLiteral("bench.msi"));
        QString error;
        if (!package.build(path, &error)) {
            std::fprintf(stderr, "package not built: %s\n", qPrintable(error));
            return false;
        }
        // On any failure the destructor still closes whatever handle was opened.
        if (MsiOpenPackageW(Wide(path), &handle) != 0)
            return false;
        session = std::make_unique<InstallerSession>(handle);
        try {
            session->RunUiSequence();
            session->LoadProductInfo();
        } catch (const CMsiException& e) {
            std::fprintf(stderr, "session failed: %d %s\n", e.Code(), qPrintable(e.Text()));
            return false;
        }
        return true;
    }
    ~OpenSession()
    {
        // The session is dropped explicitly so that it is gone before the handle it was built on
        // is closed.
        session.reset();
        if (handle)
            MsiCloseHandle(handle);
    }
};

// A box the benchmark cannot answer is a failed run: printed, answered OK.
class PrintedBoxes : public winplat::MessageBoxService
{
public:
    // The service it replaces is kept and put back on destruction, so nested instances restore in
    // order.
    PrintedBoxes() { m_previous = winplat::SetMessageBoxService(this); }
    ~PrintedBoxes() override { winplat::SetMessageBoxService(m_previous); }
    int Show(QWidget*, const QString& text, const QString& caption, unsigned) override
    {
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
        ++shown;
        // OK is returned so that the code under test carries on and the count, not a hang, reports
        // the box.
        return winplat::IDOK;
    }
    int shown = 0;

private:
    winplat::MessageBoxService* m_previous;
};

} // namespace

double StartMenuTreeMs()
{
    PrintedBoxes boxes;
    TestSandbox sandbox;
    OpenSession open;
    if (!sandbox.isValid() || !open.Open(sandbox, TestPackage::standard()))
        return -1;
    // 50 vendors with 99 folders each, 20 of those with a folder below:
    // 50 + 4950 = 5,000 folders on three levels.
    QString menuFolder = open.session->startMenuFolder;
    menuFolder.chop(1);  // the trailing backslash
    // The programs folder is the parent of the session's Start-menu folder, mapped to its place on
    // the host.
    const QString programs = QFileInfo(sandbox.hostPath(menuFolder)).path();
    for (int vendor = 0; vendor < 50; ++vendor) {
        for (int folder = 0; folder < 99; ++folder) {
            QString path = QStringLiteral("%1/Vendor %2/Program %3").arg(programs).arg(vendor).arg(folder);
            // Folders 79 to 98 become Tools under Program 0 to 19. Each vendor gets Program 0 to
            // 78 plus 20 Tools folders, 99 in all.
            if (folder >= 79)
                path = QStringLiteral("%1/Vendor %2/Program %3/Tools").arg(programs).arg(vendor).arg(folder - 79);
            if (!QDir().mkpath(path))
                return -1;
        }
    }
    CCustomProductDlg dialog(open.session.get(), QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CStartMenuPanel* panel = dialog.StartMenu();
    if (!panel)
        return -1;
    double best = -1;
    // FillTree runs three times on the same panel; only the fastest counts.
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        panel->FillTree();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (best < 0 || ms < best)
            best = ms;
    }
    int count = 0;
    for (QTreeWidgetItemIterator it(panel->Tree()); *it; ++it)
        ++count;
    // The tree must hold 5,001 items, one more than the folders made above.
    if (boxes.shown || count != 5001) {
        std::fprintf(stderr, "tree holds %d items\n", count);
        return -1;
    }
    return best;
}

double FolderKeystrokeMs()
{
    PrintedBoxes boxes;
    TestSandbox sandbox;
    TestPackage package = TestPackage::standard();
    package.files.clear();
    package.shortcuts.clear();
    // Component alternates Driver/Tools and the folder is DriversDir when i is a multiple of 3, so
    // i = 3 gives Tools, DriversDir, 67 bytes.
    for (int i = 0; i < 10000; ++i) {
        package.files.append({i % 2 ? QStringLiteral("Tools") : QStringLiteral("Driver"),
                              i % 3 ? QStringLiteral("INSTALLLOCATION") : QStringLiteral("DriversDir"),
                              QStringLiteral("file%1.dat").arg(i), QByteArray(64 + i % 512, 'f'), QString()});
    }
    OpenSession open;
    if (!sandbox.isValid() || !open.Open(sandbox, package))
        return -1;
    CCustomProductDlg dialog(open.session.get(), QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CInstallFolderPanel* panel = dialog.InstallFolder();
    if (!panel)
        return -1;
    QLineEdit* edit = panel->PathEdit();
    edit->setText(QStringLiteral("C:\\"));
    const QString typed = QStringLiteral("Program Files\\Kestrum\\Scanner driver");
    QElapsedTimer timer;
    timer.start();
    // Each insert is one keystroke; the 36 characters give 36 edits, and the elapsed time is
    // divided by that count.
    for (const QChar c : typed)
        edit->insert(QString(c));
    const double ms = timer.nsecsElapsed() / 1e6 / typed.size();
    // The session's install location must equal the full typed path, showing every keystroke
    // reached it.
    if (boxes.shown || open.session->installLocation != QStringLiteral("C:\\") + typed)
        return -1;
    return ms;
}
