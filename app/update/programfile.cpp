/*
 * Decides whether a program image could be started on this machine and carries a given marker:
 * Problem returns an empty string when it does, otherwise an English reason. It compares the ELF
 * identity with this build's word size and byte order and the machine with the running process's
 * own header, then checks the program headers, whether the image can be started, and the section
 * table, and finally searches the .rodata sections for the marker. Offsets taken from the file are
 * held to the file's size with Within before bytes are copied from them.
 */
#include "programfile.h"

#include <QFile>

#include <cstring>
#include <elf.h>

namespace {

#if defined(__LP64__) || defined(_LP64)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Shdr = Elf64_Shdr;
constexpr unsigned char NativeClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Shdr = Elf32_Shdr;
constexpr unsigned char NativeClass = ELFCLASS32;
#endif

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr unsigned char NativeData = ELFDATA2LSB;
#else
constexpr unsigned char NativeData = ELFDATA2MSB;
#endif

// The machine this process runs as: its own file's header says it.
int NativeMachine()
{
    // Read once and kept for the process; -1 when the running executable cannot be read, which no
    // e_machine value matches, so every image is then refused.
    static const int machine = []() {
        QFile self(QStringLiteral("/proc/self/exe"));
        if (!self.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray head = self.read(sizeof(Ehdr));
        if (head.size() != int(sizeof(Ehdr)))
            return -1;
        Ehdr header;
        std::memcpy(&header, head.constData(), sizeof(header));
        return int(header.e_machine);
    }();
    return machine;
}

bool Within(quint64 offset, quint64 size, quint64 total)
{
    // Written as a subtraction so that offset + size cannot wrap: offset 10 and size 2^64 - 5 in a
    // 100-byte file fail here, though their sum would wrap to 5.
    return offset <= total && size <= total - offset;
}

} // namespace

QString ProgramFile::Problem(const QByteArray& file, const QByteArray& marker)
{
    const quint64 total = quint64(file.size());
    // The whole header must be present before it is copied out.
    if (total < sizeof(Ehdr) || std::memcmp(file.constData(), ELFMAG, SELFMAG) != 0)
        return QStringLiteral("it is not an executable file (no ELF header)");
    Ehdr header;
    std::memcpy(&header, file.constData(), sizeof(header));
    if (header.e_ident[EI_CLASS] != NativeClass || header.e_ident[EI_DATA] != NativeData
        || header.e_ident[EI_VERSION] != EV_CURRENT)
        return QStringLiteral("it is an executable of another platform (ELF class or byte order)");
    if (int(header.e_machine) != NativeMachine())
        return QStringLiteral("it is an executable of another machine (%1)").arg(header.e_machine);
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return QStringLiteral("it is not an executable (ELF type %1)").arg(header.e_type);
    // The entry size must equal this build's Phdr so that the copies below line up with the table.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Phdr)
        || !Within(header.e_phoff, quint64(header.e_phnum) * sizeof(Phdr), total))
        return QStringLiteral("it has no program headers to run by");
    // What the format says can be started: an executable, or a
    // position-independent one, which names the interpreter that loads it
    // and where it starts. A shared library has neither.
    if (header.e_type == ET_DYN) {
        bool interpreter = false;
        for (int i = 0; i < header.e_phnum && !interpreter; ++i) {
            Phdr segment;
            std::memcpy(&segment, file.constData() + header.e_phoff + quint64(i) * sizeof(Phdr), sizeof(segment));
            // More than one byte, so the interpreter path is not just a terminating zero.
            interpreter = segment.p_type == PT_INTERP && segment.p_filesz > 1
                          && Within(segment.p_offset, segment.p_filesz, total);
        }
        if (!interpreter)
            return QStringLiteral("it is a shared library (no program interpreter): it cannot be started");
    }
    if (header.e_entry == 0)
        return QStringLiteral("it has no entry point: it cannot be started");
    // e_shstrndx below e_shnum keeps the section-names header inside the table checked here.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum
        || !Within(header.e_shoff, quint64(header.e_shnum) * sizeof(Shdr), total))
        return QStringLiteral("its section table is damaged");
    const auto section = [&](int index) {
        Shdr entry;
        std::memcpy(&entry, file.constData() + header.e_shoff + quint64(index) * sizeof(Shdr), sizeof(entry));
        return entry;
    };
    const Shdr names = section(header.e_shstrndx);
    if (!Within(names.sh_offset, names.sh_size, total))
        return QStringLiteral("its section names are damaged");
    for (int i = 0; i < header.e_shnum; ++i) {
        const Shdr entry = section(i);
        // Only PROGBITS sections whose name offset lies inside the names section are looked at.
        if (entry.sh_type != SHT_PROGBITS || entry.sh_name >= names.sh_size)
            continue;
        const char* nameStart = file.constData() + names.sh_offset + entry.sh_name;
        // qstrnlen stops at the end of the names section, so a name without a terminator stays
        // inside it.
        const QByteArray name(nameStart, qstrnlen(nameStart, uint(names.sh_size - entry.sh_name)));
        if (name != ".rodata" && !name.startsWith(".rodata."))
            continue;
        if (!Within(entry.sh_offset, entry.sh_size, total))
            return QStringLiteral("its section %1 is damaged").arg(QString::fromLatin1(name));
        // The marker found in any .rodata section ends the check with an empty result.
        if (QByteArray::fromRawData(file.constData() + entry.sh_offset, qsizetype(entry.sh_size)).contains(marker))
            return {};
    }
    return QStringLiteral("its read-only data does not carry %1").arg(QString::fromLatin1(marker));
}
