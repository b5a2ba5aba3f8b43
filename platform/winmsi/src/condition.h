#ifndef WINMSI_CONDITION_H
#define WINMSI_CONDITION_H

#include <QString>

namespace winmsi {

// What a condition can ask of the session it runs in.
class ConditionContext {
public:
    virtual ~ConditionContext() = default;
    virtual QString property(const QString &name) const = 0;
    virtual QString environment(const QString &name) const;
    // Installed (!Feature, ?Component) and action (&Feature, $Component)
    // states as INSTALLSTATE numbers.
    virtual int featureState(const QString &name, bool action) const;
    virtual int componentState(const QString &name, bool action) const;
};

// Evaluates a Windows Installer condition: property names, "text" and integer
// literals, %ENV, &/!Feature, $/?Component, the comparisons (= <> < > <= >=,
// >< << >> for substrings and bits, each with a ~ prefix to ignore case), NOT,
// AND, OR, XOR, EQV, IMP and parentheses.
// Parentheses and NOTs nested deeper than maxNesting make the condition an
// error, as a syntax error does; *why (when given) says which.
class ConditionEvaluator {
public:
    enum Result { False = 0, True = 1, None = 2, Error = 3 };
    static constexpr int maxNesting = 100;
    static Result evaluate(const QString &condition, const ConditionContext &context, QString *why = nullptr);
};

} // namespace winmsi

#endif
