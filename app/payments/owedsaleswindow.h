#ifndef OWEDSALESWINDOW_H
#define OWEDSALESWINDOW_H

#include <QDialog>
#include <QList>
#include <QStringList>

#include "common/records_payments.h"

class QLabel;
class QPushButton;
class QTreeWidget;

// The payments whose sale on the fiscal cash register is owed (stored while
// the register was in use, sale not made: the program stopped, the register
// refused) or was begun and never finished, with the sale of the chosen one.
// The journal shows their count and opens it; the main window opens it at
// start when there are any. The sale itself is FiscalSale's, which records it
// on the payment and asks before selling one whose sale was begun.
class OwedSalesWindow : public QDialog
{
    Q_OBJECT

public:
    explicit OwedSalesWindow(QWidget* parent = nullptr);

    // The texts of a payment's row: ID, date, provider, details, amount and
    // what is known of its sale.
    static QStringList RowTexts(const Payment& payment);
    static QString SaleText(SaleState state);

    // Reads the list again from the core; the number of payments listed.
    int Reload();
    int Count() const { return payments.size(); }
    // Makes the sale of the payment with this local id (the selected row's
    // when -1), then reads the list again.
    void Sell(int localId = -1);

    QTreeWidget* View() const { return view; }

signals:
    // The number of payments owing their sale, after every read.
    void CountChanged(int count);

private:
    QList<Payment> payments;
    QLabel* caption = nullptr;
    QTreeWidget* view = nullptr;
    QPushButton* saleButton = nullptr;
};

#endif // OWEDSALESWINDOW_H
