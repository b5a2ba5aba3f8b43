/*
 * Holds a record's fields in slots 0 (the template) to count; each setter builds a fresh Field and
 * replaces the slot whole, so nothing of the earlier kind lingers, and an index out of range is
 * ignored.
 */
#include "record.h"

namespace winmsi {

Record::Record(int count)
    : fields(qMax(count, 0) + 1)
{
}

bool Record::isNull(int field) const
{
    return !valid(field) || fields[field].kind == Field::Null;
}

QString Record::text(int field) const
{
    if (!valid(field))
        return QString();
    const Field &f = fields[field];
    switch (f.kind) {
    case Field::Integer:
        return QString::number(f.integer);
    case Field::String:
        return f.text;
    default:
        return QString();
    }
}

void Record::setText(int field, const QString &value)
{
    if (!valid(field))
        return;
    Field f;
    // An empty text is stored as null, so isNull then answers true.
    if (!value.isEmpty()) {
        f.kind = Field::String;
        f.text = value;
    }
    fields[field] = f;
}

void Record::setInteger(int field, int value)
{
    if (!valid(field))
        return;
    Field f;
    f.kind = Field::Integer;
    f.integer = value;
    fields[field] = f;
}

void Record::setStream(int field, const QByteArray &data)
{
    if (!valid(field))
        return;
    Field f;
    f.kind = Field::Stream;
    f.data = data;
    fields[field] = f;
}

} // namespace winmsi
