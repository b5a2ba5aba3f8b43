#ifndef SETROVA_COMPONENTPANEL_H
#define SETROVA_COMPONENTPANEL_H

#include <QFont>

#include "bitmapdialog.h"
#include "panelsupport.h"

class InstallerSession;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
struct FeatureInfo;

// The components panel (template 1006) of the custom install dialog: one
// check box per feature of the session; every tick or clear is handed to the
// session at once, and "Install" is enabled only while a box is ticked.
class CComponentPanel : public CPanelDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CComponentPanel(InstallerSession* session, QWidget* installButton, QWidget* parent);

    void OnInitDialog();
    void FillList();
    void UpdateDiskSpaceTexts();
    bool NotEnoughSpace() const { return m_notEnoughSpace; }

    QTreeWidget* List() const { return m_featureList; }
    // The record shown by a row (null while the row is being filled).
    static FeatureInfo* Record(const QTreeWidgetItem* item);

protected:
    void OnShowWindow(bool show) override;

private:
    void OnItemChanged(QTreeWidgetItem* item);
    void OnCurrentItemChanged(QTreeWidgetItem* item);
    void ApplyTransition(FeatureInfo* feature, bool ticked);
    void UpdateInstallButton();
    void ShowDescription(QTreeWidgetItem* item);

    QLabel* m_header;
    QFont m_headerFont;
    InstallerSession* m_session;
    QTreeWidget* m_featureList;
    QLabel* m_description;
    bool m_notEnoughSpace = false;
    QLabel* m_spaceRequired;
    QLabel* m_spaceAvailable;
    QWidget* m_installButton;
    bool m_filling = false;
};

#endif // SETROVA_COMPONENTPANEL_H
