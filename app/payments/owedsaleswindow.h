#ifndef OWEDSALESWINDOW_H
#define OWEDSALESWINDOW_H

#include <QDialog>
#include <QList>
#include <QStringList>

#include "common/records_payments.h"

class QLabel;
class QPushButton;
class QTreeWidget;

// The payments whose fiscal sale is owed (stored while the register was in
// use, sale not made: the program stopped, the register refused) or was
// begun and never finished, with the sale of the chosen one. The journal
// shows their count and opens it; the main window opens it at start when
// there are any. The sale itself is FiscalSale's (the register's road) or the
// receipt printing's (the fiscal printer's road), which record it on the
// payment and ask before selling one whose sale was begun. A begun sale is
// settled from the control tape: "Есть на ленте" records it made without a
// second receipt, "Нет на ленте" makes it.
class OwedSalesWindow : public QDialog
{
    Q_OBJECT

public:
    explicit OwedSalesWindow(QWidget* parent = nullptr);

    // The texts of a payment's row: ID, date, provider, details, amount and
    // what is known of its sale.
    static QStringList RowTexts(const Payment& payment);
    static QString SaleText(SaleState state);
    static const QString kLeftOpenNote;

    // Reads the list again from the core; the number of payments listed.
    int Reload();
    // After a payment: the list again when the window is open, else only
    // its count (the list is not read for every payment).
    int Refresh();
    int Count() const { return count; }
    // Makes the sale of the payment with this local id (the selected row's
    // when -1), then reads the list again.
    void Sell(int localId = -1);
    // Settles the begun sale of the payment (the selected row's when -1) from
    // the control tape: found on it or not.
    void Settle(bool onTape, int localId = -1);

    QTreeWidget* View() const { return view; }
    QPushButton* SaleButton() const { return saleButton; }
    QPushButton* OnTapeButton() const { return onTapeButton; }
    QPushButton* NotOnTapeButton() const { return notOnTapeButton; }
    QLabel* Note() const { return note; }

signals:
    // The number of payments owing their sale, after every read.
    void CountChanged(int count);

private:
    int SelectedId() const;
    Payment Listed(int localId) const;
    void UpdateButtons();
    // Sells on the fiscal printer's road; false with a message when the
    // receipt cannot be a fiscal sale there.
    void SellByPrinter(int localId);

    QList<Payment> payments;
    int count = 0;
    QLabel* caption = nullptr;
    QLabel* note = nullptr;
    QTreeWidget* view = nullptr;
    QPushButton* saleButton = nullptr;
    QPushButton* onTapeButton = nullptr;
    QPushButton* notOnTapeButton = nullptr;
};

#endif // OWEDSALESWINDOW_H
