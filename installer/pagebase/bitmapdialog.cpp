/*
 * Gives the pages their shared dialog behaviour: OnInitDialog and the control colouring run once,
 * at DoModal or at first show, and the background picture is painted when one is loaded, else the
 * dialog paints as usual. accept and reject go through the virtual OnOK and OnCancel, which end
 * the dialog with IDOK or IDCANCEL. CConnerIconMixDlg adds the corner icon and the cancel question
 * to the page it is given, and SharedOnCancel joins that question to EndDialog.
 */
#include "bitmapdialog.h"

#include <QLabel>
#include <QPainter>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"
#include "stringtable.h"

CBitmapDialog::CBitmapDialog(QWidget* parent)
    : QDialog(parent)
{
    setModal(true);
}

namespace {
// The nearest dialog that holds a control.
const QWidget* OwningDialog(const QWidget* control)
{
    // Starts at the parent, so a control inside a nested dialog reports that dialog, not the page.
    for (const QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<const QDialog*>(w))
            return w;
    }
    return nullptr;
}
} // namespace

int CBitmapDialog::DoModal()
{
    EnsureInitialised();
    return exec();
}

void CBitmapDialog::EnsureInitialised()
{
    if (m_initialised)
        return;
    // Set before OnInitDialog so a show it causes does not run it again.
    m_initialised = true;
    OnInitDialog();
    ApplyControlColours();
}

void CBitmapDialog::ApplyControlColours()
{
    // Only the page's own controls: dialogs held inside the page (the custom
    // dialog's panels) keep the system's dialog colours.
    const QList<QWidget*> children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (child->property("controlId").isValid() && OwningDialog(child) == this)
            PageCtlColor(child);
    }
}

void CBitmapDialog::EndDialog(int result)
{
    done(result);
}

QWidget* CBitmapDialog::GetDlgItem(int id) const
{
    return FindControl(this, id);
}

void CBitmapDialog::OnCancel()
{
    EndDialog(winplat::IDCANCEL);
}

void CBitmapDialog::OnOK()
{
    EndDialog(winplat::IDOK);
}

void CBitmapDialog::accept()
{
    OnOK();
}

void CBitmapDialog::reject()
{
    OnCancel();
}

void CBitmapDialog::showEvent(QShowEvent* event)
{
    EnsureInitialised();
    QDialog::showEvent(event);
}

void CBitmapDialog::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Without a picture the painter is ended first, since the base painting opens its own painter
    // on this widget.
    if (!PaintPictureBackground(&painter, this)) {
        painter.end();
        QDialog::paintEvent(event);
    }
}

CConnerIconMixDlg::CConnerIconMixDlg(QWidget* owner)
    : m_pOwner(owner)
{
}

CConnerIconMixDlg::~CConnerIconMixDlg() = default;

void CConnerIconMixDlg::CreateCornerIcon(int iconId)
{
    m_hIcon = LoadInstallerIcon(iconId, 64);
    // The label is made once; later calls only change its picture.
    if (!m_iconStatic) {
        m_iconStatic = new QLabel(m_pOwner);
        m_iconStatic->setProperty("controlId", -1);
        m_iconStatic->setObjectName(QStringLiteral("cornerIcon"));
        // Two inclusive corner points: (11, 11) to (74, 74) is 64 by 64.
        m_iconStatic->setGeometry(QRect(QPoint(11, 11), QPoint(74, 74)));
        m_iconStatic->show();
    }
    if (m_hIcon.isNull())
        m_iconStatic->clear();
    else
        m_iconStatic->setPixmap(m_hIcon);
    if (qobject_cast<CBitmapDialog*>(m_pOwner))
        PageCtlColor(m_iconStatic);  // a panel's icon keeps the system colours
}

bool CConnerIconMixDlg::ConfirmCancel()
{
    return winplat::MessageBox(m_pOwner, winplat::LoadString(1020), m_pOwner ? m_pOwner->windowTitle() : QString(),
                               winplat::MB_YESNO | winplat::MB_ICONWARNING | winplat::MB_DEFBUTTON2)
           == winplat::IDYES;
}

void SharedOnCancel(CBitmapDialog* page, CConnerIconMixDlg* mixin)
{
    if (mixin->ConfirmCancel())
        page->EndDialog(winplat::IDCANCEL);
}

#include "moc_bitmapdialog.cpp"
