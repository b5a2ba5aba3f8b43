#ifndef ENCASHMENTDETAILSWIDGET_H
#define ENCASHMENTDETAILSWIDGET_H

#include <QWidget>

#include "encashmentsummary.h"

class QPushButton;
class QTextEdit;

// The summary of the open encashment period, read once when the window is
// made (a stretch of payments at a time, the window answering meanwhile;
// until it is read the window says it is counting); its apply button asks
// for the period to be closed, once the operator has said "Да" to a question
// that names the period and its sum.
class EncashmentDetailsWidget : public QWidget
{
    Q_OBJECT

public:
    EncashmentDetailsWidget(Encashment period, QWidget* parent = nullptr);

    // Shown while the period's payments are counted.
    static const QString kCounting;
    // The question before the period is closed.
    static const QString kCloseTitle;
    static const QString kNoRights;

    const EncashmentSummary& Summary() const { return summary; }
    bool Counted() const { return counted; }

signals:
    void OnPerformEncashmentNeeded();
    void OnEncashmentCancelled();
    // The summary has been read and is shown.
    void SummaryShown();

public slots:
    void OnPerformEncashmentButtonClicked();
    void OnCancelEncashmentButtonClicked();

protected:
    // Enter presses the button the keyboard is on (the ✓ asks before the
    // period is closed), Escape is the ✗.
    void keyPressEvent(QKeyEvent* event) override;
    // Opens over the middle of the journal that made it, seen whole with its
    // buttons.
    void showEvent(QShowEvent* event) override;

private:
    EncashmentSummary summary;
    bool counted = false;
    QTextEdit* detailsView = nullptr;
    QPushButton* performButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

#endif // ENCASHMENTDETAILSWIDGET_H
