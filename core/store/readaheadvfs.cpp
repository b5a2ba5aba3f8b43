#include "core/store/readaheadvfs.h"

#include <sqlcipher/sqlite3.h>

#include <cstdlib>
#include <cstring>

namespace journalrows {

namespace {

const char kName[] = "kestrum-readahead";
// The span read at once: many pages for one system call, small enough that
// a page read alone (an index's page between two runs) costs little more.
constexpr int kSpan = 128 * 1024;

// The database file opened through this layer: its own head, then the
// default layer's file object (at `inner`, in the same allocation).
struct ReadAheadFile
{
    sqlite3_file base;
    sqlite3_file* inner;
    unsigned char* span;
    sqlite3_int64 spanStart;
    int spanLength;
};

constexpr int kHeadSize = int((sizeof(ReadAheadFile) + 7) & ~size_t(7));

sqlite3_vfs* Below(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

ReadAheadFile* Own(sqlite3_file* file)
{
    return reinterpret_cast<ReadAheadFile*>(file);
}

sqlite3_file* Inner(sqlite3_file* file)
{
    return Own(file)->inner;
}

void Drop(sqlite3_file* file)
{
    Own(file)->spanLength = 0;
}

int Close(sqlite3_file* file)
{
    ReadAheadFile* own = Own(file);
    const int closed = own->inner->pMethods ? own->inner->pMethods->xClose(own->inner) : SQLITE_OK;
    std::free(own->span);
    own->span = nullptr;
    own->spanLength = 0;
    return closed;
}

// Whether the span holds [offset, offset + amount): copied out when it does.
bool FromSpan(ReadAheadFile* own, void* buffer, int amount, sqlite3_int64 offset)
{
    if (own->spanLength <= 0 || offset < own->spanStart || offset + amount > own->spanStart + own->spanLength)
        return false;
    std::memcpy(buffer, own->span + (offset - own->spanStart), size_t(amount));
    return true;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    ReadAheadFile* own = Own(file);
    sqlite3_file* inner = own->inner;
    if (amount <= 0 || amount > kSpan / 2 || offset < 0)
        return inner->pMethods->xRead(inner, buffer, amount, offset);
    if (FromSpan(own, buffer, amount, offset))
        return SQLITE_OK;
    own->spanLength = 0;
    if (!own->span && !(own->span = static_cast<unsigned char*>(std::malloc(kSpan))))
        return inner->pMethods->xRead(inner, buffer, amount, offset);
    // The span that holds the read, aligned, as far as the file goes: a read
    // past the end is the layer below's (it says short, with zeros).
    sqlite3_int64 size = 0;
    if (inner->pMethods->xFileSize(inner, &size) != SQLITE_OK)
        return inner->pMethods->xRead(inner, buffer, amount, offset);
    sqlite3_int64 start = offset - offset % kSpan;
    if (offset + amount > start + kSpan)
        start = offset;
    const sqlite3_int64 length = size - start < kSpan ? size - start : kSpan;
    if (offset + amount > start + length)
        return inner->pMethods->xRead(inner, buffer, amount, offset);
    if (inner->pMethods->xRead(inner, own->span, int(length), start) != SQLITE_OK)
        return inner->pMethods->xRead(inner, buffer, amount, offset);
    own->spanStart = start;
    own->spanLength = int(length);
    FromSpan(own, buffer, amount, offset);
    return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    Drop(file);
    return Inner(file)->pMethods->xWrite(Inner(file), buffer, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size)
{
    Drop(file);
    return Inner(file)->pMethods->xTruncate(Inner(file), size);
}

int Sync(sqlite3_file* file, int flags)
{
    Drop(file);
    return Inner(file)->pMethods->xSync(Inner(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return Inner(file)->pMethods->xFileSize(Inner(file), size);
}

int Lock(sqlite3_file* file, int level)
{
    Drop(file);
    return Inner(file)->pMethods->xLock(Inner(file), level);
}

int Unlock(sqlite3_file* file, int level)
{
    Drop(file);
    return Inner(file)->pMethods->xUnlock(Inner(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved)
{
    return Inner(file)->pMethods->xCheckReservedLock(Inner(file), reserved);
}

int FileControl(sqlite3_file* file, int operation, void* argument)
{
    Drop(file);
    return Inner(file)->pMethods->xFileControl(Inner(file), operation, argument);
}

int SectorSize(sqlite3_file* file)
{
    return Inner(file)->pMethods->xSectorSize(Inner(file));
}

int DeviceCharacteristics(sqlite3_file* file)
{
    return Inner(file)->pMethods->xDeviceCharacteristics(Inner(file));
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped)
{
    return Inner(file)->pMethods->xShmMap(Inner(file), region, size, extend, mapped);
}

// A read transaction of the log's mode begins and ends with a lock of its
// index: what the span holds is of the transaction that read it.
int ShmLock(sqlite3_file* file, int offset, int count, int flags)
{
    Drop(file);
    return Inner(file)->pMethods->xShmLock(Inner(file), offset, count, flags);
}

void ShmBarrier(sqlite3_file* file)
{
    Inner(file)->pMethods->xShmBarrier(Inner(file));
}

int ShmUnmap(sqlite3_file* file, int deleting)
{
    Drop(file);
    return Inner(file)->pMethods->xShmUnmap(Inner(file), deleting);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pages)
{
    Drop(file);
    return Inner(file)->pMethods->xFetch(Inner(file), offset, amount, pages);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pages)
{
    return Inner(file)->pMethods->xUnfetch(Inner(file), offset, pages);
}

const sqlite3_io_methods kMethods = {
    3,        Close,    Read,       Write,    Truncate, Sync,    FileSize, Lock,  Unlock,
    CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
    ShmUnmap, Fetch,    Unfetch,
};

// Only the main database file opened to be read is this layer's; every other
// file (the log, a journal, a temporary file) is opened by the layer below
// into the same place, and is its file as it stands.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    sqlite3_vfs* below = Below(vfs);
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !(flags & SQLITE_OPEN_READONLY))
        return below->xOpen(below, name, file, flags, outFlags);
    ReadAheadFile* own = Own(file);
    std::memset(own, 0, sizeof(ReadAheadFile));
    own->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeadSize);
    const int opened = below->xOpen(below, name, own->inner, flags, outFlags);
    const sqlite3_io_methods* innerMethods = own->inner->pMethods;
    // Closed through this layer whenever the layer below set its methods
    // (SQLite closes a file whose methods are set, even one that failed).
    // Methods of an older form than these are the layer below's alone.
    if (innerMethods && innerMethods->iVersion < kMethods.iVersion) {
        if (innerMethods->xClose)
            innerMethods->xClose(own->inner);
        own->inner->pMethods = nullptr;
        file->pMethods = nullptr;
        return below->xOpen(below, name, file, flags, outFlags);
    }
    file->pMethods = innerMethods ? &kMethods : nullptr;
    return opened;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync)
{
    return Below(vfs)->xDelete(Below(vfs), name, sync);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    return Below(vfs)->xAccess(Below(vfs), name, flags, result);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return Below(vfs)->xFullPathname(Below(vfs), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name)
{
    return Below(vfs)->xDlOpen(Below(vfs), name);
}

void DlError(sqlite3_vfs* vfs, int size, char* out)
{
    Below(vfs)->xDlError(Below(vfs), size, out);
}

void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
{
    return Below(vfs)->xDlSym(Below(vfs), library, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* library)
{
    Below(vfs)->xDlClose(Below(vfs), library);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out)
{
    return Below(vfs)->xRandomness(Below(vfs), size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds)
{
    return Below(vfs)->xSleep(Below(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* now)
{
    return Below(vfs)->xCurrentTime(Below(vfs), now);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    return Below(vfs)->xGetLastError(Below(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    return Below(vfs)->xCurrentTimeInt64(Below(vfs), now);
}

int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return Below(vfs)->xSetSystemCall(Below(vfs), name, call);
}

sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return Below(vfs)->xGetSystemCall(Below(vfs), name);
}

const char* NextSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return Below(vfs)->xNextSystemCall(Below(vfs), name);
}

sqlite3_vfs* Register()
{
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    // A layer below of the form these calls pass on (the unix one is).
    if (!below || below->iVersion < 3)
        return nullptr;
    static sqlite3_vfs layer;
    layer.iVersion = 3;
    layer.szOsFile = kHeadSize + below->szOsFile;
    layer.mxPathname = below->mxPathname;
    layer.zName = kName;
    layer.pAppData = below;
    layer.xOpen = Open;
    layer.xDelete = Delete;
    layer.xAccess = Access;
    layer.xFullPathname = FullPathname;
    layer.xDlOpen = DlOpen;
    layer.xDlError = DlError;
    layer.xDlSym = DlSym;
    layer.xDlClose = DlClose;
    layer.xRandomness = Randomness;
    layer.xSleep = Sleep;
    layer.xCurrentTime = CurrentTime;
    layer.xGetLastError = GetLastError;
    layer.xCurrentTimeInt64 = CurrentTimeInt64;
    layer.xSetSystemCall = SetSystemCall;
    layer.xGetSystemCall = GetSystemCall;
    layer.xNextSystemCall = NextSystemCall;
    return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? &layer : nullptr;
}

} // namespace

const char* ReadAheadVfs()
{
    static sqlite3_vfs* const registered = Register();
    return registered ? registered->zName : nullptr;
}

void UnwrapReadAhead(sqlite3_vfs** vfs, sqlite3_file** file)
{
    if (!vfs || !*vfs || (*vfs)->xOpen != Open)
        return;
    *vfs = Below(*vfs);
    if (file && *file && (*file)->pMethods == &kMethods)
        *file = Inner(*file);
}

} // namespace journalrows
