/*
 * Expands installer format strings the way MsiFormatRecord does. formatText runs formatPart over
 * the whole text. formatPart walks it character by character, passes each [..] reference to
 * resolve and each {..} group back to itself. resolve looks a name up in the record, the
 * environment or the FormatContext. One State shared by every level carries the record, the
 * context and the nesting depth; once the bound is passed, tooDeep makes every level return at
 * once and the caller gets the text unchanged.
 */
#include "formatter.h"

#include <QtGlobal>

namespace winmsi {

QString FormatContext::fileTargetPath(const QString &) const
{
    return QString();
}

QString FormatContext::componentDirectory(const QString &) const
{
    return QString();
}

void FormatContext::formatRefused(const QString &) const
{
}

namespace {

struct State {
    const Record *record;
    const FormatContext *context;
    int depth = 0;
    bool tooDeep = false;
};

QString resolve(const QString &inner, const State &st, bool *empty);
QString formatPart(QStringView text, State &st, bool *anyEmpty, bool *anyReference);

// Formats text; *anyEmpty tells whether a reference resolved to nothing.
// Each nested bracket or group is one level deeper; past the bound the
// formatting stops (the caller gives the text back as written), so neither
// the stack nor the copying of inner texts grows with hostile nesting; inner
// texts are views of the one text, not copies.
QString formatPart(QStringView text, State &st, bool *anyEmpty, bool *anyReference)
{
    // The first call arrives with depth -1 and is raised to 0; each nested bracket or group adds
    // one, so text nested maxNesting levels deep still formats and one level more sets tooDeep for
    // good.
    if (st.tooDeep || ++st.depth > Formatter::maxNesting) {
        st.tooDeep = true;
        return QString();
    }
    struct Leave {
        State &st;
        ~Leave() { --st.depth; }
    } leave{st};
    QString out;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('[')) {
            // Find the matching bracket, allowing nested [..] inside.
            int depth = 0;
            int j = i;
            for (; j < n; ++j) {
                // A backslash inside brackets hides the next character from the count, so [\]] is
                // one reference with inner text \], which resolves to "]".
                if (text[j] == QLatin1Char('\\') && depth > 0) {
                    ++j; // [\x]: the next character is literal
                    continue;
                }
                if (text[j] == QLatin1Char('['))
                    ++depth;
                else if (text[j] == QLatin1Char(']') && --depth == 0)
                    break;
            }
            if (j >= n) {
                out += text.mid(i);
                break;
            }
            const QStringView innerText = text.mid(i + 1, j - i - 1);
            QString inner;
            // Only inner text holding its own '[' is formatted first: with property P set to Q,
            // "[[P]]" formats "[P]" to "Q" and then resolves [Q]; whether those inner references
            // were empty is not passed on.
            if (innerText.contains(QLatin1Char('['))) {
                bool e = false, r = false;
                inner = formatPart(innerText, st, &e, &r);
                if (st.tooDeep)
                    return QString();
            } else {
                inner = innerText.toString();
            }
            bool empty = false;
            out += resolve(inner, st, &empty);
            if (anyReference)
                *anyReference = true;
            if (empty && anyEmpty)
                *anyEmpty = true;
            i = j + 1;
        } else if (c == QLatin1Char('{')) {
            int depth = 0;
            int j = i;
            for (; j < n; ++j) {
                if (text[j] == QLatin1Char('{'))
                    ++depth;
                else if (text[j] == QLatin1Char('}') && --depth == 0)
                    break;
            }
            if (j >= n) {
                out += text.mid(i);
                break;
            }
            bool groupEmpty = false, groupRef = false;
            const QString inside = formatPart(text.mid(i + 1, j - i - 1), st, &groupEmpty, &groupRef);
            if (st.tooDeep)
                return QString();
            // Given "{a [X] b}", an empty X drops the whole group, X set to 1 gives "a 1 b"
            // without braces, while "{abc}" keeps its braces.
            if (!groupRef)
                out += text.mid(i, j - i + 1); // a group without references stays as written
            else if (!groupEmpty)
                out += inside;
            i = j + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

QString resolve(const QString &inner, const State &st, bool *empty)
{
    QString value;
    if (inner.isEmpty()) {
        *empty = true;
        return QString();
    }
    const QChar first = inner[0];
    if (first == QLatin1Char('\\')) {
        value = inner.mid(1, 1);
    } else if (inner == QLatin1String("~")) {
        value = QString(QChar(0));
    } else if (first == QLatin1Char('%')) {
        value = qEnvironmentVariable(inner.mid(1).toLocal8Bit().constData());
    } else if (first == QLatin1Char('#') || first == QLatin1Char('!')) {
        value = st.context ? st.context->fileTargetPath(inner.mid(1)) : QString();
    } else if (first == QLatin1Char('$')) {
        value = st.context ? st.context->componentDirectory(inner.mid(1)) : QString();
    } else {
        bool isNumber = false;
        // A decimal number selects a record field: "[2]" gives field 2, while a negative number,
        // one above count() or any number without a record gives nothing; other names go to the
        // context as properties.
        const int field = inner.toInt(&isNumber, 10);
        if (isNumber) {
            if (st.record && field >= 0 && field <= st.record->count())
                value = st.record->text(field);
        } else if (st.context) {
            value = st.context->property(inner);
        }
    }
    *empty = value.isEmpty();
    return value;
}

} // namespace

QString Formatter::formatText(const QString &text, const Record *record, const FormatContext *context,
                              QString *error)
{
    State st{record, context};
    st.depth = -1; // the text itself is no nesting
    bool anyEmpty = false, anyRef = false;
    const QString out = formatPart(text, st, &anyEmpty, &anyRef);
    if (!st.tooDeep)
        return out;
    // A refused text comes back as written, its reason going to *error when asked for, otherwise
    // to the context, and nowhere when neither is given.
    const QString why = QStringLiteral("The text nests brackets or groups deeper than %1 levels").arg(maxNesting);
    if (error)
        *error = why;
    else if (context)
        context->formatRefused(why);
    return text;
}

QString Formatter::formatRecord(const Record &record, const FormatContext *context, QString *error)
{
    const QString templ = record.text(0);
    // With no template each non-null field is listed by number: fields "a", null, "c" give "1: a
    // 3: c ", trailing space included.
    if (templ.isEmpty()) {
        QString out;
        for (int i = 1; i <= record.count(); ++i) {
            if (record.isNull(i))
                continue;
            out += QString::number(i) + QLatin1String(": ") + record.text(i) + QLatin1Char(' ');
        }
        return out;
    }
    return formatText(templ, &record, context, error);
}

} // namespace winmsi
