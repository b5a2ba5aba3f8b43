#ifndef FIRSTRUNWIZARD_H
#define FIRSTRUNWIZARD_H

#include <QString>
#include <QWizard>

#include "firstrunprogress.h"

class GenerateKeysPage;
class LoadDictionariesPage;
class ProcessingSettingsPage;
class UserSettingsPage;

// The first-run wizard: server group and proxy (page 0), key generation and
// registration (1), first dictionaries load (2) and the administrator's
// password (3). Accepted (1) on Finish of the last page, rejected (0) on
// Cancel, Escape or when closed, each only after the operator confirmed that
// the data folder is to be deleted. Given the path of the first-run progress
// record, the pages record each step done there and a wizard made again
// after a kill starts at the first step not done.
class FirstRunWizard : public QWizard
{
    Q_OBJECT

public:
    enum PageId { ProcessingSettings = 0, GenerateKeys = 1, LoadDictionaries = 2, UserSettings = 3 };

    // The question asked before the wizard is abandoned (%1: the data folder).
    static const QString kAbortQuestion;

    explicit FirstRunWizard(QWidget* parent = nullptr, const QString& progressPath = QString());
    ~FirstRunWizard() override;

    // What is done so far; saved by the pages as their steps succeed.
    FirstRunProgress& Progress() { return progress; }
    // Writes Progress() to the record (nothing without a record path).
    bool SaveProgress();
    // After a page's own step is done: Enter takes the way on ("Далее", or
    // "Готово" on the last page), never the button that lies after the one
    // just pressed and now disabled ("Назад").
    void HandEnterToWayOn();

public slots:
    // Abandoning the first run deletes the data folder: asks first.
    void reject() override;

    ProcessingSettingsPage* ProcessingPage() const { return processingPage; }
    GenerateKeysPage* KeysPage() const { return keysPage; }
    LoadDictionariesPage* DictionariesPage() const { return dictionariesPage; }
    UserSettingsPage* PasswordPage() const { return passwordPage; }

private slots:
    void OnPageChanged(int id);

private:
    QString progressPath;
    FirstRunProgress progress;
    ProcessingSettingsPage* processingPage = nullptr;
    GenerateKeysPage* keysPage = nullptr;
    LoadDictionariesPage* dictionariesPage = nullptr;
    UserSettingsPage* passwordPage = nullptr;
};

#endif // FIRSTRUNWIZARD_H
