#ifndef KYLAUTHWINDOW_H
#define KYLAUTHWINDOW_H

#include <QDialog>

// The wallet sign-in dialog (fingerprint or login and password).
class KylAuthWindow : public QDialog
{
    Q_OBJECT

public:
    explicit KylAuthWindow(QWidget* parent = nullptr);

    // Starts a wallet sign-in: fingerprint mode when the scanner can be used,
    // login mode otherwise; then shows the dialog.
    void StartAuthorization();

    bool FingerprintMode() const { return fingerprintMode; }

private:
    bool fingerprintMode = false;
};

#endif // KYLAUTHWINDOW_H
