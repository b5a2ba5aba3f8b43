/*
 * Builds the custom install dialog from template 1005. When it is initialised, it adds one tab per
 * panel that applies and creates each panel hidden, as a child of the tab control, with the
 * panel's number kept in the tab's data. OnTabChanged reads that number back and shows only the
 * chosen panel. Install, from the button or from Enter, works in order. When a Start-menu tab
 * exists, it checks the folder name and writes the shortcut and folder choices into the session.
 * It then asks the installer to verify disk space and ends with IDOK. An installer error in any of
 * these steps is shown through ShowSessionError, and the dialog stays open.
 */
#include "customproductdlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>

#include "backgroundtabctrl.h"
#include "componentpanel.h"
#include "dialogtemplate.h"
#include "installersession.h"
#include "installfolderpanel.h"
#include "msiexception.h"
#include "msiquery.h"
#include "pagelook.h"
#include "panelsupport.h"
#include "services.h"
#include "startmenupanel.h"
#include "stringtable.h"

namespace {

Q_LOGGING_CATEGORY(lcCustom, "setrova.custom")

DialogTemplate Template1005()
{
    DialogTemplate t;
    t.id = 1005;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1005, ControlKind::DefPushButton, QStringLiteral("Install"), 332, 268, 70, 14},
        {1006, ControlKind::TabControl, QString(), 7, 7, 395, 256},
    };
    return t;
}

// A Start-menu folder name that would leave the chosen folder.
bool IsUnsafeFolderName(const QString& name)
{
    // Any separator or any ".." anywhere counts, so "Tools/Extra" and "a..b" are both refused,
    // while "My Tools" passes.
    return name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/'))
           || name.contains(QLatin1String(".."));
}

} // namespace

CCustomProductDlg::CCustomProductDlg(InstallerSession* session, const QString& caption, bool componentsOnly,
                                     QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
    , m_session(session)
    , m_componentsOnly(componentsOnly)
{
    BuildFromTemplate(this, Template1005());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    // Both lookups use the control ids listed in Template1005, so the two must stay in step.
    m_tabCtrl = FindControlAs<CBackgroundTabCtrl>(this, 1006);
    m_installButton = FindControlAs<QPushButton>(this, 1005);
    m_tabCtrl->SetBackgroundBrush(QBrush(Qt::white));
    connect(m_installButton, &QPushButton::clicked, this, [this] { OnInstall(); });
    connect(m_tabCtrl, &QTabBar::currentChanged, this, [this](int index) { OnTabChanged(index); });
}

CCustomProductDlg::~CCustomProductDlg() = default;

CComponentPanel* CCustomProductDlg::Components() const
{
    return m_componentPanel;
}

CInstallFolderPanel* CCustomProductDlg::InstallFolder() const
{
    return m_installFolderPanel;
}

CStartMenuPanel* CCustomProductDlg::StartMenu() const
{
    return m_startMenuPanel;
}

void CCustomProductDlg::OnInitDialog()
{
    // The themed tab background (uxtheme) has no form here; the tab control
    // paints its own white background.
    setWindowTitle(m_caption);
    // The first addTab makes index 0 current and emits currentChanged, which would reach
    // OnTabChanged while panels are still being made. Since index 0 is then already current, the
    // setCurrentIndex(0) below emits nothing, which is why the first panel is shown by hand.
    m_tabCtrl->blockSignals(true);
    // With zero or one feature there is nothing to choose, so no components tab is added.
    const bool components = m_session->features.size() > 1;
    if (components)
        AddTab(1003, ComponentsPanel);
    if (!m_componentsOnly)
        AddTab(1004, InstallFolderPanel);
    if (!m_componentsOnly && m_session->hasStartMenuFolder)
        AddTab(1005, StartMenuPanel);
    m_tabCtrl->blockSignals(false);

    // The tab row's height is the bottom of the first tab plus one, or 0 without tabs. A panel 400
    // pixels high under a first tab ending at y 21 becomes 378 high and sits at y 22.
    const int tabRow = m_tabCtrl->count() > 0 ? m_tabCtrl->tabRect(0).bottom() + 1 : 0;
    for (QWidget* panel : {static_cast<QWidget*>(m_componentPanel.data()),
                           static_cast<QWidget*>(m_installFolderPanel.data()),
                           static_cast<QWidget*>(m_startMenuPanel.data())}) {
        if (!panel)
            continue;
        panel->setFixedSize(panel->width(), panel->height() - tabRow);
        panel->move(0, tabRow);
    }
    // This mirrors the tab order: components is tab 0 when present, otherwise the install folder.
    if (m_componentPanel) {
        m_componentPanel->show();
    } else if (m_installFolderPanel) {
        m_installFolderPanel->show();
    }
    if (m_tabCtrl->count() > 0)
        m_tabCtrl->setCurrentIndex(0);
}

void CCustomProductDlg::AddTab(unsigned titleId, Panel panel)
{
    const int index = m_tabCtrl->addTab(winplat::LoadString(titleId));
    // OnTabChanged reads this number back to find the panel to show.
    m_tabCtrl->setTabData(index, int(panel));
    // The panel is created as a window only now, hidden until its tab is chosen.
    switch (panel) {
    case ComponentsPanel: {
        // The component panel is handed the Install button as well as the session.
        m_componentPanel = new CComponentPanel(m_session, m_installButton, m_tabCtrl);
        m_componentPanel->hide();
        m_componentPanel->OnInitDialog();
        break;
    }
    case InstallFolderPanel:
        m_installFolderPanel = new CInstallFolderPanel(m_session, m_tabCtrl);
        m_installFolderPanel->hide();
        m_installFolderPanel->OnInitDialog();
        break;
    case StartMenuPanel:
        m_startMenuPanel = new CStartMenuPanel(m_session, m_tabCtrl);
        m_startMenuPanel->hide();
        m_startMenuPanel->OnInitDialog();
        break;
    }
}

// Because these are QPointers, a panel that has been deleted reads as null here.
QWidget* CCustomProductDlg::PanelWindow(int panel) const
{
    switch (panel) {
    case ComponentsPanel: return m_componentPanel;
    case InstallFolderPanel: return m_installFolderPanel;
    case StartMenuPanel: return m_startMenuPanel;
    default: return nullptr;
    }
}

void CCustomProductDlg::OnTabChanged(int index)
{
    // Index -1 arrives when the tab control has no current tab.
    if (index < 0)
        return;
    const int chosen = m_tabCtrl->tabData(index).toInt();
    if (chosen < ComponentsPanel || chosen > StartMenuPanel)
        return;
    // Calling setVisible on a panel reaches CPanelDialog::event, so the newly shown panel gets
    // OnShowWindow(true) and refreshes what it displays.
    for (int panel = ComponentsPanel; panel <= StartMenuPanel; ++panel) {
        if (QWidget* window = PanelWindow(panel))
            window->setVisible(panel == chosen);
    }
}

void CCustomProductDlg::OnInstall()
{
    // OnOK calls this on Enter even while the button is disabled, so this check keeps Enter from
    // installing then.
    if (!m_installButton->isEnabled())
        return;
    try {
        if (m_startMenuPanel) {
            // The name is one folder inside the chosen one, never a way out of it.
            const QString name = m_startMenuPanel->NameEdit()->text();
            // The name is checked before any session change, so a refused name leaves the session
            // untouched.
            if (IsUnsafeFolderName(name)) {
                qCWarning(lcCustom) << "Start menu folder name refused:" << name;
                winplat::MessageBox(this, QStringLiteral("Invalid \"Start\" menu folder name"),
                                    m_session->productName, winplat::MB_ICONERROR);
                return;
            }
            const bool desktop = m_startMenuPanel->DesktopBox()->isChecked();
            m_session->desktopShortcut = desktop;
            const UINT set = MsiSetPropertyW(m_session->Handle(), u"INSTALLDESKTOPSHORTCUT", desktop ? u"1" : u"0");
            // Any non-zero result is thrown with the session handle, so the catch below reports it
            // and the dialog stays open.
            if (set != 0)
                throw CMsiException(int(set), m_session->Handle());
            m_session->SetStartMenuFolder(m_startMenuPanel->GetStartMenuFolderPath());
        }
        // The disk space is verified last, so IDOK only follows after every earlier step has
        // succeeded and this check returns zero.
        const UINT space = MsiVerifyDiskSpace(m_session->Handle());
        if (space != 0)
            throw CMsiException(int(space), m_session->Handle());
        EndDialog(winplat::IDOK);
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CCustomProductDlg::OnOK()
{
    // Enter presses the default button, "Install".
    OnInstall();
}

void CCustomProductDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_customproductdlg.cpp"
