#ifndef SETROVA_SETUPTYPEDLG_H
#define SETROVA_SETUPTYPEDLG_H

#include <QFont>

#include "bitmapdialog.h"

class QLabel;
class QPushButton;

// The setup-type page (template 1003): "Install now" or "Custom", each ending
// the page with IDOK; the type is read afterwards.
class CSetupTypeDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    enum SetupType { NoType = -1, InstallNow = 0, Custom = 1 };

    CSetupTypeDlg(const QString& caption, QWidget* parent = nullptr);

    int SetupType() const { return m_setupType; }
    void OnCancel() override;

protected:
    void OnInitDialog() override;

private:
    void Choose(int type);

    QLabel* m_header;
    QFont m_headerFont;
    QPushButton* m_installNow;
    QFont m_installNowFont;
    QPushButton* m_custom;
    QFont m_customFont;
    QString m_caption;
    int m_setupType = NoType;
};

#endif // SETROVA_SETUPTYPEDLG_H
