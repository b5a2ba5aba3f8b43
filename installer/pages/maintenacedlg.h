#ifndef SETROVA_MAINTENACEDLG_H
#define SETROVA_MAINTENACEDLG_H

#include <QFont>

#include "bitmapdialog.h"

class QLabel;
class QRadioButton;

// The maintenance page (template 1023), shown when the product is installed:
// Add/Remove componets, Repair or Remove all. After IDOK Choice() is 3
// (modify), 2 (repair) or 4 (remove).
class CMaintenaceDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CMaintenaceDlg(const QString& caption, bool hideAddRemove, bool removeOnly, QWidget* parent = nullptr);

    int Choice() const { return m_choice; }
    void OnOK() override;
    void OnCancel() override;

protected:
    void OnInitDialog() override;

private:
    void Tick(QRadioButton* option);

    QString m_caption;
    bool m_hideAddRemove;
    bool m_removeOnly;
    QLabel* m_header;
    QFont m_headerFont;
    QRadioButton* m_addRemove;
    QRadioButton* m_repair;
    QRadioButton* m_remove;
    QFont m_optionFont;
    int m_choice = 0;
    QLabel* m_addRemoveText;
    QLabel* m_repairText;
    QLabel* m_removeText;
};

#endif // SETROVA_MAINTENACEDLG_H
