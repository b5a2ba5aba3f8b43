#include "common/secretmemory.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

namespace SecretMemory {

bool Start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // 1: the heap runs, locked in memory; 2: it runs, but the system
        // refused to lock or to mark its pages (a low memory-lock limit).
        // The smallest piece it hands out is 16 bytes.
        CRYPTO_secure_malloc_init(kHeapBytes, 16);
    });
    return Started();
}

bool Started()
{
    return CRYPTO_secure_malloc_initialized() == 1;
}

void Wipe(QString &text)
{
    // Only characters Qt allocated can be written; a literal's lie in
    // read-only data and were never a secret's.
    if (text.data_ptr().isMutable() && !text.isEmpty())
        OPENSSL_cleanse(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

void Wipe(QByteArray &bytes)
{
    if (bytes.data_ptr().isMutable() && !bytes.isEmpty())
        OPENSSL_cleanse(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    bytes = QByteArray();
}

} // namespace SecretMemory

SecretText::SecretText(const QString &text)
{
    Assign(text.constData(), text.size());
}

SecretText::SecretText(const SecretText &other)
{
    Assign(reinterpret_cast<const QChar *>(other.chars), other.length);
}

SecretText::SecretText(SecretText &&other) noexcept : chars(other.chars), length(other.length)
{
    other.chars = nullptr;
    other.length = 0;
}

SecretText &SecretText::operator=(const SecretText &other)
{
    if (this != &other)
        Assign(reinterpret_cast<const QChar *>(other.chars), other.length);
    return *this;
}

SecretText &SecretText::operator=(SecretText &&other) noexcept
{
    if (this != &other) {
        Clear();
        chars = other.chars;
        length = other.length;
        other.chars = nullptr;
        other.length = 0;
    }
    return *this;
}

SecretText::~SecretText()
{
    Clear();
}

void SecretText::Clear()
{
    // Wipes, then frees: in the secure heap or, when it was full or never
    // started, on the ordinary one.
    if (chars)
        OPENSSL_secure_clear_free(chars, size_t(length) * sizeof(char16_t));
    chars = nullptr;
    length = 0;
}

void SecretText::Assign(const QChar *from, qsizetype count)
{
    Clear();
    if (count <= 0)
        return;
    const size_t bytes = size_t(count) * sizeof(char16_t);
    void *memory = OPENSSL_secure_malloc(bytes);
    if (!memory)
        memory = OPENSSL_malloc(bytes);
    if (!memory)
        return;
    std::memcpy(memory, from, bytes);
    chars = static_cast<char16_t *>(memory);
    length = count;
}

QString SecretText::Text() const
{
    return chars ? QString(reinterpret_cast<const QChar *>(chars), length) : QString();
}
