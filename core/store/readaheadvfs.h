#ifndef READAHEADVFS_H
#define READAHEADVFS_H

struct sqlite3_file;
struct sqlite3_vfs;

namespace journalrows {

// A file system layer over SQLite's default one for connections that only
// read the store's file, page after page, in long runs (the journal's
// readers): a read of the database file itself is served from a span of the
// file read at once (one system call for many pages instead of one a page).
// Everything else (the write-ahead log, its index, locks, sizes, writes) is
// the default layer's, unchanged. The span holds only what one read
// transaction may read: it is dropped whenever the connection's locks on the
// file or its log's index change (every read transaction begins and ends
// so), and at any write, truncation, sync or file control. The bytes are the
// file's as stored (encrypted pages, never a page in the clear).
//
// Its name for sqlite3_open_v2, registered once (never the default); null
// when it could not be registered (the caller opens through the default).
const char* ReadAheadVfs();

// The default layer's file system and file under a connection's `vfs` and
// main database `file` when they are this layer's (left as they are when
// not): what the layer below holds for the file (its descriptor) is read
// there.
void UnwrapReadAhead(sqlite3_vfs** vfs, sqlite3_file** file);

} // namespace journalrows

#endif // READAHEADVFS_H
