#ifndef WINMSI_RECORD_H
#define WINMSI_RECORD_H

#include <QByteArray>
#include <QString>
#include <QVector>

namespace winmsi {

// One field of a record: nothing, an integer, a text or a stream (bytes with
// a read position, as MsiRecordReadStream walks it).
struct Field {
    enum Kind { Null, Integer, String, Stream };
    Kind kind = Null;
    int integer = 0;
    QString text;
    QByteArray data;
    qint64 readPos = 0;
};

// A record: fields 0 (the template) to count.
class Record {
public:
    explicit Record(int count = 0);

    int count() const { return fields.size() - 1; }
    bool valid(int field) const { return field >= 0 && field < fields.size(); }
    bool isNull(int field) const;
    // The field as text: integers in decimal, null as "".
    QString text(int field) const;
    void setText(int field, const QString &value);
    void setInteger(int field, int value);
    void setStream(int field, const QByteArray &data);

    QVector<Field> fields;
};

} // namespace winmsi

#endif
