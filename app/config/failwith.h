#ifndef FAILWITH_H
#define FAILWITH_H

#include <QString>

// Sets the reason (when asked for) and returns false.
inline bool FailWith(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

#endif // FAILWITH_H
