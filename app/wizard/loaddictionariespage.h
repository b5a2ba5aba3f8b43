#ifndef LOADDICTIONARIESPAGE_H
#define LOADDICTIONARIESPAGE_H

#include <QElapsedTimer>
#include <QStringList>
#include <QWizardPage>

class QLineEdit;
class QProgressBar;
class QPushButton;

// Third page of the first-run wizard: sends the full reference request and
// follows the first dictionaries load that MainWindow::OnDictionariesLoaded
// stores, then the provider pictures. On success it writes the chosen server
// group into the settings and saves the configuration.
class LoadDictionariesPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit LoadDictionariesPage(QWidget* parent = nullptr);

    bool IsCompleted() const { return completed; }
    bool IsWaiting() const { return waiting; }
    // Shows the load that an earlier run of the wizard stored: the page is
    // done; the chosen group goes into the settings again, which are saved.
    void MarkLoaded();

public slots:
    void OnRequestCompleted(bool success);
    void OnInitOperationProgress(int minimum, int maximum);
    void OnUpdateOperationProgress(int value);
    void OnPictureFailed(const QString& reason);
    void OnInitTaskProgress(int operations);
    void OnOperationsInTaskPerformed(int operations);

private slots:
    void on_updateDictionariesButton_clicked();

private:
    void Notify(int level, const QString& text) const;
    // The chosen group into the settings, then saved; false when saving failed.
    bool SaveGroupSettings();
    // Once every picture asked for is answered (stored or failed) the page
    // stops listening, and says which failed and why.
    void FinishPicturesWhenAnswered();
    void ListenForPictures(bool listen);

    bool completed = false;
    bool waiting = false;
    // Store operations counted but not yet shown on the dictionaries bar: the
    // bar moves when its percentage changes, at most every kProgressShowMs
    // (`shown` runs from its last move), and at the end, not once per record
    // (a load stores tens of thousands of records, and a bar whose text
    // changes repaints itself at once, in the middle of the store).
    int unshownOperations = 0;
    QElapsedTimer shown;
    // Pictures asked for that were not stored, and their distinct reasons.
    int failedPictures = 0;
    QStringList pictureFailures;
    QLineEdit* dictionariesPageCompleted = nullptr;
    QProgressBar* dictionariesProgressBar = nullptr;
    QProgressBar* logosProgressBar = nullptr;
    QPushButton* updateDictionariesButton = nullptr;
};

#endif // LOADDICTIONARIESPAGE_H
