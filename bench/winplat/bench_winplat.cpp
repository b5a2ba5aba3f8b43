// Packing benchmark: a 100 MB package (a real one: a Windows Installer
// database whose cabinet carries 100 MB of incompressible bytes) packed into
// a copy of the installer (copy, resource update with the version block,
// atomic write), against its floor measured in the same run on the same
// bytes: the installer and the package read, written into one new file and
// hashed with SHA-256.
// Figures (median of the runs, packing and floor runs taking turns):
//   pack_100mb_s             one packing
//   pack_100mb_floor_s       the floor
//   pack_100mb_over_floor    their ratio (target: at most 1.5)
//   pack_100mb_copy_only_s, pack_100mb_over_copy_only: the same bytes only
//                            copied, without hashing, and the ratio to that
//   pack_100mb_durable_floor_s, pack_100mb_over_durable_floor: the floor with
//                            its file made durable (fdatasync) before it is
//                            closed, as the packing makes the new installer
//                            durable before it takes its name (the share of
//                            the packing's time the disk's flush takes)
// A package that cannot be made or packed prints pack_100mb_s: -1 and the
// reason on standard error. Prints one "name: value" line per figure;
// always exits 0.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include "benchfigures.h"
#include "benchsize.h"
#include "filefloor.h"
#include "installercommandline.h"
#include "lasterror.h"
#include "packer.h"
#include "resources.h"
#include "testpackage.h"

namespace {

const int kRuns = bench::Sized(5, 1);
// The bytes of the package's one file (the package is a little larger).
const int kFileBytes = bench::Sized(100, 1) << 20;

// A package of one feature whose one file holds `bytes` bytes no cabinet can
// shrink.
bool MakePackage(const QString& path, int bytes, QString* error)
{
    TestPackage package = TestPackage::standard();
    QByteArray data(bytes, Qt::Uninitialized);
    quint32 x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    package.files = {{QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"), QStringLiteral("payload.bin"),
                      std::move(data), QString()}};
    package.shortcuts.clear();
    package.compress = false;
    return package.build(path, error);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("Setrova"));
    const QString msi = dir.filePath(QStringLiteral("big.msi"));
    const QString out = dir.filePath(QStringLiteral("Packed"));
    const QString floorOut = dir.filePath(QStringLiteral("Floor"));
    if (!QFile::copy(QStringLiteral(SETROVA_PROGRAM), program)) {
        bench::PrintFigure("pack_100mb_s", -1, 0);
        return 0;
    }
    winplat::SetModuleFileNameForTesting(program);
    QString error;
    if (!MakePackage(msi, kFileBytes, &error)) {
        std::fprintf(stderr, "the package was not made: %s\n", qPrintable(error));
        bench::PrintFigure("pack_100mb_s", -1, 0);
        return 0;
    }
    InstallerCommandLine cmd;
    ParseCommandLine({QStringLiteral("-pack"), QStringLiteral("-msi"), msi, QStringLiteral("-out"), out,
                      QStringLiteral("-prname"), QStringLiteral("Bench Product"), QStringLiteral("-filedsc"),
                      QStringLiteral("Bench Setup"), QStringLiteral("-ver"), QStringLiteral("1.2.3.4")},
                     &cmd);
    std::vector<double> pack;
    std::vector<double> floor;
    std::vector<double> copyFloor;
    std::vector<double> durableFloor;
    bool ok = true;
    for (int run = 0; run < kRuns && ok; ++run) {
        QElapsedTimer timer;
        timer.start();
        ok = PackMsiIntoInstaller(cmd);
        if (!ok)
            std::fprintf(stderr, "packing failed: error %u\n", unsigned(winplat::GetLastError()));
        pack.push_back(timer.nsecsElapsed() / 1e9);

        timer.restart();
        bench::FileFloor copy(floorOut);
        copy.CopyFrom(program);
        copy.CopyFrom(msi);
        ok = copy.Finish() && ok;
        floor.push_back(timer.nsecsElapsed() / 1e9);

        timer.restart();
        bench::FileFloor copyOnly(floorOut, false);
        copyOnly.CopyFrom(program);
        copyOnly.CopyFrom(msi);
        ok = copyOnly.Finish() && ok;
        copyFloor.push_back(timer.nsecsElapsed() / 1e9);

        timer.restart();
        bench::FileFloor durable(floorOut, true, true);
        durable.CopyFrom(program);
        durable.CopyFrom(msi);
        ok = durable.Finish() && ok;
        durableFloor.push_back(timer.nsecsElapsed() / 1e9);
    }
    if (!ok) {
        bench::PrintFigure("pack_100mb_s", -1, 0);
        return 0;
    }
    const double packS = bench::Median(pack);
    const double floorS = bench::Median(floor);
    bench::PrintFigure("pack_100mb_s", packS, 3);
    bench::PrintFigure("pack_100mb_floor_s", floorS, 3);
    bench::PrintFigure("pack_100mb_over_floor", packS / floorS, 2);
    const double copyS = bench::Median(copyFloor);
    bench::PrintFigure("pack_100mb_copy_only_s", copyS, 3);
    bench::PrintFigure("pack_100mb_over_copy_only", packS / copyS, 2);
    const double durableS = bench::Median(durableFloor);
    bench::PrintFigure("pack_100mb_durable_floor_s", durableS, 3);
    bench::PrintFigure("pack_100mb_over_durable_floor", packS / durableS, 2);
    return 0;
}
