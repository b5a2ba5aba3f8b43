#ifndef KYLDIALOG_H
#define KYLDIALOG_H

#include <QDialog>

class QCloseEvent;
class QHideEvent;

// What every wallet dialog shares: the one road by which it ends. Escape (the
// dialog's reject), its "Отмена", the title bar's close button, its accept,
// a hide by its owner and the cabinet's end all arrive at Ended(), where the
// dialog stops the scan it started, closes the dialogs it opened and forgets
// the payment or sign-in it had in flight. A dialog that has ended sends
// nothing more for what it was doing, and gives up the requests it asked
// (walletui::WalletAsker): those still on the workstation are never sent,
// and the replies of those sent, when they come, reach nobody.
//
// Ended() may run more than once for one end (done() hides the dialog, and
// a hidden dialog closed ends again): what it does must hold when repeated.
class KylDialog : public QDialog
{
    Q_OBJECT

public:
    explicit KylDialog(QWidget* parent = nullptr);
    ~KylDialog() override;

    // Every end of a shown dialog: accept(), reject() (Escape, "Отмена") and
    // the close button (QDialog's closeEvent rejects).
    void done(int result) override;

protected:
    // Stops what this dialog started; called on every road out of it.
    virtual void Ended() {}

    // A dialog closed while hidden ends what it started too.
    void closeEvent(QCloseEvent* event) override;
    // A dialog hidden by its owner (not a minimised window) has ended.
    void hideEvent(QHideEvent* event) override;
};

#endif // KYLDIALOG_H
