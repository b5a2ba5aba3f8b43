#pragma once

#include <QByteArray>
#include <QList>

// Takes the first whole request (its head, and its body by its length) off
// the front of what a connection has brought so far; false while it is not
// all there.
inline bool TakeRequest(QByteArray *gathered, QByteArray *request)
{
    const qsizetype end = gathered->indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    qsizetype length = 0;
    for (const QByteArray &line : gathered->left(end).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    if (gathered->size() < end + 4 + length)
        return false;
    *request = gathered->left(end + 4 + length);
    gathered->remove(0, end + 4 + length);
    return true;
}
