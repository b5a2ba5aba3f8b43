#include "cabinet.h"

#include "sandbox.h"

#include <libgcab.h>

namespace winmsi {

namespace {
struct Choice {
    const QHash<QString, int> *wanted;
    const std::function<bool()> *between;
    GCancellable *cancellable;
    bool stopped = false;
};

// Called by libgcab before each file of a folder is unpacked: the piece
// boundary where the caller is asked whether to go on. A stop cancels the
// library's reads, so it returns before the next data block.
gboolean chooseFile(GCabFile *file, gpointer data)
{
    auto *choice = static_cast<Choice *>(data);
    if (choice->stopped)
        return FALSE;
    if (*choice->between && !(*choice->between)()) {
        choice->stopped = true;
        g_cancellable_cancel(choice->cancellable);
        return FALSE;
    }
    return choice->wanted->contains(QString::fromUtf8(gcab_file_get_name(file)));
}
quint32 le(const QByteArray &b, qint64 at, int bytes)
{
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uchar(b[qsizetype(at + i)]);
    return v;
}

// A folder that says its data is stored as it is ("no compression") holds
// data blocks whose stored and unpacked lengths are equal: a block that says
// otherwise holds compressed bytes, which would be placed as zeros. The
// reason, or empty; the rest of the layout is libgcab's to judge.
QString storedFolderLies(const QByteArray &cab)
{
    if (cab.size() < 36 || !cab.startsWith("MSCF"))
        return QString();
    const int folders = int(le(cab, 26, 2));
    const int flags = int(le(cab, 30, 2));
    qint64 at = 36;
    int folderReserve = 0, dataReserve = 0;
    if (flags & 0x0004) { // reserved areas
        if (at + 4 > cab.size())
            return QString();
        const int headerReserve = int(le(cab, at, 2));
        folderReserve = uchar(cab[qsizetype(at + 2)]);
        dataReserve = uchar(cab[qsizetype(at + 3)]);
        at += 4 + headerReserve;
    }
    for (int names = ((flags & 0x0001) ? 2 : 0) + ((flags & 0x0002) ? 2 : 0); names > 0; --names) {
        const qsizetype end = at < cab.size() ? cab.indexOf('\0', qsizetype(at)) : -1;
        if (end < 0)
            return QString();
        at = end + 1;
    }
    for (int f = 0; f < folders; ++f, at += 8 + folderReserve) {
        if (at + 8 > cab.size())
            return QString();
        const quint32 dataStart = le(cab, at, 4);
        const int blocks = int(le(cab, at + 4, 2));
        if ((le(cab, at + 6, 2) & 0x000F) != 0) // compressed: libgcab checks its blocks
            continue;
        qint64 block = dataStart;
        for (int b = 0; b < blocks; ++b) {
            if (block + 8 > cab.size())
                return QString();
            const quint32 stored = le(cab, block + 4, 2);
            const quint32 unpacked = le(cab, block + 6, 2);
            if (stored != unpacked)
                return QStringLiteral("folder %1 says it is not compressed, but its data block %2 holds %3 bytes "
                                      "for %4")
                    .arg(f + 1)
                    .arg(b + 1)
                    .arg(stored)
                    .arg(unpacked);
            block += 8 + dataReserve + stored;
        }
    }
    return QString();
}

} // namespace

bool extractCabinet(const QByteArray &cabinet, const QHash<QString, int> &wanted, const QString &folder,
                    const std::function<QString(int, const QByteArray &)> &verify, QSet<int> *extracted,
                    QString *error, bool *lies, const std::function<bool()> &between)
{
    *lies = false;
    const QString stored = storedFolderLies(cabinet);
    if (!stored.isEmpty()) {
        *lies = true;
        if (error)
            *error = stored;
        return false;
    }
    GInputStream *in = g_memory_input_stream_new_from_data(cabinet.constData(), cabinet.size(), nullptr);
    GCabCabinet *cab = gcab_cabinet_new();
    GCancellable *cancellable = g_cancellable_new();
    Choice choice{&wanted, &between, cancellable};
    GError *err = nullptr;
    // Into memory (no path): the library itself never writes a file.
    bool ok = gcab_cabinet_load(cab, in, nullptr, &err)
        && gcab_cabinet_extract_simple(cab, nullptr, chooseFile, &choice, cancellable, &err);
    QString why;
    if (choice.stopped) {
        ok = false;
        why = QStringLiteral("the unpacking was stopped");
    } else if (!ok) {
        why = err ? QString::fromUtf8(err->message) : QStringLiteral("cabinet error");
        *lies = true; // the cabinet itself does not read
    }
    GPtrArray *folders = ok ? gcab_cabinet_get_folders(cab) : nullptr;
    for (guint i = 0; ok && folders && i < folders->len; ++i) {
        GSList *files = gcab_folder_get_files(static_cast<GCabFolder *>(g_ptr_array_index(folders, i)));
        for (GSList *l = files; ok && l; l = l->next) {
            GCabFile *file = static_cast<GCabFile *>(l->data);
            const auto it = wanted.find(QString::fromUtf8(gcab_file_get_name(file)));
            GBytes *bytes = it == wanted.end() ? nullptr : gcab_file_get_bytes(file);
            if (!bytes)
                continue;
            if (between && !between()) {
                ok = false;
                why = QStringLiteral("the unpacking was stopped");
                break;
            }
            gsize size = 0;
            const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
            const QByteArray content = QByteArray::fromRawData(data, qsizetype(size));
            why = verify ? verify(*it, content) : QString();
            if (!why.isEmpty()) {
                ok = false;
                *lies = true;
            } else {
                ok = sandbox::writeFile(folder + QLatin1Char('/') + QString::number(*it), content, &why);
            }
            if (ok)
                extracted->insert(*it);
            // The bytes are written: let them go before the next file.
            GBytes *none = g_bytes_new_static("", 0);
            gcab_file_set_bytes(file, none);
            g_bytes_unref(none);
        }
        g_slist_free(files);
    }
    if (!ok && error)
        *error = why;
    g_clear_error(&err);
    g_object_unref(cancellable);
    g_object_unref(cab);
    g_object_unref(in);
    return ok;
}

} // namespace winmsi
