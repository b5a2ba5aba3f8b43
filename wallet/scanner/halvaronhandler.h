#ifndef HALVARONHANDLER_H
#define HALVARONHANDLER_H

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>

#include "kylrecords.h"

class Halvaron;

// Scan sessions: owns the one scanner binding, initialises the scanner once,
// runs each identification or enrolment scan on a thread of the global pool
// and connects the scanner's signals to the wallet windows. One scan at a
// time; destruction stops a running scan and waits for it before the scanner
// library is terminated.
class HalvaronHandler : public QObject
{
    Q_OBJECT

public:
    explicit HalvaronHandler(QObject* parent = nullptr);
    ~HalvaronHandler() override;

    // Initialises the scanner unless an earlier call succeeded; a failed
    // attempt is tried again on the next call.
    bool InitScanner();
    bool StartIdentifySession();
    bool StartEnrollSession();
    // Ends the running scan at the scanner library's next callback.
    void StopScan();
    void SetMaxModels(int count);
    // The latest frame (320 x 480 bytes, inverted), for the GUI thread.
    uchar* GetImageBuffer();

    bool ConnectScanError(QObject* receiver, const char* member);
    bool ConnectLog(QObject* receiver, const char* member);
    bool ConnectIdentifyTemplate(QObject* receiver, const char* member);
    bool ConnectEnrollTemplate(QObject* receiver, const char* member);
    bool ConnectFirstFingerTouchRequested(QObject* receiver, const char* member);
    bool ConnectAnotherFingerTouchRequested(QObject* receiver, const char* member);
    bool ConnectRemoveFingerRequested(QObject* receiver, const char* member);
    bool ConnectFingerprintBitmapReceived(QObject* receiver, const char* member);

    // True while a scan's worker has not returned.
    bool IsScanRunning();
    // Waits for every scan worker to return.
    void WaitForScans();

    Halvaron* Scanner() const { return m_scanner; }

signals:
    void LoggingNeeded(LogEntry entry);

public slots:
    virtual void OnScanErrorOccured();
    virtual void OnLoggingNeeded(LogEntry entry);
    virtual void OnIdentifyTemplateReceived(QByteArray templ);
    virtual void OnEnrollTemplateReceived(QByteArray templ);
    virtual void OnFirstFingerTouchRequested();
    virtual void OnAnotherFingerTouchRequested();
    virtual void OnRemoveFingerRequested();
    virtual void OnFingerprintBitmapReceived();

private:
    bool StartSession(bool identify);
    bool Connect(const char* signal, QObject* receiver, const char* member);
    void IdentifyWorker();
    void EnrollWorker();

    Halvaron* m_scanner = nullptr;
    bool m_initialised = false;
    QList<QFuture<void>> m_workers;  // GUI thread only
};

#endif // HALVARONHANDLER_H
