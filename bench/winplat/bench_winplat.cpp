// Packing benchmark: a 100 MB package packed into a copy of the installer
// (copy, resource update with the version block, atomic write).
// Prints one "name: value" line per figure; always exits 0.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "installercommandline.h"
#include "packer.h"
#include "resources.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("Setrova"));
    const QString msi = dir.filePath(QStringLiteral("big.msi"));
    const QString out = dir.filePath(QStringLiteral("Packed"));
    if (!QFile::copy(QStringLiteral(SETROVA_PROGRAM), program)) {
        std::printf("pack_100mb_s: -1\n");
        return 0;
    }
    winplat::SetModuleFileNameForTesting(program);
    {
        QFile f(msi);
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        quint32 x = 12345;
        for (char& c : chunk) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        if (!f.open(QIODevice::WriteOnly))
            return 0;
        for (int i = 0; i < 100; ++i)
            f.write(chunk);
    }
    InstallerCommandLine cmd;
    ParseCommandLine({QStringLiteral("-pack"), QStringLiteral("-msi"), msi, QStringLiteral("-out"), out,
                      QStringLiteral("-prname"), QStringLiteral("Bench Product"), QStringLiteral("-filedsc"),
                      QStringLiteral("Bench Setup"), QStringLiteral("-ver"), QStringLiteral("1.2.3.4")},
                     &cmd);
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const bool ok = PackMsiIntoInstaller(cmd);
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (ok && (best < 0 || seconds < best))
            best = seconds;
    }
    std::printf("pack_100mb_s: %.3f\n", best);
    return 0;
}
