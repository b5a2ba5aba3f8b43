/*
 * Converts reply value texts into integers, doubles, floats, flags, date-times and times. Each
 * function returns a zero, false or null fallback instead of failing.
 */
#include "replyvalues.h"

#include <cfloat>
#include <cmath>

namespace ReplyValues
{

int ToInteger(const QString &text)
{
    bool ok = false;
    // Base 10 only, after trimming: " -7 " gives -7, while "12.5" and "0x10" fail and give 0.
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

double ToNumber(const QString &text)
{
    const QString number = text.trimmed();
    // The length is measured after trimming, so surrounding blanks do not count toward the limit.
    if (number.size() > kMaxNumberLength)
        return 0;
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return 0;
    return value;
}

float ToFloatNumber(const QString &text)
{
    const double value = ToNumber(text);
    // 1e39 is a finite double but exceeds FLT_MAX, so it gives 0.
    if (std::fabs(value) > double(FLT_MAX))
        return 0;
    return static_cast<float>(value);
}

bool IsOne(const QString &text)
{
    return text == QLatin1String("1");
}

bool IsNotZero(const QString &text)
{
    return text != QLatin1String("0");
}

QDateTime ToDateTime(const QString &text)
{
    const QDateTime value = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    return value.isValid() ? value : QDateTime();
}

QTime ToTime(const QString &text)
{
    const QTime value = QTime::fromString(text, QStringLiteral("hh:mm:ss"));
    return value.isValid() ? value : QTime();
}

} // namespace ReplyValues
