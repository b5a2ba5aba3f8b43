#ifndef WINMSI_FORMATTER_H
#define WINMSI_FORMATTER_H

#include "record.h"

#include <QString>

namespace winmsi {

// What formatting can ask of the session; without a session every lookup is
// empty.
class FormatContext {
public:
    virtual ~FormatContext() = default;
    virtual QString property(const QString &name) const = 0;
    virtual QString fileTargetPath(const QString &fileKey) const;
    virtual QString componentDirectory(const QString &component) const;
    // Told when a formatting against this context is refused and its caller
    // did not ask for the reason itself.
    virtual void formatRefused(const QString &why) const;
};

// MsiFormatRecord's rules: the template in field 0 (or "1: x 2: y " when it
// is empty), [n] fields, [Property], [%ENV], [#file], [!file], [$component],
// [\c] for a literal character, [~] for a null character, {...} groups that
// vanish when a reference inside them is empty, nested [[name]]. Brackets
// and groups nested deeper than maxNesting are not formatted: the text comes
// back as written and *error says why; without `error` the context is told
// (formatRefused), so a refusal is never silent.
class Formatter {
public:
    static constexpr int maxNesting = 100;
    static QString formatRecord(const Record &record, const FormatContext *context, QString *error = nullptr);
    static QString formatText(const QString &text, const Record *record, const FormatContext *context,
                              QString *error = nullptr);
};

} // namespace winmsi

#endif
