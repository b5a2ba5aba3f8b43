/*
 * Lists the payments still owing a fiscal sale and lets the operator make or settle each sale.
 * Reload reads the whole list from the core into the tree, plus two hashes keyed by local id:
 * `listed` holds the payment data and `rows` holds the items. UpdateRows and Refresh change only
 * the rows of the payments named. After every read the shown count goes out through CountChanged,
 * and UpdateButtons enables the actions for the chosen row. Sell and Settle hand the work to
 * FiscalSale on the register's road or to the receipt printing on the printer's road, then read
 * that payment's row again.
 */
#include "owedsaleswindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "fiscalsale.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "printingconfigmanager.h"
#include "processinganswer.h"
#include "printsystem.h"
#include "receiptprinting.h"
#include "shellservices.h"

using shell::Notify;

const QString OwedSalesWindow::kLeftOpenNote = QStringLiteral(
    "Регистратор держит открытым незавершенный чек и не откроет новый. Аннулируйте открытый чек клавишами "
    "регистратора (продажа по нему не состоялась), затем проводите продажи.");
const QString OwedSalesWindow::kRefusedText = QStringLiteral("Отклонен сервером");
const QString OwedSalesWindow::kHeldText = QStringLiteral("Не подтвержден сервером");

namespace {

// Room a cell's text needs beside it (the item's margins), and a caption's
// (the section's).
const int kCellMargin = 16;

// Null when the shell is not there; Reload then shows an empty list and UpdateRows falls back to
// Reload.
ITavCore* CoreOf()
{
    return Shell() ? Shell()->Core() : nullptr;
}

// A payment stays in the list only while it has a positive id, is not cancelled, and its sale is
// owed or begun. When UpdateRows finds a payment that fails this test, it takes the payment's row
// out.
bool Owes(const Payment& payment)
{
    return payment.ID > 0 && !payment.Cancelled
           && (payment.FiscalSale == SaleState::Owed || payment.FiscalSale == SaleState::Started);
}

// The width a column of numbers needs: its longest text with every digit
// a zero (digits are as wide as each other).
QString Widest(const QString& current, const QString& text)
{
    // Only length decides which text is kept. For example, "12345" after "987" becomes "00000",
    // and a shorter or equal text leaves the current one as it was.
    if (text.size() <= current.size())
        return current;
    QString zeros = text;
    for (QChar& c : zeros) {
        if (c.isDigit())
            c = QLatin1Char('0');
    }
    return zeros;
}

} // namespace

OwedSalesWindow::OwedSalesWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("owedSalesWindow"));
    setWindowTitle(QStringLiteral("Неоформленные фискальные продажи"));
    resize(900, 320);
    auto* layout = new QVBoxLayout(this);
    caption = new QLabel(this);
    caption->setObjectName(QStringLiteral("owedSalesCaption"));
    caption->setWordWrap(true);
    caption->setText(QStringLiteral("Платежи приняты, но их фискальная продажа не проведена или не завершена. "
                                    "Проведите продажу каждого из них. Продажу, исход которой неизвестен, сверьте с "
                                    "контрольной лентой регистратора: «Есть на ленте» отметит ее проведенной без "
                                    "второго чека, «Нет на ленте» проведет ее."));
    layout->addWidget(caption);
    note = new QLabel(this);
    note->setObjectName(QStringLiteral("owedSalesNote"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #a00000;"));
    note->setText(kLeftOpenNote);
    note->hide();
    layout->addWidget(note);
    // Why the chosen sale, begun by another program, is not this one's to
    // settle (or only on the operator's word).
    begunNote = new QLabel(this);
    begunNote->setObjectName(QStringLiteral("owedBegunNote"));
    begunNote->setWordWrap(true);
    begunNote->setTextFormat(Qt::PlainText);
    begunNote->hide();
    layout->addWidget(begunNote);
    view = new QTreeWidget(this);
    view->setObjectName(QStringLiteral("owedSalesView"));
    view->setRootIsDecorated(false);
    view->setUniformRowHeights(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("Дата"), QStringLiteral("Оператор"),
                           QStringLiteral("Реквизиты"), QStringLiteral("Сумма"), QStringLiteral("Продажа"),
                           QStringLiteral("Платеж"), QStringLiteral("Начата")});
    // The details take the room the other columns leave; those are as wide
    // as their texts, so an ID or an amount is never cut while there is room.
    view->header()->setStretchLastSection(false);
    // Only the details column stretches; FitColumns and FitAllColumns size every other column
    // themselves and skip this one.
    view->header()->setSectionResizeMode(DetailsColumn, QHeaderView::Stretch);
    layout->addWidget(view);
    auto* buttons = new QHBoxLayout();
    onTapeButton = new QPushButton(QStringLiteral("Есть на ленте"), this);
    onTapeButton->setObjectName(QStringLiteral("owedOnTapeButton"));
    onTapeButton->setToolTip(QStringLiteral("Чек продажи найден на контрольной ленте: отметить продажу проведенной"));
    notOnTapeButton = new QPushButton(QStringLiteral("Нет на ленте"), this);
    notOnTapeButton->setObjectName(QStringLiteral("owedNotOnTapeButton"));
    notOnTapeButton->setToolTip(QStringLiteral("Чека продажи нет на контрольной ленте: провести продажу"));
    saleButton = new QPushButton(QStringLiteral("Провести продажу"), this);
    saleButton->setObjectName(QStringLiteral("owedSaleButton"));
    auto* closeButton = new QPushButton(QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("owedSalesCloseButton"));
    buttons->addWidget(onTapeButton);
    buttons->addWidget(notOnTapeButton);
    buttons->addStretch();
    buttons->addWidget(saleButton);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
    connect(saleButton, &QPushButton::clicked, this, [this]() { Sell(); });
    connect(onTapeButton, &QPushButton::clicked, this, [this]() { Settle(true); });
    connect(notOnTapeButton, &QPushButton::clicked, this, [this]() { Settle(false); });
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(view, &QTreeWidget::currentItemChanged, this, [this]() { UpdateButtons(); });
    // Sets the buttons and notes for the empty list before any read.
    UpdateButtons();
}

// SaleState::None, and any value not named in the switch, reads as "Не требуется".
QString OwedSalesWindow::SaleText(SaleState state)
{
    switch (state) {
    case SaleState::Owed:
        return QStringLiteral("Не проведена");
    case SaleState::Started:
        return QStringLiteral("Начата, исход неизвестен");
    case SaleState::Made:
        return QStringLiteral("Проведена");
    case SaleState::None:
        break;
    }
    return QStringLiteral("Не требуется");
}

QStringList OwedSalesWindow::RowTexts(const Payment& payment)
{
    QString details = payment.PaymentData;
    // Each escaped tab in the stored details is shown as " | ", so the fields stay apart on one
    // line.
    details.replace(QStringLiteral("&#x9;"), QStringLiteral(" | "));
    return {QString::number(payment.ID),
            payment.DateCreated.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
            payment.ProviderName,
            details,
            ReceiptPrinting::Money(payment.AcceptedAmount),
            SaleText(payment.FiscalSale),
            ProcessingAnswer::HeldForAnother(payment.StateCode, payment.Status) ? kHeldText
            : FiscalSale::RefusedByServer(payment)                              ? kRefusedText
                                                                                : QString(),
            payment.FiscalSale == SaleState::Started ? FiscalSale::BegunText(payment) : QString()};
}

void OwedSalesWindow::SetRow(QTreeWidgetItem* item, const Payment& payment) const
{
    const QStringList texts = RowTexts(payment);
    for (int column = 0; column < texts.size(); ++column)
        item->setText(column, texts.at(column));
    // The id is stored in UserRole because SelectedId and the ordered insert in UpdateRows read it
    // from there, not from the displayed text.
    item->setData(IdColumn, Qt::UserRole, payment.ID);
    // The stretched details column can be cut short, so the full text is also shown as a tooltip.
    item->setToolTip(DetailsColumn, texts.at(DetailsColumn));
    item->setForeground(PaymentColumn, QBrush(QColor(0xa0, 0, 0)));
    item->setTextAlignment(AmountColumn, Qt::AlignRight | Qt::AlignVCenter);
    // The payment whose sale is running now shows "Проводится" instead of its stored state,
    // whatever the store says.
    if (payment.ID == FiscalSale::SaleInProgress())
        item->setText(SaleColumn, QStringLiteral("Проводится"));
}

QTreeWidgetItem* OwedSalesWindow::MakeRow(const Payment& payment) const
{
    auto* item = new QTreeWidgetItem();
    SetRow(item, payment);
    return item;
}

int OwedSalesWindow::Reload()
{
    ITavCore* core = CoreOf();
    const QList<Payment> payments = core ? core->GetPaymentsOwingFiscalSale() : QList<Payment>();
    // The selection is taken before clear() so the same payment can be chosen again by id after
    // the read. When it is gone, the first row is chosen instead.
    const int selected = SelectedId();
    // Updates stay off while the tree is emptied and filled, so it is painted once at the end and
    // not once per row.
    view->setUpdatesEnabled(false);
    view->clear();
    listed.clear();
    rows.clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(payments.size());
    for (const Payment& payment : payments) {
        QTreeWidgetItem* item = MakeRow(payment);
        items.append(item);
        listed.insert(payment.ID, payment);
        rows.insert(payment.ID, item);
    }
    view->addTopLevelItems(items);
    if (QTreeWidgetItem* item = rows.value(selected))
        view->setCurrentItem(item);
    if (!view->currentItem() && view->topLevelItemCount() > 0)
        view->setCurrentItem(view->topLevelItem(0));
    // A hidden window is not sized here; showEvent sizes every column when it opens, with the
    // fonts in use then.
    if (isVisible())
        FitAllColumns();
    view->setUpdatesEnabled(true);
    count = int(payments.size());
    UpdateButtons();
    emit CountChanged(count);
    return count;
}

int OwedSalesWindow::UpdateRows(const QList<int>& localIds)
{
    ITavCore* core = CoreOf();
    if (!core)
        return Reload();
    QList<QTreeWidgetItem*> changed;
    for (int localId : localIds) {
        // Ids of zero or below name no payment and are skipped.
        if (localId <= 0)
            continue;
        const Payment payment = core->GetPaymentByLocalID(localId);
        QTreeWidgetItem* item = rows.value(localId);
        // A payment that no longer owes its sale has its row, if there is one, deleted and dropped
        // from both hashes. Without a row there is nothing to do.
        if (!Owes(payment)) {
            if (item) {
                delete view->takeTopLevelItem(view->indexOfTopLevelItem(item));
                rows.remove(localId);
                listed.remove(localId);
            }
            continue;
        }
        listed.insert(localId, payment);
        if (item) {
            SetRow(item, payment);
        } else {
            // In the order of the ids, as the whole list is read.
            int low = 0;
            int high = view->topLevelItemCount();
            while (low < high) {
                const int middle = (low + high) / 2;
                // Binary search for the first row whose id is not below localId. For example, with
                // rows 3, 7 and 12 and id 9: middle 1 (7 < 9) makes low 2, then middle 2 (12 is
                // not below 9) makes high 2, so the row goes in at 2.
                if (view->topLevelItem(middle)->data(IdColumn, Qt::UserRole).toInt() < localId)
                    low = middle + 1;
                else
                    high = middle;
            }
            item = MakeRow(payment);
            view->insertTopLevelItem(low, item);
            rows.insert(localId, item);
        }
        changed.append(item);
    }
    // Every road that changes a sale tells the list of its payment (the
    // journal's sale and receipt, this list's own, an abandon, which reads
    // the list whole), and no other program works the data folder: the rows
    // read are the list as the store has it, with no count to ask again.
    if (!view->currentItem() && view->topLevelItemCount() > 0)
        view->setCurrentItem(view->topLevelItem(0));
    // Only the changed rows are measured, and FitColumns only widens columns, so an update never
    // shrinks a column the other rows still need.
    if (isVisible())
        FitColumns(changed);
    // The count is the size of the cached list, not a count asked of the store.
    count = int(listed.size());
    UpdateButtons();
    emit CountChanged(count);
    return count;
}

int OwedSalesWindow::Refresh(int localId)
{
    // An open window reads the payment's row, or the whole list when no id is given.
    if (isVisible())
        return localId > 0 ? UpdateRows({localId}) : Reload();
    ITavCore* core = CoreOf();
    // A hidden window only asks for the count; with no core the count is 0.
    const int counted = core ? core->CountPaymentsOwingFiscalSale() : 0;
    // A negative count means the store could not count, so the whole list is read instead.
    if (counted < 0)
        return Reload();
    count = counted;
    emit CountChanged(count);
    return count;
}

void OwedSalesWindow::CheckRegister()
{
    ShellServices* shell = Shell();
    // Only when the register is in use and system printing is off; on any other setup only the
    // buttons and notes are updated.
    if (shell && shell->Settings().UseIskraDevice && !shell->Settings().UseSystemPrinting)
        FiscalSale(FiscalSale::ShellContext()).CheckRegister();
    UpdateButtons();
}

void OwedSalesWindow::FitColumns(const QList<QTreeWidgetItem*>& items)
{
    // Cell texts are measured with the view's font and captions with the header's font; each
    // column gets the larger width plus kCellMargin.
    const QFontMetrics cells = view->fontMetrics();
    QHeaderView* header = view->header();
    QString widestId;
    QString widestAmount;
    QList<int> widths(ColumnCount, 0);
    // Provider and state texts repeat from row to row, so each distinct text is measured once.
    QHash<QString, int> advances;
    for (const QTreeWidgetItem* item : items) {
        widestId = Widest(widestId, item->text(IdColumn));
        widestAmount = Widest(widestAmount, item->text(AmountColumn));
        // ID and amount are sized from their widest zeroed text (see Widest), so a column of
        // numbers fits any value of that length.
        for (int column : {DateColumn, ProviderColumn, SaleColumn, PaymentColumn, BegunColumn}) {
            const QString text = item->text(column);
            auto found = advances.constFind(text);
            if (found == advances.constEnd())
                found = advances.insert(text, cells.horizontalAdvance(text));
            widths[column] = std::max(widths[column], *found);
        }
    }
    widths[IdColumn] = cells.horizontalAdvance(widestId);
    widths[AmountColumn] = cells.horizontalAdvance(widestAmount);
    for (int column = 0; column < ColumnCount; ++column) {
        if (column == DetailsColumn)
            continue;
        const int needed = std::max(widths[column] + kCellMargin,
                                    header->fontMetrics().horizontalAdvance(view->headerItem()->text(column)) + kCellMargin);
        // Sections only grow here; FitAllColumns first sets them to zero so they can shrink to the
        // current rows.
        if (needed > header->sectionSize(column))
            header->resizeSection(column, needed);
    }
}

void OwedSalesWindow::FitAllColumns()
{
    QHeaderView* header = view->header();
    for (int column = 0; column < ColumnCount; ++column) {
        if (column != DetailsColumn)
            header->resizeSection(column, 0);
    }
    QList<QTreeWidgetItem*> items;
    items.reserve(view->topLevelItemCount());
    for (int row = 0; row < view->topLevelItemCount(); ++row)
        items.append(view->topLevelItem(row));
    FitColumns(items);
}

void OwedSalesWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The fonts are the ones on screen now (the main window's style sheet).
    FitAllColumns();
}

void OwedSalesWindow::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // The fonts can change through the style sheet while the window is open, so the columns are
    // measured again. The check on view guards against a null view.
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && view && isVisible())
        FitAllColumns();
}

int OwedSalesWindow::SelectedId() const
{
    // -1 when no row is current; Listed then finds no entry and returns a default Payment.
    return view->currentItem() ? view->currentItem()->data(IdColumn, Qt::UserRole).toInt() : -1;
}

Payment OwedSalesWindow::Listed(int localId) const
{
    return listed.value(localId);
}

void OwedSalesWindow::UpdateButtons()
{
    const Payment selected = Listed(SelectedId());
    // The chosen payment is free unless its own sale is the one running now; another payment's
    // running sale leaves it free.
    const bool free = FiscalSale::SaleInProgress() < 0 || FiscalSale::SaleInProgress() != selected.ID;
    // A sale another program began and still works on is its own; one whose
    // program can never be told ended is settled from the tape on the
    // operator's word.
    const FiscalSale sale{FiscalSale::Context()};
    const bool others = sale.BegunByAnother(selected);
    const bool answerable = sale.OwnerCannotBeTold(selected);
    saleButton->setEnabled(selected.ID > 0 && free && !others);
    // The tape buttons need a begun sale that is free and is either this program's own or one
    // whose owner can never be told.
    const bool begun = selected.ID > 0 && free && (!others || answerable) && selected.FiscalSale == SaleState::Started;
    onTapeButton->setEnabled(begun);
    notOnTapeButton->setEnabled(begun);
    // The note shows FiscalSale's reason for the chosen payment and stays hidden when that text is
    // empty.
    const QString why = selected.ID > 0 ? sale.BegunByAnotherText(selected) : QString();
    begunNote->setText(why);
    begunNote->setVisible(!why.isEmpty());
    // The open-receipt note shows only while the register is in use and FiscalSale reports a
    // receipt left open.
    const bool leftOpen = FiscalSale::ReceiptLeftOpen() && Shell() && Shell()->Settings().UseIskraDevice;
    note->setVisible(leftOpen);
}

void OwedSalesWindow::SellByPrinter(int localId)
{
    ShellServices* shell = Shell();
    PrintSystem* printSystem = shell->PrintingSystem();
    // Without a print system the road is chosen from the Initial state and mode 0.
    const int state = printSystem ? printSystem->GetState() : PrintSystem::Initial;
    const int mode = printSystem && printSystem->GetConfiguration() ? printSystem->GetConfiguration()->GetPrintMode() : 0;
    const ReceiptPrinting::Road road = ReceiptPrinting::ChooseRoad(shell->Settings().UseSystemPrinting, false, state, mode);
    // Only the fiscal driver's road makes a fiscal sale; on any other road the operator is told,
    // with the local id, and nothing is printed.
    if (road != ReceiptPrinting::Road::DriverFiscal) {
        Notify(1, QStringLiteral("Фискальная продажа платежа %1 сейчас невозможна: ни фискальный регистратор, ни "
                                 "фискальный принтер не готовы (параметры системы, настройки печати). Когда устройство "
                                 "будет готово, проведите продажу здесь или кнопкой «Чек» в журнале платежей.")
                      .arg(localId));
        return;
    }
    ReceiptPrinting::Print(localId, nullptr);
}

void OwedSalesWindow::Sell(int localId)
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    // -1 means the selected row; when nothing is selected this gives -1 again, which the next
    // check refuses.
    if (localId < 0)
        localId = SelectedId();
    if (localId <= 0) {
        Notify(1, QStringLiteral("Выберите платеж для фискальной продажи"));
        return;
    }
    // A payment the server refused is sold only when the operator confirms
    // it: the register's sale and the receipt printing ask.
    if (shell->Settings().UseIskraDevice)
        FiscalSale(FiscalSale::ShellContext()).Run(localId);
    else
        SellByPrinter(localId);
    // The row is read again whatever the sale's outcome: it is updated, or taken out once the sale
    // is made.
    UpdateRows({localId});
}

void OwedSalesWindow::Settle(bool onTape, int localId)
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (localId < 0)
        localId = SelectedId();
    // The check uses the cached row, not a fresh read, so only a sale this list shows as begun can
    // be settled.
    const Payment payment = Listed(localId);
    if (payment.ID <= 0 || payment.FiscalSale != SaleState::Started) {
        Notify(1, QStringLiteral("Выберите платеж, продажа которого начата и не завершена"));
        return;
    }
    const QString money = ReceiptPrinting::Money(payment.AcceptedAmount);
    // Begun by a program that can never be told ended: the question says
    // so, and only its "Да" settles the sale.
    const bool ownerAnswered = FiscalSale(FiscalSale::Context()).OwnerCannotBeTold(payment);
    // Three questions are possible: FiscalSale's own when the owner can never be told, otherwise
    // the on-tape text or the not-on-tape text, each naming the id and the amount.
    const QString question =
        ownerAnswered ? FiscalSale::OwnerQuestion(payment, onTape)
        : onTape ? QStringLiteral("Чек продажи платежа %1 на сумму %2 руб. найден на контрольной ленте? Продажа будет "
                                "отмечена проведенной, второй чек не печатается.")
                     .arg(localId)
                     .arg(money)
               : QStringLiteral("Чека продажи платежа %1 на сумму %2 руб. нет на контрольной ленте? Продажа будет "
                                "проведена сейчас.")
                     .arg(localId)
                     .arg(money);
    const QString title = ownerAnswered ? FiscalSale::kOwnerCannotBeToldTitle : QStringLiteral("Сверка с контрольной лентой");
    // The question defaults to No. On No nothing is settled, but the row is still read again.
    if (!shell->Dialogs()->AskDefaultNo(title, question)) {
        UpdateRows({localId});
        return;
    }
    // Owed again, the sale asks only what a sale asks (a refused payment).
    if (FiscalSale(FiscalSale::ShellContext()).SettleFromTape(localId, onTape, ownerAnswered) && !onTape
        && !shell->Settings().UseIskraDevice)
        SellByPrinter(localId);
    UpdateRows({localId});
}

#include "moc_owedsaleswindow.cpp"
