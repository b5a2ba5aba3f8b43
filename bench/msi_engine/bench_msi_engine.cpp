// bench_msi_engine: the engine stand-in on a package of 10,000 files in a
// temporary sandbox. Prints one "name: value" line per figure.
// The install and the remove of the 10,000 files stand beside a floor
// measured in the same run, on the same file system, doing the same work with
// the same threads and the same durability as the engine: the same files
// read out of the package's cabinet on the calling thread (its stream opened
// in the package, unpacked by libgcab, as the engine reads it; the package
// opened before, as the engine's is) and written into folders of their own
// by four threads (the file numbered n in the folder numbered n % 4 on the
// thread for that folder, handed to it once unpacked, as the engine's makers
// are handed theirs), made durable and renamed into place (10 folders, as the
// package's) with their new names made durable (floor_place_10k_files_s);
// then removed by as many threads as the engine's removers (eight) and the
// removal made durable (floor_remove_10k_files_s), each sync as few as
// durability allows (one sync of the file system for a batch);
// install_over_floor and remove_over_floor are the engine's times over them
// (target: at most 1.5), each the median of three rounds of the floor and the
// engine in turn.
// Beside them (printed to follow, no target): the same floor also making the
// acts each file needs for the engine's proofs, measured in the same rounds
// (floor_acts_place_10k_files_s, floor_acts_remove_10k_files_s and the
// engine's times over them): each file made unnamed, given a run token (an
// extended attribute) and then linked at its name, as the engine's makers
// make it; and each file moved aside into one folder on one thread (as the
// engine moves a removed file into its rollback folder before the commit),
// that made durable, then the moved files removed by eight threads. And the
// floor as it was before it read the cabinet (its bytes taken from memory):
// floor_place_10k_files_from_memory_s, install_over_floor_from_memory.
// BENCH_MSI_ENGINE_ONLY=files runs only the 10,000 files' part (the floors
// and the engine: the figures above); =engine runs only the engine's install
// and remove in its three rounds, with no floor (to profile the engine alone).
#include "benchsize.h"
#include "processmemory.h"
#include "testpackage.h"
#include "testsandbox.h"

#include <msiquery.h>

#include <libgcab.h>
#include <libmsi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHash>

namespace {

std::u16string W(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

TestPackage bigPackage()
{
    TestPackage p = TestPackage::standard();
    p.files.clear();
    p.shortcuts.clear();
    p.features.clear();
    for (int f = 0; f < 10; ++f)
        p.features.append({QStringLiteral("Feature%1").arg(f), QStringLiteral("Feature %1").arg(f), QString(), 1,
                           QString(), 1});
    // The registry value belongs to a feature of this package (a component of
    // a missing feature makes a damaged package).
    for (TestPackage::RegistryValue &r : p.registryValues)
        r.feature = QStringLiteral("Feature0");
    for (int d = 0; d < 10; ++d)
        p.directories.append({QStringLiteral("Dir%1").arg(d), QStringLiteral("INSTALLLOCATION"),
                              QStringLiteral("folder%1").arg(d)});
    for (int i = 0; i < 10000; ++i)
        p.files.append({QStringLiteral("Feature%1").arg(i % 10), QStringLiteral("Dir%1").arg((i / 10) % 10),
                        QStringLiteral("file%1.dat").arg(i), QByteArray(200 + i % 300, char('a' + i % 26)), QString()});
    return p;
}

// 1,000 Directory rows, each inside the one before, and one file at the bottom.
TestPackage deepPackage()
{
    TestPackage p = TestPackage::standard();
    p.shortcuts.clear();
    QString parent = QStringLiteral("INSTALLLOCATION");
    for (int d = 0; d < 1000; ++d) {
        const QString key = QStringLiteral("Deep%1").arg(d);
        p.directories.append({key, parent, QStringLiteral("d")});
        parent = key;
    }
    p.files = {p.files.first()};
    p.files.first().directory = parent;
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// A small package with `count` unused Directory rows, each inside the one
// before (listed child first, so that each resolution walks the chain).
TestPackage chainedPackage(int count)
{
    TestPackage p = TestPackage::standard();
    QList<TestPackage::Directory> chain;
    QString parent = QStringLiteral("INSTALLLOCATION");
    for (int d = 0; d < count; ++d) {
        const QString key = QStringLiteral("Chain%1").arg(d);
        chain.prepend({key, parent, QStringLiteral("c")});
        parent = key;
    }
    p.directories += chain;
    return p;
}

// Seconds from opening to the end of CostFinalize, the median of three runs.
double costingSeconds(const TestSandbox &sandbox, int count)
{
    const QString path = sandbox.packagePath(QStringLiteral("chain%1.msi").arg(count));
    QString error;
    if (!chainedPackage(count).build(path, &error)) {
        std::fprintf(stderr, "cannot build the chained package: %s\n", qPrintable(error));
        return -1;
    }
    const std::u16string wpath = W(path);
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        MSIHANDLE h = 0;
        if (MsiOpenPackageW(wpath.c_str(), &h) != 0)
            return -1;
        QElapsedTimer t;
        t.start();
        MsiDoActionW(h, u"CostInitialize");
        MsiDoActionW(h, u"FileCost");
        const UINT r = MsiDoActionW(h, u"CostFinalize");
        runs.push_back(t.nsecsElapsed() / 1e9);
        MsiCloseHandle(h);
        if (r != 0)
            return -1;
    }
    return median(runs);
}

long messagesSeen = 0; // keeps the handler's work from being optimised away

int WINAPI countingHandler(LPVOID, UINT, MSIHANDLE record)
{
    if (MsiRecordGetFieldCount(record) != UINT(-1))
        ++messagesSeen;
    return 1;
}

// Opens the package and times its costing and ExecuteAction, with REMOVE=ALL
// when `remove`, in seconds; the action's result in *result.
double timedExecute(const std::u16string &path, bool remove, UINT *result)
{
    MSIHANDLE h = 0;
    MsiOpenPackageW(path.c_str(), &h);
    QElapsedTimer t;
    t.start();
    MsiDoActionW(h, u"CostInitialize");
    MsiDoActionW(h, u"FileCost");
    MsiDoActionW(h, u"CostFinalize");
    if (remove)
        MsiSetPropertyW(h, u"REMOVE", u"ALL");
    *result = MsiDoActionW(h, u"ExecuteAction");
    const double seconds = t.nsecsElapsed() / 1e9;
    MsiCloseHandle(h);
    return seconds;
}

void print(const char *name, double value)
{
    std::printf("%s: %.2f\n", name, value);
    std::fflush(stdout);
}

// The floor of the 10,000 files' install and remove (see the top): seconds
// to place them durably and to remove them durably, in the folder `run` below
// `under`; -1 when the file system refuses.
struct Floor {
    double place = -1;
    double remove = -1;
};

// The engine's makers (a thread for each of its four stage folders) and
// removers (eight threads for thousands of files).
constexpr int kMakers = 4;
constexpr int kRemovers = 8;

bool syncOf(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A new file at `name` in the folder `dir`, unnamed, given a token and then
// named (see the top). -1 on failure.
int newFileWithToken(int dir, const char *name)
{
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    static const char token[] = "0123456789abcdef0123456789abcdef";
    if (fd >= 0
        && (::fsetxattr(fd, "user.bench.floor", token, sizeof token - 1, 0) != 0
            || ::linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0)) {
        char proc[48];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A writer thread's files, handed to it one at a time, each whole: its
// number and its bytes. The thread takes what waits all at once.
class Handed
{
public:
    void give(int number, QByteArray bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.emplace_back(number, std::move(bytes));
        if (waiting)
            ready.notify_one();
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ready.notify_one();
    }
    // What was handed since the last call; empty once everything was.
    std::deque<std::pair<int, QByteArray>> take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        ready.wait(lock, [this] { return !files.empty() || ended; });
        waiting = false;
        return std::exchange(files, {});
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, QByteArray>> files;
    bool waiting = false;
    bool ended = false;
};

// The package's cabinet read out of it on the calling thread, as any
// installer of the package must: its stream opened in the package (`db`,
// opened before, as the engine opens the package before its run), its
// files unpacked by libgcab, and each file, once unpacked, handed to
// `give` with its number (its row in the File table: the cabinet names
// it by its key, F1 for the first). False when the cabinet cannot be read.
bool readCabinet(LibmsiDatabase *db, int count, const std::function<void(int, QByteArray)> &give)
{
    GError *err = nullptr;
    LibmsiQuery *q = libmsi_query_new(db, "SELECT `Data` FROM `_Streams` WHERE `Name` = 'cab1.cab'", &err);
    LibmsiRecord *row = q && libmsi_query_execute(q, nullptr, &err) ? libmsi_query_fetch(q, &err) : nullptr;
    GInputStream *in = row ? libmsi_record_get_stream(row, 1) : nullptr;
    g_clear_error(&err);
    if (row)
        g_object_unref(row);
    if (q)
        g_object_unref(q);
    if (!in)
        return false;
    QHash<QByteArray, int> numbers;
    numbers.reserve(count);
    for (int i = 0; i < count; ++i)
        numbers.insert("F" + QByteArray::number(i + 1), i);
    struct Unpacked {
        const QHash<QByteArray, int> &numbers;
        const std::function<void(int, QByteArray)> &give;
        GCabFile *last = nullptr; // unpacked by now, when libgcab asks about the next
        int handed = 0;
        void handOver()
        {
            if (!last)
                return;
            GBytes *bytes = gcab_file_get_bytes(last);
            const int number = numbers.value(gcab_file_get_name(last), -1);
            if (bytes && number >= 0) {
                gsize size = 0;
                const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
                give(number, QByteArray(data, qsizetype(size)));
                ++handed;
            }
            last = nullptr;
        }
    } unpacked{numbers, give};
    GCabCabinet *cab = gcab_cabinet_new();
    // Unpacked into memory (no folder given), a file at a time: libgcab asks
    // about each file before it unpacks it, when the one before is whole.
    bool ok = gcab_cabinet_load(cab, in, nullptr, &err)
        && gcab_cabinet_extract_simple(
            cab, nullptr,
            [](GCabFile *file, gpointer data) -> gboolean {
                auto *u = static_cast<Unpacked *>(data);
                u->handOver();
                u->last = file;
                return TRUE;
            },
            &unpacked, nullptr, &err);
    if (ok)
        unpacked.handOver();
    g_clear_error(&err);
    g_object_unref(cab);
    g_object_unref(in);
    return ok && unpacked.handed == count;
}

// With `cabinet` (the package `db`), the files' bytes are read out of the
// package's cabinet as the files are written (readCabinet), else taken from
// memory (the floor as it was before the cabinet was read in it).
Floor durableFloor(const QString &under, const TestPackage &p, int run, bool acts = false,
                   LibmsiDatabase *cabinet = nullptr)
{
    Floor floor;
    const QByteArray base = QFile::encodeName(under + QStringLiteral("/floor%1%2").arg(acts ? "acts" : "").arg(run));
    const QByteArray stage = base + "/stage";
    if (!QDir().mkpath(QFile::decodeName(stage)))
        return {};
    for (int d = 0; d < 10; ++d)
        if (!QDir().mkpath(QFile::decodeName(base + "/folder" + QByteArray::number(d))))
            return {};
    if (!syncOf(base))
        return {};
    for (int k = 0; k < kMakers; ++k)
        if (!QDir().mkpath(QFile::decodeName(stage + '/' + QByteArray::number(k))))
            return {};
    const auto staged = [&stage](int i) {
        return stage + '/' + QByteArray::number(i % kMakers) + '/' + QByteArray::number(i);
    };
    QElapsedTimer t;
    t.start();
    // Written into new files by four threads, each its folder's files in
    // order (read out of the cabinet on this thread and handed to them),
    // their bytes made durable with one sync...
    std::atomic<bool> ok{true};
    {
        const auto write = [&](int dir, int i, const QByteArray &data) {
            const int fd = acts ? newFileWithToken(dir, QByteArray::number(i).constData())
                                : ::open(staged(i).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool written = fd >= 0 && data.size() == p.files[i].data.size()
                && ::write(fd, data.constData(), size_t(data.size())) == data.size();
            if (fd >= 0)
                ::close(fd);
            if (!written)
                ok = false;
        };
        std::vector<Handed> handed(kMakers);
        std::vector<std::thread> makers;
        for (int k = 0; k < kMakers; ++k)
            makers.emplace_back([&, k] {
                const int dir = acts ? ::open((stage + '/' + QByteArray::number(k)).constData(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                     : -1;
                if (!cabinet) {
                    for (int i = k; i < p.files.size() && ok; i += kMakers)
                        write(dir, i, p.files[i].data);
                } else {
                    for (auto files = handed[k].take(); !files.empty(); files = handed[k].take())
                        for (const auto &[i, data] : files)
                            if (ok)
                                write(dir, i, data);
                }
                if (dir >= 0)
                    ::close(dir);
            });
        if (cabinet
            && !readCabinet(cabinet, int(p.files.size()),
                            [&](int i, QByteArray data) { handed[i % kMakers].give(i, std::move(data)); }))
            ok = false;
        for (Handed &h : handed)
            h.end();
        for (std::thread &maker : makers)
            maker.join();
    }
    if (!ok || !syncOf(base))
        return {};
    // ... renamed into place, the new names made durable with another.
    std::vector<QByteArray> placed;
    placed.reserve(size_t(p.files.size()));
    for (int i = 0; i < p.files.size(); ++i) {
        const QByteArray to = base + "/folder" + QByteArray::number((i / 10) % 10) + '/'
            + QFile::encodeName(p.files[i].name);
        if (::rename(staged(i).constData(), to.constData()) != 0)
            return {};
        placed.push_back(to);
    }
    if (!syncOf(base))
        return {};
    floor.place = t.nsecsElapsed() / 1e9;
    t.restart();
    // With the acts: each moved aside on one thread, that made durable.
    if (acts) {
        const QByteArray aside = base + "/aside";
        if (!QDir().mkpath(QFile::decodeName(aside)) || !syncOf(base))
            return {};
        t.restart();
        for (size_t i = 0; i < placed.size(); ++i) {
            const QByteArray to = aside + '/' + QByteArray::number(qulonglong(i)) + ".rbf";
            if (::rename(placed[i].constData(), to.constData()) != 0)
                return {};
            placed[i] = to;
        }
        if (!syncOf(base))
            return {};
    }
    // Removed by eight threads, each taking the next name, the removal made
    // durable with one sync.
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> removers;
        for (int k = 0; k < kRemovers; ++k)
            removers.emplace_back([&] {
                for (size_t i = next++; i < placed.size() && ok; i = next++)
                    if (::unlink(placed[i].constData()) != 0)
                        ok = false;
            });
        for (std::thread &remover : removers)
            remover.join();
    }
    // (With the acts, the removal was made durable by the sync after the
    // moves, as the engine's by its commit.)
    if (!ok || (!acts && !syncOf(base)))
        return {};
    floor.remove = t.nsecsElapsed() / 1e9;
    QDir(QFile::decodeName(base)).removeRecursively();
    return floor;
}

// The standard package with `count` more Property rows.
TestPackage propertyPackage(int count)
{
    TestPackage p = TestPackage::standard();
    for (int i = 0; i < count; ++i)
        p.properties.insert(QStringLiteral("BENCHPROPERTY%1").arg(i), QStringLiteral("value of property %1").arg(i));
    return p;
}

// Milliseconds the package library alone takes to open the package once and
// read its Property table; -1 when it cannot.
double libraryOpenMs(const QString &path)
{
    QElapsedTimer t;
    t.start();
    GError *err = nullptr;
    LibmsiDatabase *db = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
    if (!db) {
        g_clear_error(&err);
        return -1;
    }
    long rows = 0;
    if (LibmsiQuery *q = libmsi_query_new(db, "SELECT `Property`, `Value` FROM `Property`", &err)) {
        if (libmsi_query_execute(q, nullptr, &err))
            while (LibmsiRecord *r = libmsi_query_fetch(q, &err)) {
                ++rows;
                g_object_unref(r);
            }
        g_object_unref(q);
    }
    g_clear_error(&err);
    g_object_unref(db);
    return rows > 0 ? t.nsecsElapsed() / 1e6 : -1;
}

// The engine's open of packages of growing size beside the library's own
// single open of the same package: the engine has the library read the
// package in its probe program first (while it checks the package whole
// itself), then opens it, so its figure is about twice the library's.
void propertyOpens(const TestSandbox &sandbox)
{
    for (const int count : {4000, 16000, 64000}) {
        const QString path = sandbox.packagePath(QStringLiteral("properties%1.msi").arg(count));
        QString error;
        if (!propertyPackage(count).build(path, &error)) {
            std::fprintf(stderr, "cannot build the package of %d properties: %s\n", count, qPrintable(error));
            return;
        }
        std::vector<double> engine, library;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            MSIHANDLE h = 0;
            const UINT r = MsiOpenPackageW(W(path).c_str(), &h);
            engine.push_back(t.nsecsElapsed() / 1e6);
            MsiCloseHandle(h);
            if (r != 0) {
                std::fprintf(stderr, "open of the package of %d properties failed: %u\n", count, r);
                return;
            }
            library.push_back(libraryOpenMs(path));
        }
        const QByteArray name = QByteArray::number(count / 1000) + "k_property_rows";
        print(("open_package_" + name + "_ms").constData(), median(engine));
        print(("library_open_" + name + "_ms").constData(), median(library));
        print(("open_over_library_" + name).constData(), median(library) > 0 ? median(engine) / median(library) : -1);
    }
}

long unpackingPieces = 0; // PROGRESS messages of InstallFiles before its first file is placed
bool copying = false, placed = false;

int WINAPI piecesHandler(LPVOID, UINT type, MSIHANDLE record)
{
    const UINT kind = type & 0xFF000000u;
    if (kind == INSTALLMESSAGE_ACTIONSTART) {
        char16_t action[64] = {};
        DWORD length = 64;
        MsiRecordGetStringW(record, 1, action, &length);
        copying = std::u16string(action) == u"InstallFiles";
    }
    if (copying && kind == INSTALLMESSAGE_ACTIONDATA)
        placed = true;
    if (copying && !placed && kind == INSTALLMESSAGE_PROGRESS)
        ++unpackingPieces;
    return 1;
}

// The install of a package whose cabinet holds one large file, of bytes that
// compress well or of random ones (its cabinet as large as the file): the
// time of ExecuteAction, the growth of the peak resident memory over what was
// held as it started (the open of the package is measured above), and how
// often the unpacking reported (the window answers at each report).
void largeFileInstall(bool random)
{
    const qsizetype size = random ? bench::Sized<qsizetype>(qsizetype(128) << 20, qsizetype(8) << 20)
                                  : bench::Sized<qsizetype>(qsizetype(256) << 20, qsizetype(16) << 20);
    const QByteArray name = "install_one_" + QByteArray::number(size >> 20) + (random ? "mb_random_file" : "mb_file");
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("large.msi"));
    {
        TestPackage p = TestPackage::standard();
        p.fileHashes = true;
        p.shortcuts.clear();
        p.files = {TestPackage::largeFile(QStringLiteral("large.bin"), size)};
        if (random)
            QRandomGenerator(80).fillRange(reinterpret_cast<quint32 *>(p.files[0].data.data()), size / 4);
        QString error;
        if (!p.build(path, &error)) {
            std::fprintf(stderr, "cannot build the package of one large file: %s\n", qPrintable(error));
            return;
        }
    }
    MSIHANDLE h = 0;
    if (MsiOpenPackageW(W(path).c_str(), &h) != 0) {
        std::fprintf(stderr, "cannot open the package of one large file\n");
        return;
    }
    MsiDoActionW(h, u"CostInitialize");
    MsiDoActionW(h, u"FileCost");
    MsiDoActionW(h, u"CostFinalize");
    MsiSetExternalUIRecord(&piecesHandler, 0x7FFF, nullptr, nullptr);
    unpackingPieces = 0;
    copying = placed = false;
    const bool peak = peer::ResetPeakMemory();
    const qint64 before = peer::ProcessMemory("VmRSS");
    QElapsedTimer t;
    t.start();
    const UINT r = MsiDoActionW(h, u"ExecuteAction");
    const double seconds = t.nsecsElapsed() / 1e9;
    const qint64 after = peer::ProcessMemory("VmHWM");
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(h);
    if (r != 0) {
        std::fprintf(stderr, "install of one large file failed: %u\n", r);
        return;
    }
    print((name + "_s").constData(), seconds);
    print((name + "_peak_growth_mb").constData(),
          peak && before > 0 && after > 0 ? double(after - before) / (1 << 20) : -1);
    print((name + "_unpacking_reports").constData(), double(unpackingPieces));
}

// The open of a package whose cabinet (one file of random bytes) is as
// large as the file: the growth of the peak resident memory over what was
// held before the open, for the package that opens and for one the package
// library refuses (then the storage says which stream, if any, is broken).
void largeCabinetOpen()
{
    const qsizetype size = bench::Sized<qsizetype>(qsizetype(48) << 20, qsizetype(8) << 20);
    const QByteArray name = "open_" + QByteArray::number(size >> 20) + "mb_random_cabinet";
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("cabinet.msi"));
    for (const bool refused : {false, true}) {
        {
            TestPackage p = TestPackage::standard();
            p.shortcuts.clear();
            p.files = {TestPackage::largeFile(QStringLiteral("large.bin"), size)};
            QRandomGenerator(80).fillRange(reinterpret_cast<quint32 *>(p.files[0].data.data()), size / 4);
            QString error;
            // The refused package has a code page the library does not know.
            if (!p.build(path, &error) || (refused && !TestPackage::setCodePage(path, 12345, &error))) {
                std::fprintf(stderr, "cannot build the package of a large cabinet: %s\n", qPrintable(error));
                return;
            }
        }
        const bool peak = peer::ResetPeakMemory();
        const qint64 before = peer::ProcessMemory("VmRSS");
        MSIHANDLE h = 0;
        const UINT r = MsiOpenPackageW(W(path).c_str(), &h);
        const qint64 after = peer::ProcessMemory("VmHWM");
        MsiCloseHandle(h);
        if ((r == 0) == refused) {
            std::fprintf(stderr, "the open of the package of a large cabinet ended %u\n", r);
            return;
        }
        print((name + (refused ? "_refused" : "") + "_peak_growth_mb").constData(),
              peak && before > 0 && after > 0 ? double(after - before) / (1 << 20) : -1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestSandbox sandbox;
    const QString path = sandbox.packagePath(QStringLiteral("big.msi"));
    QString error;
    if (!sandbox.isValid() || !bigPackage().build(path, &error)) {
        std::fprintf(stderr, "cannot build the package: %s\n", qPrintable(error));
        return 0;
    }
    const std::u16string wpath = W(path);
    const QByteArray only = qgetenv("BENCH_MSI_ENGINE_ONLY");
    const bool engineOnly = only == "engine";
    const bool filesOnly = engineOnly || only == "files";

    std::vector<double> opens;
    for (int i = 0; i < 5 && !filesOnly; ++i) {
        QElapsedTimer t;
        t.start();
        MSIHANDLE h = 0;
        const UINT r = MsiOpenPackageW(wpath.c_str(), &h);
        opens.push_back(t.nsecsElapsed() / 1e6);
        MsiCloseHandle(h);
        if (r != 0) {
            std::fprintf(stderr, "open failed: %u\n", r);
            return 0;
        }
    }
    if (!filesOnly)
        print("open_package_ms", median(opens));

    // Moving the install folder re-resolves the folders and recomputes the costs.
    if (!filesOnly) {
        MSIHANDLE h = 0;
        MsiOpenPackageW(wpath.c_str(), &h);
        MsiDoActionW(h, u"CostInitialize");
        MsiDoActionW(h, u"FileCost");
        MsiDoActionW(h, u"CostFinalize");
        std::vector<double> sets;
        for (int i = 0; i < 50; ++i) {
            const std::u16string folder = W(QStringLiteral("C:\\Program Files\\Bench%1\\").arg(i));
            QElapsedTimer t;
            t.start();
            MsiSetTargetPathW(h, u"INSTALLLOCATION", folder.c_str());
            sets.push_back(t.nsecsElapsed() / 1e6);
        }
        MsiCloseHandle(h);
        print("set_target_path_ms", median(sets));
    }

    // Install and remove everything, with a handler that reads every message,
    // beside the floor of the same work on the same file system: three rounds,
    // each the floor then the engine (so that both meet the disk as it is
    // then), the ratio taken in each round; the medians are printed.
    {
        const TestPackage big = bigPackage();
        std::vector<double> floorPlaces, floorRemoves, installs, removes, installRatios, removeRatios;
        std::vector<double> actsPlaces, actsRemoves, installActsRatios, removeActsRatios;
        std::vector<double> memoryPlaces, installMemoryRatios;
        // The floors read the package's cabinet as the engine does, the
        // package opened before (as the engine's is, outside its time).
        GError *err = nullptr;
        LibmsiDatabase *db = libmsi_database_new(path.toLocal8Bit().constData(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
        g_clear_error(&err);
        if (!db) {
            std::fprintf(stderr, "cannot open the package for the floor\n");
            return 0;
        }
        for (int round = 0; round < 3; ++round) {
            const Floor floor = engineOnly ? Floor() : durableFloor(sandbox.root(), big, round, false, db);
            floorPlaces.push_back(floor.place);
            floorRemoves.push_back(floor.remove);
            const Floor actsFloor = engineOnly ? Floor() : durableFloor(sandbox.root(), big, round, true, db);
            actsPlaces.push_back(actsFloor.place);
            actsRemoves.push_back(actsFloor.remove);
            const Floor memoryFloor = engineOnly ? Floor() : durableFloor(sandbox.root() + "/memory", big, round);
            memoryPlaces.push_back(memoryFloor.place);
            MsiSetExternalUIRecord(&countingHandler, 0x7FFF, nullptr, nullptr);
            for (const bool remove : {false, true}) {
                UINT r = 0;
                const double seconds = timedExecute(wpath, remove, &r);
                if (r != 0) {
                    std::fprintf(stderr, "%s failed: %u\n", remove ? "remove" : "install", r);
                    return 0;
                }
                const double over = remove ? floor.remove : floor.place;
                (remove ? removes : installs).push_back(seconds);
                (remove ? removeRatios : installRatios).push_back(over > 0 ? seconds / over : -1);
                const double overActs = remove ? actsFloor.remove : actsFloor.place;
                (remove ? removeActsRatios : installActsRatios).push_back(overActs > 0 ? seconds / overActs : -1);
                if (!remove)
                    installMemoryRatios.push_back(memoryFloor.place > 0 ? seconds / memoryFloor.place : -1);
            }
            MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
        }
        print("floor_place_10k_files_s", median(floorPlaces));
        print("floor_remove_10k_files_s", median(floorRemoves));
        print("install_10k_files_s", median(installs));
        print("install_over_floor", median(installRatios));
        print("remove_10k_files_s", median(removes));
        print("remove_over_floor", median(removeRatios));
        print("floor_acts_place_10k_files_s", median(actsPlaces));
        print("floor_acts_remove_10k_files_s", median(actsRemoves));
        print("install_over_acts_floor", median(installActsRatios));
        print("remove_over_acts_floor", median(removeActsRatios));
        print("floor_place_10k_files_from_memory_s", median(memoryPlaces));
        print("install_over_floor_from_memory", median(installMemoryRatios));
        g_object_unref(db);
    }
    if (filesOnly)
        return 0;

    // Each new folder of a deep chain is made and checked once.
    {
        TestSandbox deepSandbox;
        const QString deepPath = deepSandbox.packagePath(QStringLiteral("deep.msi"));
        if (!deepPackage().build(deepPath, &error)) {
            std::fprintf(stderr, "cannot build the deep package: %s\n", qPrintable(error));
            return 0;
        }
        UINT r = 0;
        const double seconds = timedExecute(W(deepPath), false, &r);
        if (r != 0) {
            std::fprintf(stderr, "deep install failed: %u\n", r);
            return 0;
        }
        print("install_1000_nested_folders_s", seconds);
    }

    largeFileInstall(false);
    largeFileInstall(true);
    largeCabinetOpen();

    {
        TestSandbox propertySandbox;
        propertyOpens(propertySandbox);
    }

    // Costing grows with the number of chained folders, not with its square.
    {
        TestSandbox chainSandbox;
        const double c1000 = costingSeconds(chainSandbox, 1000);
        const double c3000 = costingSeconds(chainSandbox, 3000);
        const double c10000 = costingSeconds(chainSandbox, 10000);
        print("costing_1000_chained_dirs_s", c1000);
        print("costing_3000_chained_dirs_s", c3000);
        print("costing_10000_chained_dirs_s", c10000);
        print("costing_10000_over_1000", c1000 > 0 ? c10000 / c1000 : -1);
    }
    return 0;
}
