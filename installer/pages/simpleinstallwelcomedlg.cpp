/*
 * Builds the welcome page from template 1048: a header, a text naming the product, and Next, which
 * accepts the page. The text is formatted once in the constructor and put into label 1049 in
 * OnInitDialog.
 */
#include "simpleinstallwelcomedlg.h"

#include <QLabel>
#include <QPushButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1048()
{
    DialogTemplate t;
    t.id = 1048;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1, ControlKind::DefPushButton, QStringLiteral("Next"), 332, 268, 70, 14},
        {1002, ControlKind::Static, QStringLiteral("Welcome"), 61, 11, 320, 32},
        {1049, ControlKind::Static, QString(), 61, 54, 320, 50},
    };
    return t;
}

} // namespace

// String 1058 is formatted with the product name as its only argument, so its first "%s" takes the
// name.
CSimpleInstallWelcomeDlg::CSimpleInstallWelcomeDlg(const QString& caption, const QString& productName,
                                                   QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
    , m_welcomeText(FormatText(winplat::LoadString(1058), {productName}))
{
    BuildFromTemplate(this, Template1048());
    m_next = FindControlAs<QPushButton>(this, 1);
    m_header = FindControlAs<QLabel>(this, 1002);
    m_text = FindControlAs<QLabel>(this, 1049);
    connect(m_next, &QPushButton::clicked, this, &CBitmapDialog::accept);
}

void CSimpleInstallWelcomeDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    CreateCornerIcon(1004);
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    // The template leaves label 1049 empty; the welcome text is set only here.
    m_text->setText(m_welcomeText);
    BringWindowToFront(this);
}

void CSimpleInstallWelcomeDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_simpleinstallwelcomedlg.cpp"
