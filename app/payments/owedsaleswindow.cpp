#include "owedsaleswindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "fiscalsale.h"
#include "itavcore.h"
#include "receiptprinting.h"
#include "shellservices.h"

OwedSalesWindow::OwedSalesWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("owedSalesWindow"));
    setWindowTitle(QStringLiteral("Неоформленные фискальные продажи"));
    resize(760, 320);
    auto* layout = new QVBoxLayout(this);
    caption = new QLabel(this);
    caption->setObjectName(QStringLiteral("owedSalesCaption"));
    caption->setWordWrap(true);
    caption->setText(QStringLiteral("Платежи приняты, но их фискальная продажа на регистраторе не проведена или не "
                                    "завершена. Проведите продажу каждого из них; продажу, исход которой неизвестен, "
                                    "сначала сверьте с контрольной лентой регистратора."));
    layout->addWidget(caption);
    view = new QTreeWidget(this);
    view->setObjectName(QStringLiteral("owedSalesView"));
    view->setRootIsDecorated(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("Дата"), QStringLiteral("Оператор"),
                           QStringLiteral("Реквизиты"), QStringLiteral("Сумма"), QStringLiteral("Продажа")});
    layout->addWidget(view);
    auto* buttons = new QHBoxLayout();
    saleButton = new QPushButton(QStringLiteral("Провести продажу"), this);
    saleButton->setObjectName(QStringLiteral("owedSaleButton"));
    auto* closeButton = new QPushButton(QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("owedSalesCloseButton"));
    buttons->addStretch();
    buttons->addWidget(saleButton);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
    connect(saleButton, &QPushButton::clicked, this, [this]() { Sell(); });
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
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
    const int selected = view->currentItem() ? view->currentItem()->text(0).toInt() : -1;
    view->clear();
    for (const Payment& payment : std::as_const(payments)) {
        auto* item = new QTreeWidgetItem(view, RowTexts(payment));
        item->setToolTip(3, item->text(3));
        if (payment.ID == selected)
            view->setCurrentItem(item);
    }
    if (!view->currentItem() && view->topLevelItemCount() > 0)
        view->setCurrentItem(view->topLevelItem(0));
    view->header()->resizeSections(QHeaderView::ResizeToContents);
    saleButton->setEnabled(!payments.isEmpty());
    emit CountChanged(int(payments.size()));
    return int(payments.size());
}

void OwedSalesWindow::Sell(int localId)
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    if (localId < 0)
        localId = view->currentItem() ? view->currentItem()->text(0).toInt() : -1;
    if (localId <= 0) {
        shell->UserNotifyNeeded(LogEntryContainer(1, QStringLiteral("Выберите платеж для фискальной продажи")));
        return;
    }
    if (!shell->Settings().UseIskraDevice) {
        shell->UserNotifyNeeded(LogEntryContainer(
            1, QStringLiteral("Продажа невозможна: фискальный регистратор не используется (параметры системы)")));
        return;
    }
    FiscalSale(FiscalSale::ShellContext()).Run(localId);
    Reload();
}
