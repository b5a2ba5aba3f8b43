#include "paymentsjournalmodel.h"

#include <QBrush>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "largepages.h"
#include "letgo.h"
#include "common/paymentdata.h"
#include "processinganswer.h"

const QString PaymentsJournalModel::kHeldForAnotherText = QStringLiteral(
    "Номер платежа занят на сервере, проведен ли этот платеж, неизвестно: уточните в процессинговом центре, не "
    "проводите его повторно");

namespace {

// The internal id of an index: 0 for a group row, group + 1 for a payment row.
constexpr quintptr kGroupRow = 0;

const QString kShownSeparator = QStringLiteral(" | ");

// The stored separators of a payment's fields shown as kShownSeparator
// (as QString::replace would, left to right), in one pass; a text without
// them is left as it is. Searched by its first character, so that no
// matcher is made for each row; the shown separator is shorter than the
// stored one, so the text is written over in its own memory (copied first
// only when it is shared), without a second string made for each row.
void ShowSeparators(QString& text)
{
    const QStringView separator(PaymentData::kSeparator);
    const auto next = [&](QStringView view, qsizetype from) {
        qsizetype at = view.indexOf(separator.front(), from);
        while (at >= 0 && !view.sliced(at).startsWith(separator))
            at = view.indexOf(separator.front(), at + 1);
        return at;
    };
    qsizetype at = next(text, 0);
    if (at < 0)
        return;
    if (kShownSeparator.size() > separator.size()) {
        text.replace(PaymentData::kSeparator, kShownSeparator);
        return;
    }
    QChar* data = text.data();
    const QStringView view(text);
    // Read from `from`, written at `to` (never after it).
    qsizetype from = 0;
    qsizetype to = 0;
    const auto keep = [&](qsizetype end) {
        if (to != from)
            std::copy(data + from, data + end, data + to);
        to += end - from;
    };
    for (; at >= 0; at = next(view, from)) {
        keep(at);
        std::copy(kShownSeparator.cbegin(), kShownSeparator.cend(), data + to);
        to += kShownSeparator.size();
        from = at + separator.size();
    }
    keep(text.size());
    text.truncate(to);
}

QString Roubles(double kopecks)
{
    return QString::asprintf("%.2f", kopecks / 100.0);
}

// ---- sort keys ---------------------------------------------------------------
// The view sorts by the text of a column (an ordinal comparison of the
// characters). Numbers and dates are held as numbers, so each gets a number
// that orders as its text does.

// A text of "-", "." and digits (at most 15 of them) as one number ordered
// as the text: each character is a digit of base 13 (the end of the text
// below "-", below ".", below "0"), so a shorter text comes before a longer
// one it begins.
qint64 NumberTextKey(const char* text, int length)
{
    qint64 key = 0;
    for (int i = 0; i < 15; ++i) {
        int digit = 0;
        if (i < length) {
            const char c = text[i];
            digit = c == '-' ? 1 : c == '.' ? 2 : (c >= '0' && c <= '9') ? 3 + (c - '0') : 0;
        }
        key = key * 13 + digit;
    }
    return key;
}

qint64 IntKey(int value)
{
    if (value < 0) {
        char text[16];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        return NumberTextKey(text, int(end - text));
    }
    // The same number without a text made first: the digits from the
    // first, then a zero digit (the end of the text) for each place left.
    static constexpr auto kPowers = []() {
        std::array<qint64, 16> powers{};
        powers[0] = 1;
        for (std::size_t i = 1; i < powers.size(); ++i)
            powers[i] = powers[i - 1] * 13;
        return powers;
    }();
    int digits[10];
    int count = 0;
    unsigned int rest = unsigned(value);
    do {
        digits[count++] = int(rest % 10);
        rest /= 10;
    } while (rest != 0);
    qint64 key = 0;
    for (int i = count - 1; i >= 0; --i)
        key = key * 13 + 3 + digits[i];
    return key * kPowers[std::size_t(15 - count)];
}

qint64 MoneyKey(double kopecks)
{
    // The same digits as "%.2f".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, kopecks / 100.0, std::chars_format::fixed, 2);
    if (result.ec != std::errc())
        return 0;
    return NumberTextKey(text, int(result.ptr - text));
}

// "dd.MM.yyyy hh:mm" orders as day, month, year, hour, minute; no text
// comes first.
qint64 TimeKey(qint64 packed)
{
    if (packed < 0)
        return -1;
    const qint64 minute = packed % 100;
    const qint64 hour = packed / 100 % 100;
    const qint64 day = packed / 10000 % 100;
    const qint64 month = packed / 1000000 % 100;
    const qint64 year = packed / 100000000;
    return (((day * 100 + month) * 10000 + year) * 100 + hour) * 100 + minute;
}

// The rank of a code's text among every text the codes have.
template <typename TextOf>
qint64 CodeTextRank(int code, TextOf textOf, const QList<int>& codes)
{
    static const QString unknown = QStringLiteral("Неизвестно");
    QStringList texts;
    texts.reserve(codes.size() + 1);
    for (int known : codes)
        texts << textOf(known);
    texts << unknown;
    std::sort(texts.begin(), texts.end());
    return texts.indexOf(textOf(code));
}

const QList<int> kStateCodes{100, 200, 300, 301, 302, 303, 510, 511, 512, 513, 514, 516, 517};
const QList<int> kStatusCodes{100, 200, 201, 300, 400, ProcessingAnswer::kHeldForAnother};

// The ranks of every code's text, unknown codes under the key -100000.
QHash<int, qint64> TextRanks(QString (*textOf)(int), const QList<int>& codes)
{
    QHash<int, qint64> built;
    for (int known : codes)
        built.insert(known, CodeTextRank(known, textOf, codes));
    built.insert(-100000, CodeTextRank(-100000, textOf, codes));
    return built;
}

// Built once, before any other thread may sort (static initialisation is safe).
qint64 StateKey(int code)
{
    static const QHash<int, qint64> ranks = TextRanks(PaymentsJournalModel::StateText, kStateCodes);
    return ranks.value(code, ranks.value(-100000));
}

qint64 StatusKey(int code)
{
    static const QHash<int, qint64> ranks = TextRanks(PaymentsJournalModel::StatusText, kStatusCodes);
    return ranks.value(code, ranks.value(-100000));
}

// The key of a row in a column other than the details.
qint64 Key(const PaymentsJournalModel::Row& row, int column, const PaymentsJournalModel::NameRanks& ranks)
{
    switch (column) {
    case 0:
        return IntKey(row.localId);
    case 1:
        return IntKey(row.corvaneId);
    case 2:
        return row.providerName >= 0 && row.providerName < ranks.size() ? ranks.at(row.providerName) : 0;
    case 4:
        return MoneyKey(row.accepted);
    case 5:
        return MoneyKey(row.credited);
    case 6:
        return StateKey(row.stateCode);
    case 7:
        return StatusKey(row.status);
    case 8:
        return TimeKey(row.updated);
    }
    return 0;
}

// Whether a's text in the column comes before b's.
bool Less(const PaymentsJournalModel::Row& a, const PaymentsJournalModel::Row& b, int column,
          const PaymentsJournalModel::NameRanks& ranks)
{
    if (column == 3)
        return a.details < b.details;
    return Key(a, column, ranks) < Key(b, column, ranks);
}

// Whether row a goes above row b in the order.
bool Before(const PaymentsJournalModel::Row& a, const PaymentsJournalModel::Row& b, int column,
            Qt::SortOrder order, const PaymentsJournalModel::NameRanks& ranks)
{
    return order == Qt::AscendingOrder ? Less(a, b, column, ranks) : Less(b, a, column, ranks);
}

// Whether rows stand in the order of the first column's text (`order`):
// one look through them, each row's key worked out once.
bool InFirstColumnOrder(const QVector<PaymentsJournalModel::Row>& rows, Qt::SortOrder order)
{
    if (rows.size() < 2)
        return true;
    const bool ascending = order == Qt::AscendingOrder;
    qint64 previous = IntKey(rows.first().localId);
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const qint64 key = IntKey(rows.at(i).localId);
        if (ascending ? key < previous : previous < key)
            return false;
        previous = key;
    }
    return true;
}

// The stable order of rows in a column: the new position's old row.
std::vector<int> SortPermutation(const QVector<PaymentsJournalModel::Row>& rows, int column, Qt::SortOrder order,
                                 const PaymentsJournalModel::NameRanks& ranks)
{
    std::vector<int> permutation(rows.size());
    std::iota(permutation.begin(), permutation.end(), 0);
    if (column < 0 || column >= PaymentsJournalModel::kColumns)
        return permutation;
    const bool ascending = order == Qt::AscendingOrder;
    if (column == 3) {
        std::stable_sort(permutation.begin(), permutation.end(), [&](int a, int b) {
            return ascending ? rows.at(a).details < rows.at(b).details : rows.at(b).details < rows.at(a).details;
        });
        return permutation;
    }
    // Each row's key worked out once, sorted with its position beside it
    // (equal keys keep their order); going down, the keys' negatives rise.
    std::vector<std::pair<qint64, int>> keyed(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const qint64 key = Key(rows.at(i), column, ranks);
        keyed[std::size_t(i)] = {ascending ? key : -key, i};
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i)
        permutation[i] = keyed[i].second;
    return permutation;
}

} // namespace

bool PaymentsJournalModel::Row::operator==(const Row& other) const
{
    return localId == other.localId && corvaneId == other.corvaneId && providerName == other.providerName
           && stateCode == other.stateCode && status == other.status && updated == other.updated
           && accepted == other.accepted && credited == other.credited && details == other.details;
}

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
        // The server holds a payment with this local id, not shown to be
        // this one: the operator settles it with the processing centre.
        {ProcessingAnswer::kHeldForAnother, kHeldForAnotherText},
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
    const bool done = status == 100 || status == 0;
    return ProcessingAnswer::Accepted(stateCode) && done ? QColor(0, 255, 0) : QColor(255, 0, 0);
}

qint64 PaymentsJournalModel::PackTime(const QDateTime& dateTime)
{
    return PackedMinutes(dateTime);
}

QString PaymentsJournalModel::TimeText(qint64 packed)
{
    if (packed < 0)
        return QString();
    return QString::asprintf("%02d.%02d.%04d %02d:%02d", int(packed / 10000 % 100), int(packed / 1000000 % 100),
                             int(packed / 100000000), int(packed / 100 % 100), int(packed % 100));
}

int PaymentsJournalModel::NameIndex(const QString& name)
{
    // Only texts of their own (not raw data another owner may change).
    const QChar* text = name.isEmpty() || !const_cast<QString&>(name).data_ptr().d_ptr() ? nullptr : name.constData();
    if (text) {
        const auto seen = nameByText.constFind(text);
        if (seen != nameByText.constEnd() && names.at(seen.value()).size() == name.size())
            return seen.value();
    }
    int index = 0;
    const auto found = nameIndex.constFind(name);
    if (found != nameIndex.constEnd()) {
        index = found.value();
    } else {
        names.append(name);
        index = int(names.size() - 1);
        nameIndex.insert(name, index);
    }
    if (text) {
        // Texts of names read again (the store's names change) replace the
        // ones kept once they are many.
        if (nameTexts.size() >= 4 * names.size() + 1024) {
            nameByText.clear();
            nameTexts.clear();
        }
        nameTexts.append(name);
        nameByText.insert(text, index);
    }
    return index;
}

PaymentsJournalModel::Row PaymentsJournalModel::MakeRow(const Payment& payment)
{
    Row row;
    row.localId = payment.ID;
    row.corvaneId = payment.CorvaneID;
    row.providerName = NameIndex(payment.ProviderName);
    row.stateCode = payment.StateCode;
    row.status = payment.Status;
    row.updated = PackTime(payment.DateUpdated);
    row.accepted = payment.AcceptedAmount;
    row.credited = payment.AccountedAmount - payment.Cost;
    row.details = QString(payment.PaymentData).replace(PaymentData::kSeparator, kShownSeparator);
    return row;
}

PaymentsJournalModel::Row PaymentsJournalModel::MakeRow(const PaymentsCacheEntry& entry)
{
    return MakeRow(PaymentsCacheEntry(entry));
}

PaymentsJournalModel::Row PaymentsJournalModel::MakeRow(PaymentsCacheEntry&& entry)
{
    const int name = NameIndex(entry.ProviderName);
    Row row = MakeUnnamedRow(std::move(entry));
    row.providerName = name;
    return row;
}

PaymentsJournalModel::Row PaymentsJournalModel::MakeUnnamedRow(PaymentsCacheEntry&& entry)
{
    Row row;
    row.localId = entry.ID;
    row.corvaneId = entry.CorvaneID;
    row.stateCode = entry.StateCode;
    row.status = entry.Status;
    row.updated = entry.UpdatedMinutes != PaymentsCacheEntry::kNotRead ? entry.UpdatedMinutes
                                                                         : PackTime(entry.DateUpdated);
    row.accepted = entry.AcceptedAmount;
    row.credited = entry.AccountedAmount - entry.Cost;
    row.details = std::move(entry.PaymentData);
    ShowSeparators(row.details);
    return row;
}

QString PaymentsJournalModel::Text(const Row& row, int column) const
{
    switch (column) {
    case 0:
        return QString::number(row.localId);
    case 1:
        return QString::number(row.corvaneId);
    case 2:
        return names.value(row.providerName);
    case 3:
        return row.details;
    case 4:
        return Roubles(row.accepted);
    case 5:
        return Roubles(row.credited);
    case 6:
        return StateText(row.stateCode);
    case 7:
        return StatusText(row.status);
    case 8:
        return TimeText(row.updated);
    }
    return QString();
}

QString PaymentsJournalModel::Text(int group, int row, int column) const
{
    return Text(groups[group].at(row), column);
}

QColor PaymentsJournalModel::Background(int group, int row) const
{
    if (group != Processed)
        return GroupColor(group);
    const Row& r = groups[group].at(row);
    return ProcessedColor(r.stateCode, r.status);
}

int PaymentsJournalModel::FindGroup(int localId, int* row) const
{
    for (int group : {Unsent, InProcessing, Processed}) {
        const QVector<Row>& rows = groups[group];
        for (int i = 0; i < rows.size(); ++i) {
            if (rows.at(i).localId == localId) {
                if (row)
                    *row = i;
                return group;
            }
        }
    }
    return -1;
}

PaymentsJournalModel::NameRanks PaymentsJournalModel::Ranks() const
{
    std::vector<int> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names.at(a) < names.at(b); });
    NameRanks ranks(names.size());
    for (int position = 0; position < int(order.size()); ++position) {
        // Equal names never occur (one index a name), so ranks are distinct.
        ranks[order[position]] = position;
    }
    return ranks;
}

void PaymentsJournalModel::SortRows(QVector<Row>& rows, int column, Qt::SortOrder order, const NameRanks& ranks)
{
    if (column < 0 || column >= kColumns || rows.size() < 2)
        return;
    std::vector<int> permutation = SortPermutation(rows, column, order, ranks);
    // Put in order where they lie, along the cycles of the permutation
    // (position `at` takes the row at permutation[at]; a place done points
    // at itself): no second list is made.
    Row* data = rows.data();
    for (int start = 0; start < int(permutation.size()); ++start) {
        if (permutation[std::size_t(start)] == start)
            continue;
        Row held = std::move(data[start]);
        int at = start;
        for (;;) {
            const int from = permutation[std::size_t(at)];
            permutation[std::size_t(at)] = at;
            if (from == start) {
                data[at] = std::move(held);
                break;
            }
            data[at] = std::move(data[from]);
            at = from;
        }
    }
}

QModelIndex PaymentsJournalModel::GroupIndex(int group) const
{
    for (int position = 0; position < 3; ++position) {
        if (groupAt[position] == group)
            return createIndex(position, 0, kGroupRow);
    }
    return QModelIndex();
}

int PaymentsJournalModel::SortedPosition(int group, const Row& row) const
{
    const QVector<Row>& rows = groups[group];
    if (sortColumn < 0)
        return rows.size();
    const NameRanks ranks = sortColumn == 2 ? Ranks() : NameRanks();
    const auto at = std::upper_bound(rows.begin(), rows.end(), row, [&](const Row& a, const Row& b) {
        return Before(a, b, sortColumn, sortOrder, ranks);
    });
    return int(at - rows.begin());
}

void PaymentsJournalModel::InsertRow(int group, const Row& row)
{
    InsertAt(group, SortedPosition(group, row), row);
}

int PaymentsJournalModel::SourceRow(int group, int shownRow) const
{
    return filtered[group] ? shown[group].at(shownRow) : shownRow;
}

int PaymentsJournalModel::ShownRow(int group, int at) const
{
    if (!filtered[group])
        return at;
    const QVector<int>& rows = shown[group];
    const auto found = std::lower_bound(rows.begin(), rows.end(), at);
    return found != rows.end() && *found == at ? int(found - rows.begin()) : -1;
}

void PaymentsJournalModel::WalkFilterAgain()
{
    pendingGroup = 0;
    pendingRow = 0;
    for (QVector<int>& rows : pendingShown)
        rows.clear();
}

void PaymentsJournalModel::InsertAt(int group, int at, const Row& row)
{
    ++changes;
    WalkFilterAgain();
    if (!filtered[group]) {
        beginInsertRows(GroupIndex(group), at, at);
        groups[group].insert(at, row);
        endInsertRows();
        return;
    }
    // The rows shown keep their positions in the view while the row goes in.
    groups[group].insert(at, row);
    QVector<int>& rows = shown[group];
    const int position = int(std::lower_bound(rows.begin(), rows.end(), at) - rows.begin());
    for (int i = position; i < rows.size(); ++i)
        ++rows[i];
    if (!RowMatches(row, filter))
        return;
    beginInsertRows(GroupIndex(group), position, position);
    rows.insert(position, at);
    endInsertRows();
}

void PaymentsJournalModel::RemoveAt(int group, int at)
{
    ++changes;
    WalkFilterAgain();
    if (!filtered[group]) {
        beginRemoveRows(GroupIndex(group), at, at);
        groups[group].remove(at);
        endRemoveRows();
        return;
    }
    QVector<int>& rows = shown[group];
    const int position = int(std::lower_bound(rows.begin(), rows.end(), at) - rows.begin());
    const bool listed = position < rows.size() && rows.at(position) == at;
    if (listed)
        beginRemoveRows(GroupIndex(group), position, position);
    if (listed)
        rows.remove(position);
    groups[group].remove(at);
    for (int i = position; i < rows.size(); ++i)
        --rows[i];
    if (listed)
        endRemoveRows();
}

void PaymentsJournalModel::ChangeAt(int group, int at, const Row& row)
{
    ++changes;
    const int was = ShownRow(group, at);
    const bool shows = !filtered[group] || RowMatches(row, filter);
    if (was >= 0 && shows) {
        groups[group][at] = row;
        const QModelIndex parent = GroupIndex(group);
        emit dataChanged(index(was, 0, parent), index(was, kColumns - 1, parent));
        WalkFilterAgain();
        return;
    }
    RemoveAt(group, at);
    InsertAt(group, at, row);
}

void PaymentsJournalModel::ReplaceShown(int group, bool filters, QVector<int> rows)
{
    const QModelIndex parent = GroupIndex(group);
    const int before = rowCount(parent);
    if (before > 0) {
        beginRemoveRows(parent, 0, before - 1);
        filtered[group] = true;
        shown[group].clear();
        shown[group].squeeze();
        endRemoveRows();
    }
    const int after = filters ? rows.size() : groups[group].size();
    if (after > 0)
        beginInsertRows(parent, 0, after - 1);
    filtered[group] = filters;
    shown[group] = filters ? std::move(rows) : QVector<int>();
    if (after > 0)
        endInsertRows();
}

bool PaymentsJournalModel::RowMatches(const Row& row, const QStringList& phrases)
{
    for (const QString& phrase : phrases) {
        if (!(QString::number(row.localId).contains(phrase, Qt::CaseSensitive)
              || QString::number(row.corvaneId).contains(phrase, Qt::CaseSensitive)
              || row.details.contains(phrase, Qt::CaseInsensitive)))
            return false;
    }
    return true;
}

void PaymentsJournalModel::BeginFilter(const QStringList& phrases)
{
    pendingFilter = phrases;
    pendingActive = true;
    WalkFilterAgain();
}

bool PaymentsJournalModel::ContinueFilter(int rows)
{
    if (!pendingActive)
        return true;
    // No filter shows every row; its walk only keeps the pace of the others.
    int walked = 0;
    for (; pendingGroup < 3; ++pendingGroup, pendingRow = 0) {
        const QVector<Row>& listed = groups[pendingGroup];
        if (pendingFilter.isEmpty() && rows > 0) {
            const int step = std::min<int>(rows - walked, listed.size() - pendingRow);
            pendingRow += step;
            walked += step;
            if (pendingRow < listed.size())
                return false;
            continue;
        }
        for (; pendingRow < listed.size(); ++pendingRow) {
            if (walked++ >= rows && rows > 0)
                return false;
            if (!pendingFilter.isEmpty() && RowMatches(listed.at(pendingRow), pendingFilter))
                pendingShown[pendingGroup].append(pendingRow);
        }
    }
    pendingActive = false;
    filter = std::exchange(pendingFilter, {});
    for (int group = 0; group < 3; ++group)
        ReplaceShown(group, !filter.isEmpty(), std::exchange(pendingShown[group], {}));
    return true;
}

void PaymentsJournalModel::ClearFilter()
{
    BeginFilter({});
    ContinueFilter(0);
}

QList<int> PaymentsJournalModel::SyncQueued(int group, const QMap<int, Payment>& queue)
{
    QList<int> gone;
    QVector<Row>& rows = groups[group];
    // Where each payment listed is, and what the queue says of it now.
    QHash<int, int> listed;
    listed.reserve(rows.size());
    for (int i = 0; i < rows.size(); ++i)
        listed.insert(rows.at(i).localId, i);
    const NameRanks ranks = sortColumn == 2 ? Ranks() : NameRanks();
    QVector<Row> wanted;
    wanted.reserve(queue.size());
    int changed = 0;
    for (auto it = queue.constBegin(); it != queue.constEnd(); ++it) {
        wanted.append(MakeRow(it.value()));
        const auto found = listed.constFind(it.key());
        if (found == listed.constEnd() || !(rows.at(found.value()) == wanted.last()))
            ++changed;
    }
    for (const Row& row : std::as_const(rows)) {
        if (!queue.contains(row.localId))
            gone.append(row.localId);
    }
    if (changed == 0 && gone.isEmpty())
        return gone;
    // Many at once (a reply about hundreds of payments, a start with
    // thousands waiting): the group is put in place whole, in its order, one
    // change of the view's rows; a row at a time would cost each of them a
    // walk of the whole group.
    if (changed + gone.size() > kQueuedChangesOneByOne) {
        SortRows(wanted, sortColumn, sortOrder, ranks);
        ReplaceGroup(group, std::move(wanted));
        return gone;
    }
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        if (!queue.contains(rows.at(i).localId))
            RemoveAt(group, i);
    }
    const auto relist = [&]() {
        listed.clear();
        for (int i = 0; i < rows.size(); ++i)
            listed.insert(rows.at(i).localId, i);
    };
    relist();
    for (const Row& row : std::as_const(wanted)) {
        const auto found = listed.constFind(row.localId);
        if (found == listed.constEnd()) {
            InsertRow(group, row);
            relist();
            continue;
        }
        if (PlaceChanged(group, found.value(), row, ranks))
            relist();
    }
    return gone;
}

QList<int> PaymentsJournalModel::SyncQueuedIds(int group, const QMap<int, Payment>& queue, const QList<int>& ids)
{
    if (ids.size() > kQueuedChangesOneByOne)
        return SyncQueued(group, queue);
    QList<int> gone;
    QVector<Row>& rows = groups[group];
    const NameRanks ranks = sortColumn == 2 ? Ranks() : NameRanks();
    for (int localId : ids) {
        int at = -1;
        for (int i = 0; i < rows.size(); ++i) {
            if (rows.at(i).localId == localId) {
                at = i;
                break;
            }
        }
        const auto queued = queue.constFind(localId);
        if (queued == queue.cend()) {
            if (at >= 0) {
                gone.append(localId);
                RemoveAt(group, at);
            }
            continue;
        }
        const Row row = MakeRow(queued.value());
        if (at < 0) {
            InsertRow(group, row);
            continue;
        }
        PlaceChanged(group, at, row, ranks);
    }
    return gone;
}

bool PaymentsJournalModel::PlaceChanged(int group, int at, const Row& row, const NameRanks& ranks)
{
    const QVector<Row>& rows = groups[group];
    if (rows.at(at) == row)
        return false;
    const bool moves = sortColumn >= 0
                       && (Less(row, rows.at(at), sortColumn, ranks) || Less(rows.at(at), row, sortColumn, ranks));
    if (!moves) {
        ChangeAt(group, at, row);
        return false;
    }
    RemoveAt(group, at);
    InsertRow(group, row);
    return true;
}

void PaymentsJournalModel::ReplaceGroup(int group, QVector<Row> rows)
{
    ++changes;
    WalkFilterAgain();
    const QModelIndex parent = GroupIndex(group);
    const int before = rowCount(parent);
    if (before > 0) {
        beginRemoveRows(parent, 0, before - 1);
        groups[group].clear();
        shown[group].clear();
        endRemoveRows();
    }
    QVector<int> matching;
    if (filtered[group]) {
        for (int i = 0; i < rows.size(); ++i) {
            if (RowMatches(rows.at(i), filter))
                matching.append(i);
        }
    }
    const int after = filtered[group] ? int(matching.size()) : int(rows.size());
    if (after > 0)
        beginInsertRows(parent, 0, after - 1);
    groups[group] = std::move(rows);
    shown[group] = std::move(matching);
    if (after > 0)
        endInsertRows();
}

void PaymentsJournalModel::LeaveOutDropped(QVector<Row>& rows) const
{
    if (!dropped.isEmpty())
        rows.removeIf([&](const Row& row) { return row.corvaneId != 0 && dropped.contains(row.corvaneId); });
}

int PaymentsJournalModel::DropProcessed(int corvaneId)
{
    if (corvaneId == 0)
        return 0;
    dropped.insert(corvaneId);
    lateRows.removeIf([&](const Row& row) { return row.corvaneId == corvaneId; });
    heldPieces.removeIf([&](const Row& row) { return row.corvaneId == corvaneId; });
    int removed = 0;
    QVector<Row>& rows = groups[Processed];
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        if (rows.at(i).corvaneId == corvaneId) {
            RemoveAt(Processed, i);
            ++removed;
        }
    }
    return removed;
}

void PaymentsJournalModel::SetProcessed(QVector<Row> rows, bool sorted)
{
    ++changes;
    LeaveOutDropped(rows);
    // A period being read in pieces is replaced.
    loadingPieces = false;
    heldPieces.clear();
    lateRows.clear();
    addedDuringLoad.clear();
    hasFrontier = false;
    if (!sorted)
        SortRows(rows, sortColumn, sortOrder, Ranks());
    const QModelIndex parent = GroupIndex(Processed);
    WalkFilterAgain();
    const int before = rowCount(parent);
    if (before > 0)
        beginRemoveRows(parent, 0, before - 1);
    // A year of rows is freed off the window's thread; their memory is
    // about to be taken again by the rows that follow.
    if (groups[Processed].size() > 1000)
        LetGoOffThread(std::exchange(groups[Processed], {}), HeapBack::Keep);
    groups[Processed].clear();
    groups[Processed].squeeze();
    shown[Processed].clear();
    if (before > 0)
        endRemoveRows();
    if (rows.isEmpty())
        return;
    if (filtered[Processed]) {
        // A year of rows is not walked at once: under a filter they show
        // when the filter, walked again, is put in place.
        groups[Processed] = std::move(rows);
        if (!pendingActive)
            BeginFilter(filter);
        return;
    }
    beginInsertRows(parent, 0, rows.size() - 1);
    groups[Processed] = std::move(rows);
    endInsertRows();
}

bool PaymentsJournalModel::AddProcessed(const Row& row)
{
    if (row.corvaneId != 0 && dropped.contains(row.corvaneId))
        return false;
    for (const Row& listed : groups[Processed]) {
        if (listed.localId == row.localId)
            return false;
    }
    if (loadingPieces)
        return AddDuringLoad({row}) > 0;
    InsertRow(Processed, row);
    return true;
}

int PaymentsJournalModel::AddProcessed(const QVector<Row>& rows)
{
    // The payments among the rows, each once (the first of its rows), less
    // those already listed: one look through the group.
    std::vector<int> ids;
    QVector<Row> fresh;
    for (const Row& row : rows) {
        if (row.corvaneId != 0 && dropped.contains(row.corvaneId))
            continue;
        const auto at = std::lower_bound(ids.begin(), ids.end(), row.localId);
        if (at != ids.end() && *at == row.localId)
            continue;
        ids.insert(at, row.localId);
        fresh.append(row);
    }
    if (ids.empty())
        return 0;
    QVector<Row>& listed = groups[Processed];
    std::vector<int> present;
    for (const Row& row : listed) {
        if (row.localId >= ids.front() && row.localId <= ids.back()
            && std::binary_search(ids.begin(), ids.end(), row.localId))
            present.push_back(row.localId);
    }
    if (!present.empty()) {
        std::sort(present.begin(), present.end());
        fresh.removeIf([&](const Row& row) { return std::binary_search(present.begin(), present.end(), row.localId); });
    }
    if (loadingPieces)
        return AddDuringLoad(std::move(fresh));
    if (fresh.size() <= 1) {
        if (!fresh.isEmpty())
            InsertRow(Processed, fresh.first());
        return int(fresh.size());
    }
    return MergeProcessed(std::move(fresh));
}

int PaymentsJournalModel::MergeProcessed(QVector<Row> fresh)
{
    if (fresh.isEmpty())
        return 0;
    QVector<Row>& listed = groups[Processed];
    // Each row goes where AddProcessed would put it: after the rows listed
    // with its key, and after the new rows with its key given before it.
    const NameRanks ranks = sortColumn == 2 ? Ranks() : NameRanks();
    // Each row's key worked out once (a sort's comparisons would work it
    // out again and again).
    if (sortColumn >= 0)
        SortRows(fresh, sortColumn, sortOrder, ranks);
    const int old = int(listed.size());
    const int count = int(fresh.size());
    // The listed row each new one goes above (rising, as the new rows are
    // in order): the first listed row the new one goes before, its own key
    // worked out once.
    std::vector<int> place(count, old);
    if (sortColumn >= 0) {
        const bool ascending = sortOrder == Qt::AscendingOrder;
        int from = 0;
        for (int j = 0; j < count; ++j) {
            const Row& row = fresh.at(j);
            const qint64 key = sortColumn == 3 ? 0 : Key(row, sortColumn, ranks);
            const auto goesBefore = [&](int at) {
                if (sortColumn == 3) {
                    const QString& listedText = listed.at(at).details;
                    return ascending ? row.details < listedText : listedText < row.details;
                }
                const qint64 listedKey = Key(listed.at(at), sortColumn, ranks);
                return ascending ? key < listedKey : listedKey < key;
            };
            // Searched from the place of the row before (the new rows
            // spread over the listed ones): steps doubling from it bound
            // the place, a binary search finds it within them.
            int low = from;
            int high = old;
            for (qint64 step = 1; step <= old - low; step *= 2) {
                const int probe = int(low + step - 1);
                if (goesBefore(probe)) {
                    high = probe;
                    break;
                }
                low = probe + 1;
            }
            while (low < high) {
                const int mid = low + (high - low) / 2;
                if (goesBefore(mid))
                    high = mid;
                else
                    low = mid + 1;
            }
            place[j] = from = low;
        }
    }
    const auto movedTo = [&](int at) { return at + int(std::upper_bound(place.begin(), place.end(), at) - place.begin()); };

    ++changes;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList persistent = persistentIndexList();
    // Under a filter: the rows shown where they go now, with the new ones
    // holding it among them (old shown position -> new).
    std::vector<int> shownMove;
    if (filtered[Processed]) {
        QVector<int>& rowsShown = shown[Processed];
        QVector<int> merged;
        merged.reserve(rowsShown.size() + count);
        shownMove.resize(rowsShown.size());
        int j = 0;
        for (int r = 0; r <= rowsShown.size(); ++r) {
            const int to = r < rowsShown.size() ? movedTo(rowsShown.at(r)) : old + count;
            for (; j < count && place[j] + j < to; ++j) {
                if (RowMatches(fresh.at(j), filter))
                    merged.append(place[j] + j);
            }
            if (r < rowsShown.size()) {
                shownMove[r] = int(merged.size());
                merged.append(to);
            }
        }
        rowsShown = std::move(merged);
    }
    // One merge from the back: every row moves at most once.
    listed.resize(old + count);
    for (int k = old + count - 1, i = old - 1, j = count - 1; j >= 0; --k) {
        if (i >= 0 && place[j] <= i)
            listed[k] = std::move(listed[i--]);
        else
            listed[k] = std::move(fresh[j--]);
    }
    WalkFilterAgain();
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& was : persistent) {
        if (was.internalId() == kGroupRow || int(was.internalId() - 1) != Processed) {
            moved.append(was);
            continue;
        }
        const int to = filtered[Processed] ? shownMove[was.row()] : movedTo(was.row());
        moved.append(createIndex(to, was.column(), was.internalId()));
    }
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return count;
}

void PaymentsJournalModel::AppendProcessed(QVector<Row> rows)
{
    if (rows.isEmpty())
        return;
    ++changes;
    QVector<Row>& listed = groups[Processed];
    const QModelIndex parent = GroupIndex(Processed);
    if (!filtered[Processed]) {
        beginInsertRows(parent, listed.size(), listed.size() + rows.size() - 1);
        listed.append(std::move(rows));
        endInsertRows();
        return;
    }
    // Under a filter only the rows holding it show; a filter being worked
    // out walks on into the new rows.
    const int old = int(listed.size());
    QVector<int> matching;
    for (int i = 0; i < rows.size(); ++i) {
        if (RowMatches(rows.at(i), filter))
            matching.append(old + i);
    }
    if (matching.isEmpty()) {
        listed.append(std::move(rows));
        return;
    }
    QVector<int>& rowsShown = shown[Processed];
    beginInsertRows(parent, rowsShown.size(), rowsShown.size() + matching.size() - 1);
    listed.append(std::move(rows));
    rowsShown.append(matching);
    endInsertRows();
}

void PaymentsJournalModel::BeginLoad(Qt::SortOrder order, qint64 expectedRows)
{
    SetProcessed({}, true);
    // Room for the rows to come at once: a year's rows moved to a larger
    // block at every piece would be copied over and over.
    loadRoom = qsizetype(qBound<qint64>(0, expectedRows, qint64(std::numeric_limits<int>::max())));
    if (expectedRows > 0) {
        groups[Processed].reserve(loadRoom);
        PreferLargePages(groups[Processed].constData(), size_t(groups[Processed].capacity()) * sizeof(Row));
    }
    heldPieces.clear();
    loadingPieces = true;
    loadEndAsked = false;
    loadOrder = order;
}

bool PaymentsJournalModel::InLoadOrder() const
{
    return sortColumn == 0 && sortOrder == loadOrder;
}

void PaymentsJournalModel::AppendLoaded(QVector<Row> rows)
{
    if (!loadingPieces)
        return;
    // A payment added while the period is read is listed once.
    if (!addedDuringLoad.isEmpty())
        rows.removeIf([&](const Row& row) { return addedDuringLoad.contains(row.localId); });
    LeaveOutDropped(rows);
    if (rows.isEmpty() && lateRows.isEmpty())
        return;
    // Pieces come sorted as read (JournalPieces): only a look through them.
    if (!InFirstColumnOrder(rows, loadOrder))
        SortRows(rows, 0, loadOrder, NameRanks());
    const Row aheadFrontier = frontier;
    const bool hadFrontier = hasFrontier;
    if (!rows.isEmpty()) {
        frontier = rows.last();
        hasFrontier = true;
    }
    if (sorting) {
        // The order being worked out takes them once it is in place.
        heldPieces.append(std::move(rows));
        return;
    }
    // Payments added meanwhile that come before the last row read.
    QVector<Row> due;
    lateRows.removeIf([&](const Row& row) {
        if (InLoadOrder() && !(hasFrontier && !Before(frontier, row, 0, loadOrder, NameRanks())))
            return false;
        due.append(row);
        return true;
    });
    if (InLoadOrder() || sortColumn < 0) {
        // They belong among the rows of this piece: all of it goes below
        // the rows shown, but above the payments added meanwhile that come
        // after it (shown below the rows read).
        if (!due.isEmpty()) {
            rows.append(due);
            SortRows(rows, 0, loadOrder, NameRanks());
        }
        InsertBeforeAhead(std::move(rows), aheadFrontier, hadFrontier);
        return;
    }
    rows.append(due);
    MergeProcessed(std::move(rows));
}

void PaymentsJournalModel::AppendLoaded(QVector<QVector<Row>> pieces)
{
    if (!loadingPieces)
        return;
    pieces.removeIf([](const QVector<Row>& piece) { return piece.isEmpty(); });
    if (pieces.isEmpty())
        return;
    const auto before = [&](const Row& a, const Row& b) { return Before(a, b, 0, loadOrder, NameRanks()); };
    // Nothing to merge (no payment added meanwhile, no search, no sort under
    // way or shown but the pieces' own) and the pieces in order, each in
    // itself and after the one before: they go in below the rows shown as
    // they are, without being joined first (a join of a year's pieces is
    // copied once more).
    bool plain = !sorting && addedDuringLoad.isEmpty() && lateRows.isEmpty() && dropped.isEmpty()
                 && (InLoadOrder() || sortColumn < 0) && !filtered[Processed];
    for (qsizetype i = 0; plain && i < pieces.size(); ++i) {
        plain = InFirstColumnOrder(pieces.at(i), loadOrder)
                && (i == 0 || !before(pieces.at(i).first(), pieces.at(i - 1).last()));
    }
    if (!plain) {
        // Joined in one list given room for them all at once.
        QVector<Row> rows = std::move(pieces.first());
        if (pieces.size() > 1) {
            qsizetype count = 0;
            for (const QVector<Row>& piece : std::as_const(pieces))
                count += piece.size();
            rows.reserve(count);
        }
        for (qsizetype i = 1; i < pieces.size(); ++i)
            rows.append(std::move(pieces[i]));
        AppendLoaded(std::move(rows));
        return;
    }
    frontier = pieces.last().last();
    hasFrontier = true;
    qsizetype count = 0;
    for (const QVector<Row>& piece : std::as_const(pieces))
        count += piece.size();
    ++changes;
    QVector<Row>& listed = groups[Processed];
    beginInsertRows(GroupIndex(Processed), listed.size(), listed.size() + count - 1);
    for (QVector<Row>& piece : pieces)
        listed.append(std::move(piece));
    endInsertRows();
}

void PaymentsJournalModel::InsertBeforeAhead(QVector<Row> rows, const Row& readTo, bool read)
{
    if (rows.isEmpty())
        return;
    // The rows shown after the last one read before this piece (payments
    // added meanwhile), at the end of the group in the order shown.
    QVector<Row>& listed = groups[Processed];
    qsizetype ahead = 0;
    while (ahead < listed.size()
           && (!read || Before(readTo, listed.at(listed.size() - 1 - ahead), 0, loadOrder, NameRanks())))
        ++ahead;
    if (ahead == 0) {
        AppendProcessed(std::move(rows));
        return;
    }
    // Each run of the piece's rows goes in above the first of them it
    // stands above; what stands below them all goes at the end.
    qsizetype at = listed.size() - ahead;
    qsizetype from = 0;
    while (from < rows.size()) {
        while (at < listed.size() && !Before(rows.at(from), listed.at(at), 0, loadOrder, NameRanks()))
            ++at;
        if (at == listed.size()) {
            AppendProcessed(rows.mid(from));
            return;
        }
        qsizetype to = from;
        while (to < rows.size() && Before(rows.at(to), listed.at(at), 0, loadOrder, NameRanks()))
            ++to;
        if (!filtered[Processed]) {
            ++changes;
            WalkFilterAgain();
            beginInsertRows(GroupIndex(Processed), int(at), int(at + to - from - 1));
            listed.insert(at, to - from, Row());
            std::move(rows.begin() + from, rows.begin() + to, listed.begin() + at);
            endInsertRows();
        } else {
            for (qsizetype i = from; i < to; ++i)
                InsertAt(Processed, int(at + i - from), rows.at(i));
        }
        at += to - from;
        from = to;
    }
}

int PaymentsJournalModel::AddDuringLoad(QVector<Row> fresh)
{
    // A payment added before and still waiting is not added again.
    fresh.removeIf([&](const Row& row) { return addedDuringLoad.contains(row.localId); });
    for (const Row& row : std::as_const(fresh))
        addedDuringLoad.insert(row.localId);
    // Listed at once, in its place among the rows shown: in the order the
    // pieces come, a row after the last one read goes below them, and the
    // rows still to come that stand above it go in above it as they come
    // (AppendLoaded). While an order is worked out it waits for it.
    QVector<Row> now;
    for (Row& row : fresh) {
        if (!sorting)
            now.append(std::move(row));
        else
            lateRows.append(std::move(row));
    }
    if (now.size() == 1)
        InsertRow(Processed, now.first());
    else if (!now.isEmpty())
        MergeProcessed(std::move(now));
    return int(fresh.size());
}

void PaymentsJournalModel::TakeHeldPieces()
{
    if (!loadingPieces)
        return;
    AppendLoaded(std::exchange(heldPieces, {}));
    if (!loadEndAsked)
        return;
    // Every piece is in: the payments added meanwhile take their places.
    QVector<Row> late = std::exchange(lateRows, {});
    loadingPieces = false;
    addedDuringLoad.clear();
    hasFrontier = false;
    if (late.size() == 1)
        InsertRow(Processed, late.first());
    else if (!late.isEmpty())
        MergeProcessed(std::move(late));
}

void PaymentsJournalModel::EndLoad()
{
    if (!loadingPieces)
        return;
    loadEndAsked = true;
    // A sort under way puts the waiting pieces in once it is in place.
    if (!sorting)
        TakeHeldPieces();
}

bool PaymentsJournalModel::RemovePayment(int group, int localId)
{
    QVector<Row>& rows = groups[group];
    for (int i = 0; i < rows.size(); ++i) {
        if (rows.at(i).localId == localId) {
            RemoveAt(group, i);
            return true;
        }
    }
    return false;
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
    if (parent.internalId() != kGroupRow || parent.row() >= 3 || parent.column() != 0)
        return QModelIndex();
    const int group = groupAt[parent.row()];
    if (row >= rowCount(parent))
        return QModelIndex();
    return createIndex(row, column, quintptr(group + 1));
}

QModelIndex PaymentsJournalModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kGroupRow)
        return QModelIndex();
    return GroupIndex(int(child.internalId() - 1));
}

int PaymentsJournalModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return 3;
    if (parent.internalId() != kGroupRow || parent.column() != 0)
        return 0;
    const int group = groupAt[parent.row()];
    return filtered[group] ? shown[group].size() : groups[group].size();
}

int PaymentsJournalModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return kColumns;
}

bool PaymentsJournalModel::Matches(const QModelIndex& index, const QString& phrase) const
{
    if (!index.isValid())
        return false;
    if (index.internalId() == kGroupRow) {
        // Only the first column of a group row has a text.
        return GroupCaption(groupAt[index.row()]).contains(phrase, Qt::CaseSensitive) || phrase.isEmpty();
    }
    const int group = int(index.internalId() - 1);
    return RowMatches(groups[group].at(SourceRow(group, index.row())), {phrase});
}

QVariant PaymentsJournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (index.internalId() == kGroupRow) {
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && index.column() == 0)
            return GroupCaption(groupAt[index.row()]);
        if (role == LocalIdRole)
            return -1;
        return QVariant();
    }
    const int group = int(index.internalId() - 1);
    const int at = SourceRow(group, index.row());
    const Row& row = groups[group].at(at);
    switch (role) {
    case Qt::DisplayRole:
    // A column narrower than its text cuts it ("Сумма платежа …"): the
    // whole text is the cell's tooltip.
    case Qt::ToolTipRole:
        return Text(row, index.column());
    case Qt::BackgroundRole:
        return QBrush(Background(group, at));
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
    // A payment row never has rows under it: the view need not ask, which
    // keeps laying out a year of rows short.
    if (index.internalId() != kGroupRow)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

std::array<qsizetype, 3> PaymentsJournalModel::SortRoom() const
{
    return {0, 0, loadingPieces ? loadRoom : 0};
}

PaymentsJournalModel::SortResult PaymentsJournalModel::ComputeSort(std::array<QVector<Row>, 3> rows, int column,
                                                                Qt::SortOrder order, const NameRanks& ranks,
                                                                std::array<qsizetype, 3> room)
{
    SortResult result;
    result.column = column;
    result.order = order;
    for (int group = 0; group < 3; ++group) {
        const std::vector<int> permutation = SortPermutation(rows[group], column, order, ranks);
        result.newPosition[group].resize(permutation.size());
        QVector<Row>& sorted = result.sorted[group];
        sorted.reserve(qMax(rows[group].size(), room[group]));
        PreferLargePages(sorted.constData(), size_t(sorted.capacity()) * sizeof(Row));
        for (int position = 0; position < int(permutation.size()); ++position) {
            result.newPosition[group][permutation[position]] = position;
            sorted.append(rows[group].at(permutation[position]));
        }
    }
    return result;
}

void PaymentsJournalModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= kColumns)
        return;
    // A newer order replaces one still being worked out.
    ++sortRun;
    sortRestarts = 0;
    const qsizetype rows = groups[0].size() + groups[1].size() + groups[2].size();
    if (rows <= sortedAtOnce) {
        if (sorting) {
            sorting = false;
            emit SortFinished();
        }
        ApplySort(ComputeSort({groups[0], groups[1], groups[2]}, column, order, column == 2 ? Ranks() : NameRanks(),
                              SortRoom()));
        TakeHeldPieces();
        return;
    }
    StartSort(column, order);
}

void PaymentsJournalModel::StartSort(int column, Qt::SortOrder order)
{
    // A long journal is put in order off the window's thread, on a copy of
    // its rows (shared until the rows change); the rows stay as they are
    // until the new order is ready.
    sorting = true;
    const int run = sortRun;
    const quint64 changesAtStart = changes;
    auto* watcher = new QFutureWatcher<SortResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run, changesAtStart]() {
        watcher->deleteLater();
        SortResult result = watcher->future().takeResult();
        if (run != sortRun) {
            LetGoOffThread(std::move(result));
            return;
        }
        if (changesAtStart != changes) {
            // Rows changed meanwhile: the order is worked out again, a few
            // times at most, then put in place here.
            const int column = result.column;
            const Qt::SortOrder order = result.order;
            LetGoOffThread(std::move(result));
            if (++sortRestarts < 3) {
                StartSort(column, order);
                return;
            }
            result = ComputeSort({groups[0], groups[1], groups[2]}, column, order,
                                 column == 2 ? Ranks() : NameRanks(), SortRoom());
        }
        sorting = false;
        ApplySort(std::move(result));
        TakeHeldPieces();
        emit SortFinished();
    });
    watcher->setFuture(QtConcurrent::run(&PaymentsJournalModel::ComputeSort,
                                         std::array<QVector<Row>, 3>{groups[0], groups[1], groups[2]}, column, order,
                                         column == 2 ? Ranks() : NameRanks(), SortRoom()));
}

void PaymentsJournalModel::ApplySort(SortResult result)
{
    const int column = result.column;
    const Qt::SortOrder order = result.order;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList persistent = persistentIndexList();
    // The group rows by their caption's text: only the first column has one,
    // so in any other the groups keep their order.
    int oldGroupAt[3] = {groupAt[0], groupAt[1], groupAt[2]};
    if (column == 0) {
        std::stable_sort(groupAt, groupAt + 3, [&](int a, int b) {
            return order == Qt::AscendingOrder ? GroupCaption(a) < GroupCaption(b) : GroupCaption(b) < GroupCaption(a);
        });
    }
    std::vector<int> shownMove[3];
    std::array<QVector<Row>, 3> old;
    for (int group = 0; group < 3; ++group) {
        const std::vector<int>& newPosition = result.newPosition[group];
        std::swap(old[group], groups[group]);
        groups[group] = std::move(result.sorted[group]);
        if (filtered[group]) {
            QVector<int>& rows = shown[group];
            for (int& at : rows)
                at = newPosition[at];
            // old shown position -> new shown position
            QVector<int> order(rows.size());
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int a, int b) { return rows[a] < rows[b]; });
            shownMove[group].assign(rows.size(), 0);
            for (int position = 0; position < order.size(); ++position)
                shownMove[group][order[position]] = position;
            std::sort(rows.begin(), rows.end());
        }
    }
    WalkFilterAgain();
    sortColumn = column;
    sortOrder = order;
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& was : persistent) {
        if (was.internalId() == kGroupRow) {
            const int group = oldGroupAt[was.row()];
            const QModelIndex now = GroupIndex(group);
            moved.append(createIndex(now.row(), was.column(), kGroupRow));
        } else {
            const int group = int(was.internalId() - 1);
            const int to = filtered[group] ? shownMove[group][was.row()] : result.newPosition[group][was.row()];
            moved.append(createIndex(to, was.column(), was.internalId()));
        }
    }
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    // The rows in their old order are let go with the positions; their
    // memory is kept for the rows to come (given back, it would be taken
    // again page by page).
    LetGoOffThread(std::move(old), HeapBack::Keep);
    LetGoOffThread(std::move(result), HeapBack::Keep);
}

#include "moc_paymentsjournalmodel.cpp"
