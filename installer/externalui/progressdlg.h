#ifndef SETROVA_PROGRESSDLG_H
#define SETROVA_PROGRESSDLG_H

#include <QFont>
#include <QPoint>
#include <QString>

#include "bitmapdialog.h"

class QLabel;
class QProgressBar;

// The execution progress window (template 1014): the operation's title and
// icon, the action text and the bar. Modeless, driven by the installer's
// messages. Its close button asks the cancel question and, on Yes, only
// remembers the cancel: the next PROGRESS message answers it. It cannot be
// moved by the user.
class CProgressDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    explicit CProgressDlg(QWidget* parent = nullptr);

    void SetCaption(const QString& caption) { m_caption = caption; }
    void SetActionText(const QString& text);
    void SetProgressPos(int position);
    void ShowCancel(bool show);
    void SetMode(int mode);
    QString GetModeTitle() const;
    // The close command (the title bar's close button): asks, Yes cancels.
    void OnSysCommand();

    // The bar as the installer drives it: range, position and step, with the
    // Windows rules (a position is kept inside the range; a step past the
    // end starts over from the beginning).
    void SetRange(int low, int high);
    void SetStep(int step);
    void StepIt();
    int RangeLow() const { return m_low; }
    int RangeHigh() const { return m_high; }
    int Position() const { return m_position; }
    int Step() const { return m_step; }

    bool Cancelled() const { return m_cancelled; }
    bool CloseRemoved() const { return m_closeRemoved; }
    int Mode() const { return m_mode; }
    QLabel* ActionStatic() const { return m_actionStatic; }
    QLabel* HeaderStatic() const { return m_headerStatic; }
    QProgressBar* ProgressBar() const { return m_progressBar; }

    void OnCancel() override;
    void OnOK() override {}

protected:
    void OnInitDialog() override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ShowBar();

    QString m_caption;
    int m_mode = 0;
    QProgressBar* m_progressBar;
    QLabel* m_actionStatic;
    bool m_closeRemoved = false;
    bool m_cancelled = false;
    QLabel* m_headerStatic;
    QFont m_headerFont;
    int m_low = 0;
    int m_high = 100;
    int m_position = 0;
    int m_step = 10;
    bool m_placed = false;
    QPoint m_place;
};

#endif // SETROVA_PROGRESSDLG_H
