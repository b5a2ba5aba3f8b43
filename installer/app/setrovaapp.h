#ifndef SETROVA_SETROVAAPP_H
#define SETROVA_SETROVAAPP_H

#include <QString>
#include <QStringList>

#include "installercommandline.h"
#include "msi.h"
#include "services.h"

class InstallerSession;
class QWidget;

// Setrova's run: the command line, then packing or installing. The install
// flow extracts the carried package, opens it, runs its user-interface
// sequence, lets the pages (or the silent switches) choose the operation,
// executes it with the progress window, shows the finish page and offers a
// reboot. The run's exit code tells the outcome: 0 succeeded, 1602 cancelled,
// 1603 failed, a thrown code as it is (1605, 1626, ...), 3010 when a needed
// reboot was not made.
class CSetrovaApp
{
public:
    enum Mode { Install = 1, Repair = 2, Modify = 3, Remove = 4, Update = 5 };

    CSetrovaApp();

    // The Linux form of InitInstance: arguments without the program name;
    // returns the exit code.
    int InitInstance(const QStringList& arguments);
    int RunInstall(const InstallerCommandLine& commandLine);

    QString m_productName;
    QString m_setupCaption;
    int m_installMode = Install;
    QWidget* m_pLastPage = nullptr;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
    bool m_silent = false;
};

// Appends the run's end (its exit code and reason) to the installer log.
bool AppendRunOutcome(const QString& logPath, int exitCode, const QString& reason);

// What a run needs of the screen: the windowing system for a run that may
// show windows; the offscreen platform for one that shows none (a silent
// run); no graphical application at all for packing where no display can be
// reached, whose boxes then go to the standard error stream.
enum class DisplayUse { Windows, Offscreen, Console };
DisplayUse ChooseDisplayUse(const InstallerCommandLine& commandLine, bool displayAvailable);
// Whether a display can be reached: a platform chosen (QT_QPA_PLATFORM) or a
// display named (DISPLAY, WAYLAND_DISPLAY).
bool DisplayAvailable();
// The installer's boxes without a display: the caption and text on the
// standard error stream, answered as a box closed without a button.
class StandardErrorBoxes : public winplat::MessageBoxService
{
public:
    int Show(QWidget* owner, const QString& text, const QString& caption, unsigned type) override;
};

// Sets m_installMode from the product state and the switches (silent) or the
// pages (interactive), and the properties of the chosen operation. Throws
// CMsiException to stop.
void SelectInstallMode(int productState, const InstallerCommandLine& commandLine, CSetrovaApp& app,
                       InstallerSession& session, MSIHANDLE package);
void RunInstallWizard(InstallerSession& session, CSetrovaApp& app);
void RunUpdateDialog(CSetrovaApp& app, InstallerSession& session);
void RunMaintenanceDialog(CSetrovaApp& app, InstallerSession& session, MSIHANDLE package);
// Returns for IDOK; throws 1602 for IDCANCEL and 1603 for anything else.
void CheckDialogResult(int result);
// Asks the system to restart (winplat's reboot service); false with the last error set.
bool RebootSystem();

#endif // SETROVA_SETROVAAPP_H
