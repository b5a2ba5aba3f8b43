/*
 * Records every slot call as a short event string or log entry, and sets offWindowThread when a
 * call runs on a thread other than the object's own. The bitmap slot also copies the first frame
 * that the frame source returns.
 */
#include "scannerwindow.h"

#include <QThread>

#include "hlvapi.h"

ScannerWindow::ScannerWindow(std::function<const uchar*()> frame, QObject* parent)
    : QObject(parent), m_frame(std::move(frame))
{
}

QList<QByteArray> ScannerWindow::Members()
{
    // The leading 1 is the code that Qt's SLOT() macro puts before a slot signature, so these
    // strings can be passed where SLOT(...) text is expected.
    return {"1ScanErrorOccured()",
            "1ScannerLoggingNeeded(LogEntry)",
            "1OnIdentifyTemplateReceived(QByteArray)",
            "1OnEnrollTemplateReceived(QByteArray)",
            "1OnFirstFingerTouchRequested()",
            "1OnAnotherFingerTouchRequested()",
            "1OnRemoveFingerRequested()",
            "1OnFingerprintBitmapReceived()"};
}

void ScannerWindow::Check()
{
    // The flag is only ever set and never cleared, so a single call from another thread stays
    // visible until the test reads it.
    if (QThread::currentThread() != thread())
        offWindowThread = true;
}

void ScannerWindow::Add(const QString& event)
{
    Check();
    events.append(event);
}

void ScannerWindow::ScanErrorOccured()
{
    Add(QStringLiteral("error"));
}

void ScannerWindow::ScannerLoggingNeeded(LogEntry entry)
{
    Check();
    logs.append(entry);
}

void ScannerWindow::OnIdentifyTemplateReceived(QByteArray templ)
{
    Add(QStringLiteral("identify:") + QString::fromLatin1(templ));
}

void ScannerWindow::OnEnrollTemplateReceived(QByteArray templ)
{
    Add(QStringLiteral("enroll:") + QString::fromLatin1(templ));
}

void ScannerWindow::OnFirstFingerTouchRequested()
{
    Add(QStringLiteral("first"));
}

void ScannerWindow::OnAnotherFingerTouchRequested()
{
    Add(QStringLiteral("another"));
}

void ScannerWindow::OnRemoveFingerRequested()
{
    Add(QStringLiteral("remove"));
}

void ScannerWindow::OnFingerprintBitmapReceived()
{
    Add(QStringLiteral("bitmap"));
    const uchar* frame = m_frame ? m_frame() : nullptr;
    // Only the first non-null frame is kept, and later bitmaps leave it unchanged. The copy is
    // width times height bytes read from the pointer the source returned.
    if (firstFrame.isEmpty() && frame)
        firstFrame = QByteArray(reinterpret_cast<const char*>(frame), HLV_FRAME_WIDTH * HLV_FRAME_HEIGHT);
}

#include "moc_scannerwindow.cpp"
