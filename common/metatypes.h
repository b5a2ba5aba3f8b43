#pragma once

#include <QList>
#include <QMetaType>

// Registers the shared records with Qt's meta-type system so they travel
// through queued connections and by-name invocations (log entries from worker
// threads reach the log file this way). Safe to call any number of times, from
// any thread.
void RegisterCommonMetaTypes();

// Registers T and QList<T> under the names the by-name invocations use.
template <typename T>
void RegisterWithList(const char* name, const char* listName)
{
    qRegisterMetaType<T>(name);
    qRegisterMetaType<QList<T>>(listName);
}
