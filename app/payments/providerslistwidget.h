#ifndef PROVIDERSLISTWIDGET_H
#define PROVIDERSLISTWIDGET_H

#include <QList>
#include <QString>
#include <QTreeWidgetItem>
#include <QWidget>

#include "common/records_providers.h"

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

    void SetProviders(ProvidersCache cache);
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
    QString PicturePath(int id) const;

    QString dataPath;
    QLineEdit* searchPhraseBox = nullptr;
    QTreeWidget* providersView = nullptr;
};

#endif // PROVIDERSLISTWIDGET_H
