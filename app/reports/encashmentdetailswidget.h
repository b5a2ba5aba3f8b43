#ifndef ENCASHMENTDETAILSWIDGET_H
#define ENCASHMENTDETAILSWIDGET_H

#include <QWidget>

#include "encashmentsummary.h"

class QPushButton;
class QTextEdit;

// The summary of the open encashment period, computed once when the window
// is made; its apply button asks for the period to be closed.
class EncashmentDetailsWidget : public QWidget
{
    Q_OBJECT

public:
    EncashmentDetailsWidget(Encashment period, QWidget* parent = nullptr);

    const EncashmentSummary& Summary() const { return summary; }

signals:
    void OnPerformEncashmentNeeded();
    void OnEncashmentCancelled();

public slots:
    void OnPerformEncashmentButtonClicked();
    void OnCancelEncashmentButtonClicked();

protected:
    // Enter is the ✓ (close the period), Escape the ✗.
    void keyPressEvent(QKeyEvent* event) override;

private:
    EncashmentSummary summary;
    QTextEdit* detailsView = nullptr;
    QPushButton* performButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

#endif // ENCASHMENTDETAILSWIDGET_H
