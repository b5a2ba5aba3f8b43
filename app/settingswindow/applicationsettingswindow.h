#ifndef APPLICATIONSETTINGSWINDOW_H
#define APPLICATIONSETTINGSWINDOW_H

#include <QTabWidget>


// The administration window: processing settings, dictionaries and keys,
// roles, users, printing, the fiscal register and the console, each tab shown,
// disabled or left out by the operator's "Settings" and "Printing" rights.
class ApplicationSettingsWindow : public QTabWidget
{
    Q_OBJECT

public:
    explicit ApplicationSettingsWindow(QWidget* parent = nullptr);

    QWidget* processingSettingsTab = nullptr;
    QWidget* dataAndCryptographyTab = nullptr;
    QWidget* usersRolesTab = nullptr;
    QWidget* usersManagementTab = nullptr;
    QWidget* printSettingsTab = nullptr;
    QWidget* iskraSettingsTab = nullptr;
    QWidget* consoleTab = nullptr;

private:
    QWidget* AddTab(const char* objectName, const QString& title);
};

#endif // APPLICATIONSETTINGSWINDOW_H
