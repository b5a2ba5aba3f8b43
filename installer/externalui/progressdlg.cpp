/*
 * Builds the modeless progress window from template 1014. The window keeps its own range, position
 * and step, and ShowBar copies them to the QProgressBar after every change. SetMode sets the title
 * and corner icon once. The close button, Escape and closeEvent all go through OnSysCommand, which
 * only records a confirmed cancel. After the window is first shown, its position is pinned.
 */
#include "progressdlg.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMoveEvent>
#include <QProgressBar>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1014()
{
    DialogTemplate t;
    t.id = 1014;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1023, ControlKind::HeaderStatic, QStringLiteral("Installing"), 61, 11, 320, 32},
        {1024, ControlKind::ProgressBar, QString(), 61, 127, 294, 14},
        {1025, ControlKind::Static, QString(), 61, 114, 280, 8},
    };
    return t;
}

// Modes 1 to 5 map to icon ids, with modes 1 and 5 sharing one. Any other mode gives 0, which
// SetMode treats as no icon.
int ModeIcon(int mode)
{
    switch (mode) {
    case 1: return 1015;
    case 2: return 1017;
    case 3: return 1018;
    case 4: return 1016;
    case 5: return 1015;
    default: return 0;
    }
}

} // namespace

CProgressDlg::CProgressDlg(QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    BuildFromTemplate(this, Template1014());
    m_headerStatic = FindControlAs<QLabel>(this, 1023);
    m_progressBar = FindControlAs<QProgressBar>(this, 1024);
    m_actionStatic = FindControlAs<QLabel>(this, 1025);
    // Makes the bar match the default model, 0 to 100 at position 0, before any message arrives.
    ShowBar();
}

void CProgressDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    SetActionText(winplat::LoadString(1026));
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_headerStatic, -24, 700);
}

void CProgressDlg::SetActionText(const QString& text)
{
    m_actionStatic->setText(FormatText(winplat::LoadString(1025), {text}));
}

void CProgressDlg::SetProgressPos(int position)
{
    // qMax prevents an inverted bound when high is below low. For example, with a range of 10 to
    // 5, every position becomes 10, and with 0 to 0 every position becomes 0.
    m_position = qBound(m_low, position, qMax(m_low, m_high));
    ShowBar();
}

void CProgressDlg::SetRange(int low, int high)
{
    m_low = low;
    m_high = high;
    // The old position is clamped again into the new range.
    m_position = qBound(m_low, m_position, qMax(m_low, m_high));
    ShowBar();
}

void CProgressDlg::SetStep(int step)
{
    m_step = step;
}

void CProgressDlg::StepIt()
{
    // A step past one end wraps to the other. For example, with a range of 0 to 100, position 95
    // plus a step of 10 gives 105, which becomes 5. Position 3 with a step of -10 gives -7, which
    // becomes 93. A step larger than the whole range is then clamped.
    int position = m_position + m_step;
    if (position > m_high)
        position = m_low + (position - m_high);
    else if (position < m_low)
        position = m_high - (m_low - position);
    m_position = qBound(m_low, position, qMax(m_low, m_high));
    ShowBar();
}

// Qt draws a range of 0 to 0 as a running bar; the installer's empty range
// is an empty bar.
void CProgressDlg::ShowBar()
{
    if (m_high > m_low) {
        m_progressBar->setRange(m_low, m_high);
        m_progressBar->setValue(m_position);
    } else {
        m_progressBar->setRange(0, 1);
        m_progressBar->setValue(0);
    }
}

void CProgressDlg::ShowCancel(bool show)
{
    // Does nothing when the button is already in the requested state; m_closeRemoved is always the
    // opposite of show.
    if (show == !m_closeRemoved)
        return;
    m_closeRemoved = !show;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowCloseButtonHint, show);
    if (visible)
        this->show();  // changing the frame re-creates the window
}

void CProgressDlg::SetMode(int mode)
{
    // Only the first non-zero mode takes effect; later calls change nothing.
    if (m_mode != 0)
        return;
    m_mode = mode;
    m_headerStatic->setText(GetModeTitle());
    if (const int icon = ModeIcon(mode))
        CreateCornerIcon(icon);
}

QString CProgressDlg::GetModeTitle() const
{
    switch (m_mode) {
    case 1: return winplat::LoadString(1027);
    case 2: return winplat::LoadString(1029);
    case 3: return winplat::LoadString(1030);
    case 4: return winplat::LoadString(1028);
    case 5: return winplat::LoadString(1052);
    default: return QString();
    }
}

void CProgressDlg::OnSysCommand()
{
    // With the close button removed, close requests do nothing.
    if (m_closeRemoved)
        return;
    // Only the flag is set; the installer learns of the cancel from the answer to the next
    // PROGRESS message.
    if (ConfirmCancel())
        m_cancelled = true;
}

void CProgressDlg::OnCancel()
{
    // Escape asks as the close button does; the window never ends itself.
    OnSysCommand();
}

void CProgressDlg::closeEvent(QCloseEvent* event)
{
    // The close is ignored, so the window stays open whatever the user answers.
    event->ignore();
    OnSysCommand();
}

void CProgressDlg::showEvent(QShowEvent* event)
{
    CBitmapDialog::showEvent(event);
    // The position at each show is recorded, and from then on moveEvent moves the window back to
    // it.
    m_place = pos();
    m_placed = true;
}

void CProgressDlg::moveEvent(QMoveEvent* event)
{
    CBitmapDialog::moveEvent(event);
    // The window stays where it was shown: a move by the user is undone.
    if (m_placed && event->pos() != m_place)
        move(m_place);
}

#include "moc_progressdlg.cpp"
