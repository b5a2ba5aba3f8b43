#pragma once

#include <QJsonDocument>
#include <QString>

// A small JSON file the program keeps for itself (written whole with
// AtomicFile), read whole and never past `maxBytes`. True with a null
// document when there is no file. False, with why (naming the file), when
// something else than a regular file lies there, or it cannot be read, is
// larger than `maxBytes`, or is not JSON.
bool ReadJsonFile(const QString& path, qint64 maxBytes, QJsonDocument* document, QString* error = nullptr);
