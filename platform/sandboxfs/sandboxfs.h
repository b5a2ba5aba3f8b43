#ifndef KESTRUM_SANDBOXFS_H
#define KESTRUM_SANDBOXFS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Paths below a sandbox root, changed without following links. Every act
// (make a folder, create, replace, append, rename, remove, remove a tree) is
// done through the descriptor of the folder it changes, opened from the root
// down without following a link: openat2() with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it (the kernel refuses any link on
// the way, in one call), otherwise one openat(O_NOFOLLOW) per component. The
// act itself is an *at() call on a bare name in that folder, so a link made
// after the walk cannot carry it elsewhere (not even to another place inside
// the root). After the act the folder's path is walked again: when it no
// longer leads to the folder acted in (someone replaced it by a link or moved
// it), the act fails with that reason. A batch of acts in the same few
// folders may keep them open (HeldFolders): each is then walked to once, and
// the walk after each act is made as without it.
// The root's own path is trusted as given. Each function returns false (or -1)
// with a reason in *why when the path is not below the root, passes a link,
// was replaced during the act, or cannot be opened or changed.
namespace sandboxfs {

// The acts, as handed to the race hook.
enum class Act : int {
    MakeFolder = 1,
    CreateFile = 2,   // a new file (or a file opened for writing)
    ReplaceFile = 3,  // a written file renamed over the path
    AppendToFile = 4,
    Rename = 5,       // `to` holds the new path
    Remove = 6,       // a file, or a link found inside a tree being removed
    RemoveFolder = 7, // an empty folder
    SyncFile = 8,     // a file's bytes made to reach the disk (before the call)
    SyncFolder = 9,   // a folder's entries made to reach the disk (before the call)
};

// Called after each walk that checked a path and before the act on it (tests
// change the sandbox there to show that the act does not follow the change);
// for an act in a folder walked to earlier (one a holder keeps, one being
// emptied), before the proof that the folder is still at its path, which
// comes right before the act. It is called on the thread that makes the act:
// where acts are made by several threads at once, by each of them, as they
// come (a hook must be safe to call from several threads). Paths are UTF-8;
// `to` is empty but for Rename. Null for none (the default).
using RaceHook = void (*)(Act act, const char* path, const char* to);
RaceHook SetRaceHook(RaceHook hook);

// Whether openat2() resolution is used; a test may turn it off to run the
// per-component walk. Returns whether it was in use (false when the kernel
// does not have it).
bool UseKernelResolution(bool use);

// A holder of the root (a run that locked it) pins the folder it opened: from
// then until it unpins it, every walk below `root` starts at that folder
// (the descriptor is copied), not at whatever the root's path names at that
// moment; and the root is not opened again for each act.
void PinRoot(const QString& root, int fd);
void UnpinRoot(const QString& root);

// Folders kept open for a batch of acts in them (thousands of files placed
// in a few folders): each is walked to from the root once, as an act walks,
// and the acts given the holder start at the folder instead of walking again.
// Each act that changes something in a held folder (a file made, renamed or
// removed) proves before it and after it that the folder's path still leads
// to that very folder (its device and inode, taken as it was opened): a
// folder moved away since the walk is never acted in; when it does not, the
// act fails with that reason and the folder is let go (a later act walks to
// what is there then). Below a pinned root the holder
// proves it by watching (inotify) every folder on the way, placed after the
// first act in the folder from the root down, the folder then proven at its
// path once more: a name on the way moved, moved over or removed is reported
// from then on, and each folder held below it is walked to again after every
// later act, as without the watches; a report that cannot be placed counts as
// a change of everything. Without a pinned root, where the kernel gives no
// watch, or for a folder more than 32 deep, every act walks.
// A holder keeps a few hundred folders at most; an act in a folder beyond
// them walks, as without a holder.
// A holder serves one root, and lives no longer than its batch: a run that
// removes folders, or makes them anew, lets go first (clear, or the holder's
// end).
class HeldFolders {
public:
    explicit HeldFolders(const QString& root);
    ~HeldFolders();
    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;
    // Lets go of every folder held.
    void clear();
    // How many times a folder was walked to and kept (for tests).
    int walks() const;

    struct Impl; // what is held (sandboxfs.cpp)

private:
    friend struct HeldAccess;
    std::unique_ptr<Impl> d;
};

// Whether `path` (absolute, '/'-separated) lies below `root` and no existing
// component from below the root down to `path` itself is a link.
bool Check(const QString& root, const QString& path, QString* why);

// What stands at `path`: 1 a file or folder, 0 nothing (nor its folder),
// -1 refused (a link at or above it, outside the root) with the reason and
// errno (ELOOP or ENOTDIR where a link, or what is no folder, stands at or
// above it).
// With `held`, its folder is looked in where the holder keeps it open.
int Probe(const QString& root, const QString& path, QString* why, HeldFolders* held = nullptr);

// Opens the folder `path` below `root` (or the root itself); with `create`,
// missing folders are made and their paths appended to *made in order.
// Returns a descriptor to close, or -1.
int OpenFolder(const QString& root, const QString& path, bool create, QString* why, QStringList* made = nullptr);

// Opens the file `path` below `root` with the open(2) `flags` (O_NOFOLLOW and
// O_CLOEXEC added, mode 0644 on creation); its folder must exist unless
// `createFolders` is set. Anything but a regular file there is refused with
// what it is, without waiting on it (the open does not block). A file opened
// to be written (or truncated) must have no other name (a hard link): it is
// refused (EMLINK) before a byte of it changes; a file made new (O_CREAT
// with O_EXCL) has none. Returns a descriptor to close, or -1. With `held`,
// its folder (existing) is the one the holder keeps open.
int OpenFile(const QString& root, const QString& path, int flags, bool createFolders, QString* why,
             HeldFolders* held = nullptr);
// Makes the file `path` below `root` new (nothing may stand at its name: a
// link or a file there is refused with what it is, EEXIST for a file) and
// opens it for writing; with a `token`, the file carries it before it takes
// its name (made unnamed, given the token, then named), so that no file
// stands there without it; where the file system cannot make an unnamed
// file, it is made by its name and given the token at once. With `held`, its
// folder (existing) is the one the holder keeps open, proven at its path
// before the file is named. Returns a descriptor to close, or -1 (errno).
int MakeFile(const QString& root, const QString& path, const QByteArray& token, QString* why,
             HeldFolders* held = nullptr);
// OpenFile for a file that lies below no sandbox root (a package, a log named
// on the command line): its own folder stands for the root, so only what
// stands at its name is looked at.
int OpenFileInItsFolder(const QString& path, int flags, QString* why);

// Writes the `size` bytes at `data` to the descriptor `fd` whole (a write
// cut short by a signal goes on), at its position or, with `at`, at that
// offset; false otherwise, errno telling why.
bool WriteAll(int fd, const char* data, qint64 size, qint64 at = -1);

// Reads the file `path` below `root` whole, at most `limit` bytes. Only a
// regular file is read (a FIFO, a device, a socket or a link is refused with
// what it is, and nothing waits on it). 1 read, 0 nothing there, -1 refused
// with the reason.
int ReadFile(const QString& root, const QString& path, qint64 limit, QByteArray* bytes, QString* why);

// Replaces the file `path` with `bytes` (its folders are made): written to a
// new file beside it, synced, then renamed over it (a rename replaces a name,
// never what a link points to). The new file must still have no other name
// when it takes the name. The folder's entry is not synced (SyncFolder).
// With a `token`, the new file carries it (SetToken) before it takes the
// name; a file system that keeps none fails the write.
bool WriteFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why,
               const QByteArray& token = QByteArray());

// Appends `bytes` to the file `path` (made with its folders when missing). A
// file that has another name (a hard link) is refused: the line would land in
// the file that name shares.
bool AppendFile(const QString& root, const QString& path, const QByteArray& bytes, QString* why);

struct Identity;
// Renames the file or folder `from` to `to` (both below the root, the folder
// of `to` existing), replacing a file at `to`; without `replace`, whatever
// stands at `to` is left and the rename fails (EEXIST: renameat2 with
// RENAME_NOREPLACE, one step). Neither may be a link. With `arrived`, the
// identity of what `to` leads to once the rename is made (through the folder
// it was made in); without `replace` too, `from` is not looked at first: a
// link there arrives as a link (moved, never followed), for the caller, who
// compares what arrived with what it planned, to put back. With `held`, both
// folders are the ones the holder keeps open, and each is proven again after
// the rename as without it. With
// `linkItself`, a link at `from` is moved as it is (its name: what it leads
// to is never looked at), for putting back what a rename moved that was not
// what its caller planned.
bool Rename(const QString& root, const QString& from, const QString& to, QString* why, bool replace = true,
            Identity* arrived = nullptr, HeldFolders* held = nullptr, bool linkItself = false);

// Removes the file `path`; true when nothing is there. A folder or a link
// there is refused.
bool Remove(const QString& root, const QString& path, QString* why, HeldFolders* held = nullptr);

// What a program removes of its own (a file or folder it made at a name of
// its own, below a folder it works in as `root`), looked at without
// following it: a link there loses its name as a link, whatever it leads to
// never looked at. RemoveFileOrLink removes a file (a folder there is
// refused and left); RemoveFolderOrLink removes a folder with everything in
// it as RemoveTree does (anything else there is refused and left). True when
// nothing is there.
bool RemoveFileOrLink(const QString& root, const QString& path, QString* why);
bool RemoveFolderOrLink(const QString& root, const QString& path, QString* why);

// Removes the folder `path` when it is empty; true when nothing is there.
// False with the reason when it is not empty, is not a folder, or is a link.
bool RemoveFolder(const QString& root, const QString& path, QString* why);

// Removes the folder `path` with everything in it, walking it by descriptors:
// a link found inside is removed as a link, never followed. A link at `path`
// itself is refused and left. The entry of `path` named `last`, if any, is
// removed after all the others (a record that must outlive what it names).
// Before each removal, the folder it is made in is proven still at its path
// (a folder moved away meanwhile, out of the root too, loses nothing more):
// hundreds of files of one folder are removed by several threads at once,
// each proving it before its own act. True when nothing is there.
bool RemoveTree(const QString& root, const QString& path, QString* why, const QByteArray& last = QByteArray());

// The names in the folder `folder` below `root`, walked to without following
// a link: 1 listed, 0 no such folder, -1 refused with the reason.
int List(const QString& root, const QString& folder, QList<QByteArray>* names, QString* why);

// Removes from the folder `folder` below `root` each of the bare `names` that
// is a regular file and that `mine` takes for one to remove, asked with its
// identity (inode, birth time, size, names; its run token too with `token`)
// as it stands there: a name only (never followed; a folder, a link or
// anything else there is left). Hundreds are removed by several threads at
// once (`mine` is asked on each of them), each proving the folder still at
// its path before its act; the folder is proven once more at the end. The
// names left (not taken, or not removed) go to *left. False with the reason
// when a removal failed or the folder was found gone from its path (nothing
// more is removed then); a name or a folder that is not there is no failure.
bool RemoveFiles(const QString& root, const QString& folder, const QList<QByteArray>& names,
                 const std::function<bool(qsizetype index, const Identity& id)>& mine, bool token,
                 QList<QByteArray>* left, QString* why);

// What tells a file from any other across renames and a restart of the
// machine: its inode and when it was made (statx's birth time; 0 where the
// file system does not keep one), with its size and its number of names;
// and, for a regular file asked for it, the run token it carries (empty for
// none; see SetToken).
struct Identity {
    quint64 inode = 0;
    qint64 born = 0; // nanoseconds since 1970
    qint64 size = 0;
    qint64 links = 0;
    bool regular = false;
    QByteArray token;
};
// What stands at `path` (not followed when a link: refused): 1 with *id
// filled, 0 nothing there, -1 refused with the reason and errno (as Probe). With `token`, a
// regular file's run token is read too. With `held`, its folder is looked
// in where the holder keeps it open.
int Identify(const QString& root, const QString& path, Identity* id, QString* why, bool token = false,
             HeldFolders* held = nullptr);
// The identity of the open file `fd` (its token not read).
bool IdentifyDescriptor(int fd, Identity* id);

// A run token stored with a file the run made (an extended attribute in the
// user namespace), so that a later file cannot be taken for it by chance
// even where inode numbers come back and no birth time is kept. 1 stored,
// 0 the file system keeps none, -1 failed (errno).
int SetToken(int fd, const QByteArray& token);

// For tests: the file system as one that keeps no birth time (Identify gives
// 0) and/or no tokens (SetToken gives 0, Identify reads none).
void SimulateFileSystem(bool birthTimes, bool tokens);

// Makes what was written to the open file `fd` (at `path`, for the hook and
// the reason) reach the disk (fdatasync).
bool SyncDescriptor(int fd, const QString& path, QString* why);
// The same for the regular file `path` below `root`.
bool SyncFile(const QString& root, const QString& path, QString* why);
// Makes the entries of the folder `path` below `root` (names made, renamed
// or removed in it) reach the disk (fsync of the folder); true when nothing
// is there.
bool SyncFolder(const QString& root, const QString& path, QString* why);
// The same for the files (`act` SyncFile) or folders (SyncFolder) `paths`:
// one by one when they are few, otherwise by a sync of each file system they
// lie on (syncfs), which makes each of them reach the disk at once. The hook
// hears of each. With `held`, the files lie in folders the holder keeps open
// and are made by the caller, which proves each as it places it: the file
// system of their folders is synced, without a look at each file.
bool SyncMany(const QString& root, const QStringList& paths, Act act, QString* why, HeldFolders* held = nullptr);

// SyncMany with its syncs made on a thread of their own while the caller goes
// on: everything before them (the walks, the looks, the hook) is done before
// this returns (null, with the reason, when that fails). wait() says whether
// every sync was made (and why not); nothing that needs the paths on disk
// may be done before it. Going, it waits.
class BackgroundSync
{
public:
    ~BackgroundSync();
    bool wait(QString* why);

private:
    struct Impl;
    BackgroundSync();
    friend std::unique_ptr<BackgroundSync> SyncManyInBackground(const QString&, const QStringList&, Act, QString*,
                                                                HeldFolders*);
    std::unique_ptr<Impl> d;
};
std::unique_ptr<BackgroundSync> SyncManyInBackground(const QString& root, const QStringList& paths, Act act,
                                                     QString* why, HeldFolders* held = nullptr);

} // namespace sandboxfs

#endif // KESTRUM_SANDBOXFS_H
