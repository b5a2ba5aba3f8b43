#ifndef PROVIDERSLISTWIDGET_H
#define PROVIDERSLISTWIDGET_H

#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QString>
#include <QTreeWidgetItem>
#include <QWidget>

#include "common/records_providers.h"
#include "common/records_wallet.h"

class QGroupBox;
class QLineEdit;
class QTreeWidget;

// One provider (or wallet service) row of the tree.
class ProvidersListWidgetItem : public QTreeWidgetItem
{
public:
    ProvidersListWidgetItem(int id, const QString& name);
    int id = 0;
    QString name;
};

// The provider tree with its search box in the quick-payment dock: the
// favourites group first, then one group per provider group.
class ProvidersListWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kFavoritesGroup;  // "Быстрые провайдеры"

    ProvidersListWidget(QString dataPath, QWidget* parent = nullptr);

    // Rebuilds the tree from a providers cache: the favourites with a picture
    // under "Быстрые провайдеры", then the other providers by group.
    void SetProviders(ProvidersCache cache);
    // Rebuilds the tree from the wallet's services, by group; the search box
    // is emptied first.
    void SetServices(QList<ServiceSummary> services);
    // Pictures stored since the tree was built for the providers `ids`: their
    // rows take the icons, and a favourite joins "Быстрые провайдеры" in its
    // place.
    void AddPictures(const QSet<int>& ids);
    QTreeWidget* Tree() const { return providersView; }
    QLineEdit* SearchBox() const { return searchPhraseBox; }

signals:
    void OnProviderSelected(int providerId);

public slots:
    void OnSearchTextChanged(QString phrase);
    void OnDictionariesUpdated();

private slots:
    void OnItemActivated(QTreeWidgetItem* item, int column);

private:
    // Adds an item under the current group, opening a new group row when the
    // group differs from the previous entry's.
    void AddGrouped(int id, const QString& name, int group, const QString& groupName, bool first,
                    int* lastGroup, QTreeWidgetItem** current);

    // Adds the favourite `entry` (which has a picture) at `at` of its group.
    void AddFavorite(const ProvidersCacheEntry& entry, int at);

    QString dataPath;
    // The rows of the tree by provider (or service) id; the favourites it
    // was built from and those shown.
    QMultiHash<int, ProvidersListWidgetItem*> rows;
    QList<ProvidersCacheEntry> favorites;
    QSet<int> favoritesShown;
    QTreeWidgetItem* favoritesGroup = nullptr;
    QGroupBox* filterGroupBox = nullptr;
    QGroupBox* providersListGroupBox = nullptr;
    QLineEdit* searchPhraseBox = nullptr;
    QTreeWidget* providersView = nullptr;
};

#endif // PROVIDERSLISTWIDGET_H
