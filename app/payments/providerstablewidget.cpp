#include "providerstablewidget.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QResizeEvent>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>

#include "itavcore.h"
#include "pictureicon.h"
#include "shellservices.h"

ProvidersTableWidgetItem::ProvidersTableWidgetItem(const QIcon& icon, const QString& text)
    : QTableWidgetItem(icon, text)
{
}

CustomTableWidget::CustomTableWidget(QWidget* parent) : QTableWidget(parent)
{
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setDefaultSectionSize(190);
    verticalHeader()->setDefaultSectionSize(150);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setShowGrid(false);
    setIconSize(QSize(128, 77));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CustomTableWidget::initViewItemOption(QStyleOptionViewItem* option) const
{
    QTableWidget::initViewItemOption(option);
    option->decorationPosition = QStyleOptionViewItem::Top;
    option->decorationAlignment = Qt::AlignHCenter | Qt::AlignVCenter;
    option->displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
}

ProvidersTableWidget::ProvidersTableWidget(QString dataPath, QWidget* parent)
    : QWidget(parent), dataPath(dataPath)
{
    setObjectName(QStringLiteral("ProvidersTableWidget"));
    resize(428, 360);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setWindowTitle(QStringLiteral("Form"));
    auto* layout = new QVBoxLayout(this);
    tableGroupBox = new QGroupBox(this);
    tableGroupBox->setObjectName(QStringLiteral("tableGroupBox"));
    auto* providersViewLayout = new QVBoxLayout(tableGroupBox);
    providersViewLayout->setObjectName(QStringLiteral("providersViewLayout"));
    providersViewLayout->setContentsMargins(9, 9, 9, 9);
    table = new CustomTableWidget(tableGroupBox);
    table->setColumnCount(columns);
    providersViewLayout->addWidget(table);
    layout->addWidget(tableGroupBox);
    connect(table, &QTableWidget::itemActivated, this, &ProvidersTableWidget::OnItemActivated);
}

void ProvidersTableWidget::SetProviders(ProvidersCache cache)
{
    table->clear();
    table->setColumnCount(columns);
    QList<ProvidersCacheEntry> shown;
    bool picturesRequired = false;
    if (!cache.favorites.isEmpty()) {
        shown = cache.favorites;
    } else {
        shown = cache.ordered + cache.others;
        picturesRequired = true;
    }
    // Entries left out for want of a picture still count: trailing cells
    // stay empty.
    table->setRowCount((int(shown.size()) + columns - 1) / columns);
    int k = 0;
    for (const ProvidersCacheEntry& entry : shown) {
        const QString picture = QStringLiteral("%1/images/providers/%2.png").arg(dataPath).arg(entry.ProviderID);
        const bool hasPicture = QFileInfo::exists(picture);
        if (picturesRequired && !hasPicture)
            continue;
        auto* item = new ProvidersTableWidgetItem(hasPicture ? PictureIcon(picture) : QIcon(), entry.Name);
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
