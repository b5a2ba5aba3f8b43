#ifndef OWEDSALESWINDOW_H
#define OWEDSALESWINDOW_H

#include <QDialog>
#include <QHash>
#include <QList>
#include <QStringList>

#include "common/records_payments.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The payments whose fiscal sale is owed (stored while the register was in
// use, sale not made: the program stopped, the register refused) or was
// begun and never finished, with the sale of the chosen one. The journal
// shows their count and opens it; the main window opens it at start when
// there are any, and then asks the register whether it holds a receipt left
// open. The sale itself is FiscalSale's (the register's road) or the receipt
// printing's (the fiscal printer's road), which record it on the payment and
// ask before selling one whose sale was begun or whose payment the server
// refused. A begun sale shows when and by which program it was begun, and is
// settled from the control tape: "Есть на ленте" records it made without a
// second receipt, "Нет на ленте" makes it. A sale another program began and
// may still work on is left to it, and the window says why; one whose program
// can never be told ended is settled from the tape on the operator's word. A payment changes only its own row:
// the list is read whole when it opens, not at every payment.
class OwedSalesWindow : public QDialog
{
    Q_OBJECT

public:
    explicit OwedSalesWindow(QWidget* parent = nullptr);

    enum Column { IdColumn, DateColumn, ProviderColumn, DetailsColumn, AmountColumn, SaleColumn, PaymentColumn,
                  BegunColumn, ColumnCount };

    // The texts of a payment's row: ID, date, provider, details, amount, what
    // is known of its sale, whether the server refused the payment, and when
    // and by whom a begun sale was begun.
    static QStringList RowTexts(const Payment& payment);
    static QString SaleText(SaleState state);
    static const QString kLeftOpenNote;
    static const QString kRefusedText;  // "Отклонен сервером"
    // A payment whose local id the server holds for one not shown to be it.
    static const QString kHeldText;     // "Не подтвержден сервером"

    // Reads the list again from the core; the number of payments listed.
    int Reload();
    // After a payment (its local id; -1: any, the list read whole): its row,
    // when the window is open, else only the count (the list is not read for
    // every payment).
    int Refresh(int localId = -1);
    // Reads the rows of these payments again: each added, changed or taken
    // out as the store has it now.
    int UpdateRows(const QList<int>& localIds);
    int Count() const { return count; }
    // Asks the register whether it holds a receipt left open (the register's
    // road only), so the note says so after a restart too.
    void CheckRegister();
    // Makes the sale of the payment with this local id (the selected row's
    // when -1), then reads its row again.
    void Sell(int localId = -1);
    // Settles the begun sale of the payment (the selected row's when -1) from
    // the control tape: found on it or not.
    void Settle(bool onTape, int localId = -1);

    QTreeWidget* View() const { return view; }
    QPushButton* SaleButton() const { return saleButton; }
    QPushButton* OnTapeButton() const { return onTapeButton; }
    QPushButton* NotOnTapeButton() const { return notOnTapeButton; }
    QLabel* Note() const { return note; }
    QLabel* BegunNote() const { return begunNote; }

signals:
    // The number of payments owing their sale, after every read.
    void CountChanged(int count);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int SelectedId() const;
    Payment Listed(int localId) const;
    void UpdateButtons();
    // Sells on the fiscal printer's road; false with a message when the
    // receipt cannot be a fiscal sale there.
    void SellByPrinter(int localId);
    QTreeWidgetItem* MakeRow(const Payment& payment) const;
    void SetRow(QTreeWidgetItem* item, const Payment& payment) const;
    // The columns other than the details as wide as their widest text
    // (`items` only, or every row), the details taking the rest.
    void FitColumns(const QList<QTreeWidgetItem*>& items);
    void FitAllColumns();

    QHash<int, Payment> listed;
    QHash<int, QTreeWidgetItem*> rows;
    int count = 0;
    QLabel* caption = nullptr;
    QLabel* note = nullptr;
    QLabel* begunNote = nullptr;
    QTreeWidget* view = nullptr;
    QPushButton* saleButton = nullptr;
    QPushButton* onTapeButton = nullptr;
    QPushButton* notOnTapeButton = nullptr;
};

#endif // OWEDSALESWINDOW_H
