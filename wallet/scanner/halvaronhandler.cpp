/*
 * Wraps one Halvaron object for the GUI thread. InitScanner initialises it once.
 * StartIdentifySession and StartEnrollSession claim the scanner through BeginScan and run the
 * blocking scan on a QtConcurrent worker, and every scanner signal is relayed as a LoggingNeeded
 * entry. The futures of started workers are kept in m_workers, so IsScanRunning and the destructor
 * can account for scans that are still inside the library or still emitting. The Connect helpers
 * let other objects attach directly to the scanner's signals.
 */
#include "halvaronhandler.h"

#include "halvaron.h"

#include <QtConcurrent/QtConcurrentRun>

// The scanner has no parent and is deleted by the destructor. Both objects are created on this
// thread, so signals emitted from a worker thread reach these slots queued.
HalvaronHandler::HalvaronHandler(QObject* parent) : QObject(parent), m_scanner(new Halvaron())
{
    connect(m_scanner, &Halvaron::ScanError, this, &HalvaronHandler::OnScanErrorOccured);
    connect(m_scanner, &Halvaron::IdentifyTemplate, this, &HalvaronHandler::OnIdentifyTemplateReceived);
    connect(m_scanner, &Halvaron::EnrollTemplate, this, &HalvaronHandler::OnEnrollTemplateReceived);
    connect(m_scanner, &Halvaron::FirstFingerTouchRequested, this, &HalvaronHandler::OnFirstFingerTouchRequested);
    connect(m_scanner, &Halvaron::AnotherFingerTouchRequested, this,
            &HalvaronHandler::OnAnotherFingerTouchRequested);
    connect(m_scanner, &Halvaron::RemoveFingerRequested, this, &HalvaronHandler::OnRemoveFingerRequested);
    connect(m_scanner, &Halvaron::FingerprintBitmapReceived, this, &HalvaronHandler::OnFingerprintBitmapReceived);
    connect(m_scanner, &Halvaron::Log, this, &HalvaronHandler::OnLoggingNeeded);
}

HalvaronHandler::~HalvaronHandler()
{
    // A scan still in the library ends at its next callback; the scanner
    // (and with it the library) goes only after every worker has returned.
    m_scanner->StopScan();
    disconnect(m_scanner, nullptr, this, nullptr);
    WaitForScans();
    delete m_scanner;
    m_scanner = nullptr;
}

bool HalvaronHandler::InitScanner()
{
    // Success is cached; after a failure the next call tries Initialize again.
    if (!m_initialised)
        m_initialised = m_scanner->Initialize();
    return m_initialised;
}

bool HalvaronHandler::StartIdentifySession()
{
    return StartSession(true);
}

bool HalvaronHandler::StartEnrollSession()
{
    return StartSession(false);
}

bool HalvaronHandler::StartSession(bool identify)
{
    // Checks the handler's own flag, so a session is refused until InitScanner has succeeded.
    if (!m_initialised) {
        emit LoggingNeeded(LogEntry(2, identify ? "Unable to start identify session, scanner not inited"
                                                : "Unable to start enroll session, scanner not inited"));
        return false;
    }
    // BeginScan both claims the scanner and sets the scan-active flag, so the worker starts with
    // the callback answering continue.
    if (!m_scanner->BeginScan()) {
        emit LoggingNeeded(LogEntry(2, identify ? "Unable to start identify session, another scan is running"
                                                : "Unable to start enroll session, another scan is running"));
        return false;
    }
    // Finished futures are dropped before the new one is added, so the list holds only scans that
    // may not yet have returned.
    m_workers.removeIf([](const QFuture<void>& worker) { return worker.isFinished(); });
    // The worker runs on the global thread pool, and the scanner clears its own running mark when
    // the library returns.
    m_workers.append(identify ? QtConcurrent::run(&HalvaronHandler::IdentifyWorker, this)
                              : QtConcurrent::run(&HalvaronHandler::EnrollWorker, this));
    return true;
}

void HalvaronHandler::IdentifyWorker()
{
    m_scanner->Identify();
}

void HalvaronHandler::EnrollWorker()
{
    m_scanner->Enroll();
}

void HalvaronHandler::StopScan()
{
    m_scanner->StopScan();
}

void HalvaronHandler::SetMaxModels(int count)
{
    m_scanner->SetMaxModels(count);
}

uchar* HalvaronHandler::GetImageBuffer()
{
    return m_scanner->GetImageBuffer();
}

bool HalvaronHandler::IsScanRunning()
{
    // The scanner's mark clears before the result is emitted, and the future finishes only after
    // Scan returns, so together they cover the whole scan including its signals.
    m_workers.removeIf([](const QFuture<void>& worker) { return worker.isFinished(); });
    return m_scanner->ScanRunning() || !m_workers.isEmpty();
}

void HalvaronHandler::WaitForScans()
{
    // Blocks the calling thread until every started scan has returned.
    for (QFuture<void>& worker : m_workers)
        worker.waitForFinished();
    m_workers.clear();
}

bool HalvaronHandler::Connect(const char* signal, QObject* receiver, const char* member)
{
    // A string-based connection, so a signal or member signature that does not match gives false
    // instead of a compile error.
    return bool(QObject::connect(m_scanner, signal, receiver, member, Qt::AutoConnection));
}

// Each of these helpers attaches the receiver directly to the scanner, alongside the handler's own
// relays.
bool HalvaronHandler::ConnectScanError(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(ScanError()), receiver, member);
}

bool HalvaronHandler::ConnectLog(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(Log(LogEntry)), receiver, member);
}

bool HalvaronHandler::ConnectIdentifyTemplate(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(IdentifyTemplate(QByteArray)), receiver, member);
}

bool HalvaronHandler::ConnectEnrollTemplate(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(EnrollTemplate(QByteArray)), receiver, member);
}

bool HalvaronHandler::ConnectFirstFingerTouchRequested(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(FirstFingerTouchRequested()), receiver, member);
}

bool HalvaronHandler::ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(AnotherFingerTouchRequested()), receiver, member);
}

bool HalvaronHandler::ConnectRemoveFingerRequested(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(RemoveFingerRequested()), receiver, member);
}

bool HalvaronHandler::ConnectFingerprintBitmapReceived(QObject* receiver, const char* member)
{
    return Connect(SIGNAL(FingerprintBitmapReceived()), receiver, member);
}

void HalvaronHandler::OnScanErrorOccured()
{
    emit LoggingNeeded(LogEntry(2, "Fingerprint scanner error occured"));
}

void HalvaronHandler::OnLoggingNeeded(LogEntry entry)
{
    emit LoggingNeeded(entry);
}

void HalvaronHandler::OnIdentifyTemplateReceived(QByteArray templ)
{
    // The size logged is the length of the base64 text, not of the raw template.
    emit LoggingNeeded(LogEntry(0, QStringLiteral("Identify template received, [%1] bytes\n").arg(templ.size())));
}

void HalvaronHandler::OnEnrollTemplateReceived(QByteArray templ)
{
    emit LoggingNeeded(LogEntry(0, QStringLiteral("Enroll template received, [%1] bytes\n").arg(templ.size())));
}

void HalvaronHandler::OnFirstFingerTouchRequested()
{
    emit LoggingNeeded(LogEntry(0, "Finger touch requested"));
}

void HalvaronHandler::OnAnotherFingerTouchRequested()
{
    emit LoggingNeeded(LogEntry(0, "Another finger touch requested"));
}

void HalvaronHandler::OnRemoveFingerRequested()
{
    emit LoggingNeeded(LogEntry(0, "Remove finger from scanner requested"));
}

void HalvaronHandler::OnFingerprintBitmapReceived()
{
    // Logs kImageSize because the scanner raises this signal only for frames of exactly that size.
    emit LoggingNeeded(
        LogEntry(0, QStringLiteral("Fingerprint bitmap received, [%1] bytes").arg(Halvaron::kImageSize)));
}

#include "moc_halvaronhandler.cpp"
