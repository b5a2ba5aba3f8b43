#pragma once

#include <QString>
#include <QStringList>

// What one line of a provider's (or wallet service's) payment-field
// description defines. A line holds tab-separated parts: 0 to 2 are the
// server's own, 3 the caption, 4 the expression the whole value must match,
// 5 an optional list of allowed (or, after a leading "!", denied) starts of
// the value separated by ";", 6 an optional "prefix;flag" where flag "1"
// prepends the prefix to the value.
struct PaymentFieldDefinition
{
    static const QString kDefaultCaption;  // "FieldName"

    QString line;
    bool configured = false;  // false: fewer than 5 parts; any input is valid
    QString caption = kDefaultCaption;
    bool hasExpression = false;
    QString expression;
    bool allowList = true;  // meaningful only with a non-empty list
    QStringList prefixList;
    QString prefix;  // shown beside the input
    bool prepend = false;

    static PaymentFieldDefinition Parse(const QString& line);
    // The lines of a description that define fields, in order: split at
    // carriage returns, empty lines dropped.
    static QStringList Lines(const QString& description);
    // The captions of a description's fields, in order.
    static QStringList Captions(const QString& description);
    // The fields of a description, in order.
    static QList<PaymentFieldDefinition> Fields(const QString& description);

    // The value that goes into the payment data: the prefix before the input
    // when it is to be prepended.
    QString Value(const QString& input) const;
    // The input that gives a stored value: the prefix is taken off only when
    // the value really starts with it.
    QString InputForValue(const QString& value) const;
};
