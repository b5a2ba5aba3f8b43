#include "uimessages.h"

#include "formatter.h"

#include <QDateTime>
#include <QFile>

#include "sandboxfs.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace winmsi {
namespace ui {

namespace {
std::recursive_mutex uiMutex;
INSTALLUILEVEL level = INSTALLUILEVEL_DEFAULT;
INSTALLUI_HANDLER_RECORD handlerFunction = nullptr;
DWORD handlerFilter = 0;
void *handlerContext = nullptr;
// The log is written through line by line: the process may end without
// closing it (a program's last act is often its exit), and what was logged
// must be on disk by then.
std::unique_ptr<QFile> logFile;
DWORD logMode = 0;

const char *typeName(UINT type)
{
    static const char *const names[] = {"FATALEXIT", "ERROR", "WARNING", "USER", "INFO", "FILESINUSE",
                                        "RESOLVESOURCE", "OUTOFDISKSPACE", "ACTIONSTART", "ACTIONDATA",
                                        "PROGRESS", "COMMONDATA", "INITIALIZE", "TERMINATE", "SHOWDIALOG"};
    const UINT t = type >> 24;
    return t < sizeof names / sizeof names[0] ? names[t] : "MESSAGE";
}
} // namespace

INSTALLUILEVEL setInternalLevel(INSTALLUILEVEL newLevel)
{
    std::lock_guard<std::recursive_mutex> lock(uiMutex);
    const INSTALLUILEVEL previous = level;
    const int base = newLevel & 0x0F;
    if (base != INSTALLUILEVEL_NOCHANGE) {
        if (base > INSTALLUILEVEL_FULL)
            return INSTALLUILEVEL_NOCHANGE;
        level = newLevel;
    }
    return previous;
}

INSTALLUILEVEL internalLevel()
{
    std::lock_guard<std::recursive_mutex> lock(uiMutex);
    return level;
}

void setHandler(INSTALLUI_HANDLER_RECORD handler, DWORD filter, void *context, INSTALLUI_HANDLER_RECORD *previous)
{
    std::lock_guard<std::recursive_mutex> lock(uiMutex);
    if (previous)
        *previous = handlerFunction;
    handlerFunction = handler;
    handlerFilter = handler ? filter : 0;
    handlerContext = handler ? context : nullptr;
}

// The lines that open and close a log, as Windows Installer writes them: a
// log is never empty, whatever the run did in between.
static void writeBoundary(const QString &text)
{
    if (!logFile)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    logFile->write(QStringLiteral("=== %1: %2  %3 ===\n")
                       .arg(text, now.toString(QStringLiteral("MM/dd/yyyy")), now.toString(QStringLiteral("HH:mm:ss")))
                       .toUtf8());
    logFile->flush();
}

bool enableLog(DWORD mode, const QString &path, DWORD attributes)
{
    std::lock_guard<std::recursive_mutex> lock(uiMutex);
    writeBoundary(QStringLiteral("Logging stopped"));
    logFile.reset();
    logMode = 0;
    if (path.isEmpty() || mode == 0)
        return true;
    // Opened through the no-follow layer from its own folder: a link, a FIFO
    // or a device at the log's name is refused, and nothing waits on it.
    QString why;
    const int fd = sandboxfs::OpenFileInItsFolder(
        path, O_WRONLY | O_CREAT | ((attributes & INSTALLLOGATTRIBUTES_APPEND) ? O_APPEND : O_TRUNC), &why);
    if (fd < 0) {
        std::fprintf(stderr, "The log %s is not opened: %s\n", qPrintable(path), qPrintable(why));
        return false;
    }
    auto f = std::make_unique<QFile>();
    if (!f->open(fd, QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    logFile = std::move(f);
    logMode = mode;
    writeBoundary((mode & INSTALLLOGMODE_VERBOSE) ? QStringLiteral("Verbose logging started")
                                                  : QStringLiteral("Logging started"));
    return true;
}

void log(const QString &line)
{
    std::lock_guard<std::recursive_mutex> lock(uiMutex);
    if (!logFile)
        return;
    logFile->write(QStringLiteral("MSI (s) [%1]: %2\n")
                       .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss:zzz")), line)
                       .toUtf8());
    logFile->flush();
}

int send(UINT type, const Record &record, const FormatContext *context, MSIHANDLE recordHandle)
{
    INSTALLUI_HANDLER_RECORD handler = nullptr;
    void *ctx = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(uiMutex);
        const UINT kind = (type >> 24) & 0xFF;
        if (logFile && ((logMode & INSTALLLOGMODE_VERBOSE) || (kind < 13 && (logMode & (1u << kind))))) {
            // A log line is written as it comes, even when its text cannot be formatted.
            QString refused;
            log(QStringLiteral("%1: %2").arg(QLatin1String(typeName(type)),
                                              Formatter::formatRecord(record, context, &refused)));
        }
        if (handlerFunction && kind < 32 && (handlerFilter & (1u << kind))) {
            handler = handlerFunction;
            ctx = handlerContext;
        }
    }
    if (!handler)
        return 0;
    MSIHANDLE h = recordHandle;
    const bool own = h == 0;
    if (own)
        h = handles::add(std::make_shared<RecordObject>(record));
    const int answer = handler(ctx, type, h);
    if (own)
        handles::close(h);
    return answer;
}

} // namespace ui
} // namespace winmsi
