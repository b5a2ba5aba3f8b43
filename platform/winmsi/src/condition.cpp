/*
 * Evaluates a condition text in one pass of recursive descent that computes the truth value while
 * it parses, with no syntax tree kept. ConditionEvaluator::evaluate builds a Parser over the text
 * and the context, and run descends through IMP, EQV, XOR, OR, AND and NOT to a single comparison,
 * each level folding its operands left to right. Operands come from parseValue, which asks the
 * ConditionContext for properties, environment variables and feature or component states; compare
 * then coerces the two values and applies the operator. Parentheses and NOTs share one depth
 * counter bounded by ConditionEvaluator::maxNesting, and tooDeep lets evaluate tell that bound
 * apart from a plain syntax error.
 */
#include "condition.h"

#include <QtGlobal>

#include <optional>

namespace winmsi {

// The name goes to the process environment in the local 8-bit encoding; an unset variable gives
// empty text, which a bare condition reads as false.
QString ConditionContext::environment(const QString &name) const
{
    return qEnvironmentVariable(name.toLocal8Bit().constData());
}

// The default knows no features, so every state reads as -1 (INSTALLSTATE_UNKNOWN); a session
// overrides this.
int ConditionContext::featureState(const QString &, bool) const
{
    return -1;
}

int ConditionContext::componentState(const QString &, bool) const
{
    return -1;
}

namespace {

// A literal integer or feature/component state; a quoted text; or the value
// of a property or environment variable, which counts as an integer when it
// is one and meets an integer.
struct Value {
    // Property is text that compare may turn into an Integer when the other side is an Integer;
    // Text, a quoted literal, is never turned.
    enum Kind { Integer, Text, Property };
    Kind kind = Text;
    int integer = 0;
    QString text;

    // No coercion happens here, so a bare property holding "0" is true because its text is not
    // empty, while the literal 0 is false.
    bool truth() const { return kind == Integer ? integer != 0 : !text.isEmpty(); }
};

// Empty text and anything toInt rejects give nullopt, including numbers beyond the int range, so a
// literal like 99999999999 makes the condition an error.
std::optional<int> parseInteger(const QString &s)
{
    if (s.isEmpty())
        return std::nullopt;
    bool ok = false;
    const int v = s.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

class Parser {
public:
    Parser(const QString &text, const ConditionContext &context)
        : s(text), ctx(context)
    {
    }

    // Returns nullopt on a syntax error.
    std::optional<bool> run()
    {
        auto v = parseImp();
        skipSpace();
        if (!v || pos != s.size())
            return std::nullopt;
        return v;
    }

private:
public:
    // Once set, it stays set, so the reason survives while the failure climbs back out as a plain
    // nullopt; it is public so evaluate can read it.
    bool tooDeep = false;

private:
    // Both are references, so the Parser must not outlive the text and context that evaluate
    // passes in.
    const QString &s;
    const ConditionContext &ctx;
    int pos = 0;
    // Raised by enter; each caller lowers it again after its nested parse, so siblings such as
    // "(A) AND (B)" do not add up.
    int depth = 0;

    // One level deeper (a parenthesis or a NOT); false past the bound.
    bool enter()
    {
        // With maxNesting 100, the 101st nested parenthesis or NOT sets the flag.
        if (++depth > ConditionEvaluator::maxNesting)
            tooDeep = true;
        return !tooDeep;
    }

    void skipSpace()
    {
        while (pos < s.size() && s[pos].isSpace())
            ++pos;
    }

    // A digit cannot start a name, so text starting with a digit is taken by the integer path in
    // parseValue.
    static bool identStart(QChar c) { return c.isLetter() || c == QLatin1Char('_'); }
    static bool identChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.'); }

    // A keyword (case-insensitive) standing alone as a word.
    bool keyword(const char *word)
    {
        // Leading space is skipped even when no keyword follows; this is harmless because every
        // later reader skips space too.
        skipSpace();
        const QString w = QLatin1String(word);
        if (s.mid(pos, w.size()).compare(w, Qt::CaseInsensitive) != 0)
            return false;
        const int end = pos + w.size();
        // The word must end at a non-name character, so "ORDER" or "ANDROID" stay names and are
        // not taken as OR or AND.
        if (end < s.size() && identChar(s[end]))
            return false;
        pos = end;
        return true;
    }

    bool peekKeyword(const char *word)
    {
        // pos is restored to where it was before skipSpace, so a peek consumes nothing at all.
        const int saved = pos;
        const bool found = keyword(word);
        pos = saved;
        return found;
    }

    std::optional<bool> parseImp()
    {
        // IMP binds loosest and each level is left-associative: "A IMP B IMP C" is read as (A IMP
        // B) IMP C.
        auto left = parseEqv();
        while (left && keyword("IMP")) {
            auto right = parseEqv();
            if (!right)
                return std::nullopt;
            // Both operands are always evaluated, with no short-circuit, because the right side
            // must be parsed to move past it anyway.
            left = !*left || *right;
        }
        return left;
    }

    std::optional<bool> parseEqv()
    {
        auto left = parseXor();
        while (left && keyword("EQV")) {
            auto right = parseXor();
            if (!right)
                return std::nullopt;
            left = *left == *right;
        }
        return left;
    }

    std::optional<bool> parseXor()
    {
        auto left = parseOr();
        while (left && keyword("XOR")) {
            auto right = parseOr();
            if (!right)
                return std::nullopt;
            left = *left != *right;
        }
        return left;
    }

    std::optional<bool> parseOr()
    {
        auto left = parseAnd();
        while (left && keyword("OR")) {
            auto right = parseAnd();
            if (!right)
                return std::nullopt;
            left = *left || *right;
        }
        return left;
    }

    std::optional<bool> parseAnd()
    {
        auto left = parseNot();
        while (left && keyword("AND")) {
            auto right = parseNot();
            if (!right)
                return std::nullopt;
            left = *left && *right;
        }
        return left;
    }

    std::optional<bool> parseNot()
    {
        // NOT binds tighter than AND, so "NOT A AND B" is (NOT A) AND B; "NOT NOT A" uses two of
        // the nesting levels.
        if (keyword("NOT")) {
            if (!enter())
                return std::nullopt;
            auto v = parseNot();
            --depth;
            if (!v)
                return std::nullopt;
            return !*v;
        }
        return parseComparison();
    }

    std::optional<bool> parseComparison()
    {
        skipSpace();
        if (pos < s.size() && s[pos] == QLatin1Char('(')) {
            ++pos;
            if (!enter())
                return std::nullopt;
            // A parenthesis restarts at the loosest level, so any full expression may sit inside
            // it, but a closing ')' must follow.
            auto v = parseImp();
            --depth;
            skipSpace();
            if (!v || pos >= s.size() || s[pos] != QLatin1Char(')'))
                return std::nullopt;
            ++pos;
            return v;
        }
        auto left = parseValue();
        if (!left)
            return std::nullopt;
        skipSpace();
        QString op;
        bool noCase = false;
        // With no operator, the single value stands alone through truth, so "Installed" holds when
        // that property is not empty.
        if (!readOperator(&op, &noCase))
            return left->truth();
        auto right = parseValue();
        if (!right)
            return std::nullopt;
        return compare(*left, op, noCase, *right);
    }

    // A '~' counts only when an operator follows it; otherwise pos is left untouched and noCase is
    // cleared.
    bool readOperator(QString *op, bool *noCase)
    {
        int p = pos;
        if (p < s.size() && s[p] == QLatin1Char('~')) {
            *noCase = true;
            ++p;
        }
        // Two-character operators come first, so "<>" is not read as "<" followed by a value
        // starting with ">", and "<=" not as "<".
        static const char *const ops[] = {"<>", "<=", ">=", "><", "<<", ">>", "=", "<", ">"};
        for (const char *o : ops) {
            const QString candidate = QLatin1String(o);
            if (s.mid(p, candidate.size()) == candidate) {
                *op = candidate;
                pos = p + candidate.size();
                return true;
            }
        }
        *noCase = false;
        return false;
    }

    std::optional<Value> parseValue()
    {
        skipSpace();
        if (pos >= s.size())
            return std::nullopt;
        const QChar c = s[pos];
        Value v;
        // Quoted text has no escapes and ends at the next quote; an unclosed quote is an error,
        // and "" gives empty text.
        if (c == QLatin1Char('"')) {
            const int end = s.indexOf(QLatin1Char('"'), pos + 1);
            if (end < 0)
                return std::nullopt;
            v.text = s.mid(pos + 1, end - pos - 1);
            pos = end + 1;
            return v;
        }
        // A '-' starts a number only when a digit follows it; "12abc" reads 12 and leaves "abc",
        // which run then rejects.
        if (c.isDigit() || (c == QLatin1Char('-') && pos + 1 < s.size() && s[pos + 1].isDigit())) {
            const int start = pos++;
            while (pos < s.size() && s[pos].isDigit())
                ++pos;
            auto n = parseInteger(s.mid(start, pos - start));
            if (!n)
                return std::nullopt;
            v.kind = Value::Integer;
            v.integer = *n;
            return v;
        }
        QChar prefix;
        if (c == QLatin1Char('%') || c == QLatin1Char('&') || c == QLatin1Char('!') || c == QLatin1Char('$')
            || c == QLatin1Char('?')) {
            prefix = c;
            ++pos;
        }
        if (pos >= s.size() || !identStart(s[pos]))
            return std::nullopt;
        // An unprefixed keyword cannot serve as a name, so "A AND" fails here instead of reading
        // AND as a property.
        if (prefix.isNull()
            && (peekKeyword("NOT") || peekKeyword("AND") || peekKeyword("OR") || peekKeyword("XOR")
                || peekKeyword("EQV") || peekKeyword("IMP")))
            return std::nullopt;
        const int start = pos;
        while (pos < s.size() && identChar(s[pos]))
            ++pos;
        const QString name = s.mid(start, pos - start);
        // '&' asks for the feature's action state and '!' for its installed state; '$' and '?'
        // below do the same for components.
        if (prefix == QLatin1Char('&') || prefix == QLatin1Char('!')) {
            v.kind = Value::Integer;
            v.integer = ctx.featureState(name, prefix == QLatin1Char('&'));
            return v;
        }
        if (prefix == QLatin1Char('$') || prefix == QLatin1Char('?')) {
            v.kind = Value::Integer;
            v.integer = ctx.componentState(name, prefix == QLatin1Char('$'));
            return v;
        }
        v.kind = Value::Property;
        v.text = prefix == QLatin1Char('%') ? ctx.environment(name) : ctx.property(name);
        return v;
    }

    // The values arrive by copy, so the coercion below changes only these copies.
    static bool compare(Value a, const QString &op, bool noCase, Value b)
    {
        // A property meeting an integer is read as one when it holds one.
        for (Value *v : {&a, &b}) {
            const Value &other = v == &a ? b : a;
            // A property "5" against the literal 3 becomes 5, so "P > 3" holds; a property "abc"
            // stays text and reaches the mixed case.
            if (v->kind == Value::Property && other.kind == Value::Integer)
                if (auto n = parseInteger(v->text)) {
                    v->kind = Value::Integer;
                    v->integer = *n;
                }
        }
        if (a.kind == Value::Integer && b.kind == Value::Integer) {
            const int x = a.integer, y = b.integer;
            if (op == QLatin1String("="))
                return x == y;
            if (op == QLatin1String("<>"))
                return x != y;
            if (op == QLatin1String("<"))
                return x < y;
            if (op == QLatin1String(">"))
                return x > y;
            if (op == QLatin1String("<="))
                return x <= y;
            if (op == QLatin1String(">="))
                return x >= y;
            // >< is a bitwise AND; << and >> compare the high and low 16 bits of x with y: with x
            // 0x00020005, "x << 2" and "x >> 5" both hold.
            if (op == QLatin1String("><"))
                return (x & y) != 0;
            if (op == QLatin1String("<<"))
                return ((unsigned(x) >> 16) & 0xFFFF) == unsigned(y);
            if (op == QLatin1String(">>"))
                return (unsigned(x) & 0xFFFF) == unsigned(y);
            return false;
        }
        // An integer against a text: never equal, so only <> holds.
        if ((a.kind == Value::Integer) != (b.kind == Value::Integer))
            return op == QLatin1String("<>");
        // Two properties are compared as texts even when both hold digits, so "10" < "9" holds; a
        // quoted "5" against the integer 5 is the mixed case, where only <> holds.
        const QString &x = a.text;
        const QString &y = b.text;
        const Qt::CaseSensitivity cs = noCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
        const int c = x.compare(y, cs);
        if (op == QLatin1String("="))
            return c == 0;
        if (op == QLatin1String("<>"))
            return c != 0;
        if (op == QLatin1String("<"))
            return c < 0;
        if (op == QLatin1String(">"))
            return c > 0;
        if (op == QLatin1String("<="))
            return c <= 0;
        if (op == QLatin1String(">="))
            return c >= 0;
        // For texts, >< tests for a substring, << for a prefix and >> for a suffix, each under the
        // same case rule.
        if (op == QLatin1String("><"))
            return x.contains(y, cs);
        if (op == QLatin1String("<<"))
            return x.startsWith(y, cs);
        if (op == QLatin1String(">>"))
            return x.endsWith(y, cs);
        return false;
    }
};

} // namespace

ConditionEvaluator::Result ConditionEvaluator::evaluate(const QString &condition, const ConditionContext &context,
                                                        QString *why)
{
    // Empty or all-space conditions give None before any parsing, so an empty condition does not
    // count as false.
    if (condition.trimmed().isEmpty())
        return None;
    Parser parser(condition, context);
    const std::optional<bool> r = parser.run();
    if (!r) {
        // why is written only for errors and only when given; tooDeep picks which reason.
        if (why)
            *why = parser.tooDeep
                ? QStringLiteral("parentheses or NOTs nested deeper than %1 levels").arg(maxNesting)
                : QStringLiteral("the condition is not well formed");
        return Error;
    }
    return *r ? True : False;
}

} // namespace winmsi
