#include "applicationsettingswindow.h"

#include <QFileInfo>

#include "shellservices.h"
#include "permissions.h"

ApplicationSettingsWindow::ApplicationSettingsWindow(QWidget* parent) : QTabWidget(parent)
{
    setObjectName(QStringLiteral("ApplicationSettingsWindow"));
    setWindowTitle(QStringLiteral("Параметры системы"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    resize(712, 703);
    setMinimumHeight(700);

    processingSettingsTab = AddTab("processingSettingsTab", QStringLiteral("Платежи и процессинг"));
    dataAndCryptographyTab = AddTab("dataAndCryptographyTab", QStringLiteral("Справочники и ключи"));
    usersRolesTab = AddTab("usersRolesTab", QStringLiteral("Роли пользователей"));
    usersManagementTab = AddTab("usersManagementTab", QStringLiteral("Управление пользователями"));
    printSettingsTab = AddTab("printSettingsTab", QStringLiteral("Параметры печати"));
    iskraSettingsTab = AddTab("iskraSettingsTab", QStringLiteral("ККМ Искра"));
    consoleTab = AddTab("consoleTab", QStringLiteral("Консоль"));
    setCurrentIndex(0);

    ShellServices* main = Shell();
    const int settingsFlags = main ? main->HasPermission(Permissions::kSettings) : 0;
    if (settingsFlags == 2) {
        for (QWidget* page : {processingSettingsTab, dataAndCryptographyTab, usersRolesTab, usersManagementTab})
            page->setEnabled(false);
    }
    const int printingFlags = main ? main->HasPermission(Permissions::kPrinting) : 0;
    if (printingFlags == 0) {
        removeTab(indexOf(printSettingsTab));
        removeTab(indexOf(iskraSettingsTab));
    } else if (printingFlags == 2) {
        printSettingsTab->setEnabled(false);
        iskraSettingsTab->setEnabled(false);
    }
    const QString marker = (main ? main->GetDataPath() : QString()) + QStringLiteral("/console");
    if (!QFileInfo::exists(marker))
        removeTab(indexOf(consoleTab));
}

QWidget* ApplicationSettingsWindow::AddTab(const char* objectName, const QString& title)
{
    auto* page = new QWidget(this);
    page->setObjectName(QLatin1String(objectName));
    addTab(page, title);
    return page;
}
