#include "providerstablewidget.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "itavcore.h"
#include "shellservices.h"

ProvidersTableWidgetItem::ProvidersTableWidgetItem(const QIcon& icon, const QString& text)
    : QTableWidgetItem(icon, text)
{
}

CustomTableWidget::CustomTableWidget(QWidget* parent) : QTableWidget(parent)
{
    horizontalHeader()->hide();
    verticalHeader()->hide();
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setIconSize(QSize(64, 64));
}

ProvidersTableWidget::ProvidersTableWidget(QString dataPath, QWidget* parent)
    : QWidget(parent), dataPath(dataPath)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    table = new CustomTableWidget(this);
    table->setColumnCount(columns);
    layout->addWidget(table);
    connect(table, &QTableWidget::itemActivated, this, &ProvidersTableWidget::OnItemActivated);
}

void ProvidersTableWidget::SetProviders(ProvidersCache cache)
{
    table->clear();
    table->setColumnCount(columns);
    QList<ProvidersCacheEntry> shown;
    bool picturesRequired = false;
    int counted = 0;
    if (!cache.favorites.isEmpty()) {
        shown = cache.favorites;
        counted = int(shown.size());
    } else {
        shown = cache.ordered + cache.others;
        counted = int(shown.size());
        picturesRequired = true;
    }
    table->setRowCount((counted + columns - 1) / columns);
    int k = 0;
    for (const ProvidersCacheEntry& entry : shown) {
        const QString picture = QStringLiteral("%1/images/providers/%2.png").arg(dataPath).arg(entry.ProviderID);
        const bool hasPicture = QFileInfo::exists(picture);
        if (picturesRequired && !hasPicture)
            continue;
        auto* item = new ProvidersTableWidgetItem(hasPicture ? QIcon(picture) : QIcon(), entry.Name);
        item->id = entry.ProviderID;
        item->name = entry.Name;
        item->iconPath = picture;
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
        table->setItem(k / columns, k % columns, item);
        ++k;
    }
}

void ProvidersTableWidget::OnDictionariesUpdated()
{
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    ProvidersCache cache;
    shell->Core()->FillProvidersCache(&cache, false, true);
    SetProviders(cache);
}

void ProvidersTableWidget::OnItemActivated(QTableWidgetItem* item)
{
    if (auto* provider = dynamic_cast<ProvidersTableWidgetItem*>(item))
        emit OnProviderSelected(provider->id);
}

void ProvidersTableWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int fitting = qMax(1, event->size().width() / kCellWidth);
    if (fitting != columns) {
        columns = fitting;
        OnDictionariesUpdated();
    }
}
