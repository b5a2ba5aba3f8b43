#ifndef SETROVA_PANELSUPPORT_H
#define SETROVA_PANELSUPPORT_H

#include <QDialog>
#include <QIcon>
#include <QString>

class CMsiException;
class InstallerSession;
class QLabel;
class QTreeWidgetItem;
struct DialogTemplate;

// The base of the custom dialog's panels: a child dialog built from its
// template inside the tab control. Enter and Escape go on to the custom
// dialog (a panel never closes itself), and the wheel never reaches the tab
// row behind it. Showing or hiding the panel calls OnShowWindow.
class CPanelDialog : public QDialog
{
    Q_OBJECT

public:
    CPanelDialog(const DialogTemplate& dialogTemplate, QWidget* parent);

protected:
    virtual void OnShowWindow(bool show) { Q_UNUSED(show); }

    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// The common error box for a session error, captioned with the product name.
void ShowSessionError(QWidget* page, InstallerSession* session, const CMsiException& error);

// A disk-space text ("%d %s" string of the table) for a byte count.
QString DiskSpaceText(unsigned stringId, qint64 bytes);

// Red while flag is set, black otherwise.
void SetWarningColour(QLabel* label, bool red);

// The local path of a Windows path inside the engine's sandbox; empty when it
// cannot be mapped (no sandbox, not a drive path).
QString SandboxHostPath(const QString& windowsPath);
// The Windows form ("X:\a\b") of a local folder inside the sandbox, after
// resolving links; empty when the folder lies outside every drive of the
// sandbox.
QString SandboxWindowsPath(const QString& hostPath);
// The nearest existing folder at or above the local path of a Windows path,
// not above the sandbox's drive folder (the drive, else the root itself, when
// nothing of the path exists or the path is not well formed).
QString NearestSandboxFolder(const QString& windowsPath);

// Whether text starts with a drive letter, a colon and a backslash.
bool IsDrivePath(const QString& text);

// The path with trailing blanks and dots taken off its last folder name
// (unless that would leave nothing, or the name is "." or "..").
QString TrimLastFolderName(const QString& path);

// How deep the Start-menu folder tree goes below the programs folder.
constexpr int kMaxFolderDepth = 32;

// Appends under parent one item per sub-folder of the local folder hostPath
// (sorted by name, links neither shown nor followed), each with its own
// sub-folders down to maxDepth levels. Returns the number of items added; an
// unreadable folder adds nothing.
int AddSubFolderItems(QTreeWidgetItem* parent, const QString& hostPath, const QIcon& icon,
                      int maxDepth = kMaxFolderDepth);

#endif // SETROVA_PANELSUPPORT_H
