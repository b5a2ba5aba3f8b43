#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "common/secretmemory.h"

// What a core dump of a process would hold: its readable mappings less the
// pages left out of every dump (VmFlags "dd"), searched for texts.
namespace DumpScan {

struct Mapping
{
    quintptr start = 0;
    quintptr end = 0;
    QByteArray perms;
    QByteArray name;
    QByteArray flags;  // VmFlags
    bool NoDumpHolds() const;
};

// The mappings of the process `pid` (0: this one), from /proc/<pid>/smaps;
// empty when they cannot be read.
QList<Mapping> Mappings(qint64 pid);

// Whether the bytes at `address` of this process lie in pages left out of
// every core dump.
bool InPagesNoDumpHolds(const void* address);

// A text to look for, kept in the secure heap so that looking for it leaves
// no copy of it where the search looks.
class Pattern
{
public:
    Pattern(const char* name, const void* bytes, size_t size);
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern();

    const char* name;
    char* data = nullptr;
    size_t size = 0;
};
using Patterns = std::vector<std::unique_ptr<Pattern>>;

// The forms a text takes in memory: Qt's (UTF-16) and the one handed to C
// libraries (UTF-8).
void AddForms(Patterns* patterns, const char* name, const SecretText& text);

// Every readable page of the process `pid` (0: this one) that a core dump
// would hold, read through /proc/<pid>/mem into a buffer no dump holds, and
// searched for each pattern: "name (size) in mapping" for each one found.
// `refused`, when given, is set when the process's memory could not be read
// at all (a process not dumpable, read by another user's program).
QStringList FoundWhereADumpTakes(qint64 pid, const Patterns& patterns, bool* refused = nullptr);

// An installation settings file whose secrets are fresh random texts (made
// in the secure heap, the file's text wiped once written), and a plain value
// (the receipt's support phone) to show that a search finds what is there.
struct SettingsSecrets
{
    SettingsSecrets();
    SecretText databaseKey;
    SecretText walletPassPhrase;
    SecretText walletDatabaseKey;
    SecretText resetCode;
    SecretText resetPassword;
    QString phone;

    bool Write(const QString& path) const;
    // Every secret above, in both forms.
    void AddTo(Patterns* patterns) const;
};

} // namespace DumpScan
