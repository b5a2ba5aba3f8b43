#ifndef PASSWORDWRITE_H
#define PASSWORDWRITE_H

#include <QObject>
#include <QPointer>

#include "common/records.h"

class ITavCore;
template <typename T>
class QFutureWatcher;

// Stores a user with a new password without holding the window's thread:
// the password's salted hash, which takes a good part of a second, is made
// on a worker thread (ITavCore::PasswordHash), then the core stores the user
// with it on the thread that started the write, and Stored tells its answer.
// One write at a time; a write dropped (Drop, or its owner gone) before the
// hash is ready stores nothing and tells nothing. The password itself stays
// inside the hashing.
class PasswordWrite : public QObject
{
    Q_OBJECT

public:
    enum class Kind
    {
        Add,
        Update
    };

    explicit PasswordWrite(QObject* parent = nullptr);
    ~PasswordWrite() override;

    // Starts storing `user`, whose Password is the new one (not empty); false,
    // and nothing started, while a write runs or without a core.
    bool Start(ITavCore* core, const User& user, Kind kind);
    // A write runs: its hash is being made.
    bool Busy() const;
    // Gives the running write up: whatever its hash, nothing is stored.
    void Drop();

signals:
    // The store's answer: for Add 0 when stored and -1 when not; for Update
    // that of ITavCore::UpdateUser (0, -1, or -2 for a name taken).
    void Stored(int result);

private:
    QPointer<QFutureWatcher<QString>> hashing;
};

#endif // PASSWORDWRITE_H
