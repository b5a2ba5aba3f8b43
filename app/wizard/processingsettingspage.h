#ifndef PROCESSINGSETTINGSPAGE_H
#define PROCESSINGSETTINGSPAGE_H

#include <QWizardPage>

class QComboBox;
class QLineEdit;

// First page of the first-run wizard: the server group of the processing
// server and, where needed, a proxy. It stores nothing: its values are wizard
// fields ("processingUrl", "proxyAddress", "proxyPort", "proxyLogin",
// "proxyPassword", "proxyType") that the next pages read.
class ProcessingSettingsPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ProcessingSettingsPage(QWidget* parent = nullptr);

private:
    QComboBox* processingUrlBox = nullptr;
    QLineEdit* proxyAddressBox = nullptr;
    QLineEdit* proxyPortBox = nullptr;
    QLineEdit* proxyLoginBox = nullptr;
    QLineEdit* proxyPasswordBox = nullptr;
    QComboBox* proxyTypeBox = nullptr;
};

#endif // PROCESSINGSETTINGSPAGE_H
