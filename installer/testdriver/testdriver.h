#ifndef SETROVA_TESTDRIVER_H
#define SETROVA_TESTDRIVER_H

#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "services.h"

// Works the program's windows for the end-to-end tests, as a user at the
// keyboard would: a script of steps read from the file named by
// SETROVA_TEST_SCRIPT, run one after another at every pass of the event loop.
// Each line is one step ("#" starts a comment):
//   window CLASS           wait for a visible top-level window of that class
//                          not taken before; it becomes the current window
//   text ID                write the text of the current window's control ID
//   click ID               click the button ID
//   check ID on|off        set the check box ID
//   edit ID TEXT           replace the text of the line edit ID
//   tab ID INDEX           choose the tab INDEX of the tab bar ID
//   item ID TEXT on|off    tick or clear the row TEXT of the tree ID
//   select ID TEXT         make the row TEXT the tree's current row
//   close                  close the current window (its close button)
//   answer N               not a step: the next message box is answered N
// Controls are found by id among the current window's descendants, a visible
// one first. The transcript (file SETROVA_TEST_TRANSCRIPT) gets one line per
// event, tab-separated: "window CLASS TITLE" for every top-level window the
// first time it is seen visible, "text ID TEXT", "box CAPTION TEXT TYPE ANSWER"
// for every message box (none is shown), "error STEP REASON" when a step
// cannot be done or waits longer than a minute (the script then stops).
// Nothing runs without SETROVA_TEST_SCRIPT.
class TestDriver : public QObject, public winplat::MessageBoxService
{
    Q_OBJECT

public:
    // The driver when the environment asks for one, else null.
    static std::unique_ptr<TestDriver> FromEnvironment();
    ~TestDriver() override;

    int Show(QWidget* owner, const QString& text, const QString& caption, unsigned type) override;

private:
    TestDriver(QStringList steps, QList<int> answers, const QString& transcript);
    void Tick();
    void NoteWindows();
    // Runs the current step: true when it is done (the next one may run).
    bool RunStep(const QStringList& step);
    QWidget* Control(int id) const;
    void Write(const QStringList& fields);
    void Fail(const QString& reason);

    QStringList m_steps;
    QList<int> m_answers;
    QFile m_transcript;
    QTimer m_timer;
    int m_next = 0;
    qint64 m_stepStarted = 0;
    bool m_busy = false;
    bool m_failed = false;
    QPointer<QWidget> m_current;
    QList<QPointer<QWidget>> m_seen;
    QList<QPointer<QWidget>> m_taken;
    winplat::MessageBoxService* m_previous = nullptr;
};

#endif // SETROVA_TESTDRIVER_H
