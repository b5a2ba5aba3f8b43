#pragma once

// The texts the store's operations run and bind.

#include <QString>
#include <QVariant>

namespace storetext {

// A statement written in the source, as the text the driver takes.
inline QString Text(const char* statement)
{
    return QString::fromLatin1(statement);
}

// A required (NOT NULL) text column: a null QString would be bound as NULL and
// refused by the table, while an empty text is a value the table accepts (an
// article with an empty body, details without an address).
inline QVariant RequiredText(const QString& value)
{
    return value.isNull() ? QVariant(QString::fromLatin1("")) : QVariant(value);
}

} // namespace storetext
