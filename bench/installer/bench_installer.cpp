// Installer benchmark: the licence page's work on a 2 MB RTF licence (reading
// the RTF and filling the read-only text control), and writing a 200 MB
// carried package into the temporary folder with the extraction window up.
// Prints one "name: value" line per figure; always exits 0.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>

#include <cstdio>

#include "custompanels.h"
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

// Megabytes per second of ExtractMsiToTemp for a package of the given size,
// the best of three runs; -1 when it could not run.
double ExtractionSpeed(qint64 bytes)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return -1;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString program = dir.path() + QStringLiteral("/Setrova");
    QFile file(program);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write("program");
    file.close();
    QByteArray package(bytes, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes; i += 4096)
        package[i] = char(i >> 12);
    winplat::ResourceUpdate* update = winplat::BeginUpdateResource(program, false);
    if (!update || !winplat::UpdateResource(update, QStringLiteral("MSI"), 1027, 0, package)
        || !winplat::EndUpdateResource(update, false))
        return -1;
    package.clear();
    winplat::SetModuleFileNameForTesting(program);
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        CProgressThread thread;
        thread.InitInstance();
        QElapsedTimer timer;
        timer.start();
        try {
            ExtractMsiToTemp(&thread);
        } catch (const CMsiException& e) {
            std::fprintf(stderr, "extraction failed: %d %s\n", e.Code(), qPrintable(e.Text()));
            best = -1;
            break;
        }
        const double speed = (double(bytes) / (1024.0 * 1024.0)) / (timer.nsecsElapsed() / 1e9);
        if (speed > best)
            best = speed;
    }
    winplat::SetModuleFileNameForTesting(QString());
    qputenv("TMPDIR", oldTmp);
    return best;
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
    std::printf("extract_mb_per_s: %.0f\n", ExtractionSpeed(200LL * 1024 * 1024));
    std::printf("start_menu_tree_5000_ms: %.1f\n", StartMenuTreeMs());
    std::printf("folder_keystroke_ms: %.2f\n", FolderKeystrokeMs());
    return 0;
}
