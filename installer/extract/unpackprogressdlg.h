#ifndef SETROVA_UNPACKPROGRESSDLG_H
#define SETROVA_UNPACKPROGRESSDLG_H

#include <QDialog>
#include <QList>

#include <atomic>

class QLabel;
class QProgressBar;
class QPushButton;

// The extraction window (template 1029, "Halvaron Setup"): the extraction
// percentage with Cancel, then a running bar while the package is prepared.
// It lives on the GUI thread; the extraction worker reaches it by queued calls
// and reads the cancelled answer atomically.
class UnpackProgressDlg : public QDialog
{
    Q_OBJECT

public:
    enum Stage { Extracting = 1, Preparing = 2 };

    explicit UnpackProgressDlg(QWidget* parent = nullptr);

    // WM_USER+200: the bar shows percent; 1 while not cancelled, 0 once cancelled.
    int OnUnpackPercent(int percent);
    // WM_USER+201: 1 extracting, 2 preparing, other values nothing; answers 0.
    int OnUnpackStage(int stage);
    void SetExtractingStage();
    void SetPreparingStage();
    // Cancel: remembered, and the button disabled; the window stays.
    void OnCancelClicked();

    // Read from any thread.
    bool IsCancelled() const { return m_cancelled.load(); }

    QProgressBar* ProgressBar() const { return m_progress; }
    QLabel* StageText() const { return m_text; }
    QPushButton* CancelButton() const { return m_cancel; }
    // Every percentage received, in order (for the window's own checks).
    const QList<int>& PercentagesReceived() const { return m_received; }

signals:
    void percentReceived(int percent);

public slots:
    // Escape and the close button press Cancel while it is enabled; the
    // window never closes itself.
    void reject() override;

private:
    QPushButton* m_cancel;
    QLabel* m_text;
    QProgressBar* m_progress;
    std::atomic<bool> m_cancelled{false};
    QList<int> m_received;
};

// The Linux form of the installer's progress thread: the window stays on the
// GUI thread (widgets live only there) and the work moves to a worker.
// InitInstance shows the window in its first stage; ExitInstance destroys it.
class CProgressThread
{
public:
    CProgressThread();
    virtual ~CProgressThread();
    CProgressThread(const CProgressThread&) = delete;
    CProgressThread& operator=(const CProgressThread&) = delete;

    // Creates and shows the window (GUI thread); true once it is on screen.
    bool InitInstance();
    // Destroys the window (GUI thread).
    void ExitInstance();
    bool Started() const { return m_dialog != nullptr; }
    UnpackProgressDlg* Dialog() const { return m_dialog; }

    // From the worker: hands the percentage to the window and returns its
    // answer (0 once cancelled). A percentage equal to the last one handed
    // over changes nothing on screen and is not queued again (a large package
    // has thousands of chunks per percent); the answer is read every time.
    virtual int SendPercent(int percent);
    // From the GUI thread: the window's stage.
    void SendStage(int stage);

    bool m_startExtracting = true;
    QWidget* m_parent = nullptr;

private:
    UnpackProgressDlg* m_dialog = nullptr;
    std::atomic<int> m_lastSent{-1};
};

#endif // SETROVA_UNPACKPROGRESSDLG_H
