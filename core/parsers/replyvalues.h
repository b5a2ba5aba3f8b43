#pragma once

#include <QDateTime>
#include <QString>
#include <QTime>

// Conversions of the value texts of the processing server's replies. Each
// gives its fallback (0, false, null) for a text it cannot read; none fails.
namespace ReplyValues
{

// A decimal integer with an optional sign, blanks around it allowed. Anything
// else (a decimal point, an exponent, a value outside 32 bits) gives 0.
int ToInteger(const QString &text);

// Characters a number text may have, blanks around it left out: far more
// than any amount is written with. Qt's conversion takes longer with every
// digit past a double's precision (seconds for a few million), so a longer
// text is no number and is not read.
constexpr qsizetype kMaxNumberLength = 64;

// A decimal number with "." as the decimal point, blanks around it allowed.
// Anything else gives 0, and so do "inf", "nan", overflowing values and
// texts longer than kMaxNumberLength: a non-finite amount would poison every
// sum built from it.
double ToNumber(const QString &text);

// As ToNumber, for the single-precision fields of the records; a value out
// of float range gives 0 rather than an infinity.
float ToFloatNumber(const QString &text);

// True exactly when the text is "1".
bool IsOne(const QString &text);

// True unless the text is "0" (so the empty text of a missing value is true).
bool IsNotZero(const QString &text);

// "yyyy-MM-dd hh:mm:ss" in local time; any other text gives a null date-time.
QDateTime ToDateTime(const QString &text);

// "hh:mm:ss"; any other text gives a null time.
QTime ToTime(const QString &text);

} // namespace ReplyValues
