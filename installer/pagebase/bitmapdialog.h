#ifndef SETROVA_BITMAPDIALOG_H
#define SETROVA_BITMAPDIALOG_H

#include <QDialog>
#include <QPixmap>

class QLabel;

// The base of the installer's pages: a dialog whose background is the
// installer's picture (its top-left pixel's colour, the picture in the
// bottom-right corner) and whose controls take the pages' colours. A page
// builds its controls from its template in its constructor; OnInitDialog runs
// once, before the page is first shown (or when a test asks for it). Modal
// results are the Windows ones: IDOK 1, IDCANCEL 2, IDRETRY 4.
class CBitmapDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CBitmapDialog(QWidget* parent = nullptr);

    // Runs the page modally and returns its result.
    int DoModal();
    // Runs OnInitDialog once and gives the controls their colours.
    void EnsureInitialised();
    void EndDialog(int result);
    QWidget* GetDlgItem(int id) const;

    // Escape, the close button and a Cancel button come here (reject).
    virtual void OnCancel();
    // The default OK (accept).
    virtual void OnOK();

    void accept() override;
    void reject() override;

protected:
    virtual void OnInitDialog() {}
    // Gives one control the page colours (for controls made after start-up).
    void ApplyControlColours();

    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_initialised = false;
};

// The corner icon and the cancel question shared by most pages. Not a
// window: a page inherits it beside CBitmapDialog and passes itself as owner.
class CConnerIconMixDlg
{
public:
    explicit CConnerIconMixDlg(QWidget* owner);
    virtual ~CConnerIconMixDlg();

    // The 64 by 64 icon at (11, 11) of the owner; an icon that does not load
    // leaves the static empty.
    void CreateCornerIcon(int iconId);
    // "Are you sure you want to cancel?" with No preselected; true for Yes.
    bool ConfirmCancel();
    QLabel* IconStatic() const { return m_iconStatic; }

protected:
    QPixmap m_hIcon;
    QLabel* m_iconStatic = nullptr;
    QWidget* m_pOwner;
};

// The shared cancel of the pages: ask, and end with IDCANCEL on Yes.
void SharedOnCancel(CBitmapDialog* page, CConnerIconMixDlg* mixin);

#endif // SETROVA_BITMAPDIALOG_H
