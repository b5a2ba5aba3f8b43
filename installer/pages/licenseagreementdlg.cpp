/*
 * Builds the licence page from template 1000 and shows the licence in a read-only rich edit. The
 * user can go on only after ticking the accept box. Next starts disabled in the template,
 * OnAcceptClicked enables it while the box is ticked, and Next then accepts the page.
 */
#include "licenseagreementdlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "rtfdocument.h"

namespace {

DialogTemplate Template1000()
{
    DialogTemplate t;
    t.id = 1000;
    t.width = 410;
    t.height = 290;
    ControlTemplate next{1, ControlKind::DefPushButton, QStringLiteral("Next"), 332, 268, 70, 14};
    next.disabled = true;
    t.controls = {
        next,
        {1002, ControlKind::HeaderStatic, QStringLiteral("License agreement"), 61, 11, 320, 32},
        {-1, ControlKind::Static, QStringLiteral("Please read the following license agreement carefully"), 61, 54,
         320, 8},
        {1000, ControlKind::RichEdit, QString(), 61, 68, 337, 178},
        {1001, ControlKind::AutoCheckBox, QStringLiteral("I accept the terms in the License Agreement"), 61, 251, 158,
         10},
    };
    return t;
}

} // namespace

CLicenseAgreementDlg::CLicenseAgreementDlg(const QString& caption, const QByteArray& licence, QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
    , m_licence(licence)
{
    BuildFromTemplate(this, Template1000());
    m_richEdit = FindControlAs<QTextEdit>(this, 1000);
    m_accept = FindControlAs<QCheckBox>(this, 1001);
    m_next = FindControlAs<QPushButton>(this, 1);
    m_header = FindControlAs<QLabel>(this, 1002);
    // clicked fires only when the user activates the box, not on setChecked, so ticking it from
    // code leaves Next as it was.
    connect(m_accept, &QCheckBox::clicked, this, &CLicenseAgreementDlg::OnAcceptClicked);
    connect(m_next, &QPushButton::clicked, this, &CBitmapDialog::accept);
}

void CLicenseAgreementDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    ShowRtf(m_richEdit, m_licence);
    // Each page passes its own corner icon id; this page uses 1001.
    CreateCornerIcon(1001);
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    BringWindowToFront(this);
}

void CLicenseAgreementDlg::OnAcceptClicked()
{
    // Unticking disables Next again, so the page cannot be accepted with the box clear.
    m_next->setEnabled(m_accept->isChecked());
}

void CLicenseAgreementDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_licenseagreementdlg.cpp"
