#pragma once

// Stands for the wallet main window in tests: the eight slots the main
// program connects the scanner's signals to, recording what arrives and
// whether anything arrived off the window's thread.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

#include "kylrecords.h"

class ScannerWindow : public QObject
{
    Q_OBJECT

public:
    // frame: where the window copies the latest frame from (GetImageBuffer).
    explicit ScannerWindow(std::function<const uchar*()> frame, QObject* parent = nullptr);

    // "error", "identify:B64", "enroll:B64", "first", "another", "remove", "bitmap".
    QStringList events;
    QList<LogEntry> logs;
    QByteArray firstFrame;
    bool offWindowThread = false;

    // The eight members, as the main program names them.
    static QList<QByteArray> Members();

public slots:
    void ScanErrorOccured();
    void ScannerLoggingNeeded(LogEntry entry);
    void OnIdentifyTemplateReceived(QByteArray templ);
    void OnEnrollTemplateReceived(QByteArray templ);
    void OnFirstFingerTouchRequested();
    void OnAnotherFingerTouchRequested();
    void OnRemoveFingerRequested();
    void OnFingerprintBitmapReceived();

private:
    void Check();
    void Add(const QString& event);

    std::function<const uchar*()> m_frame;
};
