#include "paymentsjournalmodel.h"

#include <QBrush>

namespace {

// The internal id of an index: 0 for a group row, group + 1 for a payment row.
constexpr quintptr kGroupRow = 0;

const QString kSeparator = QStringLiteral("&#x9;");
const QString kShownSeparator = QStringLiteral(" | ");

QString Roubles(double kopecks)
{
    return QString::asprintf("%.2f", kopecks / 100.0);
}

} // namespace

PaymentsJournalModel::PaymentsJournalModel(QObject* parent) : QAbstractItemModel(parent)
{
}

QStringList PaymentsJournalModel::Headers()
{
    return QStringLiteral("ID платежа;ID в системе;Провайдер;Реквизиты;Принято, руб.;Зачислено, руб.;"
                          "Состояние;Статус;Обновлен")
        .split(QLatin1Char(';'));
}

QString PaymentsJournalModel::GroupCaption(int group)
{
    switch (group) {
    case Unsent:
        return QStringLiteral("Неотправленные");
    case InProcessing:
        return QStringLiteral("В обработке");
    case Processed:
        return QStringLiteral("Обработанные");
    }
    return QString();
}

QString PaymentsJournalModel::StateText(int stateCode)
{
    static const QHash<int, QString> texts{
        {100, QStringLiteral("Отправлен")},
        {200, QStringLiteral("Отправлен, заканчиваются деньги на счету агента")},
        {300, QStringLiteral("Не отправлен, технические проблемы на сервере")},
        {301, QStringLiteral("Не отправлен, нет денег на счете")},
        {302, QStringLiteral("Ошибка получения параметров агента")},
        {303, QStringLiteral("Не отправлен, недостаточно средств для платежа")},
        {510, QStringLiteral("Повтор идентификатора платежа")},
        {511, QStringLiteral("Неправильный провайдер")},
        {512, QStringLiteral("Сумма платежа меньше минимальной")},
        {513, QStringLiteral("Сумма платежа больше максимальной")},
        {514, QStringLiteral("Комиссия превышает допустимую")},
        {516, QStringLiteral("Некорректные данные платежа")},
        {517, QStringLiteral("Превышен лимит количества отправок платежа")},
    };
    return texts.value(stateCode, QStringLiteral("Неизвестно"));
}

QString PaymentsJournalModel::StatusText(int status)
{
    static const QHash<int, QString> texts{
        {100, QStringLiteral("Проведен")},
        {200, QStringLiteral("Отклонен")},
        {201, QStringLiteral("Отменен")},
        {300, QStringLiteral("Обрабатывается")},
        {400, QStringLiteral("Обрабатывается провайдером")},
    };
    return texts.value(status, QStringLiteral("Неизвестно"));
}

QColor PaymentsJournalModel::GroupColor(int group)
{
    switch (group) {
    case Unsent:
        return QColor(200, 198, 198);
    case InProcessing:
        return QColor(0, 116, 196);
    }
    return QColor();
}

QColor PaymentsJournalModel::ProcessedColor(int stateCode, int status)
{
    const bool accepted = stateCode == 100 || stateCode == 200;
    const bool done = status == 100 || status == 0;
    return accepted && done ? QColor(0, 255, 0) : QColor(255, 0, 0);
}

namespace {

template <typename Record>
void FillTexts(PaymentsJournalModel::Row& row, const Record& record)
{
    row.localId = record.ID;
    row.texts[0] = QString::number(record.ID);
    row.texts[1] = QString::number(record.CorvaneID);
    row.texts[2] = record.ProviderName;
    row.texts[3] = QString(record.PaymentData).replace(kSeparator, kShownSeparator);
    row.texts[4] = Roubles(record.AcceptedAmount);
    row.texts[5] = Roubles(record.AccountedAmount - record.Cost);
    row.texts[6] = PaymentsJournalModel::StateText(record.StateCode);
    row.texts[7] = PaymentsJournalModel::StatusText(record.Status);
    row.texts[8] = record.DateUpdated.toString(QStringLiteral("dd.MM.yyyy hh:mm"));
}

} // namespace

PaymentsJournalModel::Row PaymentsJournalModel::MakeRow(const Payment& payment, int group)
{
    Row row;
    FillTexts(row, payment);
    row.background = group == Processed ? ProcessedColor(payment.StateCode, payment.Status) : GroupColor(group);
    return row;
}

PaymentsJournalModel::Row PaymentsJournalModel::MakeRow(const PaymentsCacheEntry& entry)
{
    Row row;
    FillTexts(row, entry);
    row.background = ProcessedColor(entry.StateCode, entry.Status);
    return row;
}

void PaymentsJournalModel::SetRows(QVector<Row> unsent, QVector<Row> inProcessing, QVector<Row> processed)
{
    beginResetModel();
    groups[Unsent] = std::move(unsent);
    groups[InProcessing] = std::move(inProcessing);
    groups[Processed] = std::move(processed);
    endResetModel();
}

void PaymentsJournalModel::SetPayments(const QList<Payment>& unsent, const QList<Payment>& inProcessing,
                                       const QList<PaymentsCacheEntry>& processed)
{
    QVector<Row> rows[3];
    rows[Unsent].reserve(unsent.size());
    for (const Payment& payment : unsent)
        rows[Unsent].append(MakeRow(payment, Unsent));
    rows[InProcessing].reserve(inProcessing.size());
    for (const Payment& payment : inProcessing)
        rows[InProcessing].append(MakeRow(payment, InProcessing));
    rows[Processed].reserve(processed.size());
    for (const PaymentsCacheEntry& entry : processed)
        rows[Processed].append(MakeRow(entry));
    SetRows(std::move(rows[Unsent]), std::move(rows[InProcessing]), std::move(rows[Processed]));
}

int PaymentsJournalModel::LocalId(const QModelIndex& index)
{
    if (!index.isValid())
        return -1;
    return index.data(LocalIdRole).toInt();
}

QModelIndex PaymentsJournalModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= kColumns || row < 0)
        return QModelIndex();
    if (!parent.isValid())
        return row < 3 ? createIndex(row, column, kGroupRow) : QModelIndex();
    if (parent.internalId() != kGroupRow || parent.row() >= 3)
        return QModelIndex();
    if (row >= groups[parent.row()].size())
        return QModelIndex();
    return createIndex(row, column, quintptr(parent.row() + 1));
}

QModelIndex PaymentsJournalModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kGroupRow)
        return QModelIndex();
    return createIndex(int(child.internalId() - 1), 0, kGroupRow);
}

int PaymentsJournalModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return 3;
    if (parent.internalId() != kGroupRow || parent.column() != 0)
        return 0;
    return groups[parent.row()].size();
}

int PaymentsJournalModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return kColumns;
}

QVariant PaymentsJournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (index.internalId() == kGroupRow) {
        if (role == Qt::DisplayRole && index.column() == 0)
            return GroupCaption(index.row());
        if (role == LocalIdRole)
            return -1;
        return QVariant();
    }
    const Row& row = groups[index.internalId() - 1].at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.texts[index.column()];
    case Qt::BackgroundRole:
        return QBrush(row.background);
    case LocalIdRole:
        return row.localId;
    }
    return QVariant();
}

QVariant PaymentsJournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns)
        return QVariant();
    static const QStringList headers = Headers();
    return headers.at(section);
}

Qt::ItemFlags PaymentsJournalModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
