/*
 * Builds the extraction window from template 1029 and lets a worker thread drive it through
 * CProgressThread. The window adds a 32-pixel program icon to the template's controls, finds those
 * controls by id, and keeps a cancelled flag that any thread can read atomically. CProgressThread
 * creates and shows the window, forwards the worker's percentages as queued calls so the widgets
 * are only touched on their own thread, and destroys the window in ExitInstance or in its
 * destructor.
 */
#include "unpackprogressdlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"
#include "stringtable.h"

namespace {

constexpr int kStageTextId = 1047;
constexpr int kProgressBarId = 1046;
constexpr int kProgramIconId = 900;

DialogTemplate Template1029()
{
    DialogTemplate t;
    t.id = 1029;
    t.width = 250;
    t.height = 61;
    t.controls = {
        {winplat::IDCANCEL, ControlKind::PushButton, QStringLiteral("Cancel"), 193, 40, 50, 14},
        {kStageTextId, ControlKind::Static, QStringLiteral("Preparing to install..."), 37, 7, 206, 8},
        {kProgressBarId, ControlKind::ProgressBar, QString(), 37, 18, 206, 8},
    };
    return t;
}

} // namespace

UnpackProgressDlg::UnpackProgressDlg(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Halvaron Setup"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits units = BuildFromTemplate(this, Template1029());
    auto* icon = new QLabel(this);
    icon->setProperty("controlId", -1);
    // The icon's corner comes from dialog units (7, 7) like the template's controls, but its size
    // stays 32 by 32 pixels whatever the font.
    const QRect place = units.ToPixels(7, 7, 21, 20);
    icon->setGeometry(place.x(), place.y(), 32, 32);
    icon->setPixmap(LoadInstallerIcon(kProgramIconId, 32));
    m_cancel = FindControlAs<QPushButton>(this, winplat::IDCANCEL);
    m_text = FindControlAs<QLabel>(this, kStageTextId);
    m_progress = FindControlAs<QProgressBar>(this, kProgressBarId);
    connect(m_cancel, &QPushButton::clicked, this, &UnpackProgressDlg::OnCancelClicked);
}

int UnpackProgressDlg::OnUnpackPercent(int percent)
{
    // The range is set again because the preparing stage leaves the bar at 0 to 0, where a value
    // shows nothing.
    m_progress->setRange(0, 100);
    m_progress->setValue(percent);
    m_received.append(percent);
    emit percentReceived(percent);
    return m_cancelled.load() ? 0 : 1;
}

int UnpackProgressDlg::OnUnpackStage(int stage)
{
    if (stage == Extracting)
        SetExtractingStage();
    else if (stage == Preparing)
        SetPreparingStage();
    return 0;
}

void UnpackProgressDlg::SetExtractingStage()
{
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_text->setText(winplat::LoadString(1057));
    m_cancel->setEnabled(true);
}

void UnpackProgressDlg::SetPreparingStage()
{
    // A range of 0 to 0 is Qt's running (marquee) bar.
    m_progress->setRange(0, 100);
    m_progress->setValue(100);
    m_progress->setRange(0, 0);
    m_text->setText(winplat::LoadString(1056));
    m_cancel->setEnabled(false);
}

void UnpackProgressDlg::OnCancelClicked()
{
    m_cancelled.store(true);
    m_cancel->setEnabled(false);
}

void UnpackProgressDlg::reject()
{
    // QDialog::reject is never called, so the window stays open; while Cancel is disabled, Escape
    // and the close button do nothing.
    if (m_cancel->isEnabled())
        OnCancelClicked();
}

CProgressThread::CProgressThread() = default;

CProgressThread::~CProgressThread()
{
    ExitInstance();
}

bool CProgressThread::InitInstance()
{
    if (m_dialog)
        return true;
    m_dialog = new UnpackProgressDlg(m_parent);
    // Reset so the first percentage for a new window, 0 included, is always queued.
    m_lastSent.store(-1);
    if (m_startExtracting)
        m_dialog->SetExtractingStage();
    else
        m_dialog->SetPreparingStage();
    m_dialog->show();
    BringWindowToFront(m_dialog);
    return true;
}

void CProgressThread::ExitInstance()
{
    delete m_dialog;
    m_dialog = nullptr;
}

int CProgressThread::SendPercent(int percent)
{
    UnpackProgressDlg* dialog = m_dialog;
    if (!dialog)
        return 1;
    // The atomic exchange stores the new value and returns the old one; only a change queues a
    // call, which the window's event loop runs on its own thread. Many chunks at 42% queue one
    // call.
    if (m_lastSent.exchange(percent) != percent)
        QMetaObject::invokeMethod(dialog, [dialog, percent] { dialog->OnUnpackPercent(percent); },
                                  Qt::QueuedConnection);
    // The cancelled flag is read directly, so the worker sees a Cancel even when nothing was
    // queued.
    return dialog->IsCancelled() ? 0 : 1;
}

void CProgressThread::SendStage(int stage)
{
    if (m_dialog)
        m_dialog->OnUnpackStage(stage);
}

#include "moc_unpackprogressdlg.cpp"
