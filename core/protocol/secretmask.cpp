#include "secretmask.h"

#include <QStringView>

#include <vector>

namespace SecretMask {

const QStringList& MaskedElements()
{
    static const QStringList names{
        // credentials, sessions and fingerprint templates
        QStringLiteral("pin"),      QStringLiteral("oldpin"),   QStringLiteral("tpin"),
        QStringLiteral("sid"),      QStringLiteral("template"), QStringLiteral("templatefinance"),
        QStringLiteral("password"),
        // the customer's payment data
        QStringLiteral("paydata"),  QStringLiteral("account"),
        // who the customer is: the wallet login (the telephone number) and
        // the name (surname, name and patronymic stand in "person")
        QStringLiteral("login"),    QStringLiteral("person"),
    };
    return names;
}

QString Mask()
{
    return QStringLiteral("********");
}

namespace {

bool IsNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'
           || u == '.' || u == ':';
}

struct Names
{
    QStringList lower;   // MaskedElements() in lower case, in the same order
    qsizetype longest = 0;

    Names()
    {
        for (const QString& name : MaskedElements()) {
            lower.append(name.toLower());
            longest = qMax(longest, name.size());
        }
    }

    // The masked name spelled by text[from, to), case ignored, or -1. Called
    // for every tag of a dump (a dictionary reply has millions): the length
    // decides first and nothing is allocated.
    int Find(const QString& text, qsizetype from, qsizetype to) const
    {
        const qsizetype length = to - from;
        if (length <= 0 || length > longest)
            return -1;
        const QStringView spelled = QStringView(text).mid(from, length);
        for (int i = 0; i < lower.size(); ++i) {
            if (lower.at(i).size() == length && spelled.compare(lower.at(i), Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }
};

struct Open
{
    qsizetype contentStart;   // just after the opening tag's '>'
    qsizetype start;          // the '<'
    int name;
};

struct Close
{
    qsizetype start;   // the '<'
    qsizetype end;     // just after its '>'
};

} // namespace

QString Apply(const QString& text)
{
    static const Names names;
    const qsizetype n = text.size();
    if (text.indexOf(QLatin1Char('<')) < 0)
        return text;

    // One pass over the text finds every opening and closing tag of a
    // masked element. The next '>' is remembered, so attributes never make
    // the scan go over the same stretch twice.
    std::vector<Open> opens;
    std::vector<std::vector<Close>> closes(size_t(MaskedElements().size()));
    qsizetype nextGt = -1;   // position of the next '>' at or after the last asked, n when none
    auto greaterFrom = [&](qsizetype from) {
        if (nextGt < from && nextGt != n) {
            const qsizetype found = text.indexOf(QLatin1Char('>'), from);
            nextGt = found < 0 ? n : found;
        }
        return nextGt;
    };

    for (qsizetype i = text.indexOf(QLatin1Char('<')); i >= 0 && i < n; i = text.indexOf(QLatin1Char('<'), i + 1)) {
        const bool closing = i + 1 < n && text.at(i + 1) == QLatin1Char('/');
        const qsizetype nameStart = i + (closing ? 2 : 1);
        qsizetype nameEnd = nameStart;
        while (nameEnd < n && IsNameChar(text.at(nameEnd)))
            ++nameEnd;
        const int name = names.Find(text, nameStart, nameEnd);
        if (name < 0 || nameEnd >= n)
            continue;
        if (closing) {
            // "</name", spaces, ">"
            qsizetype p = nameEnd;
            while (p < n && text.at(p).isSpace())
                ++p;
            if (p < n && text.at(p) == QLatin1Char('>'))
                closes[size_t(name)].push_back({i, p + 1});
        } else {
            // "<name>" or "<name" space, anything but '>', ">"
            const QChar next = text.at(nameEnd);
            if (next == QLatin1Char('>')) {
                opens.push_back({nameEnd + 1, i, name});
            } else if (next.isSpace()) {
                const qsizetype gt = greaterFrom(nameEnd);
                if (gt < n)
                    opens.push_back({gt + 1, i, name});
            }
        }
    }
    if (opens.empty())
        return text;

    // Each element takes the first closing tag of its name after it; the
    // next element is looked for after that closing tag. An unclosed one is
    // passed over. Every list is walked forward only.
    std::vector<size_t> nextClose(closes.size(), 0);
    QString masked;
    qsizetype copied = 0;
    qsizetype resume = 0;
    for (const Open& open : opens) {
        if (open.start < resume)
            continue;
        const std::vector<Close>& list = closes[size_t(open.name)];
        size_t& k = nextClose[size_t(open.name)];
        while (k < list.size() && list[k].start < open.contentStart)
            ++k;
        if (k == list.size())
            continue;   // unclosed
        const Close& close = list[k];
        if (close.start > open.contentStart) {
            if (masked.isEmpty())
                masked.reserve(n);
            masked += QStringView(text).mid(copied, open.contentStart - copied);
            masked += Mask();
            copied = close.start;
        }
        resume = close.end;
    }
    if (copied == 0)
        return text;
    masked += QStringView(text).mid(copied);
    return masked;
}

} // namespace SecretMask
