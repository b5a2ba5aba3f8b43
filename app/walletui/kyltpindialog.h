#ifndef KYLTPINDIALOG_H
#define KYLTPINDIALOG_H

#include "kyldialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

// Asks the customer for the one-time code the wallet server sent by SMS.
// Its owner sets the title and the attempts left, shows it, and receives the
// code through PinEntered; the dialog sends nothing itself. Not modal: it
// opens over the window it asks for, with the keyboard in its box, and Enter
// is "Ok"; Escape and the title bar's close button only hide it (only
// "Отмена" is PinEnterRejected). However it ends, the code typed into it
// goes with it.
class KylTpinDialog : public KylDialog
{
    Q_OBJECT

public:
    static const QString kNoCode;  // "Не введен TPIN"

    explicit KylTpinDialog(QWidget* parent = nullptr);
    ~KylTpinDialog() override;

    // -1 empties the attempts label; any other number shows
    // "Количество попыток ввода: N".
    void SetAttemptsCount(int attempts);
    // Empties the code field and shows the dialog over the window it asks
    // for, with the keyboard in the code field; returns at once.
    void ClearAndShow();

    struct Ui
    {
        QLabel* pincountInfoLabel = nullptr;
        QLabel* tpinLabel = nullptr;
        QLineEdit* tpinBox = nullptr;
        QPushButton* okButton = nullptr;
        QPushButton* cancelButton = nullptr;
    };

signals:
    void PinEnterRejected();
    void PinEntered(QString code);

private slots:
    void OnOKButtonClicked();
    void OnCancellButtonClicked();

protected:
    void Ended() override;

private:
    Ui* ui = nullptr;
};

#endif // KYLTPINDIALOG_H
