#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>

// Writes a whole file so that readers only ever see the old content or the new
// one: the bytes go to a temporary file beside the target, which is flushed to
// disk and renamed over it. A crash, a full disk or a refused write leaves the
// previous file as it was.
class AtomicFile
{
public:
    // Called after the new content has been written to the temporary file and
    // before it replaces the target; returning false abandons the write as a
    // failed disk would (tests use it to stand for a crash or a full disk).
    using CommitHook = std::function<bool()>;

    static constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    // Replaces `path` with `data`, giving the file `permissions` before any byte
    // is written. False, with a reason in `error`, when nothing was replaced.
    static bool Write(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                      QString* error = nullptr, const CommitHook& beforeCommit = CommitHook());
};
