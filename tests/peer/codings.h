#pragma once

// Bodies in the compressed codings of HTTP, for servers that send them as a
// transfer coding the program must refuse unread.

#include <QByteArray>

namespace peer {

// `bytes` in the coding HTTP names "gzip", "deflate" (the zlib format), "br"
// or "zstd"; empty for another name, or when the coder cannot be had. br and
// zstd are made by libbrotlienc.so.1 and libzstd.so.1, which come with the
// decoders libcurl itself is built with.
QByteArray Encoded(const QByteArray &coding, const QByteArray &bytes);

// The four codings above.
inline const QByteArray kCompressedCodings[] = {"gzip", "deflate", "br", "zstd"};

} // namespace peer
