#ifndef WINPLAT_RESOURCES_H
#define WINPLAT_RESOURCES_H

#include <QByteArray>
#include <QList>
#include <QString>

class QFile;

#include <cstdint>

// Resources of a program file. On Linux they live in a container appended to
// the end of the file (the loader never reads past the program's own parts):
// the entries' bytes, a directory of (type, id, language, place, size), and a
// fixed trailer that marks the container. Types are names ("MSI", "PNG") or
// numbers written "#n" (RT_VERSION is "#16").
namespace winplat {

extern const char* const RT_VERSION;  // "#16"

struct ResourceEntry
{
    QString type;
    std::uint16_t id = 0;
    std::uint16_t language = 0;
    QByteArray data;
};

// The running program's own file; a test may point it at another file.
QString GetModuleFileName();
void SetModuleFileNameForTesting(const QString& path);  // empty restores the real one

// Reads one resource of a program file (the running one when path is empty).
// With a language of -1 any language matches, language 0 first. False with
// the last error set when the file, the type or the id is missing.
bool LoadResource(const QString& path, const QString& type, int id, QByteArray* data, int language = -1);
// Finds one resource in a program file open for reading, without reading its
// bytes: where they start in the file and how many there are. Same matching
// and errors as LoadResource; a reader streams the bytes itself.
bool FindResource(QFile& file, const QString& type, int id, std::int64_t* offset, std::int64_t* size,
                  int language = -1);
// The list of resources of a file, without their bytes; false for a file whose
// container is damaged (a file without one has none).
bool ListResources(const QString& path, QList<ResourceEntry>* entries);

// Replacing resources of a file: begin, any number of updates (an empty data
// deletes the entry), end. The file is rewritten only by EndUpdateResource
// without discard, atomically, keeping its mode; an end with discard, or any
// failure, leaves it as it was. The handle is freed by EndUpdateResource.
class ResourceUpdate;
ResourceUpdate* BeginUpdateResource(const QString& path, bool deleteExisting);
bool UpdateResource(ResourceUpdate* update, const QString& type, int id, int language, const QByteArray& data);
bool EndUpdateResource(ResourceUpdate* update, bool discard);
// As UpdateResource, with the first size bytes of a file open for reading as
// the data: they are copied from it when the update ends, never held in
// memory whole. The file must stay open until EndUpdateResource returns; a
// file that has become shorter by then fails the end (ERROR_HANDLE_EOF).
bool UpdateResourceFromFile(ResourceUpdate* update, const QString& type, int id, int language, QFile* file,
                            std::int64_t size);

// Copies a file in full, replacing an existing target unless failIfExists;
// the copy is written beside the target and renamed into place, with the
// source's mode. False with the last error set.
bool CopyFile(const QString& from, const QString& to, bool failIfExists);

// True when both paths name the same existing file.
bool SameFile(const QString& a, const QString& b);

} // namespace winplat

#endif // WINPLAT_RESOURCES_H
