/*
 * Builds the update page from a fixed control template and fills it in when the dialog is
 * initialised. The constructor creates the controls, keeps the header label and wires Next
 * (control 1) to accept. It also formats the message from string 1051 with the installed and new
 * versions, so Message() is ready before the page shows. OnInitDialog then sets the caption,
 * corner icon, header font and message text, and OnCancel hands over to the shared cancel
 * handling.
 */
#include "updateproductdlg.h"

#include <QLabel>
#include <QPushButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1027()
{
    DialogTemplate t;
    t.id = 1027;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1, ControlKind::DefPushButton, QStringLiteral("Next"), 332, 268, 70, 14},
        {1045, ControlKind::Static, QStringLiteral("Update product"), 61, 11, 320, 32},
        {1044, ControlKind::Static, QString(), 61, 54, 320, 73},
    };
    return t;
}

} // namespace

CUpdateProductDlg::CUpdateProductDlg(const QString& caption, const QString& installedVersion,
                                     const QString& newVersion, QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
    , m_newVersion(newVersion)
    , m_installedVersion(installedVersion)
    , m_message(FormatText(winplat::LoadString(1051), {installedVersion, newVersion}))
{
    BuildFromTemplate(this, Template1027());
    m_header = FindControlAs<QLabel>(this, 1045);
    connect(FindControlAs<QPushButton>(this, 1), &QPushButton::clicked, this, &CBitmapDialog::accept);
}

void CUpdateProductDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    CreateCornerIcon(1004);
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    // Label 1044 is empty in the template, and the message formatted in the constructor goes in
    // here.
    FindControlAs<QLabel>(this, 1044)->setText(m_message);
    BringWindowToFront(this);
}

void CUpdateProductDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_updateproductdlg.cpp"
