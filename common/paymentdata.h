#ifndef PAYMENTDATA_H
#define PAYMENTDATA_H

#include <QList>
#include <QString>
#include <QStringList>

#include "common/paymentfielddefinition.h"

// The payment-data string of a payment: its field values in field order,
// joined by the text "&#x9;", an empty value written as one space.
namespace PaymentData {

extern const QString kSeparator;  // "&#x9;"

// Joins the values; a tab inside a value is written as "&#x9;" too (the
// fields refuse tabs, so only a program-made value could hold one).
QString Join(const QStringList& values);
// The values of a stored string, empty parts dropped (a refill).
QStringList Split(const QString& data);
// The string as the text of an XML element: "&", "<" and ">" of the values
// become character references, the separators stay as they are.
QString ForXml(const QString& data);

// What a payment window puts into fields defined so, and the string it makes
// of them: the one road from a stored string or an import record to the
// value a payment sends, so that what compares records (ImportIdentity)
// reads that value as the payment makes it.
//
// The inputs a stored string puts back: its values, each with its field's
// prefix taken off where the value starts with it; a string without a
// separator fills the first field only. Empty when nothing is put back (no
// fields, or values not as many as the fields).
QStringList Inputs(const QList<PaymentFieldDefinition>& fields, const QString& data);
// The values of the fields' inputs: each field's value (its prefix before
// the input where it prepends one).
QStringList Values(const QList<PaymentFieldDefinition>& fields, const QStringList& inputs);
// The string of them (Join).
QString OfInputs(const QList<PaymentFieldDefinition>& fields, const QStringList& inputs);
// An import record's details (its values parted by "|") as the string put
// back into the fields; empty when they hold another number of values than
// `fieldCount` (nothing is put back, and the payment is refused).
QString FromImportDetails(const QString& details, int fieldCount);
// The values a payment made from an import record's details sends: put back
// into the fields and read out again, as the import's payment window does.
// `filled` false (and no values) when the details fill no payment.
QStringList SentFromImport(const QList<PaymentFieldDefinition>& fields, const QString& details, bool* filled);

} // namespace PaymentData

#endif // PAYMENTDATA_H
