#ifndef SETROVA_FINISHDLG_H
#define SETROVA_FINISHDLG_H

#include <QPixmap>

#include "bitmapdialog.h"

class QLabel;

// The finish page (template 1019): the outcome of the operation that ran, with
// its icon. Finish gives IDOK; Escape and the close button IDCANCEL, without a
// question.
class CFinishDlg : public CBitmapDialog
{
    Q_OBJECT

public:
    enum Outcome { Succeeded = 1, Cancelled = 2, Interrupted = 3 };

    CFinishDlg(const QString& caption, const QString& productName, int operation, int outcome,
               const QString& customText, QWidget* parent = nullptr);

    // The text shown: a succeeded run's custom text with each "%s" replaced by
    // the product name, otherwise the string of the operation and outcome.
    static QString ResultText(const QString& productName, int operation, int outcome, const QString& customText);
    // The outcome's icon id (1020, 1021, 1022), 0 for none.
    static int OutcomeIconId(int outcome);
    QLabel* IconStatic() const { return m_iconStatic; }

protected:
    void OnInitDialog() override;

private:
    QString m_caption;
    QString m_productName;
    int m_operation;
    int m_outcome;
    QString m_customText;
    QPixmap m_icon;
    QLabel* m_iconStatic = nullptr;
    QLabel* m_result;
};

#endif // SETROVA_FINISHDLG_H
