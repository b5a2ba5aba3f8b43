// libFuzzer target for the update archive reader: any byte string must give
// either a list of sound entries or an empty list with a reason, never a crash,
// an overread or an unbounded allocation.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray archive = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    Archiver archiver;
    const ArchiveLimits limits = archiver.Limits();
    const QList<ArchiveEntry> entries = archiver.UnpackData(archive);

    if (entries.isEmpty() && archiver.LastError().isEmpty())
        std::abort(); // a refusal always says why
    qint64 total = 0;
    for (const ArchiveEntry& entry : entries) {
        if (!Archiver::IsBareName(entry.name))
            std::abort(); // a name that could leave its folder got through
        if (entry.data.size() > limits.maxEntryBytes)
            std::abort();
        total += entry.data.size();
    }
    if (total > limits.maxTotalBytes || entries.size() > limits.maxEntries)
        std::abort();
    return 0;
}
