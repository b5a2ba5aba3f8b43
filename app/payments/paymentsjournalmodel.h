#ifndef PAYMENTSJOURNALMODEL_H
#define PAYMENTSJOURNALMODEL_H

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include "common/records_payments.h"

// The rows of the payments journal: three group rows ("Неотправленные",
// "В обработке", "Обработанные") with one row per payment under them, nine
// text columns, and each payment row's background. The texts are formed once
// when the rows are set, so sorting and painting only read them.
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

    // One payment row as shown.
    struct Row
    {
        int localId = 0;
        QString texts[kColumns];
        QColor background;
    };

    explicit PaymentsJournalModel(QObject* parent = nullptr);

    static QStringList Headers();
    static QString GroupCaption(int group);
    // "Неизвестно" for a code without its own text.
    static QString StateText(int stateCode);
    static QString StatusText(int status);
    static QColor GroupColor(int group);
    static QColor ProcessedColor(int stateCode, int status);

    static Row MakeRow(const Payment& payment, int group);
    static Row MakeRow(const PaymentsCacheEntry& entry);

    // Replaces every row at once (one model reset).
    void SetRows(QVector<Row> unsent, QVector<Row> inProcessing, QVector<Row> processed);
    void SetPayments(const QList<Payment>& unsent, const QList<Payment>& inProcessing,
                     const QList<PaymentsCacheEntry>& processed);

    const QVector<Row>& Rows(int group) const { return groups[group]; }
    // The local id of a row (-1 for a group row or an invalid index).
    static int LocalId(const QModelIndex& index);

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QVector<Row> groups[3];
};

#endif // PAYMENTSJOURNALMODEL_H
