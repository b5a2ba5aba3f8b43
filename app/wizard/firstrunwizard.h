#ifndef FIRSTRUNWIZARD_H
#define FIRSTRUNWIZARD_H

#include <QWizard>

class GenerateKeysPage;
class LoadDictionariesPage;
class ProcessingSettingsPage;
class UserSettingsPage;

// The first-run wizard: server group and proxy (page 0), key generation and
// registration (1), first dictionaries load (2) and the administrator's
// password (3). Accepted (1) on Finish of the last page, rejected (0) on
// Cancel or when closed.
class FirstRunWizard : public QWizard
{
    Q_OBJECT

public:
    enum PageId { ProcessingSettings = 0, GenerateKeys = 1, LoadDictionaries = 2, UserSettings = 3 };

    explicit FirstRunWizard(QWidget* parent = nullptr);
    ~FirstRunWizard() override;

    ProcessingSettingsPage* ProcessingPage() const { return processingPage; }
    GenerateKeysPage* KeysPage() const { return keysPage; }
    LoadDictionariesPage* DictionariesPage() const { return dictionariesPage; }
    UserSettingsPage* PasswordPage() const { return passwordPage; }

private slots:
    void OnPageChanged(int id);

private:
    ProcessingSettingsPage* processingPage = nullptr;
    GenerateKeysPage* keysPage = nullptr;
    LoadDictionariesPage* dictionariesPage = nullptr;
    UserSettingsPage* passwordPage = nullptr;
};

#endif // FIRSTRUNWIZARD_H
