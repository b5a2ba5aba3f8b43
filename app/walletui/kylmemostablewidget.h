#ifndef KYLMEMOSTABLEWIDGET_H
#define KYLMEMOSTABLEWIDGET_H

#include <QList>
#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QWidget>

#include "kylrecords.h"

class QGroupBox;
class QVBoxLayout;

// The grid of template tiles: rows 150 pixels high, columns 190 wide,
// pictures 128 x 77, no grid lines, no headers, no editing.
class MemosTableWidget : public QTableWidget
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 150;
    static constexpr int kColumnWidth = 190;

    explicit MemosTableWidget(QWidget* parent = nullptr);
};

// One template tile: the picture of its service and two lines of text.
class MemosTableWidgetItem : public QTableWidgetItem
{
public:
    MemosTableWidgetItem(int memoId, int provider, const QString& text, const QString& iconPath);

    int MemoId() const { return memoId; }
    int Provider() const { return provider; }
    QString Text() const { return tileText; }
    QString IconPath() const { return iconPath; }

private:
    int memoId = 0;
    int provider = 0;
    QString tileText;
    QString iconPath;
};

// The templates page of the wallet cabinet: the customer's templates as
// tiles, as many per row as the page's width holds. Activating a tile
// reports the template's id.
class KylMemosTableWidget : public QWidget
{
    Q_OBJECT

public:
    KylMemosTableWidget(const QString& dataPath, QWidget* parent = nullptr);
    ~KylMemosTableWidget() override;

    // Fills the grid with the templates whose service has a picture in the
    // data folder's "images/providers", left to right, row by row.
    void LoadMemos(QList<Memo> memos);

    int ColumnCount() const { return columnCount; }
    MemosTableWidget* Table() const { return memosTable; }

    struct Ui
    {
        QVBoxLayout* verticalLayout_3 = nullptr;
        QGroupBox* tableGroupBox = nullptr;
        QVBoxLayout* memosViewLayout = nullptr;
    };

signals:
    void OnMemoSelected(int memoId);

protected:
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void OnItemActivated(QTableWidgetItem* item);

private:
    Ui* ui = nullptr;
    MemosTableWidget* memosTable = nullptr;
    QString dataPath;
    int columnCount = 3;
};

#endif // KYLMEMOSTABLEWIDGET_H
