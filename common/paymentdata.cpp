/*
 * Converts between a payment's field values and its stored payment-data string. Join and Split
 * write and read the string, Inputs and Values map through each field's prefix, and the import
 * functions run details through both steps.
 */
#include "paymentdata.h"

namespace PaymentData {

const QString kSeparator = QStringLiteral("&#x9;");

QString Join(const QStringList& values)
{
    QStringList written;
    written.reserve(values.size());
    for (QString value : values) {
        // An empty value becomes one space, so Split, which drops empty parts, still finds one
        // value per field.
        if (value.isEmpty())
            value = QStringLiteral(" ");
        written << value.replace(QLatin1Char('\t'), kSeparator);
    }
    return written.join(kSeparator);
}

QStringList Split(const QString& data)
{
    return data.split(kSeparator, Qt::SkipEmptyParts);
}

QString ForXml(const QString& data)
{
    // Splitting first keeps the separators, which contain '&', unescaped; keeping empty parts lets
    // the join restore every separator.
    const QStringList values = data.split(kSeparator, Qt::KeepEmptyParts);
    QStringList escaped;
    escaped.reserve(values.size());
    for (QString value : values) {
        value.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
        value.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
        value.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
        escaped << value;
    }
    return escaped.join(kSeparator);
}

QStringList Inputs(const QList<PaymentFieldDefinition>& fields, const QString& data)
{
    if (fields.isEmpty() || data.isEmpty())
        return {};
    // Example: data "123" with two fields gives one input, for the first field only.
    if (!data.contains(kSeparator))
        return {fields.first().InputForValue(data)};
    const QStringList values = Split(data);
    if (values.size() != fields.size())
        return {};
    QStringList inputs;
    inputs.reserve(values.size());
    for (int i = 0; i < values.size(); ++i)
        inputs << fields.at(i).InputForValue(values.at(i));
    return inputs;
}

QStringList Values(const QList<PaymentFieldDefinition>& fields, const QStringList& inputs)
{
    QStringList values;
    values.reserve(fields.size());
    for (int i = 0; i < fields.size(); ++i)
        values << fields.at(i).Value(inputs.value(i));
    return values;
}

QString OfInputs(const QList<PaymentFieldDefinition>& fields, const QStringList& inputs)
{
    return Join(Values(fields, inputs));
}

QString FromImportDetails(const QString& details, int fieldCount)
{
    // Example: "a||c" for three fields passes this count, but its empty middle leaves adjacent
    // separators that Split drops, so Inputs fills nothing.
    if (details.split(QLatin1Char('|'), Qt::KeepEmptyParts).size() != fieldCount)
        return QString();
    QString data = details;
    data.replace(QStringLiteral("|"), kSeparator, Qt::CaseSensitive);
    return data;
}

QStringList SentFromImport(const QList<PaymentFieldDefinition>& fields, const QString& details, bool* filled)
{
    // `filled` is always written, so it must not be null.
    const QStringList inputs = Inputs(fields, FromImportDetails(details, int(fields.size())));
    *filled = !inputs.isEmpty();
    return *filled ? Values(fields, inputs) : QStringList();
}

} // namespace PaymentData
