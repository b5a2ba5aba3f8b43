/*
 * The encashment journal window: it lists the stored periods, shows under them which periods'
 * collection notices still wait for the server, and closes the open period. The encash button
 * checks for an open period and opens the details window. When that window asks for the
 * encashment, OnEncashmentPerformed checks the write right, closes the period in the core, reads
 * its returns, keeps and sends the collection notice, adds the net row and tells the operator. The
 * pending line is refreshed whenever CollectionNotice signals a change.
 */
#include "encashmentwidget.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "collectionnotice.h"
#include "encashmentdetailswidget.h"
#include "encashmentsummary.h"
#include "itavcore.h"
#include "permissions.h"
#include "reportstyle.h"
#include "shellservices.h"
#include "windowfit.h"

using shell::Notify;

const QString EncashmentWidget::kNoOpenPeriod = QStringLiteral(
    "Невозможно произвести инкассацию, период инкассации не открыт (с момента прошлой инкассации не было "
    "проведено ни одного платежа)");
const QString EncashmentWidget::kCloseFailed = QStringLiteral("При инкассации платежной точки произошла ошибка");
// The collection notice is kept on disk before this is shown, so it is true:
// the server has not heard of it yet.
const QString EncashmentWidget::kClosed = QStringLiteral(
    "Инкассация платежной точки произведена: период закрыт и записан на этом рабочем месте. Уведомление об "
    "инкассации ожидает отправки на сервер и будет отправлено, как только сервер его примет.");
// Shown when the period is closed but CollectionNotice::Send reports that the notice could not be
// kept: the close itself is never undone.
const QString EncashmentWidget::kClosedNotKept = QStringLiteral(
    "Инкассация платежной точки произведена: период закрыт на этом рабочем месте. Уведомление об инкассации "
    "отправляется на сервер, но сохранить его на диске не удалось: если программа будет закрыта до ответа "
    "сервера, уведомление будет потеряно, сообщите об инкассации в службу поддержки.");
const QString EncashmentWidget::kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");

namespace {

// Null when there is no shell; every slot below then returns without doing anything.
ITavCore* Core()
{
    return Shell() ? Shell()->Core() : nullptr;
}

} // namespace

EncashmentWidget::EncashmentWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("EncashmentWidget"));
    setWindowTitle(QStringLiteral("Form"));
    resize(459, 372);
    setStyleSheet(ReportStyle::kWindow);

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Журнал инкассаций"), this);
    group->setObjectName(QStringLiteral("encashmentsGroupBox"));
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(9, 15, 9, 9);
    view = new QTreeWidget(group);
    view->setObjectName(QStringLiteral("EncashmentsView"));
    view->setColumnCount(5);
    // The five columns follow the order of both StoredRow and NetRow (ID, start, end, amount,
    // profit), so stored and newly closed rows line up.
    view->setHeaderLabels(QStringLiteral("ID;Начало периода;Конец периода;Сумма;Доход").split(QLatin1Char(';')));
    view->setRootIsDecorated(false);
    view->header()->setDefaultSectionSize(200);
    view->header()->setMinimumSectionSize(100);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->addWidget(view, 0, 0);
    pendingLabel = new QLabel(group);
    pendingLabel->setObjectName(QStringLiteral("pendingNoticesLabel"));
    // Plain text, so the pending line is never read as markup.
    pendingLabel->setTextFormat(Qt::PlainText);
    pendingLabel->setWordWrap(true);
    grid->addWidget(pendingLabel, 1, 0);
    layout->addWidget(group);

    auto* row = new QHBoxLayout();
    row->addStretch();
    encashButton = new QPushButton(QStringLiteral("Инкассация"), this);
    encashButton->setObjectName(QStringLiteral("encashButton"));
    encashButton->setFixedSize(100, 31);
    closeButton = new QPushButton(QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(100, 31);
    row->addWidget(encashButton);
    row->addWidget(closeButton);
    layout->addLayout(row);
    connect(encashButton, &QPushButton::clicked, this, &EncashmentWidget::OnEncashButtonClicked);
    connect(closeButton, &QPushButton::clicked, this, &EncashmentWidget::OnCloseButtonClicked);

    // Without a core the journal opens empty; the rows keep the order GetEncashments returns.
    if (ITavCore* core = Core()) {
        const QList<Encashment> periods = core->GetEncashments();
        for (const Encashment& period : periods)
            view->addTopLevelItem(new QTreeWidgetItem(EncashmentSummary::StoredRow(period)));
    }
    // The signal keeps the pending line current later; the direct call fills it for the first
    // show.
    connect(CollectionNotice::Changes(), &CollectionNoticeChanges::Changed, this, &EncashmentWidget::ShowPending);
    ShowPending();
    WindowFit::Fit(this, QSize(459, 372), WindowFit::kRoomyShare);
}

void EncashmentWidget::OnEncashButtonClicked()
{
    ITavCore* core = Core();
    if (!core)
        return;
    const Encashment period = core->GetCurrentEncashmentPeriod();
    // An ID of -1 is taken as no open period, and the details window is never opened then.
    if (period.ID == -1) {
        Notify(1, kNoOpenPeriod);
        return;
    }
    // Parented to the journal but given its own window by Qt::Window, so it goes away with the
    // journal.
    auto* details = new EncashmentDetailsWidget(period, this);
    details->setWindowTitle(QStringLiteral("Параметры инкассации"));
    details->setWindowFlags(Qt::Window);
    connect(details, &EncashmentDetailsWidget::OnPerformEncashmentNeeded, this,
            &EncashmentWidget::OnEncashmentPerformed);
    // Cancelling reaches an empty slot: the journal and the open period are left as they are.
    connect(details, &EncashmentDetailsWidget::OnEncashmentCancelled, this, &EncashmentWidget::OnEncashmentCancelled);
    WindowFit::Present(details, this);
}

void EncashmentWidget::OnCloseButtonClicked()
{
    close();
}

void EncashmentWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

void EncashmentWidget::OnEncashmentPerformed()
{
    ShellServices* shell = Shell();
    ITavCore* core = Core();
    if (!shell || !core)
        return;
    // Reading the summary needs the read right; closing the period the write one.
    if (!shell->May(Permissions::Act::CloseEncashment)) {
        Notify(1, kNoRights);
        return;
    }

    const Encashment period = core->CloseEncashmentPeriod();
    // A negative ID means the core did not close the period: no notice is sent and no row is
    // added.
    if (period.ID < 0) {
        Notify(2, kCloseFailed);
        return;
    }
    // The returns of the period as closed: the notice and the row need no
    // more, and they are read from the period's few cancelled payments, so
    // the close, the notice kept and the row shown are one short step
    // however long the period (a kill never falls between them).
    const EncashmentSummary closed = EncashmentSummary::ReadReturns(core, period, period.EndDate);

    // The notice is kept until the server has taken it.
    const bool kept = CollectionNotice::Send(closed.period.ID, closed.CollectionRequest().toUtf8());

    // The row is added whether or not the notice was kept, since the period is closed in the core
    // either way.
    view->addTopLevelItem(new QTreeWidgetItem(closed.NetRow()));
    // `kept` picks both the notice level and the text, so the operator learns whether the notice
    // survives a restart.
    Notify(kept ? 0 : 1, kept ? kClosed : kClosedNotKept);
}

QString EncashmentWidget::PendingText(const QList<int>& periods)
{
    // An empty list gives an empty string, which ShowPending treats as hiding the label.
    if (periods.isEmpty())
        return QString();
    QStringList ids;
    for (int id : periods)
        ids.append(QString::number(id));
    // For periods {12, 15} the list reads "12, 15" inside the sentence.
    return QStringLiteral("Ожидают отправки на сервер уведомления об инкассации периодов: %1. Они отправляются "
                          "автоматически, пока сервер их не примет.")
        .arg(ids.join(QStringLiteral(", ")));
}

void EncashmentWidget::ShowPending()
{
    // Without a shell there is no data path to look in, so the text is empty and the label hidden.
    const QString text = Shell() ? PendingText(CollectionNotice::PendingPeriods(Shell()->GetDataPath())) : QString();
    pendingLabel->setText(text);
    pendingLabel->setVisible(!text.isEmpty());
}

void EncashmentWidget::OnEncashmentCancelled()
{
}

#include "moc_encashmentwidget.cpp"
