/*
 * Parses the tab-separated lines of a payment-field description into field definitions. It also
 * converts between a field's input and its stored value by adding or removing the field's prefix.
 */
#include "paymentfielddefinition.h"

const QString PaymentFieldDefinition::kDefaultCaption = QStringLiteral("FieldName");

PaymentFieldDefinition PaymentFieldDefinition::Parse(const QString& line)
{
    PaymentFieldDefinition definition;
    definition.line = line;
    if (line.isEmpty())
        return definition;
    const QStringList parts = line.split(QLatin1Char('\t'), Qt::KeepEmptyParts);
    // With fewer than five parts the definition stays unconfigured, keeping the default caption
    // and no expression.
    if (parts.size() < 5)
        return definition;
    definition.configured = true;
    definition.caption = parts.at(3);
    definition.hasExpression = true;
    definition.expression = parts.at(4);
    if (parts.size() >= 6 && !parts.at(5).isEmpty()) {
        QString list = parts.at(5);
        // Example: "!900;901" gives allowList false and prefixList ["900", "901"].
        if (list.startsWith(QLatin1Char('!'))) {
            definition.allowList = false;
            list.remove(0, 1);
        }
        definition.prefixList = list.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    }
    if (parts.size() >= 7 && !parts.at(6).isEmpty()) {
        const QStringList prefix = parts.at(6).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // Empty items are skipped first, so "+7;" or ";1" leaves one item and sets no prefix; a
        // flag other than "1" sets the prefix without prepending it.
        if (prefix.size() >= 2) {
            definition.prefix = prefix.at(0);
            definition.prepend = prefix.at(1) == QLatin1String("1");
        }
    }
    return definition;
}

QStringList PaymentFieldDefinition::Lines(const QString& description)
{
    return description.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
}

QStringList PaymentFieldDefinition::Captions(const QString& description)
{
    QStringList captions;
    for (const QString& line : Lines(description))
        captions << Parse(line).caption;
    return captions;
}

QList<PaymentFieldDefinition> PaymentFieldDefinition::Fields(const QString& description)
{
    QList<PaymentFieldDefinition> fields;
    for (const QString& line : Lines(description))
        fields.append(Parse(line));
    return fields;
}

QString PaymentFieldDefinition::Value(const QString& input) const
{
    return prepend ? prefix + input : input;
}

QString PaymentFieldDefinition::InputForValue(const QString& value) const
{
    // Example: with prefix "+7" prepended, Value turns input "9001" into "+79001", and this gives
    // "9001" back; a value lacking the prefix comes back unchanged.
    if (prepend && !prefix.isEmpty() && value.startsWith(prefix))
        return value.mid(prefix.size());
    return value;
}
