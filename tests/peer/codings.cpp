/*
 * Produces test bodies in the compressed codings of HTTP. Encoded picks a coder by the coding
 * name: gzip and deflate go through zlib in one deflate call, while br and zstd come from shared
 * libraries loaded at run time and resolved by symbol name. Each coder sizes its output by the
 * library's worst-case bound so that a single call finishes, then trims the output to the bytes
 * actually written. An unknown name, a missing library or symbol, or a coder error all yield an
 * empty array.
 */
#include "codings.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cstddef>

namespace peer {

namespace {

QByteArray Zlib(const QByteArray &bytes, bool gzip)
{
    z_stream stream{};
    // Level 6 with memLevel 8; windowBits 31 (15 plus 16) asks zlib for a gzip header and trailer,
    // while 15 gives the zlib wrapper that HTTP calls deflate.
    if (deflateInit2(&stream, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound is zlib's worst-case size for this input, so the single Z_FINISH call below
    // always has room to finish; even an empty input gets a few bytes for header and trailer.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // With enough room, Z_FINISH returns Z_STREAM_END; any other result means the stream is
    // incomplete, and the function returns empty.
    const int result = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd frees the stream's state.
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

void *Library(const char *name)
{
    // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than at the
    // first call; RTLD_LOCAL keeps its symbols out of the global namespace.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

QByteArray Brotli(const QByteArray &bytes)
{
    using Bound = size_t (*)(size_t);
    using Compress = int (*)(int, int, int, size_t, const uint8_t *, size_t *, uint8_t *);
    void *library = Library("libbrotlienc.so.1");
    if (!library)
        return QByteArray();
    // The pointer types must match the library's C signatures exactly; if either lookup gives
    // null, out stays empty.
    const auto bound = reinterpret_cast<Bound>(dlsym(library, "BrotliEncoderMaxCompressedSize"));
    const auto compress = reinterpret_cast<Compress>(dlsym(library, "BrotliEncoderCompress"));
    QByteArray out;
    if (bound && compress) {
        // size serves both ways: it goes in as the buffer capacity and comes back as the byte
        // count written.
        size_t size = bound(size_t(bytes.size()));
        out.resize(qsizetype(size));
        // Quality 5, a window of 2^22, generic mode.
        if (compress(5, 22, 0, size_t(bytes.size()), reinterpret_cast<const uint8_t *>(bytes.constData()), &size,
                     reinterpret_cast<uint8_t *>(out.data()))
            == 1)
            out.resize(qsizetype(size));
        else
            out.clear();
    }
    // The library is closed only after the last call through its function pointers, and out owns
    // its own bytes.
    dlclose(library);
    return out;
}

QByteArray Zstd(const QByteArray &bytes)
{
    using Bound = size_t (*)(size_t);
    using Compress = size_t (*)(void *, size_t, const void *, size_t, int);
    using IsError = unsigned (*)(size_t);
    void *library = Library("libzstd.so.1");
    if (!library)
        return QByteArray();
    const auto bound = reinterpret_cast<Bound>(dlsym(library, "ZSTD_compressBound"));
    const auto compress = reinterpret_cast<Compress>(dlsym(library, "ZSTD_compress"));
    const auto isError = reinterpret_cast<IsError>(dlsym(library, "ZSTD_isError"));
    QByteArray out;
    if (bound && compress && isError) {
        out.resize(qsizetype(bound(size_t(bytes.size()))));
        // Level 3. The one return value is either a length or an error code, and only ZSTD_isError
        // can tell them apart.
        const size_t size = compress(out.data(), size_t(out.size()), bytes.constData(), size_t(bytes.size()), 3);
        if (isError(size))
            out.clear();
        else
            out.resize(qsizetype(size));
    }
    dlclose(library);
    return out;
}

} // namespace

// Names are matched exactly and case-sensitively, so "GZIP" or "x-gzip" returns empty.
QByteArray Encoded(const QByteArray &coding, const QByteArray &bytes)
{
    if (coding == "gzip")
        return Zlib(bytes, true);
    if (coding == "deflate")
        return Zlib(bytes, false);
    if (coding == "br")
        return Brotli(bytes);
    if (coding == "zstd")
        return Zstd(bytes);
    return QByteArray();
}

} // namespace peer
