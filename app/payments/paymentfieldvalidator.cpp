#include "paymentfieldvalidator.h"

#include <QTextCodec>

const QString PaymentFieldValidator::kSeparator = QStringLiteral("&#x9;");

PaymentFieldValidator::PaymentFieldValidator(QObject* parent) : QValidator(parent)
{
}

PaymentFieldValidator::PaymentFieldValidator(const QString& expression, QObject* parent)
    : QValidator(parent), hasExpression(true), regExp(expression, Qt::CaseSensitive, QRegExp::RegExp)
{
}

bool PaymentFieldValidator::Matches(const QString& text) const
{
    if (!hasExpression)
        return true;
    QRegExp rx(regExp);
    return rx.exactMatch(text);
}

bool PaymentFieldValidator::CanComplete(const QString& text) const
{
    if (!hasExpression)
        return true;
    // QRegExp's exact match leaves, on failure, the length of the longest
    // start of the text that a match could begin with: the whole text means
    // it can still grow into a match.
    QRegExp rx(regExp);
    if (rx.exactMatch(text))
        return true;
    return rx.matchedLength() == text.size();
}

QString PaymentFieldValidator::CharacterProblem(const QString& text)
{
    if (text.contains(QLatin1Char('\t')))
        return QStringLiteral("Символ табуляции в реквизитах недопустим");
    if (text.contains(kSeparator))
        return QStringLiteral("Текст \"&#x9;\" в реквизитах недопустим");
    static QTextCodec* const codec = QTextCodec::codecForName("KOI8-R");
    if (!codec)
        return QString();
    // One character at a time, so the message can name it; a surrogate pair
    // (a character beyond the basic plane) is never encodable.
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isSurrogate()) {
            const int length = (ch.isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
            return QStringLiteral("Символ \"%1\" не может быть передан на сервер").arg(text.mid(i, length));
        }
        if (!codec->canEncode(ch))
            return QStringLiteral("Символ \"%1\" не может быть передан на сервер").arg(ch);
    }
    return QString();
}

QValidator::State PaymentFieldValidator::validate(QString& input, int& pos) const
{
    // The reason is kept from one refusal to the next: the input validates
    // its restored text again right after refusing a keystroke.
    const QString problem = CharacterProblem(input);
    if (!problem.isEmpty()) {
        lastRejection = problem;
        return Invalid;
    }
    if (!hasExpression)
        return Acceptable;
    QRegExp rx(regExp);
    if (rx.exactMatch(input))
        return Acceptable;
    if (rx.matchedLength() == input.size())
        return Intermediate;
    lastRejection.clear();
    pos = input.size();
    return Invalid;
}

#include "moc_paymentfieldvalidator.cpp"
