#pragma once

#include <QByteArray>
#include <QString>

// Where the program keeps its secrets in memory: the database keys and key
// pass phrases of the installation settings, the key SQLCipher works out for
// the store's file, the administrator's reset code and password. Each is held
// for as long as it is needed in a SecretText, whose characters lie in
// OpenSSL's secure heap once the program has started it (Start): pages locked
// in memory where the system allows it, never written into a core dump
// (madvise MADV_DONTDUMP, which gcore honours too) and fenced by guard pages.
// OpenSSL keeps the private parts of the private keys it reads (the agent's
// RSA keys) in the same heap. A copy handed over to a library (a driver's
// statement, a key's pass phrase) is wiped where it lies once handed over
// (SecretMemory::Wipe).
//
// What a library copies for itself lies outside this heap: SQLCipher keeps the
// key of each connection open for as long as the connection is, and Qt's
// widgets keep what was typed into them. The program is therefore not dumpable
// as well (ProcessEnvironment::KeepOutOfCoreDumps), which keeps all of its
// memory out of core files and away from other programs of the same user.
namespace SecretMemory {

// The size of the secure heap: the program's secrets are a few hundred bytes,
// OpenSSL's private key parts and the ephemeral keys of each TLS handshake
// a few kilobytes; a full heap fails the allocation, so it is ample.
inline constexpr size_t kHeapBytes = 256 * 1024;

// Starts the secure heap (once; later calls only say whether it runs). False
// when the system gave no such heap: secrets are then kept on the ordinary
// heap, still wiped when dropped.
bool Start();
bool Started();

// Wipes the characters where they lie, for every copy that shares them (a Qt
// string handed over by value shares its characters with the caller's), and
// empties the string. Text that lies in read-only data (a literal) is only
// emptied.
void Wipe(QString &text);
void Wipe(QByteArray &bytes);

} // namespace SecretMemory

// A secret text kept in the secure heap and wiped when dropped or replaced.
class SecretText
{
public:
    SecretText() = default;
    explicit SecretText(const QString &text);
    SecretText(const SecretText &other);
    SecretText(SecretText &&other) noexcept;
    SecretText &operator=(const SecretText &other);
    SecretText &operator=(SecretText &&other) noexcept;
    ~SecretText();

    bool IsEmpty() const { return length == 0; }
    void Clear();

    // A copy to hand over: whoever holds it wipes it once it has been handed
    // over (SecretMemory::Wipe).
    QString Text() const;

    // Where the characters lie (tests).
    const void *Address() const { return chars; }

private:
    void Assign(const QChar *from, qsizetype count);

    char16_t *chars = nullptr;
    qsizetype length = 0;
};
