#pragma once

#include <QProcess>
#include <QString>

// Another program holding a database file (store_file_holder), for as long
// as the object lives or until Release.
//
//   guitest::StoreHolder holder;
//   QVERIFY2(holder.Hold(guitest::StoreHolder::Write, path, key), qPrintable(holder.Error()));
namespace guitest {

class StoreHolder
{
public:
    // An SQLite program with its write transaction open; one with its read
    // transaction open; SQLite's lock bytes held without SQLite.
    enum Mode { Write, Read, Lock };

    StoreHolder() = default;
    ~StoreHolder();
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;

    // True once the file is held.
    bool Hold(Mode mode, const QString& file, const QString& key = QString());
    void Release();
    bool Holding() const { return holding; }
    QString Error() const { return error; }

private:
    QProcess process;
    bool holding = false;
    QString error;
};

} // namespace guitest
