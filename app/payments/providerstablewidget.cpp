#include "providerstablewidget.h"

#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QResizeEvent>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>

#include "itavcore.h"
#include "periodslices.h"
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
    // The keyboard's cell is the one shown chosen: the arrows and the letters
    // typed (the first provider whose name begins so) move it, and Enter
    // opens its provider. Nothing opens by a letter alone.
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab and Shift+Tab leave the grid for the next control, as in any form,
    // instead of walking its cells.
    setTabKeyNavigation(false);
    setShowGrid(false);
    setIconSize(QSize(128, 77));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CustomTableWidget::keyboardSearch(const QString& search)
{
    if (search.isEmpty())
        return;
    const bool goesOn = sinceTyped.isValid() && sinceTyped.elapsed() <= QApplication::keyboardInputInterval();
    sinceTyped.start();
    typed = goesOn ? typed + search : search;
    // One letter typed again and again steps through the providers it
    // begins; a longer prefix may still be the chosen cell's.
    QString prefix = typed;
    bool fromNext = !goesOn;
    if (typed.size() > 1 && typed.count(typed.at(0)) == typed.size()) {
        prefix = typed.left(1);
        fromNext = true;
    }
    const int cells = rowCount() * columnCount();
    if (cells == 0)
        return;
    const int current = currentRow() >= 0 && currentColumn() >= 0 ? currentRow() * columnCount() + currentColumn()
                                                                     : -1;
    const int start = current < 0 ? 0 : (fromNext ? current + 1 : current);
    for (int step = 0; step < cells; ++step) {
        const int cell = (start + step) % cells;
        const QTableWidgetItem* found = item(cell / columnCount(), cell % columnCount());
        if (found && found->text().startsWith(prefix, Qt::CaseInsensitive)) {
            setCurrentCell(cell / columnCount(), cell % columnCount());
            return;
        }
    }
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
    // A placing under way belongs to the grid being replaced.
    ++placing.run;
    placing.cursor = -1;
    table->clear();
    table->setColumnCount(columns);
    picturesRequired = cache.favorites.isEmpty();
    entries = picturesRequired ? cache.ordered + cache.others : cache.favorites;
    pictured.clear();
    for (const ProvidersCacheEntry& entry : std::as_const(entries)) {
        if (QFileInfo::exists(ProviderPicturePath(dataPath, entry.ProviderID)))
            pictured.insert(entry.ProviderID);
    }
    // Entries left out for want of a picture still count: trailing cells
    // stay empty.
    table->setRowCount((int(entries.size()) + columns - 1) / columns);
    Place(0, 0, int(entries.size()));
}

int ProvidersTableWidget::Place(int from, int cell, int count)
{
    const int end = int(qMin<qsizetype>(from + count, entries.size()));
    for (int i = from; i < end; ++i) {
        const ProvidersCacheEntry& entry = entries.at(i);
        const bool hasPicture = pictured.contains(entry.ProviderID);
        if (picturesRequired && !hasPicture)
            continue;
        const QString picture = ProviderPicturePath(dataPath, entry.ProviderID);
        auto* item = new ProvidersTableWidgetItem(hasPicture ? PictureIcon(picture) : QIcon(), entry.Name);
        item->id = entry.ProviderID;
        item->name = entry.Name;
        item->iconPath = picture;
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
        table->setItem(cell / columns, cell % columns, item);
        ++cell;
    }
    return cell;
}

void ProvidersTableWidget::AddPictures(const QSet<int>& ids)
{
    // The entries shown are kept from the last fill: no database read and no
    // file looked for, whatever the number of providers.
    int first = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const int id = entries.at(i).ProviderID;
        if (!ids.contains(id) || pictured.contains(id))
            continue;
        pictured.insert(id);
        if (picturesRequired) {
            if (first < 0)
                first = i;
            continue;
        }
        // Favourites are shown with or without a picture: the cell takes it.
        for (int cell = 0; cell < table->rowCount() * columns; ++cell) {
            auto* item = dynamic_cast<ProvidersTableWidgetItem*>(table->item(cell / columns, cell % columns));
            if (item && item->id == id)
                item->setIcon(PictureIcon(item->iconPath));
        }
    }
    if (first < 0)
        return;
    // The cells before the first newly pictured provider stay as they are;
    // those after it move on, a couple of thousand a turn. A placing still under way
    // starts again from the earlier of the two.
    if (placing.cursor >= 0)
        first = qMin(first, placing.cursor);
    int cell = 0;
    for (int i = 0; i < first; ++i) {
        if (pictured.contains(entries.at(i).ProviderID))
            ++cell;
    }
    PlaceInTurns(++placing.run, first, cell);
}

void ProvidersTableWidget::PlaceInTurns(int run, int from, int cell)
{
    if (run != placing.run)
        return;
    placing.cursor = from;
    const int next = int(qMin<qsizetype>(from + kPlacedPerTurn, entries.size()));
    cell = Place(from, cell, next - from);
    if (next >= entries.size()) {
        placing.cursor = -1;
        return;
    }
    RunNextTurn(this, [this, run, next, cell]() { PlaceInTurns(run, next, cell); });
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

#include "moc_providerstablewidget.cpp"
