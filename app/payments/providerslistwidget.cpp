/*
 * Builds and filters a two-level tree: top-level group rows with provider (or wallet service) rows
 * under them. SetProviders and SetServices each rebuild it from scratch through AddGrouped, which
 * opens a new group row whenever an entry's group differs from the previous entry's, so entries
 * should arrive sorted by group. `rows` maps each id to its items, and `favorites` and
 * `favoritesShown` record which favourites are in the tree, so AddPictures can add icons and
 * insert favourites later without a rebuild. The search box drives OnSearchTextChanged, and
 * activating a provider row emits OnProviderSelected with its id.
 */
#include "providerslistwidget.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QSet>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "itavcore.h"
#include "pictureicon.h"
#include "shellservices.h"

const QString ProvidersListWidget::kFavoritesGroup = QStringLiteral("Быстрые провайдеры");

ProvidersListWidgetItem::ProvidersListWidgetItem(int id, const QString& name)
    : QTreeWidgetItem(QStringList{name}), id(id), name(name)
{
}

ProvidersListWidget::ProvidersListWidget(QString dataPath, QWidget* parent)
    : QWidget(parent), dataPath(dataPath)
{
    setObjectName(QStringLiteral("ProvidersListWidget"));
    resize(348, 477);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setWindowTitle(QStringLiteral("Form"));
    setStyleSheet(QStringLiteral("background-color: #dbd9d9;"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    filterGroupBox = new QGroupBox(QStringLiteral("Фильтр"), this);
    filterGroupBox->setObjectName(QStringLiteral("filterGroupBox"));
    auto* filterLayout = new QVBoxLayout(filterGroupBox);
    searchPhraseBox = new QLineEdit(filterGroupBox);
    searchPhraseBox->setObjectName(QStringLiteral("searchPhraseBox"));
    filterLayout->addWidget(searchPhraseBox);
    layout->addWidget(filterGroupBox);

    providersListGroupBox = new QGroupBox(this);
    providersListGroupBox->setObjectName(QStringLiteral("providersListGroupBox"));
    auto* listLayout = new QVBoxLayout(providersListGroupBox);
    providersView = new QTreeWidget(providersListGroupBox);
    providersView->setObjectName(QStringLiteral("ProvidersView"));
    providersView->setColumnCount(1);
    providersView->setHeaderHidden(true);
    providersView->setFrameShape(QFrame::NoFrame);
    providersView->setIconSize(QSize(32, 32));
    // Every row is one line: lets the view lay out thousands of rows quickly.
    providersView->setUniformRowHeights(true);
    listLayout->addWidget(providersView);
    layout->addWidget(providersListGroupBox);

    // Every edit of the box refilters the whole tree at once.
    connect(searchPhraseBox, &QLineEdit::textChanged, this, &ProvidersListWidget::OnSearchTextChanged);
    connect(providersView, &QTreeWidget::itemActivated, this, &ProvidersListWidget::OnItemActivated);
}

void ProvidersListWidget::AddGrouped(int id, const QString& name, int group, const QString& groupName, bool first,
                                     int* lastGroup, QTreeWidgetItem** current)
{
    // `first` forces a group row for the first entry whatever `*lastGroup` holds; groups 3, 3, 5,
    // 3 give three group rows, the second 3 being a separate one.
    if (first || group != *lastGroup) {
        *current = new QTreeWidgetItem(providersView, QStringList{groupName});
        *lastGroup = group;
    }
    auto* item = new ProvidersListWidgetItem(id, name);
    const QString picture = ProviderPicturePath(dataPath, id);
    // A row whose picture file is missing stays without an icon until AddPictures gives it one.
    if (QFileInfo::exists(picture))
        item->setIcon(0, PictureIcon(picture));
    (*current)->addChild(item);
    // `rows` is a multi-hash because one id can have two items, one under the favourites and one
    // in its own group.
    rows.insert(id, item);
}

void ProvidersListWidget::SetProviders(ProvidersCache cache)
{
    // A rebuild (a dictionary update between two payments) keeps what the
    // operator sees: the open groups, the chosen row and the filter.
    QSet<QString> openGroups;
    // Expanded groups are remembered by caption, since clear() below deletes the items themselves;
    // two groups with the same caption are reopened together.
    for (int i = 0; i < providersView->topLevelItemCount(); ++i)
        if (providersView->topLevelItem(i)->isExpanded())
            openGroups.insert(providersView->topLevelItem(i)->text(0));
    const auto* chosen = dynamic_cast<const ProvidersListWidgetItem*>(providersView->currentItem());
    // -1 when nothing is current or the current item is a group row.
    const int chosenId = chosen ? chosen->id : -1;

    providersView->setUpdatesEnabled(false);
    rows.clear();
    favoritesShown.clear();
    providersView->clear();
    favorites = cache.favorites;
    // The favourites group is always created, even with no children, and is always the first
    // top-level row.
    favoritesGroup = new QTreeWidgetItem(providersView, QStringList{kFavoritesGroup});
    for (const ProvidersCacheEntry& entry : std::as_const(favorites)) {
        // Favourites without a picture file are left out; the rest are appended in cache order.
        if (QFileInfo::exists(ProviderPicturePath(dataPath, entry.ProviderID)))
            AddFavorite(entry, favoritesGroup->childCount());
    }
    QTreeWidgetItem* group = nullptr;
    int lastGroup = 0;
    bool first = true;
    for (const ProvidersCacheEntry& entry : cache.others) {
        AddGrouped(entry.ProviderID, entry.Name, entry.Group, entry.GroupName, first, &lastGroup, &group);
        first = false;
    }

    for (int i = 0; i < providersView->topLevelItemCount(); ++i) {
        QTreeWidgetItem* groupRow = providersView->topLevelItem(i);
        if (openGroups.contains(groupRow->text(0)))
            groupRow->setExpanded(true);
        // The inner break stops only this group; later groups are still searched, so when a
        // provider sits both in the favourites and in its own group, its own group's row ends up
        // current.
        for (int j = 0; chosenId >= 0 && j < groupRow->childCount(); ++j) {
            const auto* row = dynamic_cast<const ProvidersListWidgetItem*>(groupRow->child(j));
            if (row && row->id == chosenId) {
                providersView->setCurrentItem(groupRow->child(j));
                break;
            }
        }
    }
    providersView->setUpdatesEnabled(true);
    // The rebuilt rows are all visible, so a phrase still in the box is applied again; this
    // expands every group and overrides the reopened set.
    if (!searchPhraseBox->text().isEmpty())
        OnSearchTextChanged(searchPhraseBox->text());
}

void ProvidersListWidget::AddFavorite(const ProvidersCacheEntry& entry, int at)
{
    auto* item = new ProvidersListWidgetItem(entry.ProviderID, entry.Name);
    item->setIcon(0, PictureIcon(ProviderPicturePath(dataPath, entry.ProviderID)));
    // `at` is the position among the favourites currently shown; the caller has already checked
    // that a picture exists.
    favoritesGroup->insertChild(at, item);
    favoritesShown.insert(entry.ProviderID);
    rows.insert(entry.ProviderID, item);
}

void ProvidersListWidget::AddPictures(const QSet<int>& ids)
{
    // The rows shown take their icons; a favourite, shown only with its
    // picture, takes its place among the favourites. No database read, no
    // file looked for.
    const QString phrase = searchPhraseBox->text();
    for (const int id : ids) {
        // values(id) covers both items of a provider that is also a favourite.
        for (ProvidersListWidgetItem* row : rows.values(id)) {
            if (row->icon(0).isNull())
                row->setIcon(0, PictureIcon(ProviderPicturePath(dataPath, id)));
        }
        // After SetServices `favoritesGroup` is null, so a service tree only gets icons.
        if (!favoritesGroup || favoritesShown.contains(id))
            continue;
        // `at` counts the shown favourites that precede this one in `favorites`, so the row lands
        // where a rebuild would put it: with A and C shown out of A, B, C, a picture for B gives
        // at = 1, between A and C.
        int at = 0;
        for (const ProvidersCacheEntry& entry : std::as_const(favorites)) {
            if (entry.ProviderID == id) {
                AddFavorite(entry, at);
                // Under a phrase it shows only if it holds the phrase, as the
                // filter would have left it (and then so does its group).
                if (!phrase.isEmpty() && !entry.Name.contains(phrase, Qt::CaseInsensitive))
                    favoritesGroup->child(at)->setHidden(true);
                else if (!phrase.isEmpty())
                    favoritesGroup->setHidden(false);
                break;
            }
            if (favoritesShown.contains(entry.ProviderID))
                ++at;
        }
    }
}

void ProvidersListWidget::SetServices(QList<ServiceSummary> services)
{
    // If the box held text, clearing it fires textChanged, which unhides and collapses the old
    // tree just before it is discarded.
    searchPhraseBox->clear();
    rows.clear();
    favorites.clear();
    favoritesShown.clear();
    // With no favourites group, AddPictures and the filter treat every top-level row the same way.
    favoritesGroup = nullptr;
    providersView->clear();
    QTreeWidgetItem* group = nullptr;
    int lastGroup = 0;
    bool first = true;
    for (const ServiceSummary& service : services) {
        AddGrouped(service.ServiceID, service.Title, service.Group, service.GroupName, first, &lastGroup, &group);
        first = false;
    }
}

void ProvidersListWidget::OnSearchTextChanged(QString phrase)
{
    // One layout after the walk instead of one per hidden row.
    providersView->setUpdatesEnabled(false);
    // An empty phrase restores the unfiltered view: every item shown and every group collapsed.
    if (phrase.isEmpty()) {
        for (QTreeWidgetItemIterator it(providersView); *it; ++it) {
            if ((*it)->isHidden())
                (*it)->setHidden(false);
        }
        providersView->collapseAll();
    } else {
        // What the box holds now decides, whatever was typed before (typed
        // over, or a letter taken back): a provider shows when its name
        // holds the phrase; a group shows while one of its providers does
        // (an empty group, such as the favourites without any, when its
        // caption holds the phrase).
        for (int g = 0; g < providersView->topLevelItemCount(); ++g) {
            QTreeWidgetItem* group = providersView->topLevelItem(g);
            bool anyShown = false;
            for (int r = 0; r < group->childCount(); ++r) {
                QTreeWidgetItem* row = group->child(r);
                const bool shown = row->text(0).contains(phrase, Qt::CaseInsensitive);
                // setHidden is called only when the state actually changes, which spares work on
                // thousands of rows.
                if (row->isHidden() == shown)
                    row->setHidden(!shown);
                anyShown = anyShown || shown;
            }
            // A group with children is shown only through its children; its own caption counts
            // only when it has none.
            const bool shown = anyShown || (group->childCount() == 0 && group->text(0).contains(phrase, Qt::CaseInsensitive));
            if (group->isHidden() == shown)
                group->setHidden(!shown);
        }
        // Groups are expanded so every matching row is visible without a click.
        providersView->expandAll();
    }
    providersView->setUpdatesEnabled(true);
}

void ProvidersListWidget::OnDictionariesUpdated()
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    // The shared cache is reset before being refilled, so entries from the previous fill do not
    // remain; SetProviders then receives its own copy.
    shell->ProvidersCache() = ProvidersCache();
    shell->Core()->FillProvidersCache(&shell->ProvidersCache(), false, false);
    SetProviders(shell->ProvidersCache());
}

void ProvidersListWidget::OnItemActivated(QTreeWidgetItem* item, int column)
{
    Q_UNUSED(column);
    // Group rows have no parent, so activating one emits nothing.
    if (!item || !item->parent())
        return;
    if (auto* provider = dynamic_cast<ProvidersListWidgetItem*>(item))
        emit OnProviderSelected(provider->id);
}

#include "moc_providerslistwidget.cpp"
