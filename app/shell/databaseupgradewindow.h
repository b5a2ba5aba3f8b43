#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

class QLabel;
class QProgressBar;

// Shown while the start takes the upgrade steps of an older database file:
// what is happening, which step of how many and how long it has taken so
// far. It cannot be closed while the steps run (each is one transaction the
// program waits for anyway); it is closed when they are over. The same
// window shows an update's database script while it is tried or run
// (ShowScript), and its new program while it shows that it starts
// (ShowProgramCheck), with the time against the limit. A trial (the script
// tried on a copy, the program started from its trial folder) takes nothing
// the operator works with: the window then stands beside the work, neither
// modal nor taking the keyboard.
class DatabaseUpgradeWindow : public QDialog
{
    Q_OBJECT

public:
    static const QString kTitle;
    static const QString kHeading;
    // The step text while an interrupted step is undone, before the first.
    static const QString kUndoing;

    explicit DatabaseUpgradeWindow(QWidget* parent = nullptr);

    // Step `step` of `steps` (from 1) runs, `permille` thousandths of it done;
    // step 0: an interrupted step is undone before the steps.
    void ShowStep(int step, int steps, int permille = 0);
    // An update's database script is tried (`keep` false) or run: `elapsedMs`
    // of its `limitMs`.
    void ShowScript(bool keep, qint64 elapsedMs, qint64 limitMs);
    static const QString kScriptHeading;
    static const QString kScriptTrialHeading;
    // An update's new program shows that it starts (its self-check), from
    // its trial folder (`inPlace` false) or in its place: `elapsedMs` of its
    // `limitMs`.
    void ShowProgramCheck(bool inPlace, qint64 elapsedMs, qint64 limitMs);
    static const QString kProgramCheckTitle;
    static const QString kProgramCheckHeading;
    // The start waits for the database file `file`, which another program
    // holds: it goes on by itself once the file is free; "Выход" (QuitAsked)
    // gives the wait up.
    void ShowHeldFile(const QString& file);
    static const QString kHeldTitle;
    static const QString kHeldHeading;
    // The steps are over: the window may close, and closes.
    void Finish();
    QString StepText() const;

signals:
    void QuitAsked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void ShowElapsed();
    // Modal while what it shows holds the program (the steps, a script run,
    // the program's start in its place); beside the work during a trial.
    void HoldTheWindow(bool hold);

    QLabel* headingLabel = nullptr;
    QLabel* noteLabel = nullptr;
    QLabel* stepLabel = nullptr;
    QLabel* elapsedLabel = nullptr;
    QProgressBar* bar = nullptr;
    class QPushButton* quitButton = nullptr;
    QElapsedTimer clock;
    QTimer ticker;
    bool finished = false;
};
