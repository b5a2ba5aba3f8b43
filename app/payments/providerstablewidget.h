#ifndef PROVIDERSTABLEWIDGET_H
#define PROVIDERSTABLEWIDGET_H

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

protected:
    // Every cell draws its icon centred above its text.
    void initViewItemOption(QStyleOptionViewItem* option) const override;
};

// The provider icon grid in the main window's central area.
class ProvidersTableWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kCellWidth = 190;

    ProvidersTableWidget(QString dataPath, QWidget* parent = nullptr);

    void SetProviders(ProvidersCache cache);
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
    QGroupBox* tableGroupBox = nullptr;
    CustomTableWidget* table = nullptr;
    QString dataPath;
    int columns = 3;
};

#endif // PROVIDERSTABLEWIDGET_H
