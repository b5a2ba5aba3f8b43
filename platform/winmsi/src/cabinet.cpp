#include "cabinet.h"

#include <libgcab.h>

namespace winmsi {

namespace {
struct ExtractState {
    const QHash<QString, int> *wanted;
    QSet<int> *extracted;
};

gboolean chooseFile(GCabFile *file, gpointer data)
{
    auto *st = static_cast<ExtractState *>(data);
    const QString name = QString::fromUtf8(gcab_file_get_name(file));
    auto it = st->wanted->find(name);
    if (it == st->wanted->end())
        return FALSE;
    gcab_file_set_extract_name(file, QByteArray::number(*it).constData());
    st->extracted->insert(*it);
    return TRUE;
}
} // namespace

bool extractCabinet(const QByteArray &cabinet, const QHash<QString, int> &wanted, const QString &folder,
                    QSet<int> *extracted, QString *error)
{
    GInputStream *in = g_memory_input_stream_new_from_data(cabinet.constData(), cabinet.size(), nullptr);
    GCabCabinet *cab = gcab_cabinet_new();
    GError *err = nullptr;
    bool ok = gcab_cabinet_load(cab, in, nullptr, &err);
    if (ok) {
        ExtractState st{&wanted, extracted};
        GFile *dest = g_file_new_for_path(folder.toLocal8Bit().constData());
        ok = gcab_cabinet_extract_simple(cab, dest, chooseFile, &st, nullptr, &err);
        g_object_unref(dest);
    }
    if (!ok && error)
        *error = err ? QString::fromUtf8(err->message) : QStringLiteral("cabinet error");
    g_clear_error(&err);
    g_object_unref(cab);
    g_object_unref(in);
    return ok;
}

} // namespace winmsi
