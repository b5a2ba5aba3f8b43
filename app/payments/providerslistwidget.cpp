#include "providerslistwidget.h"

#include <QFileInfo>
#include <QIcon>
#include <QLineEdit>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "itavcore.h"
#include "shellservices.h"

const QString ProvidersListWidget::kFavoritesGroup = QStringLiteral("Быстрые провайдеры");

ProvidersListWidgetItem::ProvidersListWidgetItem(int id, const QString& name)
    : QTreeWidgetItem(QStringList{name}), id(id), name(name)
{
}

ProvidersListWidget::ProvidersListWidget(QString dataPath, QWidget* parent)
    : QWidget(parent), dataPath(dataPath)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    searchPhraseBox = new QLineEdit(this);
    searchPhraseBox->setObjectName(QStringLiteral("searchPhraseBox"));
    providersView = new QTreeWidget(this);
    providersView->setObjectName(QStringLiteral("ProvidersView"));
    providersView->setHeaderHidden(true);
    providersView->setIconSize(QSize(32, 32));
    layout->addWidget(searchPhraseBox);
    layout->addWidget(providersView);
    connect(searchPhraseBox, &QLineEdit::textChanged, this, &ProvidersListWidget::OnSearchTextChanged);
    connect(providersView, &QTreeWidget::itemActivated, this, &ProvidersListWidget::OnItemActivated);
}

QString ProvidersListWidget::PicturePath(int id) const
{
    return QStringLiteral("%1/images/providers/%2.png").arg(dataPath).arg(id);
}

void ProvidersListWidget::SetProviders(ProvidersCache cache)
{
    providersView->clear();
    auto* favorites = new QTreeWidgetItem(providersView, QStringList{kFavoritesGroup});
    for (const ProvidersCacheEntry& entry : cache.favorites) {
        const QString picture = PicturePath(entry.ProviderID);
        if (!QFileInfo::exists(picture))
            continue;
        auto* item = new ProvidersListWidgetItem(entry.ProviderID, entry.Name);
        item->setIcon(0, QIcon(picture));
        favorites->addChild(item);
    }
    QTreeWidgetItem* group = nullptr;
    bool first = true;
    int lastGroup = 0;
    for (const ProvidersCacheEntry& entry : cache.others) {
        if (first || entry.Group != lastGroup) {
            group = new QTreeWidgetItem(providersView, QStringList{entry.GroupName});
            lastGroup = entry.Group;
            first = false;
        }
        auto* item = new ProvidersListWidgetItem(entry.ProviderID, entry.Name);
        const QString picture = PicturePath(entry.ProviderID);
        if (QFileInfo::exists(picture))
            item->setIcon(0, QIcon(picture));
        group->addChild(item);
    }
}

void ProvidersListWidget::OnSearchTextChanged(QString phrase)
{
    if (phrase.isEmpty()) {
        for (QTreeWidgetItemIterator it(providersView); *it; ++it)
            (*it)->setHidden(false);
        providersView->collapseAll();
        return;
    }
    for (QTreeWidgetItemIterator it(providersView); *it; ++it) {
        QTreeWidgetItem* item = *it;
        if (!item->text(0).contains(phrase, Qt::CaseInsensitive) && item->childCount() == 0)
            item->setHidden(true);
    }
    providersView->expandAll();
}

void ProvidersListWidget::OnDictionariesUpdated()
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    shell->ProvidersCache() = ProvidersCache();
    shell->Core()->FillProvidersCache(&shell->ProvidersCache(), false, false);
    SetProviders(shell->ProvidersCache());
}

void ProvidersListWidget::OnItemActivated(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    if (!item || !item->parent())
        return;
    if (auto* provider = dynamic_cast<ProvidersListWidgetItem*>(item))
        emit OnProviderSelected(provider->id);
}
