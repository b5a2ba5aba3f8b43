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

    // Replaces the content of an existing regular file that its owner may
    // write in a folder the program may not (the installation settings an
    // operator's account owns in a program folder of root's), where no
    // temporary file can be renamed over it. The new content is first kept
    // whole in `journal` (written as Write writes, then its folder synced),
    // then written over the file from its first byte, synced, cut to its
    // length and synced again; only then is the journal removed. The file
    // gets mode 0600 (refused when it cannot, while others may read it). A
    // write cut short (a crash, a full disk) leaves the journal: the next
    // FinishRewrite on the same file completes it before the file is read.
    // `beforeCommit` runs once the journal is kept, before the file is
    // touched. False, with a reason, when the file was not rewritten.
    static bool Rewrite(const QString& path, const QByteArray& data, const QString& journal, QString* error = nullptr,
                        const CommitHook& beforeCommit = CommitHook());
    // Completes a Rewrite of `path` cut short, from `journal`, and removes the
    // journal. True when there is none. A journal that does not name `path`
    // is not obeyed: false with the reason, and nothing is changed.
    static bool FinishRewrite(const QString& path, const QString& journal, QString* error = nullptr);
};
