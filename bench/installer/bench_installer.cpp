// Installer benchmark: the licence page's work on a 2 MB RTF licence (reading
// the RTF and filling the read-only text control), and writing a 200 MB
// carried package into the temporary folder with the extraction window up
// against its floor (the same bytes written into a new file and hashed):
//   extract_mb_per_s, extract_floor_mb_per_s, extract_over_floor (the
//   extraction's time over the floor's; target: at most 1.5); the same
//   against writing alone (extract_write_only_mb_per_s,
//   extract_over_write_only); and extract_gui_longest_stall_ms, the longest
//   the window's thread went without an event pass during one extraction.
// The costing of an installed product (its package opened and the costing
// actions run, as the installer does before its pages) at 2,000, 4,000 and
// 8,000 components: costing_installed_<n>_s, and costing_ratio_<n> the time
// at n over the time at half as many (target: at most 2.5 each, linear).
// Prints one "name: value" line per figure; always exits 0.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "benchsize.h"
#include "benchfigures.h"
#include "filefloor.h"

#include "custompanels.h"
#include "msi.h"
#include "msiquery.h"
#include "testpackage.h"
#include "extraction.h"
#include "msiexception.h"
#include "resources.h"
#include "rtfdocument.h"
#include "unpackprogressdlg.h"

namespace {

// A licence of about the given size, as word processors write them: font and
// colour tables, styled paragraphs, Cyrillic in "\'hh" and "\u" escapes.
QByteArray MakeLicence(int bytes)
{
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1049{\\fonttbl{\\f0\\fnil\\fcharset204 Tahoma;}"
                     "{\\f1\\fswiss Arial;}}{\\colortbl ;\\red0\\green0\\blue0;}"
                     "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1\\pard\\f0\\fs20 ";
    int n = 0;
    while (rtf.size() < bytes) {
        rtf += "\\pard\\qj{\\b ";
        rtf += QByteArray::number(++n);
        rtf += ". \\'cb\\'e8\\'f6\\'e5\\'ed\\'e7\\'e8\\'ff}\\b0  The licensee may use the software on any number of "
               "workstations of the agent; \\i copies\\i0  are made only for backup. \\u1055?\\u1088?\\u1072?\\u1074?"
               "\\u1072? \\'ed\\'e0 \\'ef\\'f0\\'ee\\'e3\\'f0\\'e0\\'ec\\'ec\\'f3 {\\ul remain with the owner}.\\par\r\n";
    }
    rtf += "}";
    return rtf;
}

// ExtractMsiToTemp with the extraction window up, against its floor measured
// in the same run on the same bytes: writing them into a new file in the same
// folder and hashing them with SHA-256.
struct ExtractionFigures
{
    double seconds = -1;       // median of one extraction
    double floorSeconds = -1;  // median of the floor
    double writeSeconds = -1;  // median of writing the same bytes, without hashing
    double longestStallMs = -1;  // the longest the GUI thread went without an event pass
};

// Extracts once with a zero-interval timer on the GUI thread and gives the
// longest gap between its ticks (the call's start and end counting as ticks):
// how long the window could neither be repainted nor answer Cancel.
double LongestStallMs()
{
    CProgressThread thread;
    thread.InitInstance();
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    ticker.start();
    sinceTick.start();
    try {
        ExtractMsiToTemp(&thread);
    } catch (const CMsiException&) {
        return -1;
    }
    return double(std::max(longest, sinceTick.elapsed()));
}

ExtractionFigures MeasureExtraction(qint64 bytes)
{
    ExtractionFigures figures;
    QTemporaryDir dir;
    if (!dir.isValid())
        return figures;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString program = dir.path() + QStringLiteral("/Setrova");
    QFile file(program);
    if (!file.open(QIODevice::WriteOnly))
        return figures;
    file.write("program");
    file.close();
    QByteArray package(bytes, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes; i += 4096)
        package[i] = char(i >> 12);
    winplat::ResourceUpdate* update = winplat::BeginUpdateResource(program, false);
    if (!update || !winplat::UpdateResource(update, QStringLiteral("MSI"), 1027, 0, package)
        || !winplat::EndUpdateResource(update, false))
        return figures;
    winplat::SetModuleFileNameForTesting(program);
    const QString floorPath = PackageFilePath() + QStringLiteral(".floor");
    std::vector<double> extraction;
    std::vector<double> floor;
    std::vector<double> writeFloor;
    bool ok = true;
    for (int run = 0; run < 5 && ok; ++run) {
        CProgressThread thread;
        thread.InitInstance();
        QElapsedTimer timer;
        timer.start();
        try {
            ExtractMsiToTemp(&thread);
        } catch (const CMsiException& e) {
            std::fprintf(stderr, "extraction failed: %d %s\n", e.Code(), qPrintable(e.Text()));
            ok = false;
        }
        extraction.push_back(timer.nsecsElapsed() / 1e9);

        timer.restart();
        bench::FileFloor write(floorPath);
        write.Write(package.constData(), package.size());
        ok = write.Finish() && ok;
        floor.push_back(timer.nsecsElapsed() / 1e9);

        timer.restart();
        bench::FileFloor writeOnly(floorPath, false);
        writeOnly.Write(package.constData(), package.size());
        ok = writeOnly.Finish() && ok;
        writeFloor.push_back(timer.nsecsElapsed() / 1e9);
    }
    if (ok) {
        figures.seconds = bench::Median(extraction);
        figures.floorSeconds = bench::Median(floor);
        figures.writeSeconds = bench::Median(writeFloor);
        figures.longestStallMs = LongestStallMs();
    }
    winplat::SetModuleFileNameForTesting(QString());
    qputenv("TMPDIR", oldTmp);
    return figures;
}

std::u16string Utf16(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// Opens the package and runs the costing actions; true when each succeeded.
bool OpenAndCost(const QString& path, MSIHANDLE* handle)
{
    *handle = 0;
    if (MsiOpenPackageW(reinterpret_cast<LPCWSTR>(Utf16(path).c_str()), handle) != 0)
        return false;
    for (const char16_t* action : {u"FindRelatedProducts", u"AppSearch", u"CostInitialize", u"FileCost", u"CostFinalize"})
        if (MsiDoActionW(*handle, reinterpret_cast<LPCWSTR>(action)) != 0)
            return false;
    return true;
}

// The costing of an installed product of `components` components (one file
// each, in a folder each) in the sandbox `root`: the median of three, in
// seconds; -1 when the product could not be installed.
double InstalledCostingSeconds(const QString& root, int components)
{
    TestPackage p = TestPackage::standard();
    const QString tag = QStringLiteral("%1").arg(components, 8, 10, QLatin1Char('0'));
    p.productCode = QStringLiteral("{%1-2222-3333-4444-555555555555}").arg(tag);
    p.upgradeCode = QStringLiteral("{%1-BBBB-CCCC-DDDD-EEEEEEEEEEEE}").arg(tag);
    p.upgrades.clear();
    p.shortcuts.clear();
    for (int i = 0; i < components; ++i) {
        const QString key = QStringLiteral("D%1").arg(i);
        p.directories.append({key, QStringLiteral("INSTALLLOCATION"), QStringLiteral("d%1").arg(i)});
        p.files.append({QStringLiteral("Driver"), key, QStringLiteral("f.txt"), QByteArray::number(i), QString()});
    }
    const QString path = root + QStringLiteral("/../costing-%1.msi").arg(components);
    if (!p.build(path))
        return -1;
    MSIHANDLE h = 0;
    bool installed = OpenAndCost(path, &h);
    installed = installed && MsiSetPropertyW(h, reinterpret_cast<LPCWSTR>(u"EXECUTEACTION"),
                                             reinterpret_cast<LPCWSTR>(u"INSTALL")) == 0
                && MsiDoActionW(h, reinterpret_cast<LPCWSTR>(u"ExecuteAction")) == 0;
    if (h)
        MsiCloseHandle(h);
    if (!installed)
        return -1;
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const bool ok = OpenAndCost(path, &h);
        runs.push_back(timer.nsecsElapsed() / 1e9);
        if (h)
            MsiCloseHandle(h);
        if (!ok)
            return -1;
    }
    return bench::Median(runs);
}

void PrintCostingFigures()
{
    QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("sandbox"));
    if (!work.isValid() || !QDir().mkpath(root + QStringLiteral("/C")))
        return;
    qputenv("SETROVA_ROOT", QFile::encodeName(root));
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    double previous = -1;
    for (const int components : {2000, 4000, 8000}) {
        const double seconds = InstalledCostingSeconds(root, components);
        bench::PrintFigure(qPrintable(QStringLiteral("costing_installed_%1_s").arg(components)), seconds, 3);
        if (components > 2000)
            bench::PrintFigure(qPrintable(QStringLiteral("costing_ratio_%1").arg(components)),
                               previous > 0 && seconds > 0 ? seconds / previous : -1, 2);
        previous = seconds;
    }
    qunsetenv("SETROVA_ROOT");
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray licence = MakeLicence(2 * 1024 * 1024);
    QTextEdit edit;
    edit.resize(560, 300);
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        ShowRtf(&edit, licence);
        const double ms = timer.nsecsElapsed() / 1e6;
        if (best < 0 || ms < best)
            best = ms;
    }
    std::printf("rtf_2mb_ms: %.1f\n", best);
    const qint64 kPackageBytes = bench::Sized(200LL, 2LL) * 1024 * 1024;
    const ExtractionFigures extraction = MeasureExtraction(kPackageBytes);
    const double megabytes = double(kPackageBytes) / (1024.0 * 1024.0);
    if (extraction.seconds > 0) {
        bench::PrintFigure("extract_mb_per_s", megabytes / extraction.seconds, 0);
        bench::PrintFigure("extract_floor_mb_per_s", megabytes / extraction.floorSeconds, 0);
        bench::PrintFigure("extract_over_floor", extraction.seconds / extraction.floorSeconds, 2);
        bench::PrintFigure("extract_write_only_mb_per_s", megabytes / extraction.writeSeconds, 0);
        bench::PrintFigure("extract_over_write_only", extraction.seconds / extraction.writeSeconds, 2);
        bench::PrintFigure("extract_gui_longest_stall_ms", extraction.longestStallMs, 1);
    } else {
        bench::PrintFigure("extract_mb_per_s", -1, 0);
    }
    std::printf("start_menu_tree_5000_ms: %.1f\n", StartMenuTreeMs());
    std::printf("folder_keystroke_ms: %.2f\n", FolderKeystrokeMs());
    PrintCostingFigures();
    return 0;
}
