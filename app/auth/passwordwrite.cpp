#include "passwordwrite.h"

#include <QFutureWatcher>
#include <QtConcurrent>

#include "itavcore.h"

PasswordWrite::PasswordWrite(QObject* parent) : QObject(parent) {}

PasswordWrite::~PasswordWrite()
{
    Drop();
}

bool PasswordWrite::Start(ITavCore* core, const User& user, Kind kind)
{
    if (Busy() || !core)
        return false;
    PasswordHashFn hash = core->PasswordHash(user.Password);
    if (!hash)
        hash = []() { return QString(); };  // a core that cannot hash: the store refuses the empty hash
    User record = user;
    record.Password.clear();
    auto* watcher = new QFutureWatcher<QString>(this);
    hashing = watcher;
    // Whatever becomes of the write, the watcher goes once the hash is made
    // (the hashing touches nothing else, so it may end after its owner).
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, core, record, kind]() {
        if (hashing != watcher)
            return;  // dropped
        hashing = nullptr;
        const QString made = watcher->result();
        const int result = kind == Kind::Add ? (core->AddUserHashed(record, made) ? 0 : -1)
                                             : core->UpdateUserHashed(record, made);
        emit Stored(result);
    });
    watcher->setFuture(QtConcurrent::run(std::move(hash)));
    return true;
}

bool PasswordWrite::Busy() const
{
    return !hashing.isNull();
}

void PasswordWrite::Drop()
{
    if (hashing)
        hashing->disconnect(this);
    hashing = nullptr;
}

#include "moc_passwordwrite.cpp"
