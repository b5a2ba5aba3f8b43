/*
 * Builds the Start-menu panel from dialog template 1010 and finds its six controls by id. The
 * constructor sets up how the tree looks. OnInitDialog fills the prompts and the desktop box, then
 * calls FillTree. FillTree splits the session's startMenuFolder into a programs folder, kept in
 * m_programsFolder, and a last component, put in the name edit. It builds the folder tree under
 * one root item. GetStartMenuFolderPath reverses the split: the programs folder, then the path of
 * the selected item below the root, then the edited name.
 */
#include "startmenupanel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QTreeWidget>

#include "dialogtemplate.h"
#include "installersession.h"
#include "msiexception.h"
#include "pagelook.h"
#include "stringtable.h"

namespace {

// The tree's style without branch marks.
class NoBranchStyle : public QProxyStyle
{
public:
    // Only the branch indicator is skipped; every other primitive is drawn by the base style.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_IndicatorBranch)
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};


DialogTemplate Template1010()
{
    DialogTemplate t;
    t.id = 1010;
    t.width = 393;
    t.height = 254;
    t.controls = {
        {1002, ControlKind::HeaderStatic, QStringLiteral("\"Start\" menu"), 61, 11, 328, 25},
        {1018, ControlKind::Static, QString(), 61, 40, 328, 16},
        {1019, ControlKind::Edit, QString(), 61, 60, 325, 14},
        {1020, ControlKind::Static, QString(), 61, 81, 325, 17},
        {1021, ControlKind::TreeView, QString(), 61, 103, 325, 104},
        {1022, ControlKind::AutoCheckBox, QStringLiteral("Create shortcuts on Desktop"), 62, 214, 325, 10},
    };
    return t;
}

} // namespace

CStartMenuPanel::CStartMenuPanel(InstallerSession* session, QWidget* parent)
    : CPanelDialog(Template1010(), parent)
    , CConnerIconMixDlg(this)
    , m_session(session)
{
    m_header = FindControlAs<QLabel>(this, 1002);
    m_namePrompt = FindControlAs<QLabel>(this, 1018);
    m_nameEdit = FindControlAs<QLineEdit>(this, 1019);
    m_placePrompt = FindControlAs<QLabel>(this, 1020);
    m_tree = FindControlAs<QTreeWidget>(this, 1021);
    m_desktopBox = FindControlAs<QCheckBox>(this, 1022);
    setWindowTitle(winplat::LoadString(1005));
    // Selection always shown, no lines or buttons: the branch marks (lines
    // and the expand buttons) are not drawn at any level.
    auto* style = new NoBranchStyle;
    // Parented to the tree so the style object is deleted along with the tree.
    style->setParent(m_tree);
    m_tree->setStyle(style);
    m_tree->setRootIsDecorated(false);
    m_tree->setItemsExpandable(true);
    m_tree->setExpandsOnDoubleClick(true);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setUniformRowHeights(true);
    m_tree->setIconSize(QSize(16, 16));
}

void CStartMenuPanel::OnInitDialog()
{
    // A CMsiException from any step is shown to the user. The steps after the failing one are
    // skipped, so the tree can stay empty with m_root null.
    try {
        CreateCornerIcon(1012);
        SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
        const QString product = m_session->GetProductName();
        m_namePrompt->setText(FormatText(winplat::LoadString(1017), {product}));
        m_placePrompt->setText(FormatText(winplat::LoadString(1018), {product}));
        // The box is shown only when the session offers a desktop shortcut; otherwise it is hidden
        // and keeps its default state.
        if (m_session->hasDesktopShortcut)
            m_desktopBox->setChecked(m_session->desktopShortcut);
        else
            m_desktopBox->hide();
        m_folderIcon = QIcon(LoadInstallerIcon(1013, 16));
        FillTree();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CStartMenuPanel::FillTree()
{
    // m_root is cleared first, so GetStartMenuFolderPath falls back to "programs\name" if building
    // the tree throws before the root is stored.
    m_tree->clear();
    m_root = nullptr;
    QString folder = m_session->startMenuFolder;
    // The trailing separator is dropped so lastIndexOf finds the one before the name. For example,
    // "Programs\Acme\" becomes "Programs\Acme", last is 8, the name is "Acme" and the programs
    // folder is "Programs". With no separator, last is -1, the whole text is the name and the
    // programs folder is empty.
    if (folder.endsWith(QLatin1Char('\\')))
        folder.chop(1);
    const int last = folder.lastIndexOf(QLatin1Char('\\'));
    m_nameEdit->setText(folder.mid(last + 1));
    m_programsFolder = last >= 0 ? folder.left(last) : QString();

    auto* root = new QTreeWidgetItem(QStringList(winplat::LoadString(1019)));
    root->setIcon(0, m_folderIcon);
    // The whole tree is built before it goes into the view.
    AddSubFolderItems(root, SandboxHostPath(m_programsFolder), m_folderIcon);
    m_tree->addTopLevelItem(root);
    m_root = root;
    root->setExpanded(true);
    QFont bold = root->font(0);
    bold.setBold(true);
    root->setFont(0, bold);
    // With the root selected, the path is just the programs folder plus the name.
    m_tree->setCurrentItem(root);
}

QString CStartMenuPanel::GetStartMenuFolderPath() const
{
    const QString name = m_nameEdit->text();
    const QTreeWidgetItem* selected = m_tree->currentItem();
    // Three cases all use the plain "programs\name" form: nothing selected, the root selected, or
    // no tree built.
    if (!selected || selected == m_root || !m_root)
        return m_programsFolder + QLatin1Char('\\') + name;
    QStringList parts;
    // Walks up from the selection to the root, putting each item's text in front. For example,
    // Tools under Vendor under the root gives "programs\Vendor\Tools\name". The walk also stops at
    // an item with no parent.
    for (const QTreeWidgetItem* item = selected; item && item != m_root; item = item->parent())
        parts.prepend(item->text(0));
    return m_programsFolder + QLatin1Char('\\') + parts.join(QLatin1Char('\\')) + QLatin1Char('\\') + name;
}

#include "moc_startmenupanel.cpp"
