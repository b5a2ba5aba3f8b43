#ifndef KYLAGREEMENTWIDGET_H
#define KYLAGREEMENTWIDGET_H

#include "kyldialog.h"

class QGroupBox;
class QPushButton;
class QShowEvent;
class QTextBrowser;

// Shows the wallet's public offer (the resource ":/strings/agreement.html",
// displayed as it stands) and lets the customer accept or decline it. It
// opens over the sign-in with the keyboard in the text; only a button
// answers it (Enter presses neither).
class KylAgreementWidget : public KylDialog
{
    Q_OBJECT

public:
    static const QString kOfferResource;  // ":/strings/agreement.html"

    explicit KylAgreementWidget(QWidget* parent = nullptr);
    ~KylAgreementWidget() override;

    // Loads the offer afresh and runs the dialog modally: 1 "Принять",
    // 0 "Отклонить", Escape or the close button; -1 when the offer text
    // cannot be opened (nothing is shown then).
    int LoadAgreement();

    struct Ui
    {
        QGroupBox* agreementGroupBox = nullptr;
        QTextBrowser* agreementView = nullptr;
        QPushButton* acceptButton = nullptr;
        QPushButton* declineButton = nullptr;
    };

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui* ui = nullptr;
};

#endif // KYLAGREEMENTWIDGET_H
