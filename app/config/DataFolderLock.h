#ifndef DATAFOLDERLOCK_H
#define DATAFOLDERLOCK_H

#include <QString>

#include <memory>

class QLockFile;

// One program works a data folder at a time: the lock file "kestrum.lock" in
// the folder, held for the program's life. It names the workstation (host
// name) and the process holding it; a second program on the same folder, on
// this machine or on another one sharing the folder, is refused and told who
// holds it. A lock left by a program that died on this machine is taken over;
// one left by a program on another machine is never taken by age (the holder
// may be working still), only on that machine or by removing the file.
class DataFolderLock
{
public:
    static const QString kFileName;  // "kestrum.lock"

    explicit DataFolderLock(const QString& dataDir);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    enum class Result { Taken, HeldElsewhere, Failed };
    // Takes the lock (at once, never waiting).
    Result Take();
    bool IsHeld() const;
    // Who holds the lock when Take found it held (empty when the file does
    // not say); why it could not be taken when it failed.
    QString HolderWorkstation() const { return holderWorkstation; }
    qint64 HolderProcess() const { return holderProcess; }
    QString Error() const { return error; }
    QString Path() const { return path; }

    // Whether this process holds the lock of a data folder: then no other
    // program works the folder, and a record of work in progress left by
    // another process is one whose owner has ended.
    static bool HeldByThisProcess();

private:
    QString path;
    std::unique_ptr<QLockFile> lock;
    QString holderWorkstation;
    qint64 holderProcess = 0;
    QString error;
};

#endif // DATAFOLDERLOCK_H
