#ifndef WINPLAT_VERSIONINFO_H
#define WINPLAT_VERSIONINFO_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

// The version block of a program (resource RT_VERSION, id 1) in the binary
// layout Windows uses: a tree of nodes (length, value length, type, UTF-16
// key, value, children) holding the fixed part, the string tables and the
// translation list.
namespace winplat {

struct FixedFileInfo
{
    std::uint32_t signature = 0xFEEF04BD;
    std::uint32_t strucVersion = 0x00010000;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlagsMask = 0x3F;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0x00040004;  // VOS_NT_WINDOWS32
    std::uint32_t fileType = 1;         // VFT_APP
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateMS = 0;
    std::uint32_t fileDateLS = 0;
};
constexpr int kFixedFileInfoSize = 52;

// Builds a version block with one string table for (language, codePage) and
// one translation entry. Each string value gets room for reservedChars
// characters with its terminating zero (more when the text needs it), so a
// later, longer text of up to that length can replace it in place.
QByteArray BuildVersionBlock(const FixedFileInfo& fixed, std::uint16_t language, std::uint16_t codePage,
                             const QList<QPair<QString, QString>>& strings, int reservedChars);

// The size of a file's version block, 0 (last error set) when it has none.
std::uint32_t GetFileVersionInfoSize(const QString& path);
bool GetFileVersionInfo(const QString& path, QByteArray* block);

// Finds a value in a block by its path: "\\" for the fixed part,
// "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\ProductName".
// Gives the value's place in the block (bytes from its start) and its length:
// characters with the terminating zero for texts, bytes otherwise. Keys
// compare without case. False for a path that is not there or a damaged block.
bool VerQueryValue(const QByteArray& block, const QString& subBlock, int* offset, int* length);

// Reading and writing the fixed part and string values in place.
bool ReadFixedFileInfo(const QByteArray& block, FixedFileInfo* fixed);
bool WriteFixedFileInfo(QByteArray* block, const FixedFileInfo& fixed);
// The text of a string value (up to its first zero).
QString ReadVersionString(const QByteArray& block, int offset, int length);

} // namespace winplat

#endif // WINPLAT_VERSIONINFO_H
