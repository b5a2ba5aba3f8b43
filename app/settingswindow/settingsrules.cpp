/*
 * Implements the settings window's rules as free functions over Qt value types, with no widget
 * involved. Two tables are built once, into function-local statics: the dictionary display names
 * and the permission objects. The permission objects' write flags come from
 * Permissions::WriteMatters on first use. The lookup helpers scan that list and return pointers
 * into it, which stay valid for as long as the static lives.
 */
#include "settingsrules.h"

#include "permissions.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace SettingsRules {

QString DictionaryDisplayName(const QString& name)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("providers"), QStringLiteral("Провайдеры")},
        {QStringLiteral("news"), QStringLiteral("Новости")},
        {QStringLiteral("commission"), QStringLiteral("Комиссии")},
        {QStringLiteral("fastprov"), QStringLiteral("Быстрые провайдеры")},
        {QStringLiteral("firstprov"), QStringLiteral("Очередность провайдеров")},
        {QStringLiteral("margin"), QStringLiteral("Наценки")},
        {QStringLiteral("mynumber"), QStringLiteral("Любимые номера")},
        {QStringLiteral("userinfo"), QStringLiteral("Информация об агенте")},
    };
    // The key match is exact and case-sensitive: "Providers" gets the fallback text, not
    // "Провайдеры".
    return names.value(name, QStringLiteral("Неизвестный"));
}

QString FullReloadRequest(const QList<DictionaryVersion>& versions)
{
    // The first character must be a letter or underscore, and the rest letters, digits, "_", "."
    // or "-"; a name such as "a b" or one containing a quote or angle bracket is skipped, not
    // escaped.
    static const QRegularExpression xmlName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
    QString elements;
    for (const DictionaryVersion& version : versions) {
        if (!xmlName.match(version.Name).hasMatch())
            continue;
        // The multi-argument arg fills both %1 places: name "news" with version 7 gives <news
        // full="1">7</news>; the version is a number, so it needs no escaping.
        elements += QStringLiteral("<%1 full=\"1\">%2</%1>").arg(version.Name, QString::number(version.Version));
    }
    // Also empty when every name was rejected, not only when the list is empty, so the two cases
    // look the same to the caller.
    if (elements.isEmpty())
        return QString();
    return QStringLiteral("<corvane><reference>%1</reference></corvane>").arg(elements);
}

QStringList SplitHosts(const QString& hostsText)
{
    // Spaces are kept: "a, b" gives "a" and " b", so the caller must trim.
    return hostsText.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

bool ConsoleAddressAllowed(const QUrl& url, const QStringList& serverGroupHosts, const QStringList& hostList)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    QSet<QString> allowed;
    for (const QString& group : serverGroupHosts) {
        // One group's text may hold several hosts; trimming and lower-casing let " Host1" match
        // "host1".
        for (const QString& host : SplitHosts(group))
            allowed.insert(host.trimmed().toLower());
    }
    for (const QString& host : hostList)
        allowed.insert(host.trimmed().toLower());
    allowed.remove(QString());
    // Only the host is compared, so any port or path on an allowed host passes.
    return allowed.contains(url.host().toLower());
}

const QList<PermissionObject>& PermissionObjects()
{
    // The immediately invoked lambda runs on the first call only, and C++11 makes that
    // initialisation thread-safe.
    static const QList<PermissionObject> objects = []() {
        QList<PermissionObject> made{
            {Permissions::kBalance, QStringLiteral("Баланс агента"),
             QStringLiteral("Доступ: баланс агента на панели инструментов.")},
            {Permissions::kEncashment, QStringLiteral("Инкассация точки"),
             QStringLiteral("Доступ: журнал инкассаций и сводка открытого периода. Изменение: закрытие периода "
                            "инкассации.")},
            {Permissions::kPayments, QStringLiteral("Платежи"),
             QStringLiteral("Доступ: прием платежей, «Обновить данные», импорт платежей, повтор платежа из отчета, "
                            "отмена платежа на сервере.")},
            {Permissions::kPrinting, QStringLiteral("Управление печатью и ККМ"),
             QStringLiteral("Доступ: вкладки печати и ККМ, только просмотр. Изменение: их настройка, поиск "
                            "устройства, тестовая печать, X- и Z-отчеты.")},
            {Permissions::kSettings, QStringLiteral("Настройки приложения"),
             QStringLiteral("Доступ: окно настроек, только просмотр. Изменение: настройки платежей, справочники, роли "
                            "и пользователи; консоль — при доступе и изменении вместе.")},
            {Permissions::kStatistics, QStringLiteral("Статистика"),
             QStringLiteral("Доступ: отчет по платежам, его экспорт и печать.")},
        };
        for (PermissionObject& object : made)
            object.write = Permissions::WriteMatters(object.name);
        return made;
    }();
    return objects;
}

const PermissionObject* FindPermissionObject(const QString& name)
{
    for (const PermissionObject& object : PermissionObjects()) {
        if (object.name == name)
            return &object;
    }
    return nullptr;
}

QString ObjectNameForDisplayName(const QString& displayName)
{
    for (const PermissionObject& object : PermissionObjects()) {
        if (object.displayName == displayName)
            return object.name;
    }
    return QString();
}

int PermissionFlags(bool read, bool write)
{
    // Read only gives 2, write only 1, both 3, neither 0.
    return (read ? 2 : 0) | (write ? 1 : 0);
}

} // namespace SettingsRules
