#pragma once

#include <QString>

// The key SQLCipher works out from a pass phrase for a database file, as the
// raw key a connection can be keyed with instead ("x'<64 hex digits>'"):
// PBKDF2-HMAC-SHA1 of the pass phrase with the file's first 16 bytes as its
// salt, 64,000 times, 32 bytes (SQLCipher 3's settings, which the program's
// files are made with). It takes a good part of a tenth of a second, which is
// why it may be worked out apart (on another thread) from the connection that
// opens the file. Empty when the file cannot be read or there is no pass
// phrase. A key that does not open the file (a file made with other
// settings, or replaced meanwhile) fails at the file's first read, and the
// pass phrase is given then (DBManager::OpenDatabase).
namespace SqlCipherKey {

QString DeriveForFile(const QString& path, const QString& passPhrase);

} // namespace SqlCipherKey
