// The provider tree with its search and the icon grid.
#include <QTest>

#include <memory>

#include <QApplication>
#include <QGroupBox>
#include <QVBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "fakeshell.h"
#include "typing.h"
#include "fastpaymentwidget.h"
#include "providerslistwidget.h"
#include "providerstablewidget.h"

namespace {

ProvidersCacheEntry Entry(int id, const QString& name, int group = 0, const QString& groupName = QString())
{
    ProvidersCacheEntry entry;
    entry.ProviderID = id;
    entry.Name = name;
    entry.Group = group;
    entry.GroupName = groupName;
    return entry;
}

ServiceSummary MakeService(int id, const QString& title, int group, const QString& groupName)
{
    ServiceSummary service;
    service.ServiceID = id;
    service.Title = title;
    service.Group = group;
    service.GroupName = groupName;
    return service;
}

// Top-level captions, each followed by its children's texts in brackets.
QString Layout(QTreeWidget* tree)
{
    QStringList rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = tree->topLevelItem(i);
        QStringList children;
        for (int c = 0; c < group->childCount(); ++c)
            children << group->child(c)->text(0) + (group->child(c)->icon(0).isNull() ? "" : "*");
        rows << group->text(0) + "[" + children.join(",") + "]";
    }
    return rows.join(" ");
}

// The visible rows, group rows included, in tree order.
QStringList Visible(QTreeWidget* tree)
{
    QStringList rows;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (!(*it)->isHidden())
            rows << (*it)->text(0);
    }
    return rows;
}

} // namespace

class TestChoosers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void treeLayout();
    void treeActivation();
    void treeSearch();
    void treeServices();
    void treePicturesArrive();
    void dock();
    void gridColumns_data();
    void gridColumns();
    void gridLayout();
    void gridActivation();
    void gridKeyboard();
    void gridPicturesArrive();
    void gridFavoritePicturesArrive();

private:
    void Picture(int id);
    ProvidersCache Cache() const;

    // A data folder of its own for each test.
    std::unique_ptr<QTemporaryDir> folder;
};

void TestChoosers::init()
{
    folder.reset(new QTemporaryDir);
    QVERIFY(folder->isValid());
    QDir(folder->path()).mkpath(QStringLiteral("images/providers"));
}

void TestChoosers::Picture(int id)
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(QStringLiteral("%1/images/providers/%2.png").arg(folder->path()).arg(id)));
}

ProvidersCache TestChoosers::Cache() const
{
    ProvidersCache cache;
    cache.favorites = {Entry(1, "МТС"), Entry(2, "Билайн")};
    cache.ordered = {Entry(3, "Мегафон")};
    cache.others = {Entry(10, "Ростелеком", 4, "Интернет"), Entry(11, "ДОМ.RU", 4, "Интернет"),
                    Entry(20, "Триколор", 6, "Телевидение"), Entry(30, "Госуслуги", 9, "Прочее")};
    return cache;
}

void TestChoosers::treeLayout()
{
    Picture(1);   // favourite with a picture
    Picture(10);  // other with a picture
    ProvidersListWidget widget(folder->path());
    widget.SetProviders(Cache());
    // The favourite without a picture is left out; others are listed with or
    // without their icon; the ordered list is not used by the tree.
    QCOMPARE(Layout(widget.Tree()),
             QStringLiteral("Быстрые провайдеры[МТС*] Интернет[Ростелеком*,ДОМ.RU] Телевидение[Триколор] "
                            "Прочее[Госуслуги]"));
    for (int i = 0; i < widget.Tree()->topLevelItemCount(); ++i)
        QVERIFY(!widget.Tree()->topLevelItem(i)->isExpanded());

    // No favourites: the group row is still there, empty.
    ProvidersCache cache = Cache();
    cache.favorites.clear();
    widget.SetProviders(cache);
    QCOMPARE(widget.Tree()->topLevelItem(0)->text(0), QStringLiteral("Быстрые провайдеры"));
    QCOMPARE(widget.Tree()->topLevelItem(0)->childCount(), 0);
    QCOMPARE(widget.Tree()->topLevelItemCount(), 4);

    // The form.
    QCOMPARE(widget.objectName(), QStringLiteral("ProvidersListWidget"));
    QVERIFY(widget.findChild<QGroupBox*>("filterGroupBox"));
    QVERIFY(widget.findChild<QGroupBox*>("providersListGroupBox"));
    QCOMPARE(widget.Tree()->objectName(), QStringLiteral("ProvidersView"));
    QCOMPARE(widget.Tree()->iconSize(), QSize(32, 32));
    QVERIFY(widget.Tree()->isHeaderHidden());
}

void TestChoosers::treeActivation()
{
    ProvidersListWidget widget(folder->path());
    widget.SetProviders(Cache());
    QSignalSpy selected(&widget, &ProvidersListWidget::OnProviderSelected);
    QTreeWidget* tree = widget.Tree();
    emit tree->itemActivated(tree->topLevelItem(1), 0);  // a group row
    QCOMPARE(selected.count(), 0);
    emit tree->itemActivated(tree->topLevelItem(1)->child(1), 0);
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().first().toInt(), 11);
    emit tree->itemActivated(nullptr, 0);
    QCOMPARE(selected.count(), 1);
}

void TestChoosers::treeSearch()
{
    ProvidersListWidget widget(folder->path());
    ProvidersCache cache = Cache();
    cache.favorites.clear();
    cache.others.append(Entry(31, "ЖКХ Ростов", 9, "Прочее"));
    widget.SetProviders(cache);
    widget.show();
    QTreeWidget* tree = widget.Tree();

    // Typed as the cashier types: case is ignored; a group shows while one
    // of its providers does; the empty favourites group goes.
    QLineEdit* box = widget.SearchBox();
    box->setFocus();
    guitest::Type(box, QStringLiteral("рост"));
    const QStringList rost{"Интернет", "Ростелеком", "Прочее", "ЖКХ Ростов"};
    QCOMPARE(Visible(tree), rost);
    QVERIFY(tree->topLevelItem(1)->isExpanded());

    // A longer phrase hides more; taking letters back shows what the box
    // holds now again.
    guitest::Type(box, QStringLiteral("ел"));
    QCOMPARE(Visible(tree), (QStringList{"Интернет", "Ростелеком"}));
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(box->text(), QStringLiteral("рост"));
    QCOMPARE(Visible(tree), rost);

    // A typo matches nothing; corrected with BackSpace, the rows are back.
    QTest::keyClick(box, Qt::Key_X);
    QCOMPARE(Visible(tree), QStringList());
    QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(Visible(tree), rost);

    // Typed over (the whole phrase chosen, another typed): what matches the
    // new phrase shows, whatever the old one hid.
    box->selectAll();
    guitest::Type(box, QStringLiteral("Трик"));
    QCOMPARE(Visible(tree), (QStringList{"Телевидение", "Триколор"}));
    box->selectAll();
    guitest::Type(box, QStringLiteral("ом"));
    QCOMPARE(Visible(tree), (QStringList{"Интернет", "Ростелеком", "ДОМ.RU"}));

    // An empty group row whose caption matches stays.
    widget.SearchBox()->clear();
    widget.SearchBox()->setText(QStringLiteral("БЫСТРЫЕ"));
    QVERIFY(!tree->topLevelItem(0)->isHidden());

    // Clearing shows every row and collapses the tree.
    widget.SearchBox()->clear();
    QCOMPARE(Visible(tree).size(), 1 + 3 + 5);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        QVERIFY(!tree->topLevelItem(i)->isExpanded());

    // A rebuild (a dictionary update) keeps the phrase and its filter.
    widget.SearchBox()->setText(QStringLiteral("жкх"));
    widget.SetProviders(cache);
    QCOMPARE(widget.SearchBox()->text(), QStringLiteral("жкх"));
    QCOMPARE(Visible(tree), (QStringList{"Прочее", "ЖКХ Ростов"}));

    // Without a phrase it keeps the open groups and the chosen row, and a
    // new provider appears in its group.
    widget.SearchBox()->clear();
    tree->topLevelItem(3)->setExpanded(true);
    tree->setCurrentItem(tree->topLevelItem(3)->child(0));
    cache.others.append(Entry(32, "Вода Ростов", 9, "Прочее"));
    widget.SetProviders(cache);
    QVERIFY(!tree->topLevelItem(1)->isExpanded());
    QVERIFY(tree->topLevelItem(3)->isExpanded());
    QCOMPARE(tree->topLevelItem(3)->childCount(), 3);
    QCOMPARE(tree->currentItem()->text(0), tree->topLevelItem(3)->child(0)->text(0));
}

void TestChoosers::treeServices()
{
    Picture(102);
    ProvidersListWidget widget(folder->path());
    widget.SetProviders(Cache());
    widget.SearchBox()->setText(QStringLiteral("мтс"));
    widget.SetServices({MakeService(101, "Связь 1", 2, "Связь"), MakeService(102, "Связь 2", 2, "Связь"),
                        MakeService(103, "Игры", 5, "Развлечения"), MakeService(104, "Связь 3", 2, "Связь")});
    // Groups follow the order of the list: 2, 5, then 2 again; no favourites.
    QCOMPARE(Layout(widget.Tree()),
             QStringLiteral("Связь[Связь 1,Связь 2*] Развлечения[Игры] Связь[Связь 3]"));
    QCOMPARE(widget.SearchBox()->text(), QString());
    QCOMPARE(Visible(widget.Tree()).size(), 7);

    QSignalSpy selected(&widget, &ProvidersListWidget::OnProviderSelected);
    emit widget.Tree()->itemActivated(widget.Tree()->topLevelItem(1)->child(0), 0);
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().first().toInt(), 103);

    widget.SetServices({});
    QCOMPARE(widget.Tree()->topLevelItemCount(), 0);
}

// Pictures stored after the tree was built: rows take their icons, a
// favourite joins its group in its place (under a phrase, hidden unless it
// holds it); the files are not looked for, only the ids handed over count.
void TestChoosers::treePicturesArrive()
{
    Picture(1);
    ProvidersListWidget widget(folder->path());
    ProvidersCache cache = Cache();
    cache.favorites.append(Entry(5, "Теле2"));
    widget.SetProviders(cache);
    QTreeWidget* tree = widget.Tree();
    QCOMPARE(Layout(tree), QStringLiteral("Быстрые провайдеры[МТС*] Интернет[Ростелеком,ДОМ.RU] Телевидение[Триколор] "
                                          "Прочее[Госуслуги]"));

    widget.AddPictures({5, 20, 99});
    QCOMPARE(Layout(tree), QStringLiteral("Быстрые провайдеры[МТС*,Теле2*] Интернет[Ростелеком,ДОМ.RU] "
                                          "Телевидение[Триколор*] Прочее[Госуслуги]"));
    widget.SearchBox()->setText(QStringLiteral("мтс"));
    const QStringList filtered{"Быстрые провайдеры", "МТС"};
    QCOMPARE(Visible(tree), filtered);
    widget.AddPictures({2, 1, 10});
    QCOMPARE(Layout(tree), QStringLiteral("Быстрые провайдеры[МТС*,Билайн*,Теле2*] Интернет[Ростелеком*,ДОМ.RU] "
                                          "Телевидение[Триколор*] Прочее[Госуслуги]"));
    QCOMPARE(Visible(tree), filtered);
    // Told twice: nothing is added twice.
    widget.AddPictures({2, 5});
    QCOMPARE(tree->topLevelItem(0)->childCount(), 3);
    // The new favourite is chosen like the others.
    QSignalSpy selected(&widget, &ProvidersListWidget::OnProviderSelected);
    emit tree->itemActivated(tree->topLevelItem(0)->child(1), 0);
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().first().toInt(), 2);

    // The wallet's services take the pictures of their ids too.
    widget.SetServices({MakeService(101, "Связь 1", 2, "Связь"), MakeService(102, "Связь 2", 2, "Связь")});
    widget.AddPictures({102, 5});
    QCOMPARE(Layout(tree), QStringLiteral("Связь[Связь 1,Связь 2*]"));
}

void TestChoosers::dock()
{
    FastPaymentWidget dock(folder->path());
    QCOMPARE(dock.objectName(), QStringLiteral("FastPaymentWidget"));
    QCOMPARE(dock.windowTitle(), QStringLiteral("Быстрый платеж"));
    QCOMPARE(dock.minimumSize(), QSize(200, 250));
    QCOMPARE(dock.features(), QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    QCOMPARE(dock.allowedAreas(), Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    QVERIFY(dock.providersListWidget);
    QCOMPARE(dock.providersListWidget->objectName(), QStringLiteral("providersListWidget"));
    dock.providersListWidget->SetProviders(Cache());
    QCOMPARE(dock.providersListWidget->Tree()->topLevelItemCount(), 4);
}

void TestChoosers::gridColumns_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("400 wide") << 400 << 2;
    QTest::newRow("380 wide") << 380 << 2;
    QTest::newRow("379 wide") << 379 << 1;
    QTest::newRow("150 wide") << 150 << 1;
    QTest::newRow("1000 wide") << 1000 << 5;
}

void TestChoosers::gridColumns()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    guitest::FakeShell shell;  // no core: a resize re-lays out nothing
    ProvidersTableWidget grid(folder->path());
    QCOMPARE(grid.ColumnCount(), 3);
    grid.show();
    grid.resize(width, 300);
    QCoreApplication::processEvents();
    QCOMPARE(grid.ColumnCount(), columns);
}

void TestChoosers::gridLayout()
{
    Picture(3);
    Picture(20);
    Picture(43);
    guitest::FakeShell shell;
    ProvidersTableWidget grid(folder->path());
    grid.show();
    grid.resize(400, 300);
    QCoreApplication::processEvents();
    QCOMPARE(grid.ColumnCount(), 2);
    CustomTableWidget* table = grid.Table();

    // Five favourites in two columns: three rows, the last holds one item in
    // its first column; favourites need no picture.
    ProvidersCache cache;
    cache.favorites = {Entry(41, "a"), Entry(42, "b"), Entry(43, "c"), Entry(44, "d"), Entry(45, "e")};
    cache.ordered = {Entry(6, "f")};
    grid.SetProviders(cache);
    QCOMPARE(table->columnCount(), 2);
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->item(2, 0)->text(), QStringLiteral("e"));
    QVERIFY(!table->item(2, 1));
    QVERIFY(table->item(0, 0)->icon().isNull());
    QVERIFY(!table->item(1, 0)->icon().isNull());
    QCOMPARE(table->item(0, 0)->textAlignment(), int(Qt::AlignHCenter | Qt::AlignTop));

    // No favourites: the ordered then the others, pictures required; the
    // row count counts every entry.
    cache = Cache();
    cache.favorites.clear();
    grid.SetProviders(cache);
    QCOMPARE(table->rowCount(), 3);  // 5 entries in 2 columns
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Мегафон"));
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Триколор"));
    QVERIFY(!table->item(1, 0));
    QCOMPARE(static_cast<ProvidersTableWidgetItem*>(table->item(0, 1))->id, 20);

    // The grid's look.
    QCOMPARE(table->iconSize(), QSize(128, 77));
    QCOMPARE(table->horizontalHeader()->defaultSectionSize(), 190);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 150);
    QVERIFY(!table->showGrid());
    // The keyboard's cell is shown chosen; Tab leaves the grid.
    QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!table->tabKeyNavigation());
}

// The grid by keyboard: Tab and Shift+Tab leave it for the controls beside
// it; letters typed there choose the provider they begin (in any column,
// quickly typed letters one prefix, the same letter again the next such
// provider) and open nothing; Enter opens the chosen one.
void TestChoosers::gridKeyboard()
{
    guitest::FakeShell shell;
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* before = new QLineEdit(&host);
    auto* grid = new ProvidersTableWidget(folder->path(), &host);
    auto* after = new QLineEdit(&host);
    layout->addWidget(before);
    layout->addWidget(grid);
    layout->addWidget(after);
    ProvidersCache cache;
    cache.favorites = {Entry(1, "МТС"), Entry(2, "Билайн"), Entry(3, "Мегафон"), Entry(4, "Теле2"),
                       Entry(5, "Ростелеком"), Entry(6, "Мосэнерго")};
    host.resize(600, 500);
    host.show();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    QTRY_COMPARE(grid->ColumnCount(), 3);
    grid->SetProviders(cache);
    CustomTableWidget* table = grid->Table();
    QSignalSpy selected(grid, &ProvidersTableWidget::OnProviderSelected);

    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), table);
    const auto chosen = [table]() {
        auto* item = static_cast<ProvidersTableWidgetItem*>(table->currentItem());
        return item && item->isSelected() ? item->id : -1;
    };

    // "Т" then "Р": in the second column and the next row.
    guitest::Type(table, QStringLiteral("т"));
    QCOMPARE(chosen(), 4);
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    guitest::Type(table, QStringLiteral("р"));
    QCOMPARE(chosen(), 5);
    // The same letter again: the next provider it begins, round the grid.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    guitest::Type(table, QStringLiteral("м"));
    QCOMPARE(chosen(), 6);
    guitest::Type(table, QStringLiteral("м"));
    QCOMPARE(chosen(), 1);
    guitest::Type(table, QStringLiteral("м"));
    QCOMPARE(chosen(), 3);
    // Letters typed quickly make one prefix.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    guitest::Type(table, QStringLiteral("мос"));
    QCOMPARE(chosen(), 6);
    QCOMPARE(selected.count(), 0);

    // Enter opens the chosen provider.
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().first().toInt(), 6);

    // Tab and Shift+Tab leave the grid.
    QTest::keyClick(table, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), after);
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), table);
    QTest::keyClick(table, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), before);
}

void TestChoosers::gridActivation()
{
    ProvidersTableWidget grid(folder->path());
    ProvidersCache cache;
    cache.favorites = {Entry(7, "a"), Entry(8, "b")};
    grid.SetProviders(cache);
    QSignalSpy selected(&grid, &ProvidersTableWidget::OnProviderSelected);
    emit grid.Table()->itemActivated(grid.Table()->item(0, 1));
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().first().toInt(), 8);
    emit grid.Table()->itemActivated(nullptr);
    QCOMPARE(selected.count(), 1);
}

namespace {

// The provider ids of the grid's cells in order, up to the first empty one;
// -1 marks a filled cell after an empty one.
QList<int> GridIds(CustomTableWidget* table)
{
    QList<int> ids;
    bool gap = false;
    for (int cell = 0; cell < table->rowCount() * table->columnCount(); ++cell) {
        auto* item = static_cast<ProvidersTableWidgetItem*>(table->item(cell / table->columnCount(),
                                                                        cell % table->columnCount()));
        if (!item)
            gap = true;
        else
            ids.append(gap ? -1 : item->id);
    }
    return ids;
}

} // namespace

// Pictures stored after the grid was filled: the providers that waited for
// a picture take their places in order, the cells after them move on over
// a few turns (more than a turn's worth here), a newer arrival before the
// placing reached its end included.
void TestChoosers::gridPicturesArrive()
{
    guitest::FakeShell shell;
    ProvidersTableWidget grid(folder->path());
    CustomTableWidget* table = grid.Table();
    const int count = 3 * ProvidersTableWidget::kPlacedPerTurn;
    ProvidersCache cache;
    cache.ordered = {Entry(count + 7, "первый")};
    for (int id = 1; id <= count; ++id)
        cache.others.append(Entry(id, QStringLiteral("Провайдер %1").arg(id), 1 + id % 4, "Группа"));
    QSet<int> pictured;
    for (int id = 10; id <= count; id += 10) {
        Picture(id);
        pictured.insert(id);
    }
    const auto expected = [&]() {
        QList<int> ids;
        for (const ProvidersCacheEntry& entry : cache.ordered + cache.others) {
            if (pictured.contains(entry.ProviderID))
                ids.append(entry.ProviderID);
        }
        return ids;
    };
    grid.SetProviders(cache);
    const int rows = table->rowCount();
    QCOMPARE(rows, (count + 1 + 2) / 3);
    QCOMPARE(GridIds(table), expected());
    QCOMPARE(table->item(0, 0)->icon().isNull(), false);

    QSet<int> arrived{count + 7, 99999};
    for (int id = 3; id <= count; id += 3)
        arrived.insert(id);
    grid.AddPictures(arrived);
    pictured.unite(arrived);
    pictured.remove(99999);
    // A picture stored while the grid is still being placed.
    QCoreApplication::processEvents();
    grid.AddPictures({count - 1, 2});
    pictured.unite({count - 1, 2});
    QTRY_COMPARE(GridIds(table), expected());
    QCOMPARE(table->rowCount(), rows);
    for (int cell = 0; cell < int(pictured.size()); ++cell) {
        auto* item = static_cast<ProvidersTableWidgetItem*>(table->item(cell / 3, cell % 3));
        QVERIFY(!item->icon().isNull());
        QCOMPARE(item->iconPath, QStringLiteral("%1/images/providers/%2.png").arg(folder->path()).arg(item->id));
        QCOMPARE(item->text(), item->id == count + 7 ? QStringLiteral("первый")
                                                      : QStringLiteral("Провайдер %1").arg(item->id));
    }
    // A new fill (a dictionaries update) looks at the files again.
    grid.SetProviders(cache);
    pictured.clear();
    for (int id = 10; id <= count; id += 10)
        pictured.insert(id);
    QCOMPARE(GridIds(table), expected());
}

// Favourites are shown with or without a picture: a stored picture gives the
// cell its icon, and nothing moves.
void TestChoosers::gridFavoritePicturesArrive()
{
    ProvidersTableWidget grid(folder->path());
    ProvidersCache cache;
    cache.favorites = {Entry(41, "a"), Entry(42, "b"), Entry(43, "c")};
    cache.others = {Entry(44, "d", 1, "Группа")};
    grid.SetProviders(cache);
    CustomTableWidget* table = grid.Table();
    QCOMPARE(GridIds(table), (QList<int>{41, 42, 43}));
    grid.AddPictures({42, 44});
    QCOMPARE(GridIds(table), (QList<int>{41, 42, 43}));
    QVERIFY(table->item(0, 0)->icon().isNull());
    QVERIFY(!table->item(0, 1)->icon().isNull());
    QVERIFY(table->item(0, 2)->icon().isNull());
}

QTEST_MAIN(TestChoosers)
#include "tst_choosers.moc"
