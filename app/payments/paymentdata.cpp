/*
 * Turns a payment's field values into one stored string and back, and escapes that string for XML,
 * keeping "&#x9;" as the field separator throughout.
 */
#include "paymentdata.h"

namespace PaymentData {

const QString kSeparator = QStringLiteral("&#x9;");

QString Join(const QStringList& values)
{
    QStringList written;
    written.reserve(values.size());
    for (QString value : values) {
        // A space stands in for an empty value so that Split, which drops empty parts, still finds
        // every field.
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
    // The string is split first, so each separator's own "&" is never escaped.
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

} // namespace PaymentData
