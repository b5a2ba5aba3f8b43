/*
 * Finds out whether secrets can be seen in memory that a core dump would take. Mappings reads a
 * process's /proc smaps into address ranges with their permissions, names and VmFlags.
 * FoundWhereADumpTakes reads each range that a dump would include through /proc/<pid>/mem and
 * searches it for every Pattern. Each Pattern keeps its bytes in the OpenSSL secure heap.
 * SettingsSecrets makes random secrets, writes them into a settings file and adds them as
 * patterns, so a test can look for them in a process that reads that file.
 */
#include "dumpscan.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace DumpScan {

bool Mapping::NoDumpHolds() const
{
    // "dd" is the kernel's VmFlags mark for pages excluded from core dumps.
    return flags.split(' ').contains("dd");
}

QList<Mapping> Mappings(qint64 pid)
{
    QList<Mapping> mappings;
    // A pid of 0 means the calling process.
    QFile smaps(pid ? QStringLiteral("/proc/%1/smaps").arg(pid) : QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return mappings;
    const QList<QByteArray> lines = smaps.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // A VmFlags line belongs to the mapping whose header line came before it; a VmFlags line
        // that comes before any header is dropped.
        if (line.startsWith("VmFlags:")) {
            if (!mappings.isEmpty())
                mappings.last().flags = line.mid(8).simplified();
            continue;
        }
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        // Only header lines such as "7f00-7f10 rw-p 0 00:00 0 [heap]" have a dash before the first
        // space; attribute lines like "Size: 4 kB" fail this test.
        if (dash <= 0 || space <= dash)
            continue;
        bool startOk = false;
        bool endOk = false;
        Mapping mapping;
        mapping.start = quintptr(line.left(dash).toULongLong(&startOk, 16));
        mapping.end = quintptr(line.mid(dash + 1, space - dash - 1).toULongLong(&endOk, 16));
        if (!startOk || !endOk)
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        mapping.perms = fields.value(1);
        // Fields from the sixth onward are joined again, so a path that contains spaces survives,
        // with runs of spaces collapsed to one.
        mapping.name = fields.size() > 5 ? fields.mid(5).join(' ') : QByteArray();
        mappings.append(mapping);
    }
    return mappings;
}

bool InPagesNoDumpHolds(const void* address)
{
    const quintptr at = quintptr(address);
    for (const Mapping& mapping : Mappings(0)) {
        if (at >= mapping.start && at < mapping.end)
            return mapping.NoDumpHolds();
    }
    // An address outside every mapping, or an unreadable smaps, gives false.
    return false;
}

Pattern::Pattern(const char* name, const void* bytes, size_t size) : name(name), size(size)
{
    data = static_cast<char*>(OPENSSL_secure_malloc(size));
    std::memcpy(data, bytes, size);
}

Pattern::~Pattern()
{
    OPENSSL_secure_clear_free(data, size);
}

void AddForms(Patterns* patterns, const char* name, const SecretText& secret)
{
    QString text = secret.Text();
    // The UTF-16 form is two bytes per QChar, so a 32-digit secret gives a 64-byte pattern here
    // and a 32-byte pattern in UTF-8.
    patterns->push_back(std::make_unique<Pattern>(name, text.constData(), size_t(text.size()) * sizeof(QChar)));
    QByteArray utf8 = text.toUtf8();
    patterns->push_back(std::make_unique<Pattern>(name, utf8.constData(), size_t(utf8.size())));
    SecretMemory::Wipe(utf8);
    SecretMemory::Wipe(text);
}

QStringList FoundWhereADumpTakes(qint64 pid, const Patterns& patterns, bool* refused)
{
    if (refused)
        *refused = false;
    QStringList found;
    constexpr size_t kChunk = 1 << 20;
    constexpr size_t kOverlap = 256;
    // The scan buffer is marked MADV_DONTDUMP and is skipped when scanning the process itself, so
    // copies of the patterns read into it are never reported.
    void* buffer = mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED)
        return {QStringLiteral("no buffer")};
    madvise(buffer, kChunk + kOverlap, MADV_DONTDUMP);
    const QByteArray memPath = pid ? QByteArray("/proc/") + QByteArray::number(pid) + "/mem" : QByteArray("/proc/self/mem");
    const int mem = ::open(memPath.constData(), O_RDONLY);
    if (mem < 0) {
        if (refused)
            *refused = errno == EACCES || errno == EPERM;
        munmap(buffer, kChunk + kOverlap);
        return {QStringLiteral("%1 unreadable").arg(QString::fromLatin1(memPath))};
    }
    char* const bytes = static_cast<char*>(buffer);
    for (const Mapping& mapping : Mappings(pid)) {
        const bool ours = !pid && quintptr(buffer) >= mapping.start && quintptr(buffer) < mapping.end;
        if (ours || mapping.NoDumpHolds() || !mapping.perms.startsWith('r') || mapping.name == "[vvar]"
            || mapping.name == "[vsyscall]")
            continue;
        size_t carried = 0;
        // Each read lands after the bytes carried over from the previous chunk. For a 2.5 MiB
        // mapping the reads are 1 MiB, 1 MiB and 0.5 MiB, and the second search covers 1 MiB plus
        // 256 bytes.
        for (quintptr at = mapping.start; at < mapping.end; at += kChunk) {
            const size_t want = size_t(qMin<quintptr>(kChunk, mapping.end - at));
            const ssize_t got = pread(mem, bytes + carried, want, off_t(at));
            if (got <= 0) {
                // A failed read drops the carry, so a pattern is never matched across a gap.
                carried = 0;
                continue;
            }
            const size_t size = carried + size_t(got);
            for (const auto& pattern : patterns) {
                if (memmem(bytes, size, pattern->data, pattern->size)) {
                    const QString where = QStringLiteral("%1 (%2 bytes) in %3")
                                              .arg(QLatin1String(pattern->name))
                                              .arg(pattern->size)
                                              .arg(mapping.name.isEmpty() ? QStringLiteral("[anonymous]")
                                                                          : QString::fromLatin1(mapping.name));
                    // The same pattern found in the same named mapping is reported once, however
                    // many chunks hold it.
                    if (!found.contains(where))
                        found.append(where);
                }
            }
            // Keeping the last 256 bytes lets a match that starts up to 256 bytes before a chunk
            // boundary be found in the next search.
            carried = qMin(kOverlap, size);
            std::memmove(bytes, bytes + size - carried, carried);
        }
    }
    ::close(mem);
    munmap(buffer, kChunk + kOverlap);
    return found;
}

namespace {

// 32 random hexadecimal digits, made in the secure heap.
SecretText RandomSecret()
{
    QString text(32, Qt::Uninitialized);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        text[i] = QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]);
    SecretText secret(text);
    // The plain QString copy is wiped once the SecretText holds the value.
    SecretMemory::Wipe(text);
    return secret;
}

} // namespace

SettingsSecrets::SettingsSecrets()
    : databaseKey(RandomSecret()), walletPassPhrase(RandomSecret()), walletDatabaseKey(RandomSecret()),
      resetCode(RandomSecret()), resetPassword(RandomSecret()),
      phone(QStringLiteral("8-800-TEST-%1").arg(QCoreApplication::applicationPid()))
{
}

bool SettingsSecrets::Write(const QString& path) const
{
    // Made in one buffer that never grows, each secret's copy wiped.
    QString text;
    text.reserve(4096);
    const auto secret = [&text](const SecretText& value) {
        QString copy = value.Text();
        text += copy;
        SecretMemory::Wipe(copy);
    };
    text += QLatin1String("[database]\nkey = ");
    secret(databaseKey);
    text += QLatin1String("\n[wallet]\npoint_id = 11\nkey_pass_phrase = ");
    secret(walletPassPhrase);
    text += QLatin1String("\ndatabase_key = ");
    secret(walletDatabaseKey);
    text += QLatin1String("\n[servers]\ngroup0 = 127.0.0.1\ngroup1 = 127.0.0.1\ngroup2 = 127.0.0.1\n"
                          "group3 = 127.0.0.1\ngroup4 = 127.0.0.1\ngroup5 = 127.0.0.1\n"
                          "[administrator]\nreset_code = ");
    secret(resetCode);
    text += QLatin1String("\nreset_password = ");
    secret(resetPassword);
    text += QLatin1String("\n[receipt]\nsupport_phone = ") + phone + QLatin1Char('\n');
    QByteArray bytes = text.toUtf8();
    SecretMemory::Wipe(text);
    QFile file(path);
    // The file is opened Unbuffered so QFile keeps no copy of the bytes. The result is false if
    // opening, a full write or restricting the file to its owner fails, and the bytes are wiped in
    // every case.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(bytes) == bytes.size()
                         && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    SecretMemory::Wipe(bytes);
    return written;
}

void SettingsSecrets::AddTo(Patterns* patterns) const
{
    // Five secrets, each in two encodings, add ten patterns.
    AddForms(patterns, "database key", databaseKey);
    AddForms(patterns, "wallet key pass phrase", walletPassPhrase);
    AddForms(patterns, "wallet database key", walletDatabaseKey);
    AddForms(patterns, "reset code", resetCode);
    AddForms(patterns, "reset password", resetPassword);
}

} // namespace DumpScan
