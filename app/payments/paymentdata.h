#ifndef PAYMENTDATA_H
#define PAYMENTDATA_H

#include <QString>
#include <QStringList>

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

} // namespace PaymentData

#endif // PAYMENTDATA_H
