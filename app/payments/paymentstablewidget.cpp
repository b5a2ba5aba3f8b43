#include "paymentstablewidget.h"
#include "journalfilterbar.h"
#include "letgo.h"

#include <algorithm>
#include <cmath>

#include <QAbstractScrollArea>
#include <QDateTimeEdit>
#include <QDomDocument>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyledItemDelegate>
#include <QFontMetricsF>
#include <QStyle>
#include <QTimer>
#include <QtConcurrent>
#include <QTextEdit>
#include <QShortcut>
#include <QTreeView>
#include <QVBoxLayout>

#include "buttonstyle.h"
#include "clock.h"
#include "common/replylimits.h"
#include "common/requestroads.h"
#include "fiscalsale.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "owedsaleswindow.h"
#include "paymentsjournalmodel.h"
#include "periodslices.h"
#include "processinganswer.h"
#include "receiptprinting.h"
#include "apartwriter.h"
#include "requestsmanager.h"
#include "serverrequest.h"
#include "shellservices.h"
#include "windowfit.h"

using shell::Notify;
using shell::Log;

const QString PaymentsTableWidget::kSelectPayment = QStringLiteral("Выберите платеж для возврата средств");
const QString PaymentsTableWidget::kNoAbandon = QStringLiteral("Данный провайдер не поддерживает возврат средств");
const QString PaymentsTableWidget::kNotRegistered =
    QStringLiteral("Выбранный платеж еще не зарегистрирован в системе, воспользуйтесь функцией удаления платежа");
const QString PaymentsTableWidget::kAbandonUnknown = QStringLiteral(
    "%1. Платеж мог быть отменен на сервере. Чтобы узнать, отменен ли он, выберите его в журнале и снова нажмите "
    "«Отменить платеж на сервере»: об отмененном платеже сервер ответит «Платеж уже отменен», а если платеж не "
    "отменен, программа снова спросит, отменить ли его.");
const QString PaymentsTableWidget::kAbandonHeld = QStringLiteral(
    "Платеж отменен на сервере, но отмена еще не сохранена: файл базы данных занят другой программой. Отмена будет "
    "сохранена, как только файл освободится; до тех пор платеж остается в списке и учитывается в инкассации");
const QString PaymentsTableWidget::kAbandonNotSaved = QStringLiteral(
    "Платеж отменен на сервере, но отмена еще не сохранена: запись в базу данных не удалась. Программа повторяет "
    "запись; до тех пор платеж остается в списке и учитывается в инкассации");
const QString PaymentsTableWidget::kAbandonSavedLater =
    QStringLiteral("Отмена платежа (номер транзакции %1) сохранена в базе данных");
const QString PaymentsTableWidget::kAnswersNotSaved = QStringLiteral(
    "Ответы сервера по платежам (%1) еще не сохранены: файл базы данных занят другой программой. Они будут "
    "сохранены, как только файл освободится; до тех пор эти платежи показаны там, где были");
const QString PaymentsTableWidget::kAbandonNotSent = QStringLiteral(
    "Ошибка при отмене платежа: запрос не отправлен, нет связи с сервером. Платеж не отменен");

namespace {

const QString kNoRights = QStringLiteral("У Вас отсутствуют права доступа к данной операции");
// More rows than this are sorted off the window's thread.
constexpr int kSortedHere = 20000;
// The search looks at the clock after this many rows.
constexpr int kSearchedAtOnce = 64;

QDateTime WholeSecond(const QDateTime& dateTime)
{
    return PeriodSlices::WholeSecond(dateTime);
}
const QString kWindowStyle = QStringLiteral(
    "QWidget { background-color: #dbd9d9; } QLabel { color: #1b1b1b; } "
    "QGroupBox { border: 2px solid #585757; border-radius: 5px; margin-top: 1ex; } "
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; padding: 0 3px; } "
    "QPushButton { border: 1px solid #8f8f91; border-radius: 3px; color: white; "
    "background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #747474, stop: 1 #434343); } "
    KESTRUM_DISABLED_BUTTON_STYLE
    "QLineEdit, QDateTimeEdit { border: 2px solid #585757; border-radius: 5px; background: white; } "
    "QTreeView { background: white; } "
    "QDockWidget::title { background: #585757; color: white; } "
    KESTRUM_FOCUS_BUTTON_STYLE);

// The width the status column needs to show "Обрабатывается" whole, as the
// style draws a cell's text: its text margins a side (the focus frame's and
// one pixel) and the text's advance rounded up.
int StatusColumnWidth(const QTreeView* view)
{
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const qreal advance = QFontMetricsF(view->font()).horizontalAdvance(PaymentsJournalModel::StatusText(300));
    return int(std::ceil(advance)) + 2 * margin;
}

// Abandoning a payment returns the customer's money: it is the work of an
// operator who may take payments.
bool MayAbandon()
{
    return shell::May(Permissions::Act::AbandonPayment);
}

QString OperatorLogin()
{
    return Shell() ? Shell()->CurrentUser().Name : QString();
}

} // namespace

QString PaymentsTableWidget::AbandonQuestion(const Payment& payment, const QString& provider, int transId)
{
    if (payment.ID == -1)
        return QStringLiteral("Выполнить отмену платежа с номером транзакции %1? Отмену нельзя будет отозвать.")
            .arg(transId);
    return QStringLiteral("Выполнить отмену платежа ID %1 (ID в системе %2, «%3») на сумму %4 руб.? Деньги будут "
                          "возвращены клиенту, отмену нельзя будет отозвать.")
        .arg(QString::number(payment.ID), QString::number(payment.CorvaneID), provider,
             QString::asprintf("%.2f", double(payment.AcceptedAmount) / 100.0));
}

namespace {

// The warning of a result code other than 100.
QString AbandonCodeText(int code)
{
    switch (code) {
    case 214:
        return QStringLiteral("Платеж в требуемом состоянии на сервере не найден");
    case 215:
        return QStringLiteral("Платеж уже отменен");
    case 300:
        return QStringLiteral("Технические проблемы на сервере, отмена платежа в данный момент невозможна");
    }
    return QStringLiteral("Неизвестный статус операции отмены платежа");
}

// The reply of the request that sent the signal, read and released.
QString ReadSenderReply(QObject* sender)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender);
    if (!reply)
        return QString();
    if (!Shell() || !Shell()->Core()) {
        reply->deleteLater();
        return QString();
    }
    return Shell()->Core()->ReadResponse(reply);
}

// The abandon performed and no answer says what became of it: the server may
// have cancelled the payment. Told as that, never as a failure, with the way
// to learn it: the check step answers 215 for a payment cancelled already,
// and asks the question again for one that is not.
void TellAbandonUnknown(const QString& what, const QString& why)
{
    Log(2, QStringLiteral("Payment abandon outcome is unknown (%1): the payment may have been cancelled on the "
                          "server")
               .arg(why));
    Notify(1, PaymentsTableWidget::kAbandonUnknown.arg(what));
}

// The transaction an abandon's answer names when it is a success, read by the
// processing road's one judge of answers (processinganswer.h); otherwise 0,
// and the operator is told what the answer says: a refusal's own warning; for
// the check (which changes nothing) an answer that proves nothing as the
// check's failure; for the abandon itself such an answer as an unknown outcome.
int AbandonedTransaction(const QDomElement& abandon, bool check)
{
    const ProcessingAnswer::Answer answer = ProcessingAnswer::JudgeAbandon(abandon);
    switch (answer.meaning) {
    case ProcessingAnswer::Meaning::Done:
        return answer.serverId;
    case ProcessingAnswer::Meaning::Refused:
        Notify(1, AbandonCodeText(answer.code));
        return 0;
    case ProcessingAnswer::Meaning::Unknown:
        break;
    }
    if (!check) {
        TellAbandonUnknown(answer.code == 100
                               ? QStringLiteral("Сервер ответил на отмену платежа успехом, но с некорректным номером "
                                                "транзакции")
                               : answer.code < 0 ? QStringLiteral("Неизвестный статус операции отмены платежа")
                                                 : QStringLiteral("Неизвестный статус операции отмены платежа (код %1)")
                                                       .arg(answer.code),
                           answer.why);
        return 0;
    }
    Log(2, QStringLiteral("Payment abandon check answer cannot be taken: %1").arg(answer.why));
    if (answer.code == 100)
        Notify(2, QStringLiteral("Ошибка при отмене платежа, некорректный номер транзакции"));
    else
        Notify(1, AbandonCodeText(answer.code));
    return 0;
}

} // namespace

PaymentsTableFilterWidget::PaymentsTableFilterWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PaymentsTableFilterWidget"));
    resize(532, 175);
    setMinimumHeight(175);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(kWindowStyle);

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Отображать платежи за период"), this);
    group->setObjectName(QStringLiteral("paymentsPeriodGroupBox"));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(9, 15, 9, 9);
    auto* dates = new QHBoxLayout();
    auto makeColumn = [&](const QString& labelName, const QString& caption, const QString& boxName) {
        auto* column = new QVBoxLayout();
        auto* label = new QLabel(caption, group);
        label->setObjectName(labelName);
        auto* box = new QDateTimeEdit(group);
        box->setObjectName(boxName);
        box->setCalendarPopup(true);
        box->setDisplayFormat(QStringLiteral("dd.MM.yyyy hh:mm"));
        column->addWidget(label);
        column->addWidget(box);
        dates->addLayout(column);
        return box;
    };
    startDateBox = makeColumn(QStringLiteral("startDateLabel"), QStringLiteral("Начальная дата"),
                              QStringLiteral("startDateBox"));
    endDateBox = makeColumn(QStringLiteral("endDateLabel"), QStringLiteral("Конечная дата"),
                            QStringLiteral("endDateBox"));
    groupLayout->addLayout(dates);
    auto* findLabel = new QLabel(QStringLiteral("Критерий поиска (идентификатор либо значение реквизита)"), group);
    findLabel->setObjectName(QStringLiteral("findPaymentLabel"));
    // Whole in any font: a line too long for the window goes on to the next.
    findLabel->setWordWrap(true);
    groupLayout->addWidget(findLabel);
    findPaymentBox = new QLineEdit(group);
    findPaymentBox->setObjectName(QStringLiteral("findPaymentBox"));
    groupLayout->addWidget(findPaymentBox);
    layout->addWidget(group);
}

void PaymentsTableFilterWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

namespace {

// A group's caption runs from the first column to the last one's end, so it
// is never held to the narrow first column; the group's other cells stay
// empty. Drawn here rather than by spanning the view's first column: a view
// with spanned rows asks, at every layout, whether each of a year's rows is
// spanned, which makes a payment added or answered with the year shown lay
// the rows out three times as long.
class JournalDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (index.parent().isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        if (index.column() != 0)
            return;  // covered by the caption
        QStyleOptionViewItem caption = option;
        if (const auto* view = qobject_cast<const QTreeView*>(option.widget)) {
            const QHeaderView* header = view->header();
            const int end = header->length() - header->offset();
            if (!view->isRightToLeft())
                caption.rect.setRight(qMax(option.rect.right(), end - 1));
        }
        QStyledItemDelegate::paint(painter, caption, index);
    }
};

// Keeps a widget along the bottom of a view's rows, over them: shown and
// hidden, it never changes the view's size, which would make the view lay
// out every row of a year again.
class BottomOfView : public QObject
{
public:
    BottomOfView(QAbstractScrollArea* view, QWidget* pinned) : QObject(pinned), view(view), pinned(pinned)
    {
        view->installEventFilter(this);
        Place();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == view && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
            Place();
        return false;
    }

    void Place()
    {
        const QRect rows = view->viewport()->geometry();
        const int height = qMin(rows.height(), pinned->sizeHint().height());
        pinned->setGeometry(rows.left(), rows.bottom() + 1 - height, rows.width(), height);
        pinned->raise();
    }

private:
    QAbstractScrollArea* view;
    QWidget* pinned;
};

} // namespace

PaymentsTableWidget::PaymentsTableWidget(QMainWindow* parent)
    : QDockWidget(parent), model(new PaymentsJournalModel(this)), receiptDocument(new QTextEdit())
{
    BuildForm();

    filter = new PaymentsTableFilterWidget(parent);
    filter->setWindowFlags(Qt::Tool);
    filter->setWindowTitle(QStringLiteral("Фильтр платежей"));
    connect(showFilterButton, &QPushButton::clicked, this, &PaymentsTableWidget::ShowPaymentsFilter);

    owedSales = new OwedSalesWindow(parent);
    owedSales->setWindowFlags(Qt::Window);
    connect(owedSales, &OwedSalesWindow::CountChanged, this, [this](int count) {
        owedSalesButton->setText(QStringLiteral("Продажи: %1").arg(count));
        owedSalesButton->setVisible(count > 0);
    });
    connect(owedSalesButton, &QPushButton::clicked, this, &PaymentsTableWidget::ShowOwedSales);
    owedSales->Refresh();

    // Today from 00:00 to 23:59 until the operator sets another period.
    midnightTimer = Clock::Current().NewTimer(this);
    midnightTimer->setSingleShot(true);
    connect(midnightTimer, &ClockTimer::timeout, this, &PaymentsTableWidget::ReloadPayments);
    FollowToday();

    rereadTimer = new QTimer(this);
    rereadTimer->setSingleShot(true);
    connect(rereadTimer, &QTimer::timeout, this, &PaymentsTableWidget::ReadUnreadAgain);
    // Rows read while a new order is worked out wait for it.
    connect(model, &PaymentsJournalModel::SortFinished, this, [this]() {
        if (loading && byPieces)
            SchedulePieces(load);
    });

    connect(filter->startDateBox, &QDateTimeEdit::dateTimeChanged, this, &PaymentsTableWidget::OnPeriodChanged);
    connect(filter->endDateBox, &QDateTimeEdit::dateTimeChanged, this, &PaymentsTableWidget::OnPeriodChanged);
    connect(filter->findPaymentBox, &QLineEdit::textEdited, this, &PaymentsTableWidget::OnSearchTextChanged);
    // The bar follows what the rows show: a search once walked, a period
    // once read.
    connect(this, &PaymentsTableWidget::SearchFinished, this, &PaymentsTableWidget::UpdateFilterBar);
    connect(this, &PaymentsTableWidget::LoadFinished, this, &PaymentsTableWidget::UpdateFilterBar);
    connect(printReceiptButton, &QPushButton::clicked, this, &PaymentsTableWidget::OnPrintReceiptButtonClicked);
    connect(cancelPaymentButton, &QPushButton::clicked, this, &PaymentsTableWidget::OnCancellPaymentButtonClicked);
    if (RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr) {
        connect(queue, &RequestsManager::PaymentRegistered, this, &PaymentsTableWidget::OnPaymentRegistered);
        connect(queue, &RequestsManager::OnPaymentsSent, this, &PaymentsTableWidget::SyncWithQueueSoon);
        connect(queue, &RequestsManager::OnPaymentsStatusChanged, this, &PaymentsTableWidget::SyncWithQueueSoon);
        if (ApartWriter* apart = queue->Apart()) {
            connect(apart, &ApartWriter::UnsavedChanged, this, &PaymentsTableWidget::ShowUnsaved);
            connect(apart, &ApartWriter::HeldChanged, this, &PaymentsTableWidget::ShowUnsaved);
        }
    }
    ReloadNow();
    ShowUnsaved();
}

void PaymentsTableWidget::ShowUnsaved()
{
    // The server's answers the store does not have yet, while the file is
    // held by another program: their payments stay where they are listed.
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    ApartWriter* apart = queue ? queue->Apart() : nullptr;
    const int unsaved = apart && apart->Held() ? apart->Unsaved() : 0;
    if (unsaved <= 0) {
        unsavedLabel->hide();
        return;
    }
    unsavedLabel->setText(kAnswersNotSaved.arg(unsaved));
    unsavedLabel->show();
}

PaymentsTableWidget::~PaymentsTableWidget()
{
    ++load;  // a sort still running off the thread lands nowhere
    // The period's readers stop before what they report to goes.
    pieces = JournalPieces();
    delete receiptDocument;
}

QAbstractItemModel* PaymentsTableWidget::SortedModel() const
{
    return model;
}

QTreeView* PaymentsTableWidget::MakeView()
{
    auto* view = new QTreeView(paymentsListGroupBox);
    view->setObjectName(QStringLiteral("PaymentsView"));
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setWordWrap(true);
    // The view fills and sorts fast: every row has the same height.
    view->setUniformRowHeights(true);
    view->header()->setDefaultSectionSize(150);
    view->header()->setMinimumSectionSize(50);
    view->setModel(model);
    view->setItemDelegate(new JournalDelegate(view));
    // At 1024x768 the journal gets some 400 px between the providers tree and
    // the information block: the payment's id, amount, state and status come
    // first, in widths that show them (a longer state is cut, whole in its
    // tooltip); the other columns follow for scrolling. The model's columns
    // stay as they are: only their places on screen change.
    {
        QHeaderView* header = view->header();
        const struct
        {
            int column;
            int width;
        } layout[] = {{0, 95}, {4, 100}, {6, 100}, {7, 65}, {5, 115}, {2, 150}, {3, 150}, {1, 95}, {8, 115}};
        int place = 0;
        for (const auto& entry : layout) {
            header->moveSection(header->visualIndex(entry.column), place++);
            header->resizeSection(entry.column, entry.width);
        }
        // The status is read whole ("Обрабатывается" the widest but one; the
        // provider's long one is cut, whole in its tooltip); the state and
        // the amount give the room, down to what they must show (their
        // captions, an amount of 150000.00), then the id, down to its
        // caption and the sort arrow beside it.
        const QFontMetrics metrics = view->fontMetrics();
        const auto least = [&](int column, const QString& value) {
            const int arrow = column == 0 ? 8 : 0;
            return qMax(header->fontMetrics().horizontalAdvance(PaymentsJournalModel::Headers().at(column)) + 4 + arrow,
                        value.isEmpty() ? 0 : metrics.horizontalAdvance(value) + 8);
        };
        const int status = StatusColumnWidth(view);
        int wanted = status - header->sectionSize(7);
        const struct
        {
            int column;
            QString value;
        } givers[] = {{6, QString()}, {4, QStringLiteral("150000.00")}, {0, QString()}};
        for (const auto& giver : givers) {
            if (wanted <= 0)
                break;
            const int taken = qBound(0, header->sectionSize(giver.column) - least(giver.column, giver.value), wanted);
            header->resizeSection(giver.column, header->sectionSize(giver.column) - taken);
            wanted -= taken;
        }
        header->resizeSection(7, qMax(header->sectionSize(7), status));
    }
    return view;
}

// A view made anew takes the place of one that listed a long period: the view
// keeps a record of each row it laid out, and once the rows are gone Qt keeps
// the room they took (some 64 MB after a year of a million payments) for as
// long as the view lives. The columns' places, widths and order, the rows
// chosen and the focus go over to the new view.
void PaymentsTableWidget::RenewView()
{
    QTreeView* old = paymentsView;
    const QByteArray columns = old->header()->saveState();
    const QModelIndexList selected = old->selectionModel()->selectedIndexes();
    const QModelIndex current = old->currentIndex();
    const bool focused = old->hasFocus();
    // Tab reaches the new view where it reached the old one (after the
    // widget before it that takes the keyboard): a widget made now would
    // come last in the window's order.
    QWidget* before = old->previousInFocusChain();
    while (before && before != old && before->focusPolicy() == Qt::NoFocus)
        before = before->previousInFocusChain();
    paymentsView = MakeView();
    if (before && before != old)
        QWidget::setTabOrder(before, paymentsView);
    paymentsView->header()->restoreState(columns);
    // The rows stay in the order they are in (the header shows it).
    paymentsView->setSortingEnabled(true);
    paymentsListGroupBox->layout()->replaceWidget(old, paymentsView);
    delete loadingBarPlace;
    loadingBar->setParent(paymentsView);
    loadingBarPlace = new BottomOfView(paymentsView, loadingBar);
    ExpandGroups();
    if (current.isValid())
        paymentsView->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    for (const QModelIndex& index : selected)
        paymentsView->selectionModel()->select(index, QItemSelectionModel::Select);
    paymentsView->show();
    if (focused)
        paymentsView->setFocus();
    // The old view may be the one whose event led here (Escape in it goes
    // back to today): it goes once that event is done, and the heap's free
    // pages are given back once it is gone.
    old->hide();
    old->setParent(nullptr);
    connect(old, &QObject::destroyed, this, []() { GiveHeapBackOffThread(); });
    old->deleteLater();
}

void PaymentsTableWidget::BuildForm()
{
    setObjectName(QStringLiteral("PaymentsTableWidget"));
    resize(553, 300);
    setAllowedAreas(Qt::TopDockWidgetArea | Qt::BottomDockWidgetArea);
    setWindowTitle(QStringLiteral("Журнал платежей"));
    setStyleSheet(kWindowStyle);

    centralWidget = new QWidget(this);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    auto* centralLayout = new QVBoxLayout(centralWidget);
    paymentsListGroupBox = new QGroupBox(QStringLiteral("Платежи"), centralWidget);
    paymentsListGroupBox->setObjectName(QStringLiteral("paymentsListGroupBox"));
    auto* groupLayout = new QVBoxLayout(paymentsListGroupBox);

    filterBar = new JournalFilterBar(paymentsListGroupBox);
    groupLayout->addWidget(filterBar);
    connect(filterBar, &JournalFilterBar::ClearRequested, this, &PaymentsTableWidget::ClearSearchAndPeriod);
    auto* clearKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    clearKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(clearKey, &QShortcut::activated, this, [this]() {
        if (filterBar->isVisible())
            ClearSearchAndPeriod();
    });

    // Says that the list is incomplete, and why, while parts of the period
    // could not be read (see IsComplete).
    incompleteLabel = new QLabel(paymentsListGroupBox);
    incompleteLabel->setObjectName(QStringLiteral("journalIncompleteLabel"));
    incompleteLabel->setTextFormat(Qt::PlainText);
    incompleteLabel->setWordWrap(true);
    incompleteLabel->setStyleSheet(QStringLiteral("QLabel { color: #9c0000; font-weight: bold; }"));
    incompleteLabel->hide();
    groupLayout->addWidget(incompleteLabel);
    unsavedLabel = new QLabel(paymentsListGroupBox);
    unsavedLabel->setObjectName(QStringLiteral("journalUnsavedLabel"));
    unsavedLabel->setTextFormat(Qt::PlainText);
    unsavedLabel->setWordWrap(true);
    unsavedLabel->setStyleSheet(QStringLiteral("QLabel { color: #9c0000; font-weight: bold; }"));
    unsavedLabel->hide();
    groupLayout->addWidget(unsavedLabel);

    paymentsView = MakeView();
    // Until the operator picks a column: the first one, descending, as text.
    paymentsView->setSortingEnabled(true);
    paymentsView->sortByColumn(0, Qt::DescendingOrder);
    groupLayout->addWidget(paymentsView);
    // Over the bottom of the rows while a period is read (see BottomOfView).
    loadingBar = new QProgressBar(paymentsView);
    loadingBar->setObjectName(QStringLiteral("journalLoadingBar"));
    loadingBar->setRange(0, 1000);
    loadingBar->setFormat(QStringLiteral("Загрузка платежей за период: %p%"));
    loadingBar->setTextVisible(true);
    // Opaque: its repaint at every turn paints it alone, not the rows under
    // it (which would make the view lay out every row first).
    loadingBar->setAutoFillBackground(true);
    loadingBar->setAttribute(Qt::WA_OpaquePaintEvent);
    loadingBar->hide();
    loadingBarPlace = new BottomOfView(paymentsView, loadingBar);

    auto* buttons = new QHBoxLayout();
    cancelPaymentButton = new QPushButton(QStringLiteral("Отменить платеж на сервере"), paymentsListGroupBox);
    cancelPaymentButton->setObjectName(QStringLiteral("cancelPaymentButton"));
    cancelPaymentButton->setFixedSize(220, 31);
    printReceiptButton = new QPushButton(QStringLiteral("Чек"), paymentsListGroupBox);
    printReceiptButton->setObjectName(QStringLiteral("printReceiptButton"));
    printReceiptButton->setFixedSize(85, 31);
    showFilterButton = new QPushButton(QStringLiteral("Фильтр"), paymentsListGroupBox);
    showFilterButton->setObjectName(QStringLiteral("showFilterButton"));
    showFilterButton->setFixedSize(85, 31);
    // Shown while payments owe their fiscal sale; opens their list.
    owedSalesButton = new QPushButton(paymentsListGroupBox);
    owedSalesButton->setObjectName(QStringLiteral("owedSalesButton"));
    owedSalesButton->setToolTip(QStringLiteral("Платежи без фискальной продажи на регистраторе"));
    owedSalesButton->setFixedSize(120, 31);
    owedSalesButton->hide();
    buttons->addWidget(cancelPaymentButton);
    buttons->addItem(new QSpacerItem(128, 28, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(printReceiptButton);
    buttons->addWidget(showFilterButton);
    // The owed sales' button, when shown, has a line of its own above the
    // others: beside them it would widen the journal, and with it the main
    // window, past a 1024 px screen.
    groupLayout->addWidget(owedSalesButton, 0, Qt::AlignLeft);
    groupLayout->addLayout(buttons);
    centralLayout->addWidget(paymentsListGroupBox);
    setWidget(centralWidget);
}

void PaymentsTableWidget::ReloadPayments()
{
    if (reloadPending)
        return;
    reloadPending = true;
    QMetaObject::invokeMethod(this, &PaymentsTableWidget::ReloadNow, Qt::QueuedConnection);
}

void PaymentsTableWidget::FollowToday()
{
    const QDateTime now = Clock::Current().Now();
    const QDate today = now.date();
    if (!periodSetByOperator
        && (filter->startDateBox->dateTime() != QDateTime(today, QTime(0, 0))
            || filter->endDateBox->dateTime() != QDateTime(today, QTime(23, 59)))) {
        // Not the operator's change, and the caller reloads.
        const QSignalBlocker blockStart(filter->startDateBox);
        const QSignalBlocker blockEnd(filter->endDateBox);
        filter->startDateBox->setDateTime(QDateTime(today, QTime(0, 0)));
        filter->endDateBox->setDateTime(QDateTime(today, QTime(23, 59)));
    }
    // A second past midnight, so the new day has begun on any clock.
    const qint64 untilMidnight = now.msecsTo(today.addDays(1).startOfDay()) + 1000;
    midnightTimer->start(int(qBound(qint64(1000), untilMidnight, qint64(25) * 3600 * 1000)));
}

void PaymentsTableWidget::OnPeriodChanged()
{
    periodSetByOperator = true;
    ReloadPayments();
}

QDateTime PaymentsTableWidget::PeriodStart() const
{
    const QDateTime start = filter->startDateBox->dateTime();
    return QDateTime(start.date(), QTime(start.time().hour(), start.time().minute()));
}

QDateTime PaymentsTableWidget::PeriodEnd() const
{
    const QDateTime end = filter->endDateBox->dateTime();
    return QDateTime(end.date(), QTime(end.time().hour(), end.time().minute())).addSecs(60).addMSecs(-1);
}

void PaymentsTableWidget::ReloadNow()
{
    reloadPending = false;
    ++reloads;
    FollowToday();
    const int current = ++load;
    loading = true;
    // A period still being read ahead stops being read.
    pieces = JournalPieces();
    // The rows read again show whatever the box holds (as they always did).
    ++search;
    searching = false;
    loaded.clear();
    leftDuringLoad.clear();
    searchPhrases.clear();
    // What could not be read of the period before is read with it again.
    unread.clear();
    rereadTimer->stop();
    rereadWaitMs = 0;
    waitingForFile = false;
    fileHeld = false;
    fileWaitMs = 0;
    ShowCompleteness();
    model->ForgetDropped();
    rowsLetGo = qMax(rowsLetGo, model->Rows(PaymentsJournalModel::Processed).size());
    model->SetProcessed({}, true);
    model->ClearFilter();
    // The bar over the rows says what they are now, before they are read:
    // it changes the view's size, which makes the view lay out its rows.
    UpdateFilterBar();
    SyncWithQueue();
    ExpandGroups();
    loadingBar->setValue(0);
    // First where the period's payments lie among the local ids: a long
    // period is then read in the order of the first column's text, a piece
    // of those ids at a time, and shown as it arrives, however its ids and
    // dates run (the clock set back, payments stored out of order). A short
    // one is read by its dates and sorted whole. A period whose payments
    // fill most of the ids stored (a year of a year-old workstation) is
    // read over all of them, at once; of others, where the payments lie is
    // learnt from the dates' index a stretch of dates at a time.
    turnStarted.start();
    byPieces = false;
    discovering = true;
    periodRuns.clear();
    periodPayments = 0;
    slices = PeriodSlices(PeriodStart(), PeriodEnd(), false);
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    int lowest = 0;
    int highest = -1;
    double share = 0;
    const QDateTime shareFrom = WholeSecond(PeriodStart());
    const QDateTime shareTo = WholeSecond(PeriodEnd());
    if (core
        && ReadWithoutWaiting(
            core, [&]() { return core->PeriodIdShare(shareFrom, shareTo, kIdSamples, &lowest, &highest, &share); },
            nullptr, nullptr)
        && lowest <= highest && share >= kWholeIdsShare) {
        periodRuns = {{lowest, highest}};
        periodPayments = qRound64(share * (qint64(highest) - lowest + 1));
        slices = PeriodSlices();
    }
    ContinueDiscovery(current, firstTurnMs);
}

void PaymentsTableWidget::ContinueDiscovery(int current, int budgetMs)
{
    if (current != load || waitingForFile)
        return;  // a newer period was asked for, or the file is waited for
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    bool failed = !core;
    while (!failed && !slices.Done()) {
        QElapsedTimer pieceTime;
        pieceTime.start();
        int payments = 0;
        bool busy = false;
        if (!ReadWithoutWaiting(
                core, [&]() { return core->PeriodIdRuns(slices.From(), slices.To(), &periodRuns, &payments); }, &busy,
                nullptr)) {
            if (busy) {
                // Held by another program: learnt on once it is free.
                lastReadBusy = true;
                loadingBar->show();
                WaitForFile(current, [this, current]() {
                    turnStarted.start();
                    ContinueDiscovery(current, turnMs);
                });
                return;
            }
            failed = true;
            break;
        }
        FileFree();
        slices.Advance(payments, pieceTime.elapsed());
        periodPayments += payments;
        if (!slices.Done() && turnStarted.elapsed() >= budgetMs) {
            loadingBar->setValue(int(loadingBar->maximum() * kDiscoveryShare * slices.Progress()));
            loadingBar->show();
            RunNextTurn(this, [this, current]() {
                turnStarted.start();
                ContinueDiscovery(current, turnMs);
            });
            return;
        }
    }
    discovering = false;
    // What the turn has left goes on with the reading.
    const int left = qMax(0, budgetMs - int(turnStarted.elapsed()));
    if (failed || periodPayments < piecesFrom) {
        // Read by its dates (also where the ids could not be learnt: the
        // store logged why).
        slices = PeriodSlices(PeriodStart(), PeriodEnd(), false);
        ContinueLoad(current, left);
        return;
    }
    byPieces = true;
    // Pieces in the order the rows show; in another order they are merged
    // into it.
    const Qt::SortOrder order = model->SortColumn() == 0 ? model->SortOrder() : Qt::DescendingOrder;
    model->BeginLoad(order, periodPayments + periodPayments / 16);
    // The payments answered while the period's ids were learnt were listed
    // at once; the load begun anew lists them again, in their places.
    if (!leftDuringLoad.isEmpty()) {
        QList<int> ids(leftDuringLoad.begin(), leftDuringLoad.end());
        std::sort(ids.begin(), ids.end());
        AddIfProcessed(ids);
    }
    const QDateTime start = WholeSecond(PeriodStart());
    const QDateTime end = WholeSecond(PeriodEnd());
    IdTextWalk walk(std::exchange(periodRuns, {}), order == Qt::DescendingOrder, idsAPiece);
    JournalPieces::Read readHere = [this, core, start, end](const QVector<IdTextWalk::Range>& ranges,
                                                           PaymentsCache* cache) {
        return ReadNow(core, cache, [&](ITavCore* store, PaymentsCache* into) {
            return store->FillPaymentsCacheByIds(into, start, end, ranges);
        });
    };
    // Read ahead on threads of their own, each through a connection of its
    // own, while this one puts in what they read; with none, read here.
    std::vector<std::unique_ptr<IJournalReader>> readers;
    for (int i = 0; i < readingThreads; ++i)
        readers.push_back(core->OpenJournalReader());
    // The wake-up of a reading thread comes here: posted, as any other
    // turn of the pieces (one at a time).
    pieces = JournalPieces(model, std::move(walk), std::move(readHere), std::move(readers), start, end,
                           [this, current]() {
                               QMetaObject::invokeMethod(
                                   this, [this, current]() { SchedulePieces(current); }, Qt::QueuedConnection);
                           });
    piecesStart = start;
    piecesEnd = end;
    sinceHand.start();
    ContinuePieces(current, left);
}

void PaymentsTableWidget::SchedulePieces(int current)
{
    if (current != load || piecesTurnPosted)
        return;
    piecesTurnPosted = true;
    // The load of the moment it runs: one posted for an older one goes on
    // with the newer.
    RunNextTurn(this, [this]() {
        piecesTurnPosted = false;
        ContinuePieces(load, turnMs);
    });
}

void PaymentsTableWidget::ContinuePieces(int current, int budgetMs)
{
    if (current != load || !loading || !byPieces || waitingForFile)
        return;  // a newer period was asked for, this one is whole, or the file is waited for
    QElapsedTimer turn;
    turn.start();
    const auto showProgress = [this]() {
        loadingBar->setValue(
            int(loadingBar->maximum() * (kDiscoveryShare + (1.0 - kDiscoveryShare) * pieces.Progress())));
        loadingBar->show();
    };
    for (;;) {
        const int read = pieces.Done() ? 0 : pieces.ReadNext();
        // A piece neither its reader nor the window's connection could read
        // is kept, told, and read again once the period is in.
        const QDateTime start = piecesStart;
        const QDateTime end = piecesEnd;
        QVector<QVector<IdTextWalk::Range>> failed = pieces.TakeUnread();
        if (!failed.isEmpty() && lastReadBusy) {
            // Held by another program: the period waits for it, this piece
            // read first once it is free (none is passed over meanwhile).
            QVector<IdTextWalk::Range> again;
            for (const QVector<IdTextWalk::Range>& ranges : std::as_const(failed))
                again += ranges;
            pieces.WaitWith(std::move(again));
            showProgress();
            WaitForFile(current, [this, current]() { ContinuePieces(current, turnMs); });
            return;
        }
        for (const QVector<IdTextWalk::Range>& ranges : std::as_const(failed)) {
            NoteUnread([start, end, ranges](ITavCore* core, PaymentsCache* cache) {
                return core->FillPaymentsCacheByIds(cache, start, end, ranges);
            });
        }
        if (read >= 0 && !pieces.WaitsForFile())
            FileFree();
        // Rows go to the view the moment the first are read, then as they
        // grow, or at least every second; never while a new order is being
        // worked out (they go into it once it is in place).
        if (!model->IsSorting() && pieces.Waiting() > 0
            && (pieces.HandDue() || sinceHand.elapsed() >= 1000 || pieces.Done()))
            HandPieces();
        if (pieces.Done() && pieces.Waiting() == 0 && !model->IsSorting())
            break;
        if (pieces.Done() && model->IsSorting()) {
            // The end of the sort goes on (SortFinished).
            showProgress();
            return;
        }
        if (turn.elapsed() >= budgetMs) {
            showProgress();
            SchedulePieces(current);
            return;
        }
        if (read == JournalPieces::kNotReadYet) {
            // Read ahead and not there yet: its reader calls again; rows
            // still to hand over go in at the next turn.
            showProgress();
            if (!model->IsSorting() && pieces.Waiting() > 0 && pieces.HandDue())
                SchedulePieces(current);
            return;
        }
    }
    FinishPieces(current);
}

void PaymentsTableWidget::HandPieces()
{
    if (model->PiecesGoInAsTheyAre()) {
        pieces.Hand();
    } else {
        // Sorted and merged among the rows listed, or searched: as many rows
        // as the time of a hand-over allows, by what the last ones took.
        const qsizetype most =
            handNsPerRow > 0 ? qMax<qsizetype>(kHandLeast, qsizetype(kHandBudgetMs * 1e6 / handNsPerRow)) : 10000;
        QElapsedTimer took;
        took.start();
        const int handed = pieces.Hand(most);
        if (handed > 0) {
            const double perRow = double(took.nsecsElapsed()) / handed;
            handNsPerRow = handNsPerRow > 0 ? (handNsPerRow + perRow) / 2 : perRow;
        }
    }
    sinceHand.restart();
    ExpandGroups();
}

void PaymentsTableWidget::FinishPieces(int current)
{
    if (current != load)
        return;
    if (!pieces.ReaderError().isEmpty())
        Log(1, QStringLiteral("The journal was read on the window's connection: %1").arg(pieces.ReaderError()));
    pieces.Hand();
    model->EndLoad();
    pieces = JournalPieces();
    ExpandGroups();
    AfterLoad();
}

void PaymentsTableWidget::ExpandGroups()
{
    // Each group expanded once: expanding lays out every row again, which a
    // year of rows makes long.
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        if (!paymentsView->isExpanded(group))
            paymentsView->expand(group);
    }
}

void PaymentsTableWidget::ContinueLoad(int current, int budgetMs)
{
    if (current != load || waitingForFile)
        return;  // a newer period was asked for, or the file is waited for
    bool held = false;
    const bool read = ReadSlices(budgetMs, &held);
    if (held) {
        // Held by another program: this stretch is read again once it is free.
        loadingBar->show();
        WaitForFile(current, [this, current]() { ContinueLoad(current, turnMs); });
        return;
    }
    if (!read) {
        loadingBar->setValue(int(loadingBar->maximum() * slices.Progress()));
        loadingBar->show();
        RunNextTurn(this, [this, current]() { ContinueLoad(current, turnMs); });
        return;
    }
    FinishLoad(current);
}

bool PaymentsTableWidget::ReadSlices(int budgetMs, bool* held)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    QElapsedTimer turn;
    turn.start();
    while (core && !slices.Done()) {
        PaymentsCache piece;
        piece.minutesOnly = true;
        const QDateTime from = slices.From();
        const QDateTime to = slices.To();
        const Fill fill = [from, to](ITavCore* store, PaymentsCache* into) {
            return store->FillPaymentsCache(into, from, to);
        };
        QElapsedTimer pieceTime;
        pieceTime.start();
        if (!ReadNow(core, &piece, fill)) {
            if (lastReadBusy) {
                *held = true;
                return false;
            }
            // A stretch the store failed on is kept, told, and read again.
            piece.processed.clear();
            NoteUnread(fill);
        } else {
            FileFree();
        }
        slices.Advance(int(piece.processed.size()), pieceTime.elapsed());
        for (PaymentsCacheEntry& entry : piece.processed)
            loaded.append(model->MakeRow(std::move(entry)));
        if (!slices.Done() && turn.elapsed() >= budgetMs)
            return false;
    }
    return true;
}

void PaymentsTableWidget::FinishLoad(int current)
{
    QVector<PaymentsJournalModel::Row> rows = std::move(loaded);
    loaded = {};
    if (rows.size() <= kSortedHere) {
        PaymentsJournalModel::SortRows(rows, model->SortColumn(), model->SortOrder(), model->Ranks());
        ApplyLoad(current, std::move(rows), model->SortColumn(), model->SortOrder());
        return;
    }
    // A long period is put in order off the window's thread; the window
    // shows the bar meanwhile.
    loadingBar->setValue(loadingBar->maximum());
    loadingBar->show();
    auto* watcher = new QFutureWatcher<QVector<PaymentsJournalModel::Row>>(this);
    const int column = model->SortColumn();
    const Qt::SortOrder order = model->SortOrder();
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, current, column, order]() {
        watcher->deleteLater();
        ApplyLoad(current, watcher->result(), column, order);
    });
    const PaymentsJournalModel::NameRanks ranks = model->Ranks();
    watcher->setFuture(QtConcurrent::run([rows = std::move(rows), column, order, ranks]() mutable {
        PaymentsJournalModel::SortRows(rows, column, order, ranks);
        return rows;
    }));
}

void PaymentsTableWidget::ApplyLoad(int current, QVector<PaymentsJournalModel::Row> rows, int column,
                                    Qt::SortOrder order)
{
    if (current != load)
        return;
    // Sorted in the order of the moment the sort began; a column picked
    // since is applied by the model.
    model->SetProcessed(std::move(rows), column == model->SortColumn() && order == model->SortOrder());
    AfterLoad();
}

void PaymentsTableWidget::AfterLoad()
{
    loading = false;
    loadingBar->hide();
    // A long period's rows let go, and a much shorter one shown in their
    // place: the heap they took is given back (the memory of a year's read
    // is not kept once the year is no longer shown).
    const qsizetype listed = model->Rows(PaymentsJournalModel::Processed).size();
    if (rowsLetGo >= heapBackFromRows && listed * 4 < rowsLetGo) {
        RenewView();
        rowsLetGo = 0;
    }
    if (!unread.isEmpty())
        ScheduleReread();
    ExpandGroups();
    const QSet<int> left = std::exchange(leftDuringLoad, {});
    QList<int> ids(left.begin(), left.end());
    std::sort(ids.begin(), ids.end());
    AddIfProcessed(ids);
    // A search typed while the period was read: the rows read show as it
    // walks them, a stretch a turn.
    if (model->IsFiltering() && !searching) {
        const int current = ++search;
        searching = true;
        ContinueSearch(current, turnMs);
    }
    emit LoadFinished();
}

void PaymentsTableWidget::SyncWithQueueSoon()
{
    // A few payments changed (a registration, a reply about a few): their
    // rows follow at once. More: once a turn of the event loop, however many
    // answers were stored in it.
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    QList<int> changed;
    if (!queueSyncScheduled && queue && queueSynced && queue->ChangedSince(queueMark, &changed)
        && changed.size() <= PaymentsJournalModel::kQueuedChangesOneByOne) {
        SyncWithQueue();
        return;
    }
    if (queueSyncScheduled)
        return;
    queueSyncScheduled = true;
    QTimer::singleShot(0, this, [this]() {
        queueSyncScheduled = false;
        SyncWithQueue();
    });
}

void PaymentsTableWidget::SyncWithQueue()
{
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    if (!queue)
        return;
    // Only the payments the queue changed since the last look, where it
    // still remembers them: a reply about a few of ten thousand waiting
    // costs a few rows, not ten thousand.
    QList<int> changed;
    const bool few = queueSynced && queue->ChangedSince(queueMark, &changed);
    queueMark = queue->ChangeMark();
    queueSynced = true;
    QList<int> left = few ? model->SyncQueuedIds(PaymentsJournalModel::Unsent, queue->PaymentsToSend(), changed)
                          : model->SyncQueued(PaymentsJournalModel::Unsent, queue->PaymentsToSend());
    left += few ? model->SyncQueuedIds(PaymentsJournalModel::InProcessing, queue->PaymentsToCheck(), changed)
                : model->SyncQueued(PaymentsJournalModel::InProcessing, queue->PaymentsToCheck());
    QList<int> processed;
    for (int localId : left) {
        if (queue->PaymentsToSend().contains(localId) || queue->PaymentsToCheck().contains(localId))
            continue;
        // Listed at once, in their places, whatever the load under way; a
        // load that replaces its rows when it ends (read by dates, or its
        // ids still learnt) lists them again then.
        if (loading && !byPieces)
            leftDuringLoad.insert(localId);
        processed.append(localId);
    }
    AddIfProcessed(processed);
}

void PaymentsTableWidget::AddIfProcessed(const QList<int>& localIds)
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (!core || localIds.isEmpty())
        return;
    // The journal's own read, by their ids, over the period (as the store
    // compares it, in whole seconds): each payment is listed when, and as, a
    // reload would list it; one statement however many left the queue.
    QList<int> ids = localIds;
    std::sort(ids.begin(), ids.end());
    QVector<IdTextWalk::Range> ranges;
    for (int localId : std::as_const(ids)) {
        if (!ranges.isEmpty() && qint64(ranges.last().second) + 1 >= localId)
            ranges.last().second = qMax(ranges.last().second, localId);
        else
            ranges.append({localId, localId});
    }
    PaymentsCache cache;
    cache.minutesOnly = true;
    const QDateTime from = WholeSecond(PeriodStart());
    const QDateTime to = WholeSecond(PeriodEnd());
    const Fill fill = [from, to, ranges](ITavCore* store, PaymentsCache* into) {
        return store->FillPaymentsCacheByIds(into, from, to, ranges);
    };
    if (!ReadNow(core, &cache, fill)) {
        // Read again with what else could not be read.
        NoteUnread(fill);
        return;
    }
    QVector<PaymentsJournalModel::Row> rows;
    rows.reserve(cache.processed.size());
    for (PaymentsCacheEntry& entry : cache.processed)
        rows.append(model->MakeRow(std::move(entry)));
    // Taken in together: one look through the processed rows, and one
    // change of the view's rows however many payments left the queue.
    model->AddProcessed(rows);
}

bool PaymentsTableWidget::ReadNow(ITavCore* core, PaymentsCache* cache, const Fill& fill)
{
    if (!core || !fill)
        return false;
    bool busy = false;
    QString error;
    if (ReadWithoutWaiting(core, [&]() { return fill(core, cache); }, &busy, &error))
        return true;
    lastReadBusy = busy;
    lastReadError = error;
    return false;
}

bool PaymentsTableWidget::ReadWithoutWaiting(ITavCore* core, const std::function<bool()>& reads, bool* busy,
                                             QString* error)
{
    // Where a test holds the file, as another program would: nothing read.
    if (fileHeldHook && fileHeldHook()) {
        if (busy)
            *busy = true;
        if (error)
            *error = QStringLiteral("database is locked");
        return false;
    }
    return core->ReadWithoutWaiting(reads, busy, error);
}

void PaymentsTableWidget::NoteUnread(Fill fill)
{
    const bool first = unread.isEmpty();
    unread.append(std::move(fill));
    unreadBusy = lastReadBusy;
    unreadError = lastReadError;
    if (first) {
        Log(unreadBusy ? 1 : 2, QStringLiteral("The journal lists the period incompletely: a part of it could not be "
                                               "read (%1); it is read again")
                                    .arg(unreadBusy ? QStringLiteral("the database file is held by another program")
                                                    : unreadError));
    }
    ShowCompleteness();
    if (!loading)
        ScheduleReread();
}

void PaymentsTableWidget::ScheduleReread()
{
    if (unread.isEmpty() || rereadTimer->isActive())
        return;
    rereadWaitMs = rereadWaitMs <= 0 ? rereadFirstMs : qMin(rereadMostMs, rereadWaitMs * 2);
    longestRereadWaitMs = qMax(longestRereadWaitMs, rereadWaitMs);
    rereadTimer->start(rereadWaitMs);
}

void PaymentsTableWidget::ReadUnreadAgain()
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    if (loading || unread.isEmpty() || !core)
        return;  // the load's end reads them again
    ++rereadsTried;
    QElapsedTimer turn;
    turn.start();
    QVector<PaymentsJournalModel::Row> rows;
    QVector<Fill> left;
    bool failed = false;
    for (Fill& fill : unread) {
        // Once one fails (the file still held, say), the rest wait for the
        // next reading; once the turn is spent, for the next turn.
        if (failed || turn.elapsed() >= turnMs) {
            left.append(std::move(fill));
            continue;
        }
        PaymentsCache cache;
        cache.minutesOnly = true;
        if (!ReadNow(core, &cache, fill)) {
            failed = true;
            left.append(std::move(fill));
            continue;
        }
        rows.reserve(rows.size() + cache.processed.size());
        for (PaymentsCacheEntry& entry : cache.processed)
            rows.append(model->MakeRow(std::move(entry)));
    }
    unread = std::move(left);
    // In their places among the rows, as payments answered are.
    if (!rows.isEmpty()) {
        model->AddProcessed(rows);
        ExpandGroups();
    }
    if (unread.isEmpty()) {
        rereadWaitMs = 0;
        Log(0, QStringLiteral("The journal lists the period whole again"));
    } else {
        unreadBusy = lastReadBusy;
        unreadError = lastReadError;
        if (failed)
            ScheduleReread();
        else
            RunNextTurn(this, [this]() { ReadUnreadAgain(); });
    }
    ShowCompleteness();
}

void PaymentsTableWidget::WaitForFile(int current, std::function<void()> step)
{
    waitingForFile = true;
    if (!fileHeld) {
        fileHeld = true;
        Log(1, QStringLiteral("The journal waits for the database file, which another program holds; the period "
                              "is read on once it is free"));
    }
    ShowCompleteness();
    fileWaitMs = fileWaitMs <= 0 ? rereadFirstMs : qMin(rereadMostMs, fileWaitMs * 2);
    longestRereadWaitMs = qMax(longestRereadWaitMs, fileWaitMs);
    QTimer::singleShot(fileWaitMs, this, [this, current, step = std::move(step)]() {
        if (current != load)
            return;
        ++rereadsTried;
        waitingForFile = false;
        step();
    });
}

void PaymentsTableWidget::FileFree()
{
    if (!fileHeld)
        return;
    fileHeld = false;
    fileWaitMs = 0;
    ShowCompleteness();
}

void PaymentsTableWidget::ShowCompleteness()
{
    const bool complete = IsComplete();
    if (complete) {
        if (!incompleteLabel->isHidden()) {
            incompleteLabel->hide();
            emit CompletenessChanged(true);
        }
        return;
    }
    const bool busy = fileHeld || unreadBusy;
    const QString why = busy ? QStringLiteral("файл базы данных занят другой программой")
                             : QStringLiteral("базу данных не удалось прочитать");
    incompleteLabel->setText(
        QStringLiteral("Список платежей неполон: %1, часть платежей за период не прочитана. Чтение повторяется.")
            .arg(why));
    incompleteLabel->setToolTip(busy ? QString() : unreadError);
    if (incompleteLabel->isHidden()) {
        incompleteLabel->show();
        emit CompletenessChanged(false);
    }
}

int PaymentsTableWidget::SelectedLocalId() const
{
    const QModelIndexList selected = paymentsView->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return -1;
    const QModelIndex index = selected.first();
    if (!index.parent().isValid())
        return -1;
    return PaymentsJournalModel::LocalId(index);
}

void PaymentsTableWidget::OnSearchTextChanged(const QString& phrase)
{
    // The model shows only the rows the search keeps: a year holds many
    // rows, so they are walked a stretch at a time between turns of the
    // event loop; a short journal is walked before this returns. A row not
    // holding a phrase typed since the box was last emptied stays out: a
    // longer phrase never shows a row again.
    if (!searching)
        searchShowsFirst = false;
    if (phrase.isEmpty()) {
        searchShowsFirst = true;
        searchPhrases.clear();
    } else {
        searchPhrases.append(phrase);
    }
    const int current = ++search;
    searching = true;
    model->BeginFilter(searchPhrases);
    ContinueSearch(current, firstTurnMs);
}

void PaymentsTableWidget::ContinueSearch(int current, int budgetMs)
{
    if (current != search || !searching)
        return;  // replaced by a newer search or cut off by a reload
    QElapsedTimer turn;
    turn.start();
    while (!model->ContinueFilter(kSearchedAtOnce)) {
        if (turn.elapsed() >= budgetMs) {
            RunNextTurn(this, [this, current]() { ContinueSearch(current, turnMs); });
            return;
        }
    }
    // A group row goes when the group has no payments and its caption
    // lacks a phrase; it comes back when the box is emptied.
    const QModelIndex root;
    for (int position = 0; position < model->rowCount(root); ++position) {
        const QModelIndex group = model->index(position, 0, root);
        const int groupId = model->GroupAt(position);
        const bool hide = model->Rows(groupId).isEmpty()
                          && !std::all_of(searchPhrases.cbegin(), searchPhrases.cend(),
                                          [&](const QString& phrase) { return model->Matches(group, phrase); });
        if (searchShowsFirst || hide)
            paymentsView->setRowHidden(position, root, hide);
    }
    ExpandGroups();
    searching = false;
    emit SearchFinished();
}

void PaymentsTableWidget::UpdateFilterBar()
{
    filterBar->Show(model->FilterPhrases(), periodSetByOperator, PeriodStart(), PeriodEnd());
}

void PaymentsTableWidget::ClearSearchAndPeriod()
{
    filter->findPaymentBox->clear();
    if (!model->FilterPhrases().isEmpty() || !searchPhrases.isEmpty())
        OnSearchTextChanged(QString());
    if (periodSetByOperator) {
        periodSetByOperator = false;
        ReloadPayments();
    }
    UpdateFilterBar();
}

void PaymentsTableWidget::ShowPaymentsFilter()
{
    QWidget* mainWindow = parentWidget();
    const QSize outer = mainWindow ? mainWindow->size() : size();
    filter->move(outer.width() / 2 - filter->width() / 2, outer.height() / 2 - filter->height() / 2);
    filter->show();
    // Opened to type a phrase: the cursor is in its box.
    filter->raise();
    filter->activateWindow();
    filter->findPaymentBox->setFocus(Qt::ActiveWindowFocusReason);
}

void PaymentsTableWidget::OnPaymentRegistered(int localId)
{
    // The sale on the fiscal register, when it is in use; the payment itself
    // is the same whatever the register answers.
    FiscalSale(FiscalSale::ShellContext()).Run(localId);
    // The count, and the payment's own row when the list is on screen.
    owedSales->Refresh(localId);
}

void PaymentsTableWidget::OnPrintReceiptButtonClicked()
{
    const int localId = SelectedLocalId();
    ReceiptPrinting::Print(localId, receiptDocument);
    // On the register's road the receipt is the payment's sale.
    owedSales->Refresh(localId);
}

void PaymentsTableWidget::ShowOwedSales()
{
    owedSales->Reload();
    WindowFit::Present(owedSales, this);
}

void PaymentsTableWidget::ShowOwedSalesIfAny()
{
    if (owedSales->Reload() == 0)
        return;
    // After a restart the register may still hold a receipt a sale left
    // open: the list says so before the first sale is refused for it.
    owedSales->CheckRegister();
    WindowFit::Present(owedSales, this);
}

QString PaymentsTableWidget::FormatPaymentDetails(const Payment& payment, const QString& separator) const
{
    ITavCore* core = Shell() ? Shell()->Core() : nullptr;
    const Provider provider = core ? core->GetProviderByID(payment.ProviderID) : Provider();
    return ReceiptPrinting::FormatPaymentDetails(payment, provider.PaymentFields, separator);
}

void PaymentsTableWidget::CloseWaitBox()
{
    if (Shell() && Shell()->WaitBox().isVisible())
        Shell()->WaitBox().close();
}

void PaymentsTableWidget::SendAbandon(int corvaneID, int providerID, bool check)
{
    RequestsManager* queue = Shell() ? Shell()->RequestQueue() : nullptr;
    if (!queue) {
        Log(2, QStringLiteral("Payment abandon was not sent: the request queue is not ready"));
        return;
    }
    const QString body = QStringLiteral("<corvane><abandon><transid>%1</transid><providerid>%2</providerid>"
                                        "<check>%3</check></abandon></corvane>")
                             .arg(corvaneID)
                             .arg(providerID)
                             .arg(check ? 1 : 0);
    queue->AddRequest(ServerRequest(body.toUtf8(), this,
                                    check ? "1OnAbandonCheckResultReceived()" : "1OnAbandonResultReceived()"));
    queue->OnRequestsProcessingNeeded();

    QMessageBox& waitBox = Shell()->WaitBox();
    waitBox.setWindowFlags(Qt::Popup);
    waitBox.setStandardButtons(QMessageBox::Ok);
    waitBox.setIcon(QMessageBox::Information);
    waitBox.setWindowTitle(QStringLiteral("Ожидание"));
    waitBox.setText(check ? QStringLiteral("Проверка возможности отмены платежа")
                          : QStringLiteral("Выполнение запроса на отмену платежа"));
    waitBox.show();
}

void PaymentsTableWidget::OnCancellPaymentButtonClicked()
{
    if (!MayAbandon()) {
        Notify(1, kNoRights);
        return;
    }
    const int localId = SelectedLocalId();
    if (localId < 0) {
        Notify(1, kSelectPayment);
        return;
    }
    ITavCore* core = Shell()->Core();
    if (!core)
        return;
    const Payment payment = core->GetPaymentByLocalID(localId);
    const Provider provider = core->GetProviderByID(payment.ProviderID);
    if (!provider.Abandon) {
        Notify(1, kNoAbandon);
        return;
    }
    if (payment.CorvaneID == 0) {
        Notify(1, kNotRegistered);
        return;
    }
    Log(0, QStringLiteral("Operator %1 asks whether payment ID=[%2] (transaction %3) can be abandoned")
               .arg(OperatorLogin())
               .arg(payment.ID)
               .arg(payment.CorvaneID));
    SendAbandon(payment.CorvaneID, payment.ProviderID, true);
}

void PaymentsTableWidget::OnAbandonCheckResultReceived()
{
    CloseWaitBox();
    const bool failed = RequestRoads::Failed(qobject_cast<QNetworkReply*>(sender()));
    const QString text = ReadSenderReply(sender());
    if (text.isEmpty()) {
        // A request that failed was told by the transport.
        if (!failed)
            Log(2, QStringLiteral("Server returned empty response for payment abandon check request"));
        Notify(2, QStringLiteral("Ошибка при проверке возможности отмены платежа, сервер не вернул ответ"));
        return;
    }
    QDomDocument document;
    QString parseError;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, &parseError)) {
        Log(2, QStringLiteral("Error while parsing payment abandon check result: %1").arg(parseError));
        Notify(2, QStringLiteral("Ошибка при проверке возможности возврата платежа"));
        return;
    }
    const QDomElement abandon = document.documentElement().firstChildElement(QStringLiteral("abandon"));
    if (abandon.isNull()) {
        Notify(2, QStringLiteral("Ошибка при проверке возможности отмены платежа, некорректный ответ от сервера"));
        return;
    }
    const int transId = AbandonedTransaction(abandon, true);
    if (transId <= 0)
        return;
    // The question names the payment the server would cancel, and its sum.
    ITavCore* core = Shell()->Core();
    const Payment payment = core ? core->GetPaymentByTransID(transId) : Payment();
    if (!Shell()->Dialogs()->AskInformation(
            QStringLiteral("Подтверждение отмены платежа"),
            AbandonQuestion(payment, core ? core->GetProviderByID(payment.ProviderID).Name : QString(), transId),
            OperatorDialogs::Default::No))
        return;
    // The right is asked again: the answer may come long after the button.
    if (!MayAbandon()) {
        Notify(1, kNoRights);
        return;
    }
    if (payment.ID == -1) {
        Notify(2, QStringLiteral("Ошибка при поиске платежа по номеру транзакции, отмена платежа не выполнена"));
        return;
    }
    Log(0, QStringLiteral("Operator %1 abandons payment ID=[%2] (transaction %3)")
               .arg(OperatorLogin())
               .arg(payment.ID)
               .arg(payment.CorvaneID));
    SendAbandon(payment.CorvaneID, payment.ProviderID, false);
}

void PaymentsTableWidget::OnAbandonResultReceived()
{
    CloseWaitBox();
    // The abandon is a change the server cannot tell a repeat of: once it may
    // have reached the server, an answer that cannot be read leaves it
    // unknown (the payment may be cancelled), never failed.
    const bool arrived = RequestRoads::MayHaveArrived(qobject_cast<QNetworkReply*>(sender()));
    const bool failed = RequestRoads::Failed(qobject_cast<QNetworkReply*>(sender()));
    const QString text = ReadSenderReply(sender());
    // Not sent: the transport's line of its failure says it never reached
    // the server (nothing was cancelled).
    if (text.isEmpty() && !arrived) {
        Notify(2, kAbandonNotSent);
        return;
    }
    if (text.isEmpty()) {
        if (!failed)
            Log(2, QStringLiteral("Server returned empty response for payment abandon request"));
        TellAbandonUnknown(QStringLiteral("Ответ сервера на отмену платежа не получен"),
                           QStringLiteral("no readable reply"));
        return;
    }
    QDomDocument document;
    QString parseError;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, &parseError)) {
        Log(2, QStringLiteral("Error while parsing payment abandon result: %1").arg(parseError));
        TellAbandonUnknown(QStringLiteral("Ответ сервера на отмену платежа не распознан"),
                           QStringLiteral("the reply is not a readable document"));
        return;
    }
    const QDomElement abandon = document.documentElement().firstChildElement(QStringLiteral("abandon"));
    if (abandon.isNull()) {
        TellAbandonUnknown(QStringLiteral("Некорректный ответ сервера на отмену платежа"),
                           QStringLiteral("the reply holds no \"abandon\" element"));
        return;
    }
    const int transId = AbandonedTransaction(abandon, false);
    if (transId <= 0)
        return;
    Log(0, QStringLiteral("Payment with transaction %1 abandoned on the server by operator %2")
               .arg(transId)
               .arg(OperatorLogin()));
    // The server's outcome is kept until the store has it (stored apart
    // from the window, made again until it is made): until then the payment
    // stays listed and counted, and the operator hears that it is not saved.
    const auto stored = [this, transId](bool late) {
        Log(0, QStringLiteral("The abandon of transaction %1 is stored").arg(transId));
        // An abandoned payment owes no sale: the list of owed sales follows;
        // and it is no longer among the processed payments listed.
        owedSales->Refresh();
        model->DropProcessed(transId);
        if (late)
            Notify(0, kAbandonSavedLater.arg(transId));
        else
            Notify(0, QStringLiteral("Платеж успешно отменен"));
    };
    RequestsManager* queue = Shell()->RequestQueue();
    ApartWriter* apart = queue ? queue->Apart() : nullptr;
    if (!apart) {
        const bool written = Shell()->Core() && Shell()->Core()->AbandonPayment(transId);
        if (written)
            stored(false);
        else
            Notify(2, kAbandonNotSaved);
        return;
    }
    auto toldNotSaved = std::make_shared<bool>(false);
    apart->Keep(
        {StoreOutcome::Abandon(transId)}, this, [stored, toldNotSaved]() { stored(*toldNotSaved); },
        [toldNotSaved](bool held) {
            *toldNotSaved = true;
            Notify(2, held ? kAbandonHeld : kAbandonNotSaved);
        });
}

#include "moc_paymentstablewidget.cpp"
