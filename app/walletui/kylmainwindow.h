#ifndef KYLMAINWINDOW_H
#define KYLMAINWINDOW_H

#include <QByteArray>
#include <QMainWindow>

#include "kylrecords.h"

// The wallet main window; receives the fingerprint scanner's signals.
class KylMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit KylMainWindow(QWidget* parent = nullptr);

    // Shows the window for the session held by the main window.
    void ShowSession();

    // Which window started the current scanner session; a window that starts
    // a scan sets all three first.
    bool identifyForAuth = false;
    bool enrollForSettings = false;
    bool identifyForPayment = false;

public slots:
    void ScanErrorOccured();
    void ScannerLoggingNeeded(LogEntry entry);
    void OnIdentifyTemplateReceived(QByteArray fingerTemplate);
    void OnEnrollTemplateReceived(QByteArray fingerTemplate);
    void OnFirstFingerTouchRequested();
    void OnAnotherFingerTouchRequested();
    void OnRemoveFingerRequested();
    void OnFingerprintBitmapReceived();
};

#endif // KYLMAINWINDOW_H
