#ifndef PAYMENTFIELDVALIDATOR_H
#define PAYMENTFIELDVALIDATOR_H

#include <QRegExp>
#include <QString>
#include <QValidator>

// The input rule of one payment field: the whole text must match the
// field's expression, written in QRegExp's default dialect (the servers'
// descriptions are written for it). While typing, a text that is a prefix of
// some match is kept (Intermediate) and anything else is refused, exactly as
// the regular-expression validator of Qt 4 did it.
//
// Whatever the expression says, a value may not carry what would corrupt the
// stored payment data or cannot reach the server: a tab, the separator text
// "&#x9;", or a character the server's encoding (KOI8-R) has no code for.
class PaymentFieldValidator : public QValidator
{
    Q_OBJECT

public:
    // Without an expression: every text is acceptable (the character rule
    // still holds).
    explicit PaymentFieldValidator(QObject* parent = nullptr);
    // With an expression, compiled case-sensitively.
    PaymentFieldValidator(const QString& expression, QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;

    bool HasExpression() const { return hasExpression; }
    QString Expression() const { return hasExpression ? regExp.pattern() : QString(); }
    // True when the whole text matches the expression; true without one.
    bool Matches(const QString& text) const;
    // True when the text is a match or can still grow into one.
    bool CanComplete(const QString& text) const;

    // Why the text may not be a payment value, in words for the operator;
    // empty when its characters are fine.
    static QString CharacterProblem(const QString& text);
    // Why the last refused text was refused; empty when the expression alone
    // refused it. Accepted texts leave it as it was.
    QString LastRejection() const { return lastRejection; }

    static const QString kSeparator;  // "&#x9;"

private:
    bool hasExpression = false;
    QRegExp regExp;
    mutable QString lastRejection;
};

#endif // PAYMENTFIELDVALIDATOR_H
