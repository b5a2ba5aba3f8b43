/*
 * Builds the templates page: a table with no headers and no grid lines, placed inside a group box
 * and filled with one tile per customer template. LoadMemos places tiles left to right and row by
 * row across columnCount columns, and skips templates whose provider has no picture under the data
 * path. resizeEvent works out how many 190-pixel columns fit the page and reloads from the
 * session's templates only when that count changes. Activating a tile emits the template's id
 * through OnMemoSelected.
 */
#include "kylmemostablewidget.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "walletshell.h"

MemosTableWidget::MemosTableWidget(QWidget* parent) : QTableWidget(parent)
{
    setObjectName(QStringLiteral("memosTable"));
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setDefaultSectionSize(kColumnWidth);
    setIconSize(QSize(128, 77));
    setShowGrid(false);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One stop for the keyboard: the arrows walk the tiles, Enter opens one,
    // and Tab leaves the table like any other control.
    setTabKeyNavigation(false);
}

MemosTableWidgetItem::MemosTableWidgetItem(int memoId, int provider, const QString& text, const QString& iconPath)
    : QTableWidgetItem(QIcon(iconPath), text, 0), memoId(memoId), provider(provider), tileText(text),
      iconPath(iconPath)
{
}

KylMemosTableWidget::KylMemosTableWidget(const QString& dataPath, QWidget* parent)
    : QWidget(parent), ui(new Ui)
{
    setObjectName(QStringLiteral("KylMemosTableWidget"));
    resize(428, 360);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setWindowTitle(QStringLiteral("Form"));
    setStyleSheet(QString::fromUtf8(walletui::kStyleSheet));
    ui->verticalLayout_3 = new QVBoxLayout(this);
    ui->verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    ui->tableGroupBox = new QGroupBox(this);
    ui->tableGroupBox->setObjectName(QStringLiteral("tableGroupBox"));
    ui->memosViewLayout = new QVBoxLayout(ui->tableGroupBox);
    ui->memosViewLayout->setObjectName(QStringLiteral("memosViewLayout"));
    ui->memosViewLayout->setContentsMargins(9, 9, 9, 9);
    ui->verticalLayout_3->addWidget(ui->tableGroupBox);

    // The table is created without a parent; adding it to the layout puts it inside the group box.
    memosTable = new MemosTableWidget;
    ui->memosViewLayout->addWidget(memosTable);
    memosTable->setSelectionMode(QAbstractItemView::NoSelection);

    this->dataPath = dataPath;
    // Three columns until the first resize works out the real count from the page's width.
    columnCount = 3;
    memosTable->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(memosTable, &QTableWidget::itemActivated, this, &KylMemosTableWidget::OnItemActivated);
}

KylMemosTableWidget::~KylMemosTableWidget()
{
    // ui holds only raw pointers, so deleting it frees just the struct; the layouts and the group
    // box go with this widget as their parent.
    delete memosTable;
    delete ui;
}

void KylMemosTableWidget::LoadMemos(QList<Memo> memos)
{
    memosTable->clear();
    memosTable->setColumnCount(columnCount);
    // The row count is computed from all templates, including any later skipped for lacking a
    // picture, so the last rows may stay empty: 7 templates over 3 columns give (7+2)/3 = 3 rows.
    memosTable->setRowCount((int(memos.size()) + columnCount - 1) / columnCount);

    int row = 0;
    int column = 0;
    for (const Memo& memo : memos) {
        const QString iconPath = tr("%1/images/providers/%2.png").arg(dataPath, QString::number(memo.provider));
        if (!QFileInfo::exists(iconPath))
            continue;  // a template without a picture gets no tile
        QString paydata = memo.paydata;
        paydata.replace(QLatin1Char('\t'), QLatin1Char(' '));
        const QString text = tr("%1\n%2").arg(memo.comment, paydata);
        auto* item = new MemosTableWidgetItem(memo.id, memo.provider, text, iconPath);
        item->setTextAlignment(36);  // Qt::AlignHCenter | Qt::AlignTop
        memosTable->setItem(row, column, item);
        // Only placed tiles advance the column; the row moves on after columnCount tiles.
        if (++column >= columnCount) {
            column = 0;
            ++row;
        }
    }
}

void KylMemosTableWidget::OnItemActivated(QTableWidgetItem* item)
{
    // Only tiles carry a template id; items of any other type are ignored.
    auto* tile = dynamic_cast<MemosTableWidgetItem*>(item);
    if (!tile)
        return;
    emit OnMemoSelected(tile->MemoId());
}

void KylMemosTableWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A 600-pixel width gives 3 columns and no reload, 800 gives 4 and a full reload, and anything
    // under 190 still gives one column.
    const int columns = qMax(1, event->size().width() / MemosTableWidget::kColumnWidth);
    if (columns == columnCount)
        return;
    columnCount = columns;
    LoadMemos(walletui::Session().memos);
}

#include "moc_kylmemostablewidget.cpp"
