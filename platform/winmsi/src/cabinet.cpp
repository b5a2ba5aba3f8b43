#include "cabinet.h"

#include <algorithm>

#include "sandbox.h"
#include "sandboxfs.h"

#include <QCryptographicHash>

#include <libgcab.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace winmsi {
namespace {

// What the makers of one unpacking share: the identities of the files made
// (written by each maker under the lock) and the one early sync that may be
// going on (see StageWriter::startEarlySync).
struct MakersShared {
    explicit MakersShared(QHash<int, sandboxfs::Identity> *extracted) : extracted(extracted) {}
    QHash<int, sandboxfs::Identity> *const extracted;
    std::mutex lock;
    std::atomic<bool> earlySyncing{false};
};

// The acts that make the unpacked files (each made new in its stage folder,
// written, looked at and closed, or removed when it is refused) are made on
// a thread of their own, in the order they are asked for, while libgcab
// unpacks the next bytes on the caller's thread: each file meets the same
// acts in the same order as if they were made there. What waits for the
// thread is bounded (kQueued bytes), so a large file is never held whole.
// The first act that fails stops the thread: the file it was making is
// removed, nothing after it is made, and failure() says why.
class StageWriter
{
public:
    StageWriter(const QByteArray &token, MakersShared *shared, sandboxfs::HeldFolders *held)
        : token(token), shared(shared), held(held)
    {
        // Where no thread can be had, each act is made as it is asked for.
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            inlineActs = true;
        }
    }
    ~StageWriter() { finish(); }
    StageWriter(const StageWriter &) = delete;
    StageWriter &operator=(const StageWriter &) = delete;

    void open(int number, const QString &path) { push({Item::Open, number, path, QByteArray()}); }
    void write(const char *data, qint64 count) { push({Item::Write, 0, QString(), QByteArray(data, qsizetype(count))}); }
    // The file is done as the caller judged it: kept (its identity goes to
    // *extracted) or removed.
    void close(bool keep) { push({keep ? Item::Keep : Item::Drop, 0, QString(), QByteArray()}); }

    bool failed() const { return failedFlag.load(std::memory_order_acquire); }
    QString failure() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return why;
    }
    // Every act asked for is made (or the thread stopped at a failure): the
    // thread is joined. A file left open is removed.
    void finish()
    {
        if (inlineActs) {
            drop();
            joinEarlySync();
            return;
        }
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finishing = true;
            work.notify_one();
        }
        thread.join();
    }

private:
    struct Item {
        enum Kind { Open, Write, Keep, Drop } kind = Open;
        int number = 0;
        QString path;
        QByteArray bytes;
    };
    static constexpr qsizetype kQueued = 1024 * 1024;
    static constexpr qint64 kEarlySync = 4 * 1024 * 1024;

    // What an item takes of the bound (its bytes, and a little for itself).
    static qsizetype cost(const Item &item) { return item.bytes.size() + 64; }

    // The caller waits only when the bound is reached, and then until the
    // thread has made half of what waits (not an item at a time).
    void push(Item item)
    {
        if (inlineActs) {
            if (!failed())
                act(item);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (queued >= kQueued && !stoppedAt) {
            pusherWaits = true;
            room.wait(lock, [this] { return queued < kQueued / 2 || stoppedAt; });
            pusherWaits = false;
        }
        if (stoppedAt)
            return; // nothing more is made
        queued += cost(item);
        items.push_back(std::move(item));
        if (makerWaits)
            work.notify_one();
    }

    void run()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (items.empty() && !finishing) {
                    makerWaits = true;
                    work.wait(lock, [this] { return !items.empty() || finishing; });
                    makerWaits = false;
                }
                if (items.empty())
                    break;
                item = std::move(items.front());
                items.pop_front();
                queued -= cost(item);
                if (pusherWaits && queued < kQueued / 2)
                    room.notify_one();
            }
            if (!act(item))
                break;
        }
        drop();
        joinEarlySync();
    }

    void joinEarlySync()
    {
        if (earlySync.joinable())
            earlySync.join();
    }

    // One act; false (the reason kept) when it failed.
    bool act(const Item &item)
    {
        switch (item.kind) {
        case Item::Open: {
            // Made new in the run's own stage folder: a name planted there
            // (a link to a file elsewhere) is never written through.
            drop();
            path = item.path;
            number = item.number;
            written = 0;
            QString reason;
            // It carries the run's token before it takes its name: the run's
            // clean-up (its own, or the next start's after a kill) removes
            // from its stage only what carries it.
            fd = sandboxfs::MakeFile(sandbox::root(), path, token, &reason, held);
            if (fd < 0) {
                if (errno == EEXIST)
                    reason = QStringLiteral("%1 is there already; a file the run unpacks is one it makes new").arg(path);
                return stop(reason);
            }
            return true;
        }
        case Item::Write:
            if (fd < 0)
                return true;
            if (!sandboxfs::WriteAll(fd, item.bytes.constData(), item.bytes.size())) {
                const QString reason =
                    QStringLiteral("%1 cannot be written: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
                drop();
                return stop(reason);
            }
            written += item.bytes.size();
            return true;
        case Item::Drop:
            drop();
            return true;
        case Item::Keep:
            break;
        }
        if (fd < 0)
            return true;
        // A name given to the file meanwhile (a hard link) would share what
        // the run places; the file is refused. Its inode and birth time tell
        // it the run's; where the file system keeps no birth time, the run's
        // token (given it as it was made) does.
        sandboxfs::Identity made;
        const bool alone = sandboxfs::IdentifyDescriptor(fd, &made) && made.links == 1;
        // A large file's bytes start on their way to the disk now (the sync
        // before placing then waits less); small ones go with the next early
        // sync of the file system (below), or the one that covers them all.
        if (written >= kUnpackPiece)
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        startEarlySync(written);
        const bool closed = ::close(fd) == 0;
        const int closeError = errno;
        fd = -1;
        QString reason;
        if (!alone)
            reason = QStringLiteral("%1 has another name (a hard link); it is not placed").arg(path);
        else if (!closed)
            reason = QStringLiteral("%1 cannot be written: %2").arg(path, QString::fromLocal8Bit(std::strerror(closeError)));
        if (reason.isEmpty()) {
            const std::lock_guard<std::mutex> lock(shared->lock);
            shared->extracted->insert(number, made);
            return true;
        }
        removeMade();
        return stop(reason);
    }

    // What was written so far starts for the disk while the next files are
    // made: after every kEarlySync bytes a maker made (a file counting a
    // block at least), a sync of the file system goes on on a thread of its
    // own, one at a time for all the makers, so that the sync the caller waits
    // for before placing the files finds little left to write. It proves
    // nothing: the caller's sync does.
    void startEarlySync(qint64 bytes)
    {
        sinceEarlySync += qMax<qint64>(bytes, 4096);
        bool idle = false;
        if (sinceEarlySync < kEarlySync
            || !shared->earlySyncing.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
            return;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            shared->earlySyncing.store(false, std::memory_order_release);
            return;
        }
        sinceEarlySync = 0;
        joinEarlySync();
        try {
            earlySync = std::thread([this, copy] {
                ::syncfs(copy);
                ::close(copy);
                shared->earlySyncing.store(false, std::memory_order_release);
            });
        } catch (const std::system_error &) {
            ::close(copy); // no thread to be had: the caller's sync covers it
            shared->earlySyncing.store(false, std::memory_order_release);
        }
    }

    // The file being made is let go of: what was written of it is removed.
    void drop()
    {
        if (fd < 0)
            return;
        ::close(fd);
        fd = -1;
        removeMade();
    }

    void removeMade()
    {
        QString ignored;
        sandbox::remove(path, &ignored, held);
    }

    // The first failure: nothing more is made, and failure() says why.
    bool stop(const QString &reason)
    {
        std::lock_guard<std::mutex> lock(mutex);
        why = reason;
        stoppedAt = true;
        items.clear();
        queued = 0;
        failedFlag.store(true, std::memory_order_release);
        room.notify_one();
        return false;
    }

    const QByteArray token;
    MakersShared *const shared;
    sandboxfs::HeldFolders *const held;
    // the thread's own
    int fd = -1;
    int number = 0;
    QString path;
    qint64 written = 0;
    qint64 sinceEarlySync = 0;
    std::thread earlySync;
    // shared, under the mutex
    mutable std::mutex mutex;
    std::condition_variable work; // for the thread: items, or the end
    std::condition_variable room; // for the caller: room below the bound
    std::deque<Item> items;
    qsizetype queued = 0; // what the items take of kQueued
    bool makerWaits = false;
    bool pusherWaits = false;
    bool finishing = false;
    bool stoppedAt = false;
    QString why;
    std::atomic<bool> failedFlag{false};
    bool inlineActs = false; // no thread: acts made on the caller's
    std::thread thread;      // started once everything above is
};

// One run of extractCabinet: what is wanted, the file being written and how
// far, and why the unpacking stopped. libgcab writes each file it unpacks
// through the stage folder's own GFile (below), whose stream writes here;
// the files themselves are made by StageWriters, one for each stage folder.
class Unpacking
{
public:
    Unpacking(const QHash<QString, CabinetEntry> &wanted, const QString &folder, const QByteArray &token,
              QHash<int, sandboxfs::Identity> *extracted, const std::function<bool()> &between,
              sandboxfs::HeldFolders *held)
        : cancellable(g_cancellable_new()), wanted(wanted), folder(folder), between(between), token(token),
          shared(extracted), held(held)
    {
    }
    ~Unpacking()
    {
        letGo();
        finishMakers();
        g_object_unref(cancellable);
    }
    Unpacking(const Unpacking &) = delete;
    Unpacking &operator=(const Unpacking &) = delete;

    // Files of a folder unpacked only to be passed over: libgcab unpacks a
    // folder's data from its start, so the files before a wanted one are
    // unpacked anyway, and are then asked about in pieces like the rest.
    void passOver(GCabFile *file) { passed.insert(file); }

    // libgcab's question before each file of a folder: unpack it or not.
    bool choose(GCabFile *file)
    {
        if (stopped || !refusal.isEmpty() || writerFailed() || !ask())
            return false;
        current = nullptr;
        currentName = QString::fromUtf8(gcab_file_get_name(file));
        const auto it = wanted.constFind(currentName);
        if (it == wanted.constEnd()) {
            if (!passed.contains(file))
                return false;
            gcab_file_set_extract_name(file, kPassedOver);
            return true;
        }
        // The length is looked at first: a file of another length is never
        // unpacked (a cabinet could say gigabytes).
        const qint64 size = gcab_file_get_size(file);
        if (size != it->size) {
            refuse(QStringLiteral("the cabinet holds %1 bytes for the file %2, the package lists %3")
                       .arg(size)
                       .arg(currentName)
                       .arg(it->size),
                   true);
            return false;
        }
        current = &*it;
        // The file is written under its number, whatever the cabinet calls it.
        gcab_file_set_extract_name(file, QByteArray::number(it->number).constData());
        return true;
    }

    const QString &stageFolder() const { return folder; }

    // libgcab opens the chosen file for writing (a file passed over is
    // counted only).
    bool open(const QString &path, GError **error)
    {
        letGo();
        written = 0;
        sinceAsked = 0;
        md5.reset();
        if (!current) {
            passing = path == folder + QLatin1Char('/') + QLatin1String(kPassedOver);
            return passing || fail(error, G_IO_ERROR_PERMISSION_DENIED, QStringLiteral("%1 is not to be written").arg(path));
        }
        const QString openPath = folder + QLatin1Char('/') + QString::number(current->number);
        if (path != openPath)
            return fail(error, G_IO_ERROR_PERMISSION_DENIED, QStringLiteral("%1 is not to be written").arg(path));
        if (writerFailed())
            return fail(error, G_IO_ERROR_FAILED, refusal);
        writer = &makerOf(current->number);
        writer->open(current->number, stagedFile(folder, current->number));
        opened = true;
        return true;
    }

    // A piece of the file's bytes as libgcab unpacks them (a data block or
    // part of one): written and hashed, and after every kUnpackPiece bytes
    // the caller is asked whether to go on.
    gssize write(const void *data, gsize count, GError **error)
    {
        if (stopped || !refusal.isEmpty() || (!opened && !passing))
            return failWrite(error, G_IO_ERROR_CANCELLED, QStringLiteral("the unpacking was stopped"));
        if (writerFailed())
            return failWrite(error, G_IO_ERROR_FAILED, refusal);
        if (current && qint64(count) > current->size - written) {
            refuse(QStringLiteral("the cabinet holds more than %1 bytes for the file %2")
                       .arg(current->size)
                       .arg(currentName),
                   true);
            return failWrite(error, G_IO_ERROR_FAILED, refusal);
        }
        if (current) {
            const char *bytes = static_cast<const char *>(data);
            writer->write(bytes, qint64(count));
            md5.addData(QByteArrayView(bytes, qsizetype(count)));
        }
        written += qint64(count);
        sinceAsked += qint64(count);
        if (sinceAsked >= kUnpackPiece) {
            sinceAsked = 0;
            if (!ask())
                return failWrite(error, G_IO_ERROR_CANCELLED, QStringLiteral("the unpacking was stopped"));
        }
        return gssize(count);
    }

    // libgcab has written the whole file: it stays only when it holds what
    // the package lists (and its maker finds it alone, see StageWriter).
    bool close(GError **error)
    {
        if (passing) {
            passing = false;
            return true;
        }
        if (!opened)
            return true;
        opened = false;
        if (!writerFailed()) {
            if (written != current->size)
                refuse(QStringLiteral("the cabinet holds %1 bytes for the file %2, the package lists %3")
                           .arg(written)
                           .arg(currentName)
                           .arg(current->size),
                       true);
            else if (!current->md5.isEmpty() && md5.result() != current->md5)
                refuse(QStringLiteral("the file %1 in the cabinet does not have the MD5 hash the package lists")
                           .arg(currentName),
                       true);
        }
        const bool keep = refusal.isEmpty() && !stopped;
        writer->close(keep);
        return keep || fail(error, G_IO_ERROR_FAILED, refusal);
    }

    // libgcab lets go of a file it did not finish (a stop, a failure): what
    // was written of it is removed.
    void letGo()
    {
        passing = false;
        if (!opened)
            return;
        opened = false;
        writer->close(false);
    }

    // Every file is made (or the unpacking failed): false with the maker's
    // reason when it failed and nothing was refused before.
    bool finish()
    {
        letGo();
        finishMakers();
        return !writerFailed();
    }

    GCancellable *const cancellable;
    bool stopped = false; // the caller said stop
    QString refusal;      // why the unpacking failed, when we know better than libgcab
    bool lies = false;    // ... because the cabinet holds other bytes than the package lists

private:
    static constexpr const char *kPassedOver = "passed-over";

    bool ask()
    {
        if (!between || between())
            return true;
        stopped = true;
        g_cancellable_cancel(cancellable);
        return false;
    }
    void refuse(const QString &why, bool lie)
    {
        if (refusal.isEmpty()) {
            refusal = why;
            lies = lie;
        }
        g_cancellable_cancel(cancellable);
    }
    // The maker of the file numbered `number`: made when it is first needed,
    // the first one with the caller's holder, the others with their own.
    StageWriter &makerOf(int number)
    {
        const int which = stageFolderNumber(number);
        if (!makers[which]) {
            sandboxfs::HeldFolders *holder = held;
            if (which > 0 || !holder) {
                holders[which] = std::make_unique<sandboxfs::HeldFolders>(sandbox::root());
                holder = holders[which].get();
            }
            makers[which] = std::make_unique<StageWriter>(token, &shared, holder);
        }
        return *makers[which];
    }
    void finishMakers()
    {
        for (const auto &maker : makers)
            if (maker)
                maker->finish();
    }
    // Whether a maker stopped at a failure: its reason (the first maker's
    // that failed) is the unpacking's.
    bool writerFailed()
    {
        for (const auto &maker : makers)
            if (maker && maker->failed()) {
                refuse(maker->failure(), false);
                return true;
            }
        return false;
    }
    static bool fail(GError **error, int code, const QString &why)
    {
        g_set_error_literal(error, G_IO_ERROR, code, why.toUtf8().constData());
        return false;
    }
    static gssize failWrite(GError **error, int code, const QString &why)
    {
        fail(error, code, why);
        return -1;
    }

    const QHash<QString, CabinetEntry> &wanted;
    const QString folder;
    const std::function<bool()> &between;
    QSet<GCabFile *> passed;
    const CabinetEntry *current = nullptr;
    QString currentName;
    bool passing = false;
    bool opened = false;
    qint64 written = 0;
    qint64 sinceAsked = 0;
    QCryptographicHash md5{QCryptographicHash::Md5};
    const QByteArray token;
    MakersShared shared;
    sandboxfs::HeldFolders *const held;
    // Each maker is let go of before its holder.
    std::array<std::unique_ptr<sandboxfs::HeldFolders>, kStageFolders> holders;
    std::array<std::unique_ptr<StageWriter>, kStageFolders> makers;
    StageWriter *writer = nullptr; // the maker of the file being unpacked
};

// ---- the stage folder as libgcab sees it -----------------------------------
// libgcab unpacks a file into a GOutputStream it gets from g_file_replace() on
// a child of the GFile it is given (or into memory, the file whole, without
// one). The stage folder is therefore given as a GFile of our own: its only
// children are the names Unpacking chose, and replacing one opens a stream
// whose writes go to Unpacking, a data block at a time.

struct StageStream {
    GFileOutputStream parent;
    Unpacking *unpacking;
};
struct StageStreamClass {
    GFileOutputStreamClass parent;
};
G_DEFINE_TYPE(StageStream, stage_stream, G_TYPE_FILE_OUTPUT_STREAM)

void stage_stream_init(StageStream *) {}

gssize stageStreamWrite(GOutputStream *stream, const void *buffer, gsize count, GCancellable *, GError **error)
{
    return reinterpret_cast<StageStream *>(stream)->unpacking->write(buffer, count, error);
}

gboolean stageStreamClose(GOutputStream *stream, GCancellable *, GError **error)
{
    return reinterpret_cast<StageStream *>(stream)->unpacking->close(error);
}

void stageStreamDispose(GObject *object)
{
    // Dropped unclosed: libgcab gave up on the file. (Closing it here, as a
    // GOutputStream does when it goes, would judge a half-written file.)
    if (!g_output_stream_is_closed(G_OUTPUT_STREAM(object))) {
        reinterpret_cast<StageStream *>(object)->unpacking->letGo();
    }
    G_OBJECT_CLASS(stage_stream_parent_class)->dispose(object);
}

void stage_stream_class_init(StageStreamClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = stageStreamDispose;
    G_OUTPUT_STREAM_CLASS(klass)->write_fn = stageStreamWrite;
    G_OUTPUT_STREAM_CLASS(klass)->close_fn = stageStreamClose;
}

struct StageFile {
    GObject parent;
    Unpacking *unpacking;
    gchar *path; // UTF-8; the stage folder or a file in it
};
struct StageFileClass {
    GObjectClass parent;
};
void stageFileInterface(GFileIface *iface);
G_DEFINE_TYPE_WITH_CODE(StageFile, stage_file, G_TYPE_OBJECT, G_IMPLEMENT_INTERFACE(G_TYPE_FILE, stageFileInterface))

void stage_file_init(StageFile *) {}

void stageFileFinalize(GObject *object)
{
    g_free(reinterpret_cast<StageFile *>(object)->path);
    G_OBJECT_CLASS(stage_file_parent_class)->finalize(object);
}

void stage_file_class_init(StageFileClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = stageFileFinalize;
}

StageFile *stageFile(GFile *file)
{
    return reinterpret_cast<StageFile *>(file);
}

GFile *newStageFile(Unpacking *unpacking, const QString &path)
{
    auto *f = static_cast<StageFile *>(g_object_new(stage_file_get_type(), nullptr));
    f->unpacking = unpacking;
    f->path = g_strdup(path.toUtf8().constData());
    return G_FILE(f);
}

QString pathOf(GFile *file)
{
    return QString::fromUtf8(stageFile(file)->path);
}

bool isStageFolder(GFile *file)
{
    return pathOf(file) == stageFile(file)->unpacking->stageFolder();
}

void stageFileInterface(GFileIface *iface)
{
    iface->dup = [](GFile *file) { return newStageFile(stageFile(file)->unpacking, pathOf(file)); };
    iface->hash = [](GFile *file) { return g_str_hash(stageFile(file)->path); };
    iface->equal = [](GFile *a, GFile *b) -> gboolean { return g_strcmp0(stageFile(a)->path, stageFile(b)->path) == 0; };
    iface->is_native = [](GFile *) -> gboolean { return FALSE; };
    iface->has_uri_scheme = [](GFile *, const char *) -> gboolean { return FALSE; };
    iface->get_uri_scheme = [](GFile *) { return g_strdup("winmsi-stage"); };
    iface->get_basename = [](GFile *file) { return g_path_get_basename(stageFile(file)->path); };
    iface->get_path = [](GFile *file) { return g_strdup(stageFile(file)->path); };
    iface->get_uri = [](GFile *file) { return g_strconcat("winmsi-stage://", stageFile(file)->path, nullptr); };
    iface->get_parse_name = [](GFile *file) { return g_strdup(stageFile(file)->path); };
    iface->get_parent = [](GFile *file) -> GFile * {
        return isStageFolder(file) ? nullptr
                                   : newStageFile(stageFile(file)->unpacking, stageFile(file)->unpacking->stageFolder());
    };
    // Only the stage folder has children, and only one level of them.
    iface->prefix_matches = [](GFile *prefix, GFile *file) -> gboolean {
        return isStageFolder(prefix) && !isStageFolder(file);
    };
    iface->get_relative_path = [](GFile *parent, GFile *file) -> char * {
        return isStageFolder(parent) && !isStageFolder(file) ? g_path_get_basename(stageFile(file)->path) : nullptr;
    };
    // A name that is not one bare component leads nowhere in the folder: its
    // path stays outside it, so libgcab refuses it as one that escapes.
    iface->resolve_relative_path = [](GFile *file, const char *relative) -> GFile * {
        const QString name = QString::fromUtf8(relative);
        Unpacking *u = stageFile(file)->unpacking;
        const bool bare = isStageFolder(file) && !name.isEmpty() && !name.contains(QLatin1Char('/'))
            && name != QLatin1String(".") && name != QLatin1String("..");
        return newStageFile(u, bare ? u->stageFolder() + QLatin1Char('/') + name : QStringLiteral("/nowhere"));
    };
    iface->get_child_for_display_name = [](GFile *file, const char *name, GError **) {
        return g_file_resolve_relative_path(file, name);
    };
    // The stage folder is made with the first file written in it.
    iface->make_directory = [](GFile *file, GCancellable *, GError **error) -> gboolean {
        if (isStageFolder(file))
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "the stage folder is made as it is written");
        else
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "no folder is made here");
        return FALSE;
    };
    iface->replace = [](GFile *file, const char *, gboolean, GFileCreateFlags, GCancellable *,
                        GError **error) -> GFileOutputStream * {
        Unpacking *u = stageFile(file)->unpacking;
        if (!u->open(pathOf(file), error))
            return nullptr;
        auto *stream = static_cast<StageStream *>(g_object_new(stage_stream_get_type(), nullptr));
        stream->unpacking = u;
        return G_FILE_OUTPUT_STREAM(stream);
    };
}

quint32 le(const QByteArray &b, qint64 at, int bytes)
{
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uchar(b[qsizetype(at + i)]);
    return v;
}

// The cabinet's bytes as its headers are read: a window of kWindow bytes
// read at once, from which the headers that lie in it are taken (a cabinet
// of thousands of files has thousands of entries one after the other).
class CabinetBytes
{
public:
    explicit CabinetBytes(GInputStream *in) : in(in) {}
    // Up to `n` bytes from `at` (fewer at the cabinet's end, none when it
    // does not read there).
    QByteArray at(qint64 at, int n)
    {
        if (at < start || at + n > start + window.size()) {
            if (reachedEnd && at >= start && at <= start + window.size())
                return window.mid(qsizetype(at - start), n); // the end is in the window
            window.resize(qMax(kWindow, n));
            gsize got = 0;
            if (!g_seekable_seek(G_SEEKABLE(in), at, G_SEEK_SET, nullptr, nullptr)
                || !g_input_stream_read_all(in, window.data(), gsize(window.size()), &got, nullptr, nullptr)) {
                window.clear();
                start = 0;
                reachedEnd = false;
                return QByteArray();
            }
            reachedEnd = qsizetype(got) < window.size();
            window.truncate(qsizetype(got));
            start = at;
        }
        return window.mid(qsizetype(at - start), n);
    }

private:
    static constexpr int kWindow = 64 * 1024;
    GInputStream *in;
    QByteArray window;
    qint64 start = 0;
    bool reachedEnd = false;
};

} // namespace

// Only the headers are read: the folders, their data blocks' headers and
// the file entries.
QString cabinetLayoutLies(GInputStream *in)
{
    CabinetBytes cab(in);
    const QByteArray head = cab.at(0, 36);
    if (head.size() < 36 || !head.startsWith("MSCF"))
        return QString(); // not a cabinet at all: libgcab says so
    const qint64 filesAt = le(head, 16, 4);
    const int folders = int(le(head, 26, 2));
    const int fileCount = int(le(head, 28, 2));
    const int flags = int(le(head, 30, 2));
    qint64 at = 36;
    int folderReserve = 0, dataReserve = 0;
    if (flags & 0x0004) { // reserved areas
        const QByteArray sizes = cab.at(at, 4);
        if (sizes.size() < 4)
            return QString();
        const int headerReserve = int(le(sizes, 0, 2));
        folderReserve = uchar(sizes[2]);
        dataReserve = uchar(sizes[3]);
        at += 4 + headerReserve;
    }
    for (int names = ((flags & 0x0001) ? 2 : 0) + ((flags & 0x0002) ? 2 : 0); names > 0; --names) {
        const qsizetype end = cab.at(at, 256).indexOf('\0'); // a name has at most 255 bytes
        if (end < 0)
            return QString();
        at += end + 1;
    }
    // A cabinet that continues another one, or is continued, is judged by
    // libgcab alone.
    if (flags & 0x0003)
        return QString();
    // Each folder's data: a folder that says it is stored as it is ("no
    // compression") holds blocks whose stored and unpacked lengths are equal
    // (a block that says otherwise holds compressed bytes, which would be
    // placed as zeros); and its unpacked length is the sum of its blocks'.
    QList<qint64> unpackedOf;
    for (int f = 0; f < folders; ++f, at += 8 + folderReserve) {
        const QByteArray folder = cab.at(at, 8);
        if (folder.size() < 8)
            return QString();
        const quint32 dataStart = le(folder, 0, 4);
        const int blocks = int(le(folder, 4, 2));
        const bool stored = (le(folder, 6, 2) & 0x000F) == 0;
        qint64 block = dataStart, unpacked = 0;
        for (int b = 0; b < blocks; ++b) {
            const QByteArray header = cab.at(block, 8);
            if (header.size() < 8)
                return QString();
            const quint32 storedBytes = le(header, 4, 2);
            const quint32 unpackedBytes = le(header, 6, 2);
            if (stored && storedBytes != unpackedBytes)
                return QStringLiteral("folder %1 says it is not compressed, but its data block %2 holds %3 bytes "
                                      "for %4")
                    .arg(f + 1)
                    .arg(b + 1)
                    .arg(storedBytes)
                    .arg(unpackedBytes);
            unpacked += unpackedBytes;
            block += 8 + dataReserve + storedBytes;
        }
        unpackedOf << unpacked;
    }
    // The files of a folder lie one after the other in its unpacked data,
    // from its start to its end: a file whose range begins elsewhere, or is
    // longer or shorter than the room it has, would be placed with bytes that
    // are not its own.
    struct Range {
        qint64 offset, length;
        QString name;
    };
    QList<QList<Range>> ranges(folders);
    at = filesAt;
    for (int i = 0; i < fileCount; ++i) {
        const QByteArray entry = cab.at(at, 16 + 256);
        const qsizetype end = entry.indexOf('\0', 16);
        if (entry.size() < 17 || end < 0)
            return QString(); // libgcab refuses it
        const int folder = int(le(entry, 8, 2));
        const QString name = QString::fromUtf8(entry.mid(16, end - 16));
        if (folder >= 0xFFFD)
            return QString(); // continued from or into another cabinet
        if (folder >= folders)
            return QStringLiteral("its file %1 lies in folder %2, of %3").arg(name).arg(folder + 1).arg(folders);
        ranges[folder].append({qint64(le(entry, 4, 4)), qint64(le(entry, 0, 4)), name});
        at += end + 1;
    }
    for (int f = 0; f < folders; ++f) {
        QList<Range> &list = ranges[f];
        std::sort(list.begin(), list.end(), [](const Range &a, const Range &b) {
            return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
        });
        qint64 expected = 0;
        for (const Range &r : std::as_const(list)) {
            if (r.offset != expected)
                return QStringLiteral("its file %1 is said to begin at byte %2 of folder %3, where byte %4 follows "
                                      "the file before it")
                    .arg(r.name)
                    .arg(r.offset)
                    .arg(f + 1)
                    .arg(expected);
            expected += r.length;
        }
        if (expected != unpackedOf.value(f))
            return QStringLiteral("the files of folder %1 take %2 bytes, but its data unpacks to %3")
                .arg(f + 1)
                .arg(expected)
                .arg(unpackedOf.value(f));
    }
    return QString();
}

namespace {
} // namespace

GInputStream *cabinetFileStream(int fd, QString *why)
{
    // The descriptor's own file opened again through /proc/self/fd (the same
    // file, whatever its name leads to by now), so that GIO reads it as a
    // seekable stream.
    GFile *file = g_file_new_for_path(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData());
    GError *err = nullptr;
    GFileInputStream *in = g_file_read(file, nullptr, &err);
    g_object_unref(file);
    ::close(fd);
    if (!in) {
        if (why)
            *why = err ? QString::fromUtf8(err->message) : QStringLiteral("the cabinet cannot be opened");
        g_clear_error(&err);
        return nullptr;
    }
    return G_INPUT_STREAM(in);
}

QString stageFolderOf(const QString &stage, int number)
{
    return stage + QLatin1Char('/') + QString::number(stageFolderNumber(number));
}

QString stagedFile(const QString &stage, int number)
{
    return stageFolderOf(stage, number) + QLatin1Char('/') + QString::number(number);
}

bool extractCabinet(GInputStream *in, const QHash<QString, CabinetEntry> &wanted, const QString &folder,
                    const QByteArray &token, QHash<int, sandboxfs::Identity> *extracted, QString *error, bool *lies,
                    const std::function<bool()> &between, sandboxfs::HeldFolders *held)
{
    *lies = false;
    const QString stored = cabinetLayoutLies(in);
    if (!stored.isEmpty()) {
        *lies = true;
        if (error)
            *error = stored;
        return false;
    }
    if (!g_seekable_seek(G_SEEKABLE(in), 0, G_SEEK_SET, nullptr, nullptr)) {
        *lies = true;
        if (error)
            *error = QStringLiteral("the cabinet cannot be read from its start");
        return false;
    }
    GCabCabinet *cab = gcab_cabinet_new();
    Unpacking unpacking(wanted, folder, token, extracted, between, held);
    GFile *stage = newStageFile(&unpacking, folder);
    GError *err = nullptr;
    bool ok = gcab_cabinet_load(cab, in, nullptr, &err);
    if (ok) {
        // The files of a folder before the last wanted one are unpacked
        // anyway (a folder's data is one stream): they are passed over in
        // pieces too.
        GPtrArray *folders = gcab_cabinet_get_folders(cab);
        for (guint i = 0; folders && i < folders->len; ++i) {
            GSList *files = gcab_folder_get_files(static_cast<GCabFolder *>(g_ptr_array_index(folders, i)));
            QList<GCabFile *> before;
            for (GSList *l = files; l; l = l->next) {
                auto *file = static_cast<GCabFile *>(l->data);
                if (!wanted.contains(QString::fromUtf8(gcab_file_get_name(file)))) {
                    before << file;
                    continue;
                }
                for (GCabFile *f : std::as_const(before))
                    unpacking.passOver(f);
                before.clear();
            }
            g_slist_free(files);
        }
        ok = gcab_cabinet_extract_simple(
            cab, stage,
            [](GCabFile *file, gpointer data) -> gboolean { return static_cast<Unpacking *>(data)->choose(file); },
            &unpacking, unpacking.cancellable, &err);
    }
    // Every file asked for is made (or its maker stopped at a failure).
    if (!unpacking.finish())
        ok = false;
    QString why;
    if (unpacking.stopped) {
        ok = false;
        why = QStringLiteral("the unpacking was stopped");
    } else if (!unpacking.refusal.isEmpty()) {
        ok = false;
        why = unpacking.refusal;
        *lies = unpacking.lies;
    } else if (!ok) {
        why = err ? QString::fromUtf8(err->message) : QStringLiteral("cabinet error");
        *lies = true; // the cabinet itself does not read
    }
    if (!ok && error)
        *error = why;
    g_clear_error(&err);
    g_object_unref(stage);
    g_object_unref(cab);
    return ok;
}

} // namespace winmsi
