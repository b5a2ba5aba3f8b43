#ifndef PROVIDERSTABLEWIDGET_H
#define PROVIDERSTABLEWIDGET_H

#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QWidget>

class QGroupBox;
class QStyleOptionViewItem;

#include "common/records_providers.h"

// One provider cell of the grid.
class ProvidersTableWidgetItem : public QTableWidgetItem
{
public:
    ProvidersTableWidgetItem(const QIcon& icon, const QString& text);
    int id = 0;
    QString name;
    QString iconPath;
};

// The table with the grid's look: icons centred above their texts.
class CustomTableWidget : public QTableWidget
{
    Q_OBJECT

public:
    explicit CustomTableWidget(QWidget* parent = nullptr);

    // Letters typed in the grid move its chosen cell to the next provider
    // whose name begins with them, row by row across every column (the
    // view's own search walks only the column of the current cell); typed
    // quickly they make one prefix, the same letter again goes on to the
    // next such provider. Nothing is opened: Enter does that.
    void keyboardSearch(const QString& search) override;

protected:
    // Every cell draws its icon centred above its text.
    void initViewItemOption(QStyleOptionViewItem* option) const override;

private:
    QString typed;
    QElapsedTimer sinceTyped;
};

// The provider icon grid in the main window's central area.
class ProvidersTableWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kCellWidth = 190;

    ProvidersTableWidget(QString dataPath, QWidget* parent = nullptr);

    static constexpr int kPlacedPerTurn = 2000;

    // Fills the grid from a providers cache: the favourites, with or without
    // a picture; without favourites, the ordered providers then the others,
    // each only with a picture.
    void SetProviders(ProvidersCache cache);
    // Pictures stored since the fill for the providers `ids`: favourites
    // take their icons; providers that wait for a picture take their places
    // in order (those after them move on, a couple of thousand a turn).
    void AddPictures(const QSet<int>& ids);
    CustomTableWidget* Table() const { return table; }
    int ColumnCount() const { return columns; }

signals:
    void OnProviderSelected(int providerId);

public slots:
    void OnDictionariesUpdated();

private slots:
    void OnItemActivated(QTableWidgetItem* item);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Places entries[from, from + count) from `cell` on; returns the cell
    // after the last one placed.
    int Place(int from, int cell, int count);
    // Places the entries from `from` (at `cell`) to the end, kPlacedPerTurn a
    // turn, unless a later fill or placing (`run`) replaces this one.
    void PlaceInTurns(int run, int from, int cell);

    QGroupBox* tableGroupBox = nullptr;
    CustomTableWidget* table = nullptr;
    QString dataPath;
    int columns = 3;
    // What the grid was filled from: the entries in order, whether they need
    // a picture to be shown, and which of them have one.
    QList<ProvidersCacheEntry> entries;
    bool picturesRequired = false;
    QSet<int> pictured;
    struct Placing
    {
        int run = 0;
        int cursor = -1;  // the entry a placing in turns has reached
    } placing;
};

#endif // PROVIDERSTABLEWIDGET_H
