// Writes a few sound update archives into the folder given, as the fuzzer's seed corpus.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>

#include <cstdio>

namespace {

// Four bytes, lowest first: 0x01020304 gives 04 03 02 01, and a negative value keeps its
// two's-complement bits through the quint32 cast.
QByteArray Int32LE(qint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((quint32(value) >> (8 * i)) & 0xff);
    return out;
}

// Lays out one archive: a four-byte index length, the index, then each entry's qCompress output in
// the same order as the index lists them.
QByteArray Pack(const QList<QPair<QByteArray, QByteArray>>& items)
{
    QByteArray index;
    QByteArray blobs;
    for (const auto& item : items) {
        const QByteArray blob = qCompress(item.second);
        // The leading byte counts itself, the name and the four size bytes, so "db_script" (9
        // bytes) gives 14.
        index.append(char(quint8(item.first.size() + 5)));
        index.append(item.first);
        index.append(Int32LE(qint32(blob.size())));
        blobs.append(blob);
    }
    return Int32LE(qint32(index.size())) + index + blobs;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    // The third seed holds an empty entry and a name with a NUL byte inside it, so mutation also
    // starts from these edge cases.
    const QList<QByteArray> seeds = {
        Pack({{"db_script", "ALTER TABLE [Payments] ADD [Note] TEXT;"}}),
        Pack({{"driver.printer.Star.so", QByteArray(300, '\x7f')}, {"libTavCore.so", "core"}}),
        Pack({{"KestrumGUI", "#!/bin/sh\n"}, {"notes.txt", ""}, {QByteArray("cut\0here", 8), "x"}}),
    };
    for (int i = 0; i < seeds.size(); ++i) {
        QFile file(QStringLiteral("%1/seed%2.z").arg(dir).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(seeds.at(i)) != seeds.at(i).size())
            return 1;
    }
    return 0;
}
