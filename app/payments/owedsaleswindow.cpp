#include "owedsaleswindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "fiscalsale.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "printingconfigmanager.h"
#include "printsystem.h"
#include "receiptprinting.h"
#include "shellservices.h"

using shell::Notify;

const QString OwedSalesWindow::kLeftOpenNote = QStringLiteral(
    "Регистратор держит открытым незавершенный чек и не откроет новый. Аннулируйте открытый чек клавишами "
    "регистратора (продажа по нему не состоялась), затем проводите продажи.");

OwedSalesWindow::OwedSalesWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("owedSalesWindow"));
    setWindowTitle(QStringLiteral("Неоформленные фискальные продажи"));
    resize(760, 320);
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
    view = new QTreeWidget(this);
    view->setObjectName(QStringLiteral("owedSalesView"));
    view->setRootIsDecorated(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("Дата"), QStringLiteral("Оператор"),
                           QStringLiteral("Реквизиты"), QStringLiteral("Сумма"), QStringLiteral("Продажа")});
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
    UpdateButtons();
}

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
    details.replace(QStringLiteral("&#x9;"), QStringLiteral(" | "));
    return {QString::number(payment.ID), payment.DateCreated.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
            payment.ProviderName, details, ReceiptPrinting::Money(payment.AcceptedAmount),
            SaleText(payment.FiscalSale)};
}

int OwedSalesWindow::Reload()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    payments = core ? core->GetPaymentsOwingFiscalSale() : QList<Payment>();
    const int selected = SelectedId();
    view->clear();
    const int inProgress = FiscalSale::SaleInProgress();
    for (const Payment& payment : std::as_const(payments)) {
        auto* item = new QTreeWidgetItem(view, RowTexts(payment));
        item->setToolTip(3, item->text(3));
        if (payment.ID == inProgress)
            item->setText(5, QStringLiteral("Проводится"));
        if (payment.ID == selected)
            view->setCurrentItem(item);
    }
    if (!view->currentItem() && view->topLevelItemCount() > 0)
        view->setCurrentItem(view->topLevelItem(0));
    view->header()->resizeSections(QHeaderView::ResizeToContents);
    count = int(payments.size());
    UpdateButtons();
    emit CountChanged(count);
    return count;
}

int OwedSalesWindow::Refresh()
{
    if (isVisible())
        return Reload();
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    const int counted = core ? core->CountPaymentsOwingFiscalSale() : 0;
    if (counted < 0)
        return Reload();
    count = counted;
    emit CountChanged(count);
    return count;
}

int OwedSalesWindow::SelectedId() const
{
    return view->currentItem() ? view->currentItem()->text(0).toInt() : -1;
}

Payment OwedSalesWindow::Listed(int localId) const
{
    for (const Payment& payment : payments) {
        if (payment.ID == localId)
            return payment;
    }
    return Payment();
}

void OwedSalesWindow::UpdateButtons()
{
    const Payment selected = Listed(SelectedId());
    const bool free = FiscalSale::SaleInProgress() < 0 || FiscalSale::SaleInProgress() != selected.ID;
    saleButton->setEnabled(selected.ID > 0 && free);
    const bool begun = selected.ID > 0 && free && selected.FiscalSale == SaleState::Started;
    onTapeButton->setEnabled(begun);
    notOnTapeButton->setEnabled(begun);
    const bool leftOpen = FiscalSale::ReceiptLeftOpen() && Shell() && Shell()->Settings().UseIskraDevice;
    note->setVisible(leftOpen);
}

void OwedSalesWindow::SellByPrinter(int localId)
{
    ShellServices* shell = Shell();
    PrintSystem* printSystem = shell->PrintingSystem();
    const int state = printSystem ? printSystem->GetState() : PrintSystem::Initial;
    const int mode = printSystem && printSystem->GetConfiguration() ? printSystem->GetConfiguration()->GetPrintMode() : 0;
    const ReceiptPrinting::Road road = ReceiptPrinting::ChooseRoad(shell->Settings().UseSystemPrinting, false, state, mode);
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
    if (localId < 0)
        localId = SelectedId();
    if (localId <= 0) {
        Notify(1, QStringLiteral("Выберите платеж для фискальной продажи"));
        return;
    }
    if (shell->Settings().UseIskraDevice)
        FiscalSale(FiscalSale::ShellContext()).Run(localId);
    else
        SellByPrinter(localId);
    Reload();
}

void OwedSalesWindow::Settle(bool onTape, int localId)
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (localId < 0)
        localId = SelectedId();
    const Payment payment = Listed(localId);
    if (payment.ID <= 0 || payment.FiscalSale != SaleState::Started) {
        Notify(1, QStringLiteral("Выберите платеж, продажа которого начата и не завершена"));
        return;
    }
    const QString money = ReceiptPrinting::Money(payment.AcceptedAmount);
    const QString question =
        onTape ? QStringLiteral("Чек продажи платежа %1 на сумму %2 руб. найден на контрольной ленте? Продажа будет "
                                "отмечена проведенной, второй чек не печатается.")
                     .arg(localId)
                     .arg(money)
               : QStringLiteral("Чека продажи платежа %1 на сумму %2 руб. нет на контрольной ленте? Продажа будет "
                                "проведена сейчас.")
                     .arg(localId)
                     .arg(money);
    if (!shell->Dialogs()->AskDefaultNo(QStringLiteral("Сверка с контрольной лентой"), question)) {
        Reload();
        return;
    }
    FiscalSale::Context context = FiscalSale::ShellContext();
    context.ask = nullptr;  // settled from the tape: no second question
    if (FiscalSale(context).SettleFromTape(localId, onTape) && !onTape && !shell->Settings().UseIskraDevice)
        SellByPrinter(localId);
    Reload();
}

#include "moc_owedsaleswindow.cpp"
