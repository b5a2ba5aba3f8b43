#ifndef KYLDIALOG_H
#define KYLDIALOG_H

#include <QDialog>
#include <QString>

class QCloseEvent;
class QHideEvent;
class QKeyEvent;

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
//
// Escape ends a dialog that holds nothing at once. A dialog holding typed
// work, or a change on its way to the server (walletui::WalletAsker::
// AskChange), asks first (EscapeQuestion), "Нет" by default: one Escape and
// one Enter leave it as it was. Ended after "Да", a change on its way is
// given up and the customer is told it may have been made.
class KylDialog : public QDialog
{
    Q_OBJECT

public:
    static const QString kEscapeTitle;       // "Закрытие окна"
    static const QString kTypedWorkLost;      // typed work would be lost
    static const QString kChangeLeftUnseen;   // a change's answer would not be shown

    explicit KylDialog(QWidget* parent = nullptr);
    ~KylDialog() override;

    // Every end of a shown dialog: accept(), reject() (Escape, "Отмена") and
    // the close button (QDialog's closeEvent rejects).
    void done(int result) override;

protected:
    // Stops what this dialog started; called on every road out of it.
    virtual void Ended() {}
    // What Escape asks before it ends the dialog: kChangeLeftUnseen while a
    // change the dialog asked is on its way, kTypedWorkLost while it holds
    // typed work; empty when nothing would be lost.
    virtual QString EscapeQuestion() const { return QString(); }

    // Escape: ends the dialog, asking first what EscapeQuestion names.
    void keyPressEvent(QKeyEvent* event) override;
    // A dialog closed while hidden ends what it started too.
    void closeEvent(QCloseEvent* event) override;
    // A dialog hidden by its owner (not a minimised window) has ended.
    void hideEvent(QHideEvent* event) override;
};

#endif // KYLDIALOG_H
