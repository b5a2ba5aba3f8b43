#include "cabinet.h"

#include "sandbox.h"

#include <libgcab.h>

namespace winmsi {

namespace {
gboolean chooseFile(GCabFile *file, gpointer data)
{
    const auto *wanted = static_cast<const QHash<QString, int> *>(data);
    return wanted->contains(QString::fromUtf8(gcab_file_get_name(file)));
}
} // namespace

bool extractCabinet(const QByteArray &cabinet, const QHash<QString, int> &wanted, const QString &folder,
                    const std::function<QString(int, const QByteArray &)> &verify, QSet<int> *extracted,
                    QString *error, bool *lies)
{
    *lies = false;
    GInputStream *in = g_memory_input_stream_new_from_data(cabinet.constData(), cabinet.size(), nullptr);
    GCabCabinet *cab = gcab_cabinet_new();
    GError *err = nullptr;
    // Into memory (no path): the library itself never writes a file.
    bool ok = gcab_cabinet_load(cab, in, nullptr, &err)
        && gcab_cabinet_extract_simple(cab, nullptr, chooseFile, const_cast<QHash<QString, int> *>(&wanted),
                                       nullptr, &err);
    QString why;
    if (!ok) {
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
    g_object_unref(cab);
    g_object_unref(in);
    return ok;
}

} // namespace winmsi
