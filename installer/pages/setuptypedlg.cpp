/*
 * Builds the setup-type page from template 1003 with two buttons. Both end the page with IDOK and
 * differ only in the type Choose stores. The caller reads that type with SetupType() afterwards; a
 * page that ends any other way leaves NoType (-1).
 */
#include "setuptypedlg.h"

#include <QLabel>
#include <QPushButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"

namespace {

DialogTemplate Template1003()
{
    DialogTemplate t;
    t.id = 1003;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1002, ControlKind::Static, QStringLiteral("Setup type"), 61, 11, 320, 32},
        {-1, ControlKind::Static,
         QStringLiteral("Push \"Install now\" if you want install now. Push \"Custom\" if you want customize installation"),
         61, 53, 320, 17},
        {1003, ControlKind::DefPushButton, QStringLiteral("Install now"), 125, 90, 160, 30},
        {1004, ControlKind::PushButton, QStringLiteral("Custom"), 160, 142, 90, 22},
    };
    return t;
}

} // namespace

CSetupTypeDlg::CSetupTypeDlg(const QString& caption, QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
{
    BuildFromTemplate(this, Template1003());
    m_header = FindControlAs<QLabel>(this, 1002);
    m_installNow = FindControlAs<QPushButton>(this, 1003);
    m_custom = FindControlAs<QPushButton>(this, 1004);
    connect(m_installNow, &QPushButton::clicked, this, [this] { Choose(InstallNow); });
    connect(m_custom, &QPushButton::clicked, this, [this] { Choose(Custom); });
}

void CSetupTypeDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    CreateCornerIcon(1004);
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    // An empty face keeps each button's own face. Install now is drawn larger and heavier (16 px,
    // weight 500) than Custom (14 px, weight 400).
    SetHeaderFont(m_installNowFont, QString(), m_installNow, -16, 500);
    SetHeaderFont(m_customFont, QString(), m_custom, -14, 400);
    update();
}

void CSetupTypeDlg::Choose(int type)
{
    // The type is stored before EndDialog, so it is set whenever the page ends through one of its
    // buttons.
    m_setupType = type;
    EndDialog(winplat::IDOK);
}

void CSetupTypeDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_setuptypedlg.cpp"
