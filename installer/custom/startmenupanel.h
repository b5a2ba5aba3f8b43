#ifndef SETROVA_STARTMENUPANEL_H
#define SETROVA_STARTMENUPANEL_H

#include <QFont>
#include <QIcon>

#include "bitmapdialog.h"
#include "panelsupport.h"

class InstallerSession;
class QCheckBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

// The Start-menu panel (template 1010): the name of the product's Start-menu
// folder, the folder of the Start menu's programs folder it goes into (a tree
// of the sandbox's folders) and the desktop box. It applies nothing itself:
// the custom dialog reads it on "Install".
class CStartMenuPanel : public CPanelDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CStartMenuPanel(InstallerSession* session, QWidget* parent);

    void OnInitDialog();
    // Rebuilds the tree from the programs folder.
    void FillTree();
    // The Windows path of the chosen folder: the programs folder, the
    // selected sub-folder's path, and the name.
    QString GetStartMenuFolderPath() const;

    QCheckBox* DesktopBox() const { return m_desktopBox; }
    QLineEdit* NameEdit() const { return m_nameEdit; }
    QTreeWidget* Tree() const { return m_tree; }
    QTreeWidgetItem* RootItem() const { return m_root; }
    const QString& ProgramsFolder() const { return m_programsFolder; }

private:
    QLabel* m_header;
    QFont m_headerFont;
    InstallerSession* m_session;
    QLabel* m_namePrompt;
    QLabel* m_placePrompt;
    QTreeWidget* m_tree;
    QCheckBox* m_desktopBox;
    QLineEdit* m_nameEdit;
    QString m_programsFolder;
    QIcon m_folderIcon;
    QTreeWidgetItem* m_root = nullptr;
};

#endif // SETROVA_STARTMENUPANEL_H
