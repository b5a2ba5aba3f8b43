// The custom install dialog over real sessions of packages built for each
// test, each in its own sandbox root: which tabs it has, the components
// panel's transitions and texts, the install folder typed or browsed, the
// Start-menu tree and folder, and what "Install" applies.
#include <QApplication>
#include <QImage>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "backgroundtabctrl.h"
#include "componentpanel.h"
#include "customproductdlg.h"
#include "dialogtemplate.h"
#include "installersession.h"
#include "installfolderpanel.h"
#include "msiexception.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "pagelook.h"
#include "panelsupport.h"
#include "recordingservices.h"
#include "services.h"
#include "startmenupanel.h"
#include "testpackage.h"
#include "testsandbox.h"

namespace {

// The common Start-menu Programs folder as the session names it; the tests turn it into a folder
// inside the sandbox with hostPath and compare the dialog's paths against it.
const QString kPrograms = QStringLiteral("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");

// Tab texts in tab order, so a whole row of titles can be compared against one QStringList.
QStringList TabTitles(const CBackgroundTabCtrl* tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}

// True only for exactly pure red text; any other shade, including a near red, counts as not red.
bool IsRed(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText) == QColor(255, 0, 0);
}

// Looks only at direct children and returns the first whose column-0 text matches exactly, or
// nullptr when none does.
QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == text)
            return parent->child(i);
    }
    return nullptr;
}

// Levels below the item: a leaf gives 0, an item with only leaf children gives 1, and root -> Deep
// -> d0 gives 2.
int Depth(const QTreeWidgetItem* item)
{
    int deepest = 0;
    for (int i = 0; i < item->childCount(); ++i)
        deepest = qMax(deepest, 1 + Depth(item->child(i)));
    return deepest;
}

} // namespace

// Qt Test runs the private slots in the order declared, calling init before and cleanup after each
// test function and each data row. So every row gets a fresh sandbox, package, handle and session.
class TestSetrovaCustom : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tabs_data();
    void tabs();
    void tabChangeShowsItsPanel();
    void componentTitlesShowWhole();
    void panelsKeepSystemColours();
    void startMenuTreeHasNoLinesOrButtons();

    void transitions_data();
    void transitions();
    void installEnabledOnlyWhileTicked();
    void descriptionAndCost();
    void redAtZeroRemainingSpace();

    void typedFolder();
    void refusedFolderReverts_data();
    void refusedFolderReverts();
    void browse_data();
    void browse();

    void startMenuTree();
    void startMenuTreeSafety();
    void startMenuWithoutProgramsFolder();

    void installDesktopShortcut_data();
    void installDesktopShortcut();
    void installWithoutDesktopProperty();
    void installWithoutStartMenu();
    void installTooLittleSpace();
    void installRefusesUnsafeName_data();
    void installRefusesUnsafeName();
    void cancelAsksFirst();

private:
    // Opens the package and a session over it, as the flow has it before the
    // pages: the user-interface sequence run and the product read.
    InstallerSession* Session(const TestPackage& package);
    // Target path of a directory key; the installer's target paths end in a backslash, so
    // C:\Drivers reads back as C:\Drivers\.
    QString Target(const QString& directory);
    // Property value as the installer holds it now, read from the open handle.
    QString Property(const QString& name);
    // The installer's requested state for a feature, turned into FeatureInfo's codes so it
    // compares directly with a record's requestedState.
    int RequestedState(const QString& feature);

    // Each of these is made in init or Session and released in cleanup; none survives from one
    // test function to the next.
    TestSandbox* m_sandbox = nullptr;
    // Package handle opened by Session; closed in cleanup only when it is non-zero.
    MSIHANDLE m_handle = 0;
    InstallerSession* m_session = nullptr;
    wintest::RecordingMessageBoxes* m_boxes = nullptr;
    wintest::RecordingFolderBrowser* m_browser = nullptr;
    // Numbers the package files p1.msi, p2.msi and so on; it is never reset, so the count keeps
    // growing over the run.
    int m_serial = 0;
};

void TestSetrovaCustom::init()
{
    // A new sandbox for every test, so the volumes control, made folders and links of one test
    // never reach another.
    m_sandbox = new TestSandbox;
    QVERIFY(m_sandbox->isValid());
    // The tests read what the dialog showed from these recorders: the message boxes with their
    // answers, and the folder browser with its answer.
    m_boxes = new wintest::RecordingMessageBoxes;
    m_browser = new wintest::RecordingFolderBrowser;
}

void TestSetrovaCustom::cleanup()
{
    // The session is deleted before the handle it was built over is closed, so it never holds a
    // closed handle.
    delete m_session;
    m_session = nullptr;
    if (m_handle)
        MsiCloseHandle(m_handle);
    m_handle = 0;
    delete m_browser;
    m_browser = nullptr;
    delete m_boxes;
    m_boxes = nullptr;
    // The sandbox goes last, after everything that used files inside it.
    delete m_sandbox;
    m_sandbox = nullptr;
}

InstallerSession* TestSetrovaCustom::Session(const TestPackage& package)
{
    // Pre-increment: the first package of a run is p1.msi.
    const QString path = m_sandbox->packagePath(QStringLiteral("p%1.msi").arg(++m_serial));
    QString error;
    // On a failed build the reason is printed and null returned; callers stop at QVERIFY(session).
    if (!package.build(path, &error)) {
        qWarning() << "package not built:" << error;
        return nullptr;
    }
    // A non-zero result from MsiOpenPackageW means the package did not open.
    if (MsiOpenPackageW(Wide(path), &m_handle) != 0)
        return nullptr;
    // Stored before the sequence runs, so cleanup deletes it even when the try below fails and
    // null is returned.
    m_session = new InstallerSession(m_handle);
    try {
        m_session->RunUiSequence();
        m_session->LoadProductInfo();
    } catch (const CMsiException& e) {
        qWarning() << "session failed:" << e.Code() << e.Text();
        return nullptr;
    }
    return m_session;
}

QString TestSetrovaCustom::Target(const QString& directory)
{
    QString target;
    GetMsiTargetPath(directory, m_handle, target);
    return target;
}

QString TestSetrovaCustom::Property(const QString& name)
{
    QString value;
    GetMsiProperty(name, m_handle, value);
    return value;
}

int TestSetrovaCustom::RequestedState(const QString& feature)
{
    INSTALLSTATE installed = INSTALLSTATE_UNKNOWN;
    INSTALLSTATE requested = INSTALLSTATE_UNKNOWN;
    // The installed state is read but not used; only the requested one is returned.
    MsiGetFeatureStateW(m_handle, Wide(feature), &installed, &requested);
    return FeatureInfo::StateCode(requested);
}

void TestSetrovaCustom::tabs_data()
{
    // Number of features the package keeps, 1 or 2.
    QTest::addColumn<int>("features");
    // Passed to the dialog as its last argument.
    QTest::addColumn<bool>("componentsOnly");
    // Whether the package keeps the PRODUCTSTARTMENUFOLDER directory.
    QTest::addColumn<bool>("startMenuFolder");
    QTest::addColumn<QStringList>("titles");
    // The panel that must be visible after initialising, or -1 when there is no tab at all.
    QTest::addColumn<int>("shown");

    const QString components = QStringLiteral("Components");
    const QString folder = QStringLiteral("Install folder");
    const QString menu = QStringLiteral("Menu \"Start\"");
    // With two features all three tabs appear; one feature drops the Components tab; the
    // components-only flag keeps only Components, so with one feature no tab is left.
    QTest::newRow("several features") << 2 << false << true << QStringList{components, folder, menu}
                                      << int(CCustomProductDlg::ComponentsPanel);
    QTest::newRow("one feature") << 1 << false << true << QStringList{folder, menu}
                                 << int(CCustomProductDlg::InstallFolderPanel);
    QTest::newRow("components only") << 2 << true << true << QStringList{components}
                                     << int(CCustomProductDlg::ComponentsPanel);
    QTest::newRow("components only, one feature") << 1 << true << true << QStringList() << -1;
    QTest::newRow("no start menu folder") << 2 << false << false << QStringList{components, folder}
                                          << int(CCustomProductDlg::ComponentsPanel);
}

void TestSetrovaCustom::tabs()
{
    QFETCH(int, features);
    QFETCH(bool, componentsOnly);
    QFETCH(bool, startMenuFolder);
    QFETCH(QStringList, titles);
    QFETCH(int, shown);

    TestPackage package = TestPackage::standard();
    // The second feature is removed and its files and shortcuts move to the first, so nothing in
    // the package names a feature that no longer exists.
    if (features == 1) {
        package.features.removeLast();
        for (auto& file : package.files)
            file.feature = package.features.first().name;
        for (auto& shortcut : package.shortcuts)
            shortcut.feature = package.features.first().name;
    }
    // The directory and every shortcut placed in it go together, so no shortcut refers to a
    // missing directory.
    if (!startMenuFolder) {
        package.directories.removeIf(
            [](const TestPackage::Directory& d) { return d.key == QLatin1String("PRODUCTSTARTMENUFOLDER"); });
        package.shortcuts.removeIf([](const TestPackage::Shortcut& s) {
            return s.directory == QLatin1String("PRODUCTSTARTMENUFOLDER");
        });
    }
    InstallerSession* session = Session(package);
    QVERIFY(session);
    // The session works out from the package alone whether the Start-menu folder is there.
    QCOMPARE(session->hasStartMenuFolder, startMenuFolder);

    CCustomProductDlg dialog(session, QStringLiteral("Kestrum Scanner Driver Setup"), componentsOnly);
    dialog.EnsureInitialised();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Kestrum Scanner Driver Setup"));
    QCOMPARE(TabTitles(dialog.TabControl()), titles);
    // Each tab carries its panel's number as tab data; it is checked against the title, not the
    // position.
    for (int i = 0; i < dialog.TabControl()->count(); ++i) {
        const QString title = dialog.TabControl()->tabText(i);
        const int panel = dialog.TabControl()->tabData(i).toInt();
        QCOMPARE(panel, title == QLatin1String("Components")       ? int(CCustomProductDlg::ComponentsPanel)
                        : title == QLatin1String("Install folder") ? int(CCustomProductDlg::InstallFolderPanel)
                                                                   : int(CCustomProductDlg::StartMenuPanel));
    }
    // Only the panels with a tab exist; the first one is shown.
    QCOMPARE(dialog.Components() != nullptr, titles.contains(QStringLiteral("Components")));
    QCOMPARE(dialog.InstallFolder() != nullptr, titles.contains(QStringLiteral("Install folder")));
    QCOMPARE(dialog.StartMenu() != nullptr, titles.contains(QStringLiteral("Menu \"Start\"")));
    if (dialog.Components())
        QCOMPARE(!dialog.Components()->isHidden(), shown == CCustomProductDlg::ComponentsPanel);
    if (dialog.InstallFolder())
        QCOMPARE(!dialog.InstallFolder()->isHidden(), shown == CCustomProductDlg::InstallFolderPanel);
    if (dialog.StartMenu())
        QVERIFY(dialog.StartMenu()->isHidden());

    // Each panel lies below the tab row inside the tab control.
    const int tabRow = dialog.TabControl()->count() ? dialog.TabControl()->tabRect(0).bottom() + 1 : 0;
    for (QWidget* panel : {static_cast<QWidget*>(dialog.Components()), static_cast<QWidget*>(dialog.InstallFolder()),
                           static_cast<QWidget*>(dialog.StartMenu())}) {
        if (!panel)
            continue;
        // Panels are child widgets of the tab control, placed at its left edge, never separate
        // windows.
        QCOMPARE(panel->parentWidget(), static_cast<QWidget*>(dialog.TabControl()));
        QCOMPARE(panel->pos(), QPoint(0, tabRow));
        QVERIFY(!panel->isWindow());
    }
}

void TestSetrovaCustom::tabChangeShowsItsPanel()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // With the standard package the tabs are Components, Install folder and Start menu, so a
    // panel's index here matches its tab's index.
    QWidget* panels[] = {dialog.Components(), dialog.InstallFolder(), dialog.StartMenu()};
    // The order 2, 1, 0, 2 moves left, right and back again, and each step must leave exactly one
    // panel visible.
    for (int tab : {2, 1, 0, 2}) {
        dialog.TabControl()->setCurrentIndex(tab);
        for (int panel = 0; panel < 3; ++panel)
            QCOMPARE(panels[panel]->isVisible(), panel == tab);
    }
    // A tab whose number names no panel changes nothing.
    dialog.TabControl()->setTabData(1, 7);
    dialog.TabControl()->setCurrentIndex(1);
    QVERIFY(dialog.StartMenu()->isVisible());
    dialog.hide();
}

void TestSetrovaCustom::componentTitlesShowWhole()
{
    TestPackage package = TestPackage::standard();
    package.features[1].title = QStringLiteral("Diagnostic tools");
    InstallerSession* session = Session(package);
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.TabControl()->setCurrentIndex(0);
    QTreeWidget* list = dialog.Components()->List();
    QVERIFY(list->isVisible());
    QTreeWidgetItem* item = list->topLevelItem(1);
    QCOMPARE(item->text(0), QStringLiteral("Diagnostic tools"));
    // The column takes the list's whole width, and the title fits in it beside its box.
    QCOMPARE(list->columnWidth(0), list->viewport()->width());
    const QRect row = list->visualItemRect(item);
    // The row has to hold the text plus two row heights for the check box and margins; a 20 px row
    // with 90 px of text needs more than 130 px.
    QVERIFY2(row.width() > list->fontMetrics().horizontalAdvance(item->text(0)) + 2 * row.height(),
             qPrintable(QStringLiteral("row %1 px").arg(row.width())));
    dialog.hide();
}

void TestSetrovaCustom::panelsKeepSystemColours()
{
    // With the installer's picture the pages are coloured; the panels on the
    // custom dialog's tabs keep the system's dialog colours.
    QImage picture(30, 30, QImage::Format_RGB32);
    // Any picture set here makes the pages use the background resources.
    picture.fill(QColor(240, 244, 250));
    BackgroundResources::Instance().Set(picture);
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    {
        CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
        dialog.EnsureInitialised();
        const QPalette system = QApplication::palette();
        for (QWidget* panel : {static_cast<QWidget*>(dialog.Components()), static_cast<QWidget*>(dialog.InstallFolder()),
                               static_cast<QWidget*>(dialog.StartMenu())}) {
            for (QLabel* label : panel->findChildren<QLabel*>()) {
                // Names the label in failure messages: its panel's title and the first 20
                // characters of its text.
                const QString name = panel->windowTitle() + QLatin1Char('/') + label->text().left(20);
                QVERIFY2(!label->autoFillBackground(), qPrintable(name));
                QVERIFY2(label->palette().color(QPalette::Window) == system.color(QPalette::Window), qPrintable(name));
                QVERIFY2(label->palette().color(QPalette::WindowText) == system.color(QPalette::WindowText),
                         qPrintable(name));
            }
        }
        // The red space warning is the panels' own colour, and goes back to the system's.
        QLabel* required = FindControlAs<QLabel>(dialog.Components(), 1010);
        // At zero remaining space the required line turns red.
        session->spaceRemaining = 0;
        dialog.Components()->UpdateDiskSpaceTexts();
        QCOMPARE(required->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        // 1 << 20 is 1048576, positive, so the line goes back to the system text colour.
        session->spaceRemaining = 1 << 20;
        dialog.Components()->UpdateDiskSpaceTexts();
        QCOMPARE(required->palette().color(QPalette::WindowText), system.color(QPalette::WindowText));
    }
    BackgroundResources::Instance().Clear();
}

void TestSetrovaCustom::startMenuTreeHasNoLinesOrButtons()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    const QString programs = m_sandbox->hostPath(kPrograms);
    // Vendor gets two sub-folders, one of them with a sub-folder of its own, so both an open and a
    // closed branch can be drawn.
    for (const QString& folder : {QStringLiteral("Vendor/Drivers/Old"), QStringLiteral("Vendor/Tools")})
        QVERIFY(QDir().mkpath(programs + QLatin1Char('/') + folder));
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    dialog.TabControl()->setCurrentIndex(2);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTreeWidget* tree = dialog.StartMenu()->Tree();
    QTreeWidgetItem* vendor = nullptr;
    for (int i = 0; i < dialog.StartMenu()->RootItem()->childCount(); ++i)
        if (dialog.StartMenu()->RootItem()->child(i)->text(0) == QLatin1String("Vendor"))
            vendor = dialog.StartMenu()->RootItem()->child(i);
    QVERIFY(vendor);
    // One folder with sub-folders closed, one open: neither shows a button or a line.
    vendor->setExpanded(true);
    // Lets the event loop run so the expanded tree is laid out before the viewport is grabbed.
    QTest::qWait(0);
    const QImage shot = tree->viewport()->grab().toImage();
    // Children are listed without regard to case, so Vendor's first child is Drivers, which stays
    // closed and has Old inside.
    for (QTreeWidgetItem* item : {vendor, vendor->child(0)}) {
        QVERIFY(item->childCount() > 0);
        const QRect row = tree->visualItemRect(item);
        // The marks would be drawn left of the item, in the indentation of its level.
        const QRect marks(0, row.top(), row.left(), row.height());
        QVERIFY(marks.width() > 0);
        // The strip's top-left pixel is the background; any other colour anywhere in the strip
        // fails the test.
        const QColor background = shot.pixelColor(marks.topLeft());
        for (int y = marks.top(); y <= marks.bottom(); ++y)
            for (int x = marks.left(); x <= marks.right(); ++x)
                if (shot.pixelColor(x, y) != background)
                    QFAIL(qPrintable(QStringLiteral("a mark beside %1 at %2,%3").arg(item->text(0)).arg(x).arg(y)));
    }
    dialog.hide();
}

void TestSetrovaCustom::transitions_data()
{
    // The feature's installed state as set on the record before the dialog is built.
    QTest::addColumn<int>("installed");
    // The record's requested state set at the same time.
    QTest::addColumn<int>("requested");
    // Whether the list must show the feature ticked after filling.
    QTest::addColumn<bool>("tickedAtStart");
    // After the first click, then after the second: the record's requested
    // state and the installer's requested state (-1: no installer call).
    QTest::addColumn<int>("firstRecord");
    QTest::addColumn<int>("firstInstaller");
    QTest::addColumn<int>("secondRecord");
    QTest::addColumn<int>("secondInstaller");

    const int other = FeatureInfo::Other;
    const int absent = FeatureInfo::Absent;
    const int local = FeatureInfo::Local;
    // Absent and asked to be installed starts ticked: clearing sets the record to Other and the
    // installer to Absent, ticking sets both to Local.
    QTest::newRow("absent, to be installed: clear, tick")
        << absent << local << true << other << absent << local << local;
    // Absent with nothing asked starts clear: ticking sets both to Local, clearing sets the record
    // to Other and the installer to Absent.
    QTest::newRow("absent, nothing asked: tick, clear")
        << absent << other << false << local << local << other << absent;
    // Installed: clearing sets both to Absent; ticking sets the record to Other and the installer
    // back to Local.
    QTest::newRow("installed: clear, tick") << local << other << true << absent << absent << other << local;
    // With the installed state Other neither click changes the record's request or calls the
    // installer, whatever was asked.
    QTest::newRow("other state, asked local: no installer call")
        << other << local << true << local << -1 << local << -1;
    QTest::newRow("other state: no installer call") << other << other << false << other << -1 << other << -1;
}

void TestSetrovaCustom::transitions()
{
    QFETCH(int, installed);
    QFETCH(int, requested);
    QFETCH(bool, tickedAtStart);
    QFETCH(int, firstRecord);
    QFETCH(int, firstInstaller);
    QFETCH(int, secondRecord);
    QFETCH(int, secondInstaller);

    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    // Index 1 in the standard package is Tools, the second list row.
    FeatureInfo* tools = session->features.at(1).get();
    QCOMPARE(tools->name, QStringLiteral("Tools"));
    tools->installedState = installed;
    tools->requestedState = requested;
    // Read after writing the record: setting the record's fields does not reach the installer, and
    // the -1 rows compare against this value.
    const int installerBefore = RequestedState(QStringLiteral("Tools"));

    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QTreeWidget* list = dialog.Components()->List();
    QCOMPARE(list->topLevelItemCount(), 2);
    QTreeWidgetItem* item = list->topLevelItem(1);
    QCOMPARE(item->text(0), QStringLiteral("Tools"));
    QCOMPARE(CComponentPanel::Record(item), tools);
    QCOMPARE(item->checkState(0) == Qt::Checked, tickedAtStart);
    // The fill itself asked the installer for nothing.
    QCOMPARE(RequestedState(QStringLiteral("Tools")), installerBefore);

    // The first click flips the box away from its state at the start; the second puts it back.
    item->setCheckState(0, tickedAtStart ? Qt::Unchecked : Qt::Checked);
    QCOMPARE(tools->requestedState, firstRecord);
    QCOMPARE(RequestedState(QStringLiteral("Tools")), firstInstaller == -1 ? installerBefore : firstInstaller);
    item->setCheckState(0, tickedAtStart ? Qt::Checked : Qt::Unchecked);
    QCOMPARE(tools->requestedState, secondRecord);
    QCOMPARE(RequestedState(QStringLiteral("Tools")), secondInstaller == -1 ? installerBefore : secondInstaller);
    // No transition shows a message box.
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSetrovaCustom::installEnabledOnlyWhileTicked()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QTreeWidget* list = dialog.Components()->List();
    QPushButton* install = dialog.InstallButton();
    QVERIFY(install->isEnabled());
    // With one feature still ticked Install stays enabled; only with both cleared is it disabled.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QVERIFY(install->isEnabled());
    list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    QVERIFY(!install->isEnabled());
    // Enter (the default button) does nothing while it is disabled.
    QTest::keyClick(&dialog, Qt::Key_Return);
    // QDialog's result starts at 0, so 0 here means the dialog was not accepted.
    QCOMPARE(dialog.result(), 0);
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    QVERIFY(install->isEnabled());

    // A list filled with nothing ticked starts with "Install" disabled.
    for (auto& feature : session->features)
        feature->requestedState = FeatureInfo::Other;
    dialog.Components()->FillList();
    QVERIFY(!install->isEnabled());
}

void TestSetrovaCustom::descriptionAndCost()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QTreeWidget* list = dialog.Components()->List();
    // Control 1009 on the Components panel is the description line; it stays empty until an item
    // is selected.
    auto* description = FindControlAs<QLabel>(dialog.Components(), 1009);
    QVERIFY(description->text().isEmpty());

    FeatureInfo* driver = session->features.at(0).get();
    QVERIFY(driver->cost > 0);
    list->setCurrentItem(list->topLevelItem(0));
    // The description and the cost line follow each other with no separator, as the expected text
    // shows.
    QCOMPARE(description->text(), driver->description + DiskSpaceText(1008, driver->cost));
    QVERIFY(description->text().startsWith(QStringLiteral("The fingerprint scanner driver.This component need: ")));

    // A box change of the selected item shows its text again, with the new cost.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(description->text(), driver->description + DiskSpaceText(1008, driver->cost));
    QCOMPARE(driver->cost, 0);
    QCOMPARE(description->text(), QStringLiteral("The fingerprint scanner driver.This component need: 0 KB"));
    // A box change of another item leaves the text alone.
    list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    QVERIFY(description->text().startsWith(QStringLiteral("The fingerprint")));

    // The disk lines are the session's.
    QCOMPARE(FindControlAs<QLabel>(dialog.Components(), 1010)->text(), DiskSpaceText(1013, session->spaceRequired));
    QCOMPARE(FindControlAs<QLabel>(dialog.Components(), 1011)->text(), DiskSpaceText(1009, session->spaceAvailable));
    QVERIFY(FindControlAs<QLabel>(dialog.Components(), 1011)->text().startsWith(QStringLiteral("Free disk space: ")));
}

void TestSetrovaCustom::redAtZeroRemainingSpace()
{
    TestPackage package = TestPackage::standard();
    package.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("big.bin"),
                          QByteArray(400 * 1024, 'b'), QString()});
    // Gives drive C a size that this file does not fit in, as the next check on spaceRemaining
    // confirms.
    QVERIFY(m_sandbox->writeControl(QStringLiteral("volumes"), QStringLiteral("C 102400\n")));
    InstallerSession* session = Session(package);
    QVERIFY(session);
    QVERIFY(session->spaceRemaining <= 0);

    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    auto* required = FindControlAs<QLabel>(dialog.Components(), 1010);
    auto* folderRequired = FindControlAs<QLabel>(dialog.InstallFolder(), 1015);
    QVERIFY(dialog.Components()->NotEnoughSpace());
    QVERIFY(IsRed(required));
    QVERIFY(IsRed(folderRequired));

    // Without the big driver the rest fits: black again, also on the folder
    // panel once it is shown.
    dialog.Components()->List()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    QVERIFY(session->spaceRemaining > 0);
    QVERIFY(!dialog.Components()->NotEnoughSpace());
    QVERIFY(!IsRed(required));
    // The folder panel's line keeps its old colour while hidden; it is brought up to date only
    // when its tab is shown.
    QVERIFY(IsRed(folderRequired));
    dialog.TabControl()->setCurrentIndex(1);
    QVERIFY(!IsRed(folderRequired));
    QVERIFY(!dialog.InstallFolder()->NotEnoughSpace());
    dialog.TabControl()->setCurrentIndex(0);
    // Ticking the driver again makes the space run out once more.
    dialog.Components()->List()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    QVERIFY(IsRed(required));
}

void TestSetrovaCustom::typedFolder()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CInstallFolderPanel* panel = dialog.InstallFolder();
    QLineEdit* edit = panel->PathEdit();
    const QString start = session->installLocation;
    QCOMPARE(edit->text(), start);
    QCOMPARE(FindControlAs<QLabel>(panel, 1012)->text(),
             QStringLiteral("Kestrum Scanner Driver will be installed to the folder on your disk. If you whant install "
                            "Kestrum Scanner Driver to other location push \"Browse\" and change location.  "));
    // Control 1017 on the folder panel is the remaining-space line, with text 1014.
    auto* remaining = FindControlAs<QLabel>(panel, 1017);
    QCOMPARE(remaining->text(), DiskSpaceText(1014, session->spaceRemaining));

    dialog.TabControl()->setCurrentIndex(1);
    dialog.show();
    edit->setFocus();
    edit->selectAll();
    edit->del();
    QTest::keyClicks(edit, QStringLiteral("C:"));
    QCOMPARE(session->installLocation, start);
    QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), start);
    QTest::keyClicks(edit, QStringLiteral("\\"));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\"));
    QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), QStringLiteral("C:\\"));
    QTest::keyClicks(edit, QStringLiteral("Drivers"));
    // The session keeps the folder as typed, without a trailing backslash; the installer's target
    // gets one.
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Drivers"));
    QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), QStringLiteral("C:\\Drivers\\"));
    // DriversDir is a folder under the install folder, so it follows it to C:\Drivers\drivers\.
    QCOMPARE(Target(QStringLiteral("DriversDir")), QStringLiteral("C:\\Drivers\\drivers\\"));
    QCOMPARE(remaining->text(), DiskSpaceText(1014, session->spaceRemaining));

    // Names with blanks and dots can be typed: the name on its way there
    // goes to the installer without its trailing blanks or dots.
    edit->setText(QStringLiteral("C:\\"));
    // Program with its trailing blank reaches the session as C:\Program; v1. reaches it as v1
    // until the 2 is typed.
    QTest::keyClicks(edit, QStringLiteral("Program "));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Program"));
    QTest::keyClicks(edit, QStringLiteral("Files\\v1."));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Program Files\\v1"));
    QTest::keyClicks(edit, QStringLiteral("2"));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Program Files\\v1.2"));
    QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), QStringLiteral("C:\\Program Files\\v1.2\\"));
    QVERIFY(m_boxes->boxes.isEmpty());
    // Sets a known folder for the ignored inputs below.
    edit->setText(QStringLiteral("C:\\Drivers"));

    // Paths without a drive are ignored while typed.
    for (const QString& text : {QStringLiteral("\\\\server\\share"), QStringLiteral("Drivers"), QStringLiteral("C:/x")}) {
        edit->setText(text);
        QCOMPARE(session->installLocation, QStringLiteral("C:\\Drivers"));
    }
    QVERIFY(m_boxes->boxes.isEmpty());
    dialog.hide();
}

void TestSetrovaCustom::refusedFolderReverts_data()
{
    QTest::addColumn<QString>("path");
    // The sandbox has no drive Q.
    QTest::newRow("missing drive") << QStringLiteral("Q:\\Drivers");
    // A path with a parent step in it.
    QTest::newRow("parent step") << QStringLiteral("C:\\a\\..\\b");
}

void TestSetrovaCustom::refusedFolderReverts()
{
    QFETCH(QString, path);
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    dialog.TabControl()->setCurrentIndex(1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    CInstallFolderPanel* panel = dialog.InstallFolder();
    QLineEdit* edit = panel->PathEdit();
    // The last accepted folder, which the refusal must restore.
    edit->setText(QStringLiteral("C:\\Good"));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Good"));

    // A refused folder shows one error box owned by the panel and titled with its caption, puts
    // the last good text back selected, and changes neither the session nor the installer.
    edit->setText(path);
    QCOMPARE(m_boxes->boxes.size(), 1);
    const wintest::ShownBox box = m_boxes->boxes.first();
    QCOMPARE(box.text, QStringLiteral("Invalid install folder"));
    QCOMPARE(box.owner.data(), static_cast<QWidget*>(panel));
    QCOMPARE(box.caption, panel->windowTitle());
    QCOMPARE(box.type, unsigned(winplat::MB_ICONERROR));
    QCOMPARE(edit->text(), QStringLiteral("C:\\Good"));
    QCOMPARE(edit->selectedText(), QStringLiteral("C:\\Good"));
    QCOMPARE(session->installLocation, QStringLiteral("C:\\Good"));
    QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), QStringLiteral("C:\\Good\\"));
    // No error record of the refusal is left for a later error.
    QCOMPARE(MsiGetLastErrorRecord(), MSIHANDLE(0));
    dialog.hide();
}

void TestSetrovaCustom::browse_data()
{
    QTest::addColumn<QString>("answer");  // "@" stands for the sandbox root
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("refused");  // "Invalid install folder" is shown

    // Drive paths are taken as given, with a backslash added when missing.
    QTest::newRow("drive path") << QStringLiteral("C:\\Drivers") << QStringLiteral("C:\\Drivers\\") << false;
    QTest::newRow("with backslash") << QStringLiteral("C:\\Drivers\\") << QStringLiteral("C:\\Drivers\\") << false;
    // Paths inside the sandbox come back as drive paths: @/C/Tools/Scanner gives
    // C:\Tools\Scanner\.
    QTest::newRow("sandbox folder") << QStringLiteral("@/C/Tools/Scanner") << QStringLiteral("C:\\Tools\\Scanner\\")
                                    << false;
    QTest::newRow("sandbox drive") << QStringLiteral("@/C") << QStringLiteral("C:\\") << false;
    // An empty answer is a cancelled browser: nothing changes and no box appears.
    QTest::newRow("cancelled") << QString() << QString() << false;
    // The host root, the sandbox root itself and a link leading out of the sandbox are each
    // refused with one box.
    QTest::newRow("outside the sandbox") << QStringLiteral("/") << QString() << true;
    QTest::newRow("sandbox root") << QStringLiteral("@") << QString() << true;
    QTest::newRow("link out of the sandbox") << QStringLiteral("@/C/Out") << QString() << true;
}

void TestSetrovaCustom::browse()
{
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QFETCH(bool, refused);
    // The folders and the link exist before the session and dialog are made.
    QVERIFY(QDir().mkpath(m_sandbox->hostPath(QStringLiteral("C:\\Tools\\Scanner"))));
    QVERIFY(QDir().mkpath(m_sandbox->hostPath(QStringLiteral("C:\\Program Files"))));
    // C:\Out inside the sandbox points at the host's temporary folder.
    QVERIFY(QFile::link(QDir::tempPath(), m_sandbox->hostPath(QStringLiteral("C:\\Out"))));
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CInstallFolderPanel* panel = dialog.InstallFolder();
    const QString start = session->installLocation;
    QCOMPARE(start, QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\"));
    QVERIFY(!QFileInfo::exists(m_sandbox->hostPath(start)));

    // Only a leading @ is replaced; / stays the host root.
    if (answer.startsWith(QLatin1Char('@')))
        answer = m_sandbox->root() + answer.mid(1);
    m_browser->answer = answer;
    // Control 1014 on the folder panel is the Browse button.
    QTest::mouseClick(FindControlAs<QPushButton>(panel, 1014), Qt::LeftButton);
    // The browser is asked exactly once, titled with the panel's caption.
    QCOMPARE(m_browser->titles, QStringList{panel->windowTitle()});
    // The folder typed is not made yet: the browser starts at the nearest one that exists.
    QCOMPARE(m_browser->startFolders, QStringList{m_sandbox->hostPath(QStringLiteral("C:\\Program Files"))});
    if (expected.isEmpty()) {
        // With no accepted answer the edit and the session keep the package's folder.
        QCOMPARE(panel->PathEdit()->text(), start);
        QCOMPARE(session->installLocation, start);
    } else {
        QCOMPARE(panel->PathEdit()->text(), expected);
        QCOMPARE(session->installLocation, expected);
        QCOMPARE(Target(QStringLiteral("INSTALLLOCATION")), expected);
    }
    QCOMPARE(m_boxes->boxes.size(), refused ? 1 : 0);
    if (refused) {
        const wintest::ShownBox box = m_boxes->boxes.first();
        QCOMPARE(box.text, QStringLiteral("Invalid install folder"));
        QCOMPARE(box.owner.data(), static_cast<QWidget*>(panel));
        QCOMPARE(box.type, unsigned(winplat::MB_ICONERROR));
    }
}

void TestSetrovaCustom::startMenuTree()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    // The session reads the Start-menu folder from the package, with a trailing backslash.
    QCOMPARE(session->startMenuFolder, kPrograms + QStringLiteral("\\Kestrum Scanner\\"));
    const QString programs = m_sandbox->hostPath(kPrograms);
    // A dot-named folder, a lower-case one and Vendor with two sub-folders.
    for (const QString& folder : {QStringLiteral("Vendor/Drivers"), QStringLiteral("Vendor/Tools"),
                                  QStringLiteral("accessories"), QStringLiteral(".hidden")})
        QVERIFY(QDir().mkpath(programs + QLatin1Char('/') + folder));
    // An empty .lnk file in Vendor, which must not appear as a folder.
    QFile file(programs + QStringLiteral("/Vendor/readme.lnk"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CStartMenuPanel* panel = dialog.StartMenu();
    QCOMPARE(FindControlAs<QLabel>(panel, 1018)->text(),
             QStringLiteral("Folder for Kestrum Scanner Driver will be created in \"Start\" menu.\n"
                            "You can change name of this folder."));
    QCOMPARE(FindControlAs<QLabel>(panel, 1020)->text(),
             QStringLiteral("You can place folder for Kestrum Scanner Driver in other folder:"));
    QCOMPARE(panel->NameEdit()->text(), QStringLiteral("Kestrum Scanner"));
    QCOMPARE(panel->ProgramsFolder(), kPrograms);

    QTreeWidget* tree = panel->Tree();
    QCOMPARE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = panel->RootItem();
    // The root's text is shown as it stands, bold, opened and selected.
    QCOMPARE(root->text(0), QStringLiteral("Programms"));
    QVERIFY(root->font(0).bold());
    QVERIFY(root->isExpanded());
    QCOMPARE(tree->currentItem(), root);
    QStringList top;
    for (int i = 0; i < root->childCount(); ++i)
        top << root->child(i)->text(0);
    // Folders sort without regard to case, and a dot-named folder is listed.
    QCOMPARE(top, (QStringList{QStringLiteral(".hidden"), QStringLiteral("accessories"), QStringLiteral("Vendor")}));
    QTreeWidgetItem* vendor = Child(root, QStringLiteral("Vendor"));
    QCOMPARE(vendor->childCount(), 2);  // files are no folders
    QVERIFY(!vendor->icon(0).isNull());

    // The root with the name as filled in: the session's folder without its
    // trailing backslash.
    QCOMPARE(panel->GetStartMenuFolderPath(), kPrograms + QStringLiteral("\\Kestrum Scanner"));
    // Two levels down: both levels in their order.
    tree->setCurrentItem(Child(vendor, QStringLiteral("Tools")));
    QCOMPARE(panel->GetStartMenuFolderPath(), kPrograms + QStringLiteral("\\Vendor\\Tools\\Kestrum Scanner"));
    panel->NameEdit()->setText(QStringLiteral("Scanner"));
    tree->setCurrentItem(Child(root, QStringLiteral("accessories")));
    QCOMPARE(panel->GetStartMenuFolderPath(), kPrograms + QStringLiteral("\\accessories\\Scanner"));
    // With the name cleared and the root selected, only the Programs folder with a trailing
    // backslash is left.
    panel->NameEdit()->clear();
    tree->setCurrentItem(root);
    QCOMPARE(panel->GetStartMenuFolderPath(), kPrograms + QStringLiteral("\\"));
}

void TestSetrovaCustom::startMenuTreeSafety()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    const QString programs = m_sandbox->hostPath(kPrograms);
    // A loop: a link inside the folder to the folder itself, and one to a
    // folder outside the sandbox.
    QVERIFY(QDir().mkpath(programs + QStringLiteral("/Loop")));
    // Again points back at the Programs folder, Outside at the host root.
    QVERIFY(QFile::link(programs, programs + QStringLiteral("/Loop/Again")));
    QVERIFY(QFile::link(QDir::rootPath(), programs + QStringLiteral("/Outside")));
    // A chain deeper than the tree goes.
    QString deep = programs + QStringLiteral("/Deep");
    // kMaxFolderDepth + 8 levels under Deep, more than the tree lists.
    for (int i = 0; i < kMaxFolderDepth + 8; ++i)
        deep += QStringLiteral("/d%1").arg(i);
    QVERIFY(QDir().mkpath(deep));

    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QTreeWidgetItem* root = dialog.StartMenu()->RootItem();
    QStringList top;
    for (int i = 0; i < root->childCount(); ++i)
        top << root->child(i)->text(0);
    // Outside is left out altogether, and Again is not followed, so Loop has no children.
    QCOMPARE(top, (QStringList{QStringLiteral("Deep"), QStringLiteral("Loop")}));
    QCOMPARE(Child(root, QStringLiteral("Loop"))->childCount(), 0);
    // Deep itself is the first level, so the tree keeps kMaxFolderDepth levels below the root and
    // drops the rest of the chain.
    QCOMPARE(Depth(root), kMaxFolderDepth);
}

void TestSetrovaCustom::startMenuWithoutProgramsFolder()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    // The programs folder is a link: nothing is listed through it.
    const QString programs = m_sandbox->hostPath(kPrograms);
    // Makes the Start Menu folder so the Programs link can be created inside it.
    QVERIFY(QDir().mkpath(QFileInfo(programs).path()));
    QVERIFY(QDir().mkpath(m_sandbox->root() + QStringLiteral("/elsewhere/Inside")));
    // The Programs folder is a link to a folder that is also inside the sandbox; still nothing
    // below it is listed.
    QVERIFY(QFile::link(m_sandbox->root() + QStringLiteral("/elsewhere"), programs));
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QCOMPARE(dialog.StartMenu()->RootItem()->childCount(), 0);
    // Removing the link leaves no Programs folder at all.
    QVERIFY(QFile::remove(programs));
    // Missing altogether: only the root.
    dialog.StartMenu()->FillTree();
    QCOMPARE(dialog.StartMenu()->Tree()->topLevelItemCount(), 1);
    QCOMPARE(dialog.StartMenu()->RootItem()->childCount(), 0);
    // With only the root, the path is the Programs folder and the session's name, without a
    // trailing backslash.
    QCOMPARE(dialog.StartMenu()->GetStartMenuFolderPath(), kPrograms + QStringLiteral("\\Kestrum Scanner"));
}

void TestSetrovaCustom::installDesktopShortcut_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("property");
    QTest::newRow("ticked") << true << QStringLiteral("1");
    QTest::newRow("cleared") << false << QStringLiteral("0");
}

void TestSetrovaCustom::installDesktopShortcut()
{
    QFETCH(bool, ticked);
    QFETCH(QString, property);
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    // Vendor exists before the dialog is built, so its tree lists it.
    QVERIFY(QDir().mkpath(m_sandbox->hostPath(kPrograms + QStringLiteral("\\Vendor"))));
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    CStartMenuPanel* panel = dialog.StartMenu();
    QVERIFY(!panel->DesktopBox()->isHidden());
    QVERIFY(panel->DesktopBox()->isChecked());  // INSTALLDESKTOPSHORTCUT "1"
    panel->DesktopBox()->setChecked(ticked);
    panel->Tree()->setCurrentItem(Child(panel->RootItem(), QStringLiteral("Vendor")));
    panel->NameEdit()->setText(QStringLiteral("Scanner"));

    // A click on Install applies everything at once: no box, IDOK, the desktop property, and the
    // chosen folder in both the session and the installer.
    QTest::mouseClick(dialog.InstallButton(), Qt::LeftButton);
    QVERIFY(m_boxes->boxes.isEmpty());
    QCOMPARE(dialog.result(), int(winplat::IDOK));
    QCOMPARE(Property(QStringLiteral("INSTALLDESKTOPSHORTCUT")), property);
    QCOMPARE(session->desktopShortcut, ticked);
    QCOMPARE(session->startMenuFolder, kPrograms + QStringLiteral("\\Vendor\\Scanner"));
    QCOMPARE(Target(QStringLiteral("PRODUCTSTARTMENUFOLDER")), kPrograms + QStringLiteral("\\Vendor\\Scanner\\"));
}

void TestSetrovaCustom::installWithoutDesktopProperty()
{
    TestPackage package = TestPackage::standard();
    package.properties.remove(QStringLiteral("INSTALLDESKTOPSHORTCUT"));
    InstallerSession* session = Session(package);
    QVERIFY(session);
    QVERIFY(!session->hasDesktopShortcut);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    QVERIFY(dialog.StartMenu()->DesktopBox()->isHidden());
    dialog.OnInstall();
    QCOMPARE(dialog.result(), int(winplat::IDOK));
    // Install still writes 0 to the property.
    QCOMPARE(Property(QStringLiteral("INSTALLDESKTOPSHORTCUT")), QStringLiteral("0"));
}

void TestSetrovaCustom::installWithoutStartMenu()
{
    TestPackage package = TestPackage::standard();
    package.directories.removeIf(
        [](const TestPackage::Directory& d) { return d.key == QLatin1String("PRODUCTSTARTMENUFOLDER"); });
    package.shortcuts.removeIf(
        [](const TestPackage::Shortcut& s) { return s.directory == QLatin1String("PRODUCTSTARTMENUFOLDER"); });
    InstallerSession* session = Session(package);
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    // Without the Start-menu directory there is no Start-menu panel.
    QVERIFY(!dialog.StartMenu());
    dialog.OnInstall();
    QCOMPARE(dialog.result(), int(winplat::IDOK));
    // The desktop property keeps the package's 1, and the session holds no Start-menu folder.
    QCOMPARE(Property(QStringLiteral("INSTALLDESKTOPSHORTCUT")), QStringLiteral("1"));
    QVERIFY(session->startMenuFolder.isEmpty());
}

void TestSetrovaCustom::installTooLittleSpace()
{
    // Drive C too small for the package, drive D large.
    QVERIFY(m_sandbox->writeControl(QStringLiteral("volumes"), QStringLiteral("C 1024\nD 1073741824\n")));
    // The folder that stands for drive D in the sandbox.
    QVERIFY(QDir().mkpath(m_sandbox->root() + QStringLiteral("/D")));
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Install fails with one error box captioned with the product name; the dialog stays open with
    // result 0.
    QTest::mouseClick(dialog.InstallButton(), Qt::LeftButton);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QVERIFY2(m_boxes->boxes.first().text.startsWith(
                 QStringLiteral("Error during perform operation. Error number: 112. Error description: ")),
             qPrintable(m_boxes->boxes.first().text));
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Kestrum Scanner Driver"));
    QCOMPARE(m_boxes->boxes.first().type, unsigned(winplat::MB_ICONERROR));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), 0);
    // What was applied stays applied; on another drive it fits.
    QCOMPARE(Property(QStringLiteral("INSTALLDESKTOPSHORTCUT")), QStringLiteral("1"));
    QVERIFY(IsRed(FindControlAs<QLabel>(dialog.Components(), 1010)));
    dialog.TabControl()->setCurrentIndex(1);
    // Moving the folder to D makes the package fit and clears the red on the folder panel.
    dialog.InstallFolder()->PathEdit()->setText(QStringLiteral("D:\\Scanner"));
    QVERIFY(session->spaceRemaining > 0);
    QVERIFY(!IsRed(FindControlAs<QLabel>(dialog.InstallFolder(), 1015)));
    // The second attempt adds no box and accepts the dialog.
    dialog.OnInstall();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(dialog.result(), int(winplat::IDOK));
}

void TestSetrovaCustom::installRefusesUnsafeName_data()
{
    QTest::addColumn<QString>("name");
    // A name with backslashes, one with a slash, and a parent step.
    QTest::newRow("backslash") << QStringLiteral("..\\..\\Windows");
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("parent") << QStringLiteral("..");
}

void TestSetrovaCustom::installRefusesUnsafeName()
{
    QFETCH(QString, name);
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    const QString before = session->startMenuFolder;
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.EnsureInitialised();
    dialog.StartMenu()->NameEdit()->setText(name);
    // The desktop box is cleared, yet the property stays 1: nothing is applied when the name is
    // refused.
    dialog.StartMenu()->DesktopBox()->setChecked(false);
    dialog.OnInstall();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().type, unsigned(winplat::MB_ICONERROR));
    // This box belongs to the dialog, not to the Start-menu panel.
    QCOMPARE(m_boxes->boxes.first().owner.data(), static_cast<QWidget*>(&dialog));
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(session->startMenuFolder, before);
    QCOMPARE(Target(QStringLiteral("PRODUCTSTARTMENUFOLDER")), before);
    QCOMPARE(Property(QStringLiteral("INSTALLDESKTOPSHORTCUT")), QStringLiteral("1"));
}

void TestSetrovaCustom::cancelAsksFirst()
{
    InstallerSession* session = Session(TestPackage::standard());
    QVERIFY(session);
    CCustomProductDlg dialog(session, QStringLiteral("Setup"), false);
    dialog.TabControl();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.TabControl()->setCurrentIndex(1);
    // Escape in a panel's edit reaches the dialog's question; No keeps it.
    m_boxes->answers = {winplat::IDNO, winplat::IDYES};
    QTest::keyClick(dialog.InstallFolder()->PathEdit(), Qt::Key_Escape);
    QCOMPARE(m_boxes->boxes.size(), 1);
    // The question's caption is the dialog's own title.
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Setup"));
    QVERIFY(dialog.isVisible());
    // After No the dialog and its folder panel stay as they were.
    QVERIFY(!dialog.InstallFolder()->isHidden());
    QTest::keyClick(dialog.InstallFolder()->PathEdit(), Qt::Key_Escape);
    QCOMPARE(m_boxes->boxes.size(), 2);
    // Yes closes the dialog with IDCANCEL.
    QCOMPARE(dialog.result(), int(winplat::IDCANCEL));
}

// QTEST_MAIN makes the application and runs the test slots; the moc include is there because the
// Q_OBJECT class is declared in this file.
QTEST_MAIN(TestSetrovaCustom)
#include "tst_setrova_custom.moc"
