#ifndef WINTEST_TESTFILES_H
#define WINTEST_TESTFILES_H

#include <QByteArray>
#include <QString>

namespace wintest {

// `size` bytes that look random, the same for the same seed: file bodies and
// resources that no compressor shrinks.
QByteArray Bytes(int size, int seed);
// Writes `data` as the whole file; false when it could not.
bool WriteFile(const QString& path, const QByteArray& data);
// The whole file; empty when it cannot be read.
QByteArray ReadFile(const QString& path);

} // namespace wintest

#endif // WINTEST_TESTFILES_H
