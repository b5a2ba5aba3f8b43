#include "installfolderpanel.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dialogtemplate.h"
#include "installersession.h"
#include "msiexception.h"
#include "pagelook.h"
#include "services.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1008()
{
    DialogTemplate t;
    t.id = 1008;
    t.width = 393;
    t.height = 254;
    t.controls = {
        {1002, ControlKind::HeaderStatic, QStringLiteral("Install folder"), 61, 11, 328, 25},
        {1012, ControlKind::Static, QString(), 60, 40, 328, 19},
        {1013, ControlKind::Edit, QString(), 61, 78, 269, 14},
        {1014, ControlKind::PushButton, QStringLiteral("Browse..."), 337, 78, 50, 14},
        {1015, ControlKind::Static, QString(), 62, 106, 328, 8},
        {1016, ControlKind::Static, QString(), 61, 116, 328, 8},
        {1017, ControlKind::Static, QString(), 61, 126, 328, 8},
    };
    return t;
}

} // namespace

CInstallFolderPanel::CInstallFolderPanel(InstallerSession* session, QWidget* parent)
    : CPanelDialog(Template1008(), parent)
    , CConnerIconMixDlg(this)
    , m_session(session)
{
    m_header = FindControlAs<QLabel>(this, 1002);
    m_intro = FindControlAs<QLabel>(this, 1012);
    m_pathEdit = FindControlAs<QLineEdit>(this, 1013);
    m_spaceRequired = FindControlAs<QLabel>(this, 1015);
    m_spaceAvailable = FindControlAs<QLabel>(this, 1016);
    m_spaceRemaining = FindControlAs<QLabel>(this, 1017);
    setWindowTitle(winplat::LoadString(1004));
    // Programmatic changes count as well, as the edit's change notification does.
    connect(m_pathEdit, &QLineEdit::textChanged, this, [this] { OnPathChanged(); });
    connect(FindControlAs<QPushButton>(this, 1014), &QPushButton::clicked, this, [this] { OnBrowse(); });
}

void CInstallFolderPanel::OnInitDialog()
{
    try {
        CreateCornerIcon(1009);
        SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
        const QString product = m_session->GetProductName();
        m_intro->setText(FormatText(winplat::LoadString(1015), {product, product}));
        m_pathEdit->setText(m_session->installLocation);
        UpdateDiskSpaceTexts();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CInstallFolderPanel::UpdateDiskSpaceTexts()
{
    m_notEnoughSpace = m_session->spaceRemaining <= 0;
    m_spaceRequired->setText(DiskSpaceText(1013, m_session->spaceRequired));
    m_spaceAvailable->setText(DiskSpaceText(1009, m_session->spaceAvailable));
    m_spaceRemaining->setText(DiskSpaceText(1014, m_session->spaceRemaining));
    SetWarningColour(m_spaceRequired, m_notEnoughSpace);
}

void CInstallFolderPanel::OnShowWindow(bool show)
{
    Q_UNUSED(show);
    try {
        UpdateDiskSpaceTexts();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CInstallFolderPanel::OnPathChanged()
{
    const QString text = m_pathEdit->text();
    if (!IsDrivePath(text))
        return;
    // A last folder name still being typed ("Program " on the way to
    // "Program Files", "v1." to "v1.2") goes without its trailing blanks and
    // dots, as the file system would store it; the edit keeps the text.
    const QString path = TrimLastFolderName(text);
    try {
        if (m_session->SetInstallLocation(path)) {
            UpdateDiskSpaceTexts();
            return;
        }
        // Refused: back to the last accepted folder (which applies it again),
        // then the text is selected for correction.
        m_pathEdit->setText(m_session->installLocation);
        winplat::MessageBox(this, winplat::LoadString(1016), windowTitle(), winplat::MB_ICONERROR);
        m_pathEdit->selectAll();
        m_pathEdit->setFocus();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CInstallFolderPanel::OnBrowse()
{
    QWidget* owner = this;
    // The browser works on the local folders; the sandbox maps them to and
    // from the installer's drive paths.
    // The browser opens at the nearest folder that exists: the one typed may
    // not be made yet.
    const QString start = NearestSandboxFolder(m_pathEdit->text());
    const QString chosen = winplat::BrowseForFolder(owner, windowTitle(), start);
    if (chosen.isEmpty())
        return;  // cancelled
    QString path = IsDrivePath(chosen) ? chosen : SandboxWindowsPath(chosen);
    if (path.isEmpty()) {
        // No folder the installer can reach (outside the sandbox): said, not ignored.
        winplat::MessageBox(this, winplat::LoadString(1016), windowTitle(), winplat::MB_ICONERROR);
        return;
    }
    if (!path.endsWith(QLatin1Char('\\')))
        path += QLatin1Char('\\');
    m_pathEdit->setText(path);
}

#include "moc_installfolderpanel.cpp"
