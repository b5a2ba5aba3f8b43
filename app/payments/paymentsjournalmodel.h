#ifndef PAYMENTSJOURNALMODEL_H
#define PAYMENTSJOURNALMODEL_H

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <vector>

#include "common/records_payments.h"

// The rows of the payments journal: three group rows ("Неотправленные",
// "В обработке", "Обработанные") with one row per payment under them, nine
// text columns, and each payment row's background.
//
// A year of payments is held compactly: numbers and codes as they are, the
// provider's name as an index into one table of names, the update time
// packed into one number; the texts are formed when the view asks for them.
// The model sorts itself (the view's header sorts it) with the order the
// texts have as text, so the rows are never formatted to be sorted. Changes
// of single payments change their own rows.
class PaymentsJournalModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Group
    {
        Unsent = 0,
        InProcessing = 1,
        Processed = 2
    };
    static constexpr int kColumns = 9;
    // The local id of a payment row; -1 for a group row.
    static constexpr int LocalIdRole = Qt::UserRole + 1;

    // One payment row as held.
    struct Row
    {
        int localId = 0;
        int corvaneId = 0;
        int providerName = 0;   // index into the model's names
        int stateCode = 0;
        int status = 0;
        qint64 updated = -1;    // yyyy MM dd hh mm packed (see PackTime); -1 when not set
        double accepted = 0;    // kopecks
        double credited = 0;    // kopecks: accounted less the cost
        QString details;        // as shown: fields separated by " | "

        bool operator==(const Row& other) const;
        bool operator!=(const Row& other) const { return !(*this == other); }
    };
    // The order of the names of the model's table as text (rank by index).
    using NameRanks = QVector<int>;

    explicit PaymentsJournalModel(QObject* parent = nullptr);

    static QStringList Headers();
    static QString GroupCaption(int group);
    // "Неизвестно" for a code without its own text.
    static QString StateText(int stateCode);
    static QString StatusText(int status);
    // The status text of a payment whose local id the server holds for a
    // payment that cannot be shown to be this one
    // (ProcessingAnswer::kHeldForAnother).
    static const QString kHeldForAnotherText;
    static QColor GroupColor(int group);
    static QColor ProcessedColor(int stateCode, int status);
    // Minutes of a date-time packed as one number, and its text.
    static qint64 PackTime(const QDateTime& dateTime);
    static QString TimeText(qint64 packed);

    // Rows of a queued payment or a processed one; the provider's name goes
    // into the model's table.
    Row MakeRow(const Payment& payment);
    Row MakeRow(const PaymentsCacheEntry& entry);
    // The same, its texts moved into the row.
    Row MakeRow(PaymentsCacheEntry&& entry);
    // The same without the provider's name (left 0): safe off the model's
    // thread; the name's index is the caller's to set (NameIndex).
    static Row MakeUnnamedRow(PaymentsCacheEntry&& entry);
    // The index of a provider's name in the model's table (added when new).
    int NameIndex(const QString& name);

    const QVector<Row>& Rows(int group) const { return groups[group]; }
    // The group shown at a top-level position.
    int GroupAt(int position) const { return groupAt[position]; }
    // The text shown in a cell of a payment row, and the row's background.
    QString Text(int group, int row, int column) const;
    QString Text(const Row& row, int column) const;
    QColor Background(int group, int row) const;
    // Where a payment is listed: its group (-1 when it is not) and row.
    int FindGroup(int localId, int* row = nullptr) const;

    // The queued groups follow the request queue: rows of payments gone from
    // it are removed (their local ids are returned), new ones inserted,
    // changed ones changed in place.
    QList<int> SyncQueued(int group, const QMap<int, Payment>& queue);
    // The same for the payments `ids` only (those the queue changed):
    // their rows follow the queue, the others are not looked at.
    QList<int> SyncQueuedIds(int group, const QMap<int, Payment>& queue, const QList<int>& ids);
    // More changes than this at once put the queued group in place whole.
    static constexpr int kQueuedChangesOneByOne = 32;
    // Replaces the processed rows at once; `sorted` when they are already in
    // the model's order (SortRows with the model's column, order and ranks).
    // Under a filter the new rows show once it has walked them again
    // (IsFiltering, ContinueFilter). Ends a period being read in pieces.
    void SetProcessed(QVector<Row> rows, bool sorted);
    // Adds a processed row in its place; false when the payment is listed.
    // While a period is read in pieces a row that would come after the last
    // one read waits for the rows before it.
    bool AddProcessed(const Row& row);
    // Adds processed rows in their places, as AddProcessed one after another
    // would (the same rows, order and selection), in one look through the
    // group: a row goes in as an inserted row, several as one change of the
    // group's layout. Returns how many were added (rows of listed payments
    // and repeats are left out).
    int AddProcessed(const QVector<Row>& rows);
    // A period read a piece at a time in the order of the first column's
    // text (`order`): BeginLoad empties the processed group; each piece (its
    // rows after every row of the pieces before in that order, in any order
    // among themselves) goes in with AppendLoaded. When the rows are shown in
    // that order a piece goes in below them, so no row shown moves; in
    // another order (a sort asked for while the period is read) it is merged
    // into it, the selection and the current row kept, and while such a sort
    // is being worked out pieces wait for it. A search applies to each piece
    // as it goes in. EndLoad: the period is whole (pieces waiting go in).
    // `expectedRows`: about how many rows will come (room is made for them).
    void BeginLoad(Qt::SortOrder order, qint64 expectedRows = 0);
    void AppendLoaded(QVector<Row> rows);
    // The same for pieces one after another (each with its rows in order).
    void AppendLoaded(QVector<QVector<Row>> pieces);
    void EndLoad();
    bool IsLoadingPieces() const { return loadingPieces; }
    // Whether pieces go in below the rows shown as they are (in the order
    // they come, nothing to sort, merge or search among them): then a piece
    // costs what its rows cost, whatever the rows listed.
    bool PiecesGoInAsTheyAre() const
    {
        return (InLoadOrder() || sortColumn < 0) && !filtered[Processed] && !pendingActive && !sorting;
    }
    // Removes the processed rows of the payment with this server id (an
    // abandoned payment is no longer listed), and leaves it out of the rows
    // that come after (pieces of the period being read, or read before the
    // abandon) until ForgetDropped. Returns how many rows went.
    int DropProcessed(int corvaneId);
    void ForgetDropped() { dropped.clear(); }
    // Removes a payment's row from a group; false when it is not there.
    bool RemovePayment(int group, int localId);

    // The order the rows are in (a newer one may be being worked out).
    int SortColumn() const { return sortColumn; }
    Qt::SortOrder SortOrder() const { return sortOrder; }
    // Whether a newer order is being worked out off the window's thread.
    bool IsSorting() const { return sorting; }
    // From how many rows on an order is worked out off the window's thread
    // (fewer are sorted within the call).
    void SetSortedAtOnce(int rows) { sortedAtOnce = rows; }
    NameRanks Ranks() const;
    // Sorts rows as the view sorts them by a column's text (a stable sort);
    // safe off the model's thread with ranks taken beforehand.
    static void SortRows(QVector<Row>& rows, int column, Qt::SortOrder order, const NameRanks& ranks);

    // The local id of a row (-1 for a group row or an invalid index).
    static int LocalId(const QModelIndex& index);
    // Whether a row shows what the journal's search looks for: a payment row
    // in the text of its local id or its server id (case counts) or of its
    // details (case aside), a group row in its caption.
    bool Matches(const QModelIndex& index, const QString& phrase) const;
    // Whether a payment row holds every phrase (the rule above).
    static bool RowMatches(const Row& row, const QStringList& phrases);

    // The search: the model shows only the payment rows holding every phrase
    // of the filter (all of them when it has none); the view is never handed
    // the others. A new filter is worked out a stretch at a time
    // (ContinueFilter) while the rows shown stay those of the old one, and
    // then replaces it group by group; rows added or changed meanwhile are
    // walked again. Rows added or changed under a filter show only when they
    // hold it. Rows(), Text(group, row, ...) and Background() count every
    // row of a group, shown or not.
    void BeginFilter(const QStringList& phrases);
    // Walks at most `rows` rows (every one when 0) of the filter being
    // worked out; true when it is in place (at once when none is under way).
    bool ContinueFilter(int rows);
    // No filter, at once: every row shows.
    void ClearFilter();
    const QStringList& FilterPhrases() const { return filter; }
    bool IsFiltering() const { return pendingActive; }

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Sorts by a column. A long journal is put in order off the window's
    // thread: its rows stay as they are until the new order is ready (then
    // SortFinished), and a newer sort replaces one still under way.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    void SortFinished();

private:
    // An order worked out: each group's rows in it, and the new position of
    // each old row.
    struct SortResult
    {
        int column = -1;
        Qt::SortOrder order = Qt::AscendingOrder;
        QVector<Row> sorted[3];
        std::vector<int> newPosition[3];
    };
    // `room`: the rows each group's sorted list makes room for (at least
    // its own), so that rows still to come go in without moving it whole.
    static SortResult ComputeSort(std::array<QVector<Row>, 3> rows, int column, Qt::SortOrder order,
                                  const NameRanks& ranks, std::array<qsizetype, 3> room = {});
    // The room each group keeps while a period is read in pieces.
    std::array<qsizetype, 3> SortRoom() const;
    void StartSort(int column, Qt::SortOrder order);
    void ApplySort(SortResult result);
    // Puts rows into the processed group in the order it is in, each after
    // the rows listed with its key (one change of the layout).
    int MergeProcessed(QVector<Row> fresh);
    // Puts rows already in the group's order below every row listed.
    void AppendProcessed(QVector<Row> rows);
    // The pieces that waited for a sort go in (and the load ends when its
    // end was asked for meanwhile).
    void TakeHeldPieces();
    bool InLoadOrder() const;
    // Payments added while the period is read (not listed yet).
    // Rows of a piece in the order the pieces come, put in below the rows
    // read up to `readTo` (none read yet: `read` false) and above the rows
    // added meanwhile that stand below them.
    void InsertBeforeAhead(QVector<Row> rows, const Row& readTo, bool read);
    int AddDuringLoad(QVector<Row> fresh);

    QModelIndex GroupIndex(int group) const;
    int SortedPosition(int group, const Row& row) const;
    void InsertRow(int group, const Row& row);
    // Changes of the rows of a group at a row counting every row: the rows
    // shown follow, and a filter being worked out walks again.
    void InsertAt(int group, int at, const Row& row);
    void RemoveAt(int group, int at);
    // The group's rows replaced by `rows` (in the model's order), in one change.
    void ReplaceGroup(int group, QVector<Row> rows);
    void ChangeAt(int group, int at, const Row& row);
    // A listed row (at `at`) given its new values: changed where it stands,
    // or moved where the order puts it (true). Nothing when it is the same.
    bool PlaceChanged(int group, int at, const Row& row, const NameRanks& ranks);
    // The rows changed under a filter being worked out: it walks from the
    // first row again.
    void WalkFilterAgain();
    // The row a group shows at a position (every row counted), and the
    // position a row is shown at (-1 when it is not).
    int SourceRow(int group, int shownRow) const;
    int ShownRow(int group, int at) const;
    // Puts rows of a group in the view's place (every one of them removed,
    // the new ones inserted).
    void ReplaceShown(int group, bool filtered, QVector<int> rows);

    QVector<Row> groups[3];
    // The filter in place: per group whether it is filtered, and the rows
    // it shows (rising positions into the group's rows).
    QStringList filter;
    bool filtered[3] = {false, false, false};
    QVector<int> shown[3];
    // The filter being worked out and how far.
    QStringList pendingFilter;
    bool pendingActive = false;
    int pendingGroup = 0;
    int pendingRow = 0;
    QVector<int> pendingShown[3];
    // The group shown at each top-level position.
    int groupAt[3] = {Unsent, InProcessing, Processed};
    QStringList names;
    QHash<QString, int> nameIndex;
    // The names' indexes by the text they were last seen in: the store
    // hands a name out as copies of one string, so a year of rows is a few
    // thousand texts, looked up by where they lie rather than by their
    // characters. The strings are held, so a place stands for one text.
    QHash<const QChar*, int> nameByText;
    QStringList nameTexts;
    // -1 until the first sort: rows keep the order they were given.
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    // The sort under way off the thread: its number (a newer one voids it),
    // how often it began again, and a count of the changes of the rows.
    bool sorting = false;
    int sortRun = 0;
    int sortRestarts = 0;
    quint64 changes = 0;
    int sortedAtOnce = 20000;
    // The period being read in pieces: the order they come in, and pieces
    // waiting for a sort under way.
    bool loadingPieces = false;
    Qt::SortOrder loadOrder = Qt::DescendingOrder;
    // The rows the period read in pieces has room made for.
    qsizetype loadRoom = 0;
    QVector<Row> heldPieces;
    bool loadEndAsked = false;
    // The last row read (in the order the pieces come), payments added
    // meanwhile that come after it (they wait for the rows before them),
    // and every payment added meanwhile (a piece read later leaves it out).
    Row frontier;
    bool hasFrontier = false;
    QVector<Row> lateRows;
    QSet<int> addedDuringLoad;
    // Server ids of payments dropped (see DropProcessed).
    QSet<int> dropped;
    // Leaves out the rows of payments dropped.
    void LeaveOutDropped(QVector<Row>& rows) const;
};

// A row is moved as its bytes (its text is Qt's, which may be): a row put in
// among a year of rows shifts the rows after it in one copy rather than one
// by one.
Q_DECLARE_TYPEINFO(PaymentsJournalModel::Row, Q_RELOCATABLE_TYPE);

#endif // PAYMENTSJOURNALMODEL_H
