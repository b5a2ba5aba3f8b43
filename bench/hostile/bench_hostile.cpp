// Runs every reader on the worst input it still accepts and prints, for each,
// the time of the read and the peak memory it took. Exits 0 whatever the figures.

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "benchsize.h"
#include "benchfigures.h"
#include "hostile.h"

namespace hostile {
namespace {

// Measures each registered reader in a fresh child process, so that its peak memory is its own.
// The parent re-executes its own binary with "--reader <name> <scale>", reads the child's stdout
// through a pipe, and takes the child's peak resident size from wait4. The child looks the name up
// in the shared registry, times the read and prints seconds. Both processes must fill the registry
// with the same Add* calls before the lookup or the loop over it. Memory figures are taken
// relative to a "none" child that reads nothing.
struct Entry {
    QByteArray name;
    ScaledReader reader;
    bool scaled = false;  // also read at half; read at least five times and (at full size) for half a second, the fastest printed
};

// A function-local static, so the registry exists on its first use whatever order static objects
// are initialised in.
QList<Entry>& Readers()
{
    static QList<Entry> readers;
    return readers;
}

// Runs one reader in this process and writes its time on stdout as one line
// "seconds"; exit code 0 when the read succeeded.
int RunChild(const QByteArray& name, double scale)
{
    // A linear search by name: with duplicate names only the first entry is ever run.
    for (const Entry& entry : Readers()) {
        if (entry.name != name)
            continue;
        // -1 means no read was timed yet; a reader that never calls `time` prints -1.000000.
        double seconds = -1;
        const bool repeated = entry.scaled;
        // The small run only checks that every reader still reads: five
        // reads, without the half second that steadies the figures.
        const qint64 leastNs = bench::Sized<qint64>(500000000, 0);
        TimedRun time = [&seconds, repeated, leastNs](const std::function<bool()>& read) {
            QElapsedTimer total;
            total.start();
            bool ok = true;
            int runs = 0;
            do {
                QElapsedTimer timer;
                timer.start();
                ok = read();
                const double once = static_cast<double>(timer.nsecsElapsed()) / 1e9;
                // Keeps the fastest read: runs of 0.30, 0.25 and 0.27 s print 0.25.
                seconds = seconds < 0 ? once : qMin(seconds, once);
                ++runs;
            } while (ok && repeated && (runs < 5 || total.nsecsElapsed() < leastNs));
            return ok;
        };
        QString error;
        const bool ok = entry.reader(time, scale, &error);
        if (!ok) {
            std::printf("error %s\n", qPrintable(error));
            return 1;
        }
        std::printf("%.6f\n", seconds);
        return 0;
    }
    // "none" is checked only after the registered names, so a reader registered under that name
    // would take the baseline's place.
    if (name == "none") {
        std::printf("0\n");
        return 0;
    }
    std::printf("error no reader %s\n", name.constData());
    return 1;
}

struct ChildResult {
    bool ok = false;
    QByteArray output;
    long peakKb = 0;
};

// On pipe, fork or wait4 failure, returns ok false with whatever output was read.
ChildResult Spawn(const char* self, const QByteArray& name, double scale = 1.0)
{
    const QByteArray scaleText = QByteArray::number(scale);
    ChildResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return result;
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(self, self, "--reader", name.constData(), scaleText.constData(), static_cast<char*>(nullptr));
        // Reached only if execl failed; _exit avoids flushing stdio buffers copied from the
        // parent, and 127 makes ok false.
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    // Drains the pipe to end-of-file before waiting, so a child that fills the pipe is never left
    // blocked while the parent waits for it.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    // The rusage filled here covers this child alone; on Linux ru_maxrss is in kilobytes.
    if (wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.peakKb = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.output = result.output.trimmed();
    return result;
}

} // namespace

// Wraps a plain Reader as a ScaledReader that ignores the scale. `scaled` is false, so it is read
// once and only at full size.
void Add(const char* name, Reader reader)
{
    Readers().append({QByteArray(name),
                      [reader](const TimedRun& time, double, QString* error) { return reader(time, error); }, false});
}

// Example: maxAttributes 2, maxDepth 3 gives the chain `<e a0="0" a1="1">t<e a0="0"
// a1="1">t</e></e>`, two elements under the root <r>. Only whole chains are appended, so the text
// may end short of either bound.
QString WorstText(const XmlLimits& limits, double scale)
{
    QString attributes;
    for (int i = 0; i < limits.maxAttributes; ++i)
        attributes += QStringLiteral(" a%1=\"%1\"").arg(i);
    QString open;
    QString close;
    for (int depth = 2; depth <= limits.maxDepth; ++depth) {
        open += QStringLiteral("<e") + attributes + QStringLiteral(">t");
        close.prepend(QStringLiteral("</e>"));
    }
    const QString chain = open + close;
    const qsizetype chainElements = limits.maxDepth - 1;
    // 16 characters of headroom below the scaled bound (the reserve adds them back); the root
    // takes one element of the element bound.
    const qsizetype chars = qsizetype(double(limits.maxChars) * scale) - 16;
    const qsizetype elements = qsizetype(double(limits.maxElements) * scale) - 1;
    QString text = QStringLiteral("<r>");
    text.reserve(chars + 16);
    for (qsizetype made = 0; made + chainElements <= elements && text.size() + chain.size() + 4 <= chars;
         made += chainElements)
        text += chain;
    return text + QStringLiteral("</r>");
}

void AddScaled(const char* name, ScaledReader reader)
{
    Readers().append({QByteArray(name), std::move(reader), true});
}

void AddLongTokens(const char* reader, qsizetype maxChars, const std::function<QString(const QString& token)>& wrap,
                   const LongTokenRead& read)
{
    const struct {
        const char* kind;
        const char* open;
        const char* close;
    } kinds[] = {{"comment", "<!--", "-->"}, {"cdata", "<![CDATA[", "]]>"}, {"pi", "<?fill ", "?>"}};
    for (const auto& kind : kinds) {
        const QByteArray name = QByteArray(reader) + '_' + kind.kind;
        // Captures by copy, since the lambda outlives this call; the copied struct only points at
        // string literals.
        AddScaled(name.constData(), [=](const TimedRun& time, double scale, QString* error) {
            const QString open = QLatin1String(kind.open);
            const QString close = QLatin1String(kind.close);
            // The token fills exactly what the bound leaves: with maxChars 1000 at scale 1, an
            // empty wrap of 20 characters and the comment markers (4 + 3), the body is 973
            // characters. qMax clamps a negative room to an empty body.
            const qsizetype room = qsizetype(double(maxChars) * scale) - wrap(QString()).size()
                                   - open.size() - close.size();
            // A '<' now and then, which the token holds as any other character.
            QString body(qMax<qsizetype>(0, room), QLatin1Char('x'));
            // Puts a '<' at 63, 127, … – every 64th character.
            for (qsizetype at = 63; at < body.size(); at += 64)
                body[at] = QLatin1Char('<');
            const QString token = open + body + close;
            const QString text = wrap(token);
            return read(time, text, error);
        });
    }
}

} // namespace hostile

int main(int argc, char** argv)
{
    // Set before any QApplication exists, so that none needs a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Child mode: registers the same readers as the parent, in the same order, then runs the one
    // named.
    if (argc == 4 && std::strcmp(argv[1], "--reader") == 0) {
        QApplication app(argc, argv);
        hostile::AddCoreReaders();
        hostile::AddWalletReaders();
        hostile::AddConfigReaders();
        hostile::AddImportReaders();
        hostile::AddInstallerReaders();
        return hostile::RunChild(QByteArray(argv[2]), std::atof(argv[3]));
    }

    hostile::AddCoreReaders();
    hostile::AddWalletReaders();
    hostile::AddConfigReaders();
    hostile::AddImportReaders();
    hostile::AddInstallerReaders();

    const char* self = "/proc/self/exe";
    char path[4096];
    // readlink does not terminate the path, hence the one byte kept free and the terminator below.
    // Without a path nothing is run, and the exit stays 0.
    const ssize_t len = readlink(self, path, sizeof path - 1);
    if (len <= 0)
        return 0;
    path[len] = '\0';

    // The peak of a child that reads nothing is subtracted from every memory figure below.
    const hostile::ChildResult baseline = hostile::Spawn(path, "none");
    bench::PrintFigure("baseline_mb", static_cast<double>(baseline.peakKb) / 1024.0, 1);
    for (const auto& entry : hostile::Readers()) {
        const QByteArray& name = entry.name;
        // The small run reads a twentieth of the worst input.
        const hostile::ChildResult child = hostile::Spawn(path, name, bench::Sized(1.0, 0.05));
        if (!child.ok) {
            // The output is the child's "error …" line, or empty if it died before printing.
            std::printf("%s_error: %s\n", name.constData(), child.output.constData());
            std::fflush(stdout);
            continue;
        }
        bench::PrintFigure((name + "_worst_s").constData(), child.output.toDouble(), 3);
        bench::PrintFigure((name + "_worst_mb").constData(),
                           static_cast<double>(child.peakKb - baseline.peakKb) / 1024.0, 1);
        if (!entry.scaled)
            continue;
        const hostile::ChildResult half = hostile::Spawn(path, name, bench::Sized(0.5, 0.025));
        if (!half.ok) {
            std::printf("%s_half_error: %s\n", name.constData(), half.output.constData());
            std::fflush(stdout);
            continue;
        }
        bench::PrintFigure((name + "_half_s").constData(), half.output.toDouble(), 3);
        bench::PrintFigure((name + "_half_mb").constData(),
                           static_cast<double>(half.peakKb - baseline.peakKb) / 1024.0, 1);
        const double halfSeconds = half.output.toDouble();
        // Example: 0.8 s at the worst and 0.4 s at half prints 2.00. It prints 0 when the half
        // time is not positive.
        bench::PrintFigure((name + "_growth").constData(),
                           halfSeconds > 0 ? child.output.toDouble() / halfSeconds : 0.0, 2);
    }
    return 0;
}
