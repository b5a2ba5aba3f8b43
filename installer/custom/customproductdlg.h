#ifndef SETROVA_CUSTOMPRODUCTDLG_H
#define SETROVA_CUSTOMPRODUCTDLG_H

#include <QPointer>
#include <QString>

#include "bitmapdialog.h"

class CBackgroundTabCtrl;
class CComponentPanel;
class CInstallFolderPanel;
class CStartMenuPanel;
class InstallerSession;
class QPushButton;

// The custom install dialog (template 1005): a tab per panel that applies
// (components when the package has several features; install folder and
// Start menu unless only components may change, the Start menu only when the
// package has that folder) and "Install", which hands the Start-menu choices
// to the session and ends with IDOK once the installer accepts the disk
// space. Cancel asks first and ends with IDCANCEL.
class CCustomProductDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    // The panels' numbers, kept in each tab's data.
    enum Panel { ComponentsPanel = 0, InstallFolderPanel = 1, StartMenuPanel = 2 };

    CCustomProductDlg(InstallerSession* session, const QString& caption, bool componentsOnly,
                      QWidget* parent = nullptr);
    ~CCustomProductDlg() override;

    void OnInstall();
    void OnOK() override;
    void OnCancel() override;
    // Shows the panel of a tab and hides the others.
    void OnTabChanged(int index);

    // The panels created for the tabs (null for a panel without a tab).
    CComponentPanel* Components() const;
    CInstallFolderPanel* InstallFolder() const;
    CStartMenuPanel* StartMenu() const;
    CBackgroundTabCtrl* TabControl() const { return m_tabCtrl; }
    QPushButton* InstallButton() const { return m_installButton; }

protected:
    void OnInitDialog() override;

private:
    void AddTab(unsigned titleId, Panel panel);
    QWidget* PanelWindow(int panel) const;

    QString m_caption;
    QPointer<CComponentPanel> m_componentPanel;
    QPointer<CInstallFolderPanel> m_installFolderPanel;
    QPointer<CStartMenuPanel> m_startMenuPanel;
    InstallerSession* m_session;
    bool m_componentsOnly;
    CBackgroundTabCtrl* m_tabCtrl;
    QPushButton* m_installButton;
};

#endif // SETROVA_CUSTOMPRODUCTDLG_H
