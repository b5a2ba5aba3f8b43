#pragma once

// The floor of figures that write files: the same bytes written into a new
// file (in 1 MB writes) and hashed with SHA-256 on the way (or, without hash,
// only written), with nothing else done to them. A benchmark that uses it
// links OpenSSL::Crypto.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace bench {

class FileFloor
{
public:
    // Creates path anew (an old file there is removed first). With
    // `durable`, its bytes are made to reach the disk (fdatasync) before it
    // is closed, as a file written with its durability is.
    explicit FileFloor(const QString& path, bool hash = true, bool durable = false)
        : m_digest(hash ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free)
        , m_hash(hash)
        , m_durable(durable)
    {
        const QByteArray native = QFile::encodeName(path);
        ::unlink(native.constData());
        m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        m_ok = m_fd >= 0 && (!hash || (m_digest && EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) == 1));
    }
    ~FileFloor() { Finish(); }
    FileFloor(const FileFloor&) = delete;
    FileFloor& operator=(const FileFloor&) = delete;

    // Writes and hashes size bytes.
    void Write(const char* data, qint64 size)
    {
        constexpr qint64 kPiece = 1 << 20;
        while (m_ok && size > 0) {
            const qint64 piece = qMin(size, kPiece);
            m_ok = !m_hash || EVP_DigestUpdate(m_digest.get(), data, size_t(piece)) == 1;
            for (qint64 done = 0; m_ok && done < piece;) {
                const ssize_t n = ::write(m_fd, data + done, size_t(piece - done));
                if (n < 0 && errno == EINTR)
                    continue;
                m_ok = n > 0;
                done += n;
            }
            data += piece;
            size -= piece;
        }
    }

    // Reads a whole file and writes and hashes its bytes.
    void CopyFrom(const QString& path)
    {
        QFile in(path);
        m_ok = m_ok && in.open(QIODevice::ReadOnly);
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        while (m_ok) {
            const qint64 n = in.read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            m_ok = n > 0;
            Write(buffer.constData(), n);
        }
    }

    // Closes the file and ends the hash; true when every step worked.
    bool Finish()
    {
        if (m_fd >= 0) {
            m_ok = m_ok && (!m_durable || ::fdatasync(m_fd) == 0);
            m_ok = (::close(m_fd) == 0) && m_ok;
            m_fd = -1;
            unsigned char value[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            m_ok = m_ok && (!m_hash || EVP_DigestFinal_ex(m_digest.get(), value, &length) == 1);
        }
        return m_ok;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_digest;
    bool m_hash = true;
    bool m_durable = false;
    int m_fd = -1;
    bool m_ok = false;
};

} // namespace bench
