#ifndef KESTRUM_RUNSUPPORT_H
#define KESTRUM_RUNSUPPORT_H

// Runs of the engine as the installer makes them (open, costing, the
// properties of the kind of run, ExecuteAction), and the sandbox's state to
// compare runs by, for the tests that stop runs on the way.
#include "msitestutil.h"
#include "testpackage.h"
#include "testsandbox.h"
#include "winmsisandbox.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// The properties of each kind of run, as the installer sets them ("install"
// and "upgrade" set none).
inline QMap<QString, QString> propertiesOf(const QString &kind)
{
    if (kind == QLatin1String("repair"))
        return {{QStringLiteral("REINSTALL"), QStringLiteral("ALL")},
                {QStringLiteral("REINSTALLMODE"), QStringLiteral("ecmus")}};
    if (kind == QLatin1String("remove"))
        return {{QStringLiteral("REMOVE"), QStringLiteral("ALL")}};
    return {};
}

// Opens the package and runs the costing actions, as the installer does
// before its pages; 0 with *result set when the opening or an action fails.
inline MSIHANDLE openAndCost(const QString &path, const QString &kind, UINT *result)
{
    MSIHANDLE h = openPackage(path, result);
    if (!h)
        return 0;
    for (const char16_t *a : {u"FindRelatedProducts", u"AppSearch", u"CostInitialize", u"FileCost", u"CostFinalize"})
        if ((*result = MsiDoActionW(h, a)) != winmsi_error::ERROR_SUCCESS) {
            MsiCloseHandle(h);
            return 0;
        }
    const QMap<QString, QString> props = propertiesOf(kind);
    for (auto it = props.begin(); it != props.end(); ++it)
        msiSetProperty(h, it.key(), it.value());
    msiSetProperty(h, QStringLiteral("CLIENTUILEVEL"), QStringLiteral("0"));
    msiSetProperty(h, QStringLiteral("EXECUTEACTION"), QStringLiteral("INSTALL"));
    return h;
}

inline UINT runKind(const QString &path, const QString &kind)
{
    UINT r = 0;
    const MSIHANDLE h = openAndCost(path, kind, &r);
    if (!h)
        return r;
    r = MsiDoActionW(h, u"ExecuteAction");
    MsiCloseHandle(h);
    return r;
}

// The standard package with 40 more files in its install folder, f0.txt to
// f39.txt, each of its own bytes.
inline TestPackage withFortyFiles()
{
    TestPackage many = TestPackage::standard();
    for (int i = 0; i < 40; ++i)
        many.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"),
                           QStringLiteral("f%1.txt").arg(i), QStringLiteral("file %1 of the package").arg(i).toUtf8(),
                           QString()});
    return many;
}

// Files of those 40 names with other bytes, in the local folder `folder`
// (made): what an install finds there before it.
inline bool writeFortyFilesBefore(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    for (int i = 0; i < 40; ++i) {
        QFile f(folder + QStringLiteral("/f%1.txt").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(QStringLiteral("what was there before %1").arg(i).toUtf8()) <= 0)
            return false;
    }
    return true;
}

// Runs `kind` of `path` in a child process: `before` there first (to set the
// engine's sandbox hook), then the run, then `after` with its result, which
// gives the child's exit status. The child's wait status, or -1.
inline int runForked(const QString &path, const QString &kind, const std::function<void()> &before,
                     const std::function<int(UINT)> &after = {})
{
    const pid_t child = ::fork();
    if (child == 0) {
        before();
        const UINT r = runKind(path, kind);
        ::_exit(after ? after(r) : r == winmsi_error::ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

inline bool killed(int status)
{
    return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The kill a child process of a test gets: its engine's sandbox acts are
// counted (syncs are not: a kill leaves what a sync would), and the one
// numbered `at` is never made: the child is killed (SIGKILL, as kill -9)
// just before it. With `after` set, the kill comes at the act after the
// first one whose path (or new path) holds that text. The engine's makers
// and removers act on several threads at once: the acts are counted as they
// come, whichever thread makes them, and the kill takes the whole process.
struct ActKill {
    std::atomic<int> seen{0};
    int at = 0;
    QByteArray after;
    std::atomic<bool> next{false};

    static ActKill &current()
    {
        static ActKill kill;
        return kill;
    }
    static void beforeAct(int act, const char *path, const char *to)
    {
        if (act == WINMSI_SANDBOX_SYNCFILE || act == WINMSI_SANDBOX_SYNCFOLDER)
            return;
        ActKill &k = current();
        if (++k.seen == k.at || k.next.load())
            ::raise(SIGKILL);
        if (!k.after.isEmpty() && (QByteArray(path).contains(k.after) || QByteArray(to).contains(k.after)))
            k.next = true;
    }
    // Arms the kill in this (child) process.
    static void arm(int at, const QByteArray &after = {})
    {
        ActKill &k = current();
        k.seen = 0;
        k.at = at;
        k.after = after;
        k.next = false;
        WinMsiTestSetSandboxHook(&ActKill::beforeAct);
    }
};

// The acts of a run made in this process, as the engine's sandbox hook hears
// them (syncs left out, as ActKill counts them): each act, its paths and
// the thread that made it.
struct ActRecord {
    struct Act {
        int act = 0;
        QString path, to;
        std::thread::id thread;
    };
    QList<Act> acts;
    std::mutex lock;

    static ActRecord &current()
    {
        static ActRecord record;
        return record;
    }
    static void onAct(int act, const char *path, const char *to)
    {
        if (act == WINMSI_SANDBOX_SYNCFILE || act == WINMSI_SANDBOX_SYNCFOLDER)
            return;
        ActRecord &r = current();
        const std::lock_guard<std::mutex> guard(r.lock);
        r.acts.append({act, QString::fromUtf8(path), QString::fromUtf8(to), std::this_thread::get_id()});
    }
    // Records the acts of `run` (made in this process).
    static QList<Act> of(const std::function<void()> &run)
    {
        current().acts.clear();
        WinMsiTestSetSandboxHook(&ActRecord::onAct);
        run();
        WinMsiTestSetSandboxHook(nullptr);
        return current().acts;
    }
    // How many threads made the acts `act` whose path holds `within`.
    static int threads(const QList<Act> &acts, int act, const QString &within)
    {
        std::set<std::thread::id> seen;
        for (const Act &a : acts)
            if (a.act == act && a.path.contains(within))
                seen.insert(a.thread);
        return int(seen.size());
    }
};

// The standard package with `count` more files in its install folder,
// many0.dat and on, each of its own bytes: enough for the engine's makers to
// unpack on their threads and, at hundreds, for its removers to remove the
// copies of a remove on theirs.
inline TestPackage withManyFiles(int count)
{
    TestPackage many = TestPackage::standard();
    for (int i = 0; i < count; ++i)
        many.files.append({QStringLiteral("Driver"), QStringLiteral("INSTALLLOCATION"),
                           QStringLiteral("many%1.dat").arg(i), QStringLiteral("file %1 of many").arg(i).toUtf8(),
                           QString()});
    return many;
}

// Runs `kind` in a child process killed before its act `at` (or after the act
// on `after`); true when it was killed, false when it ran to its end first
// (*code its result).
inline bool runKilledAt(const QString &path, const QString &kind, int at, int *code, const QByteArray &after = {})
{
    const int status = runForked(path, kind, [&] { ActKill::arm(at, after); });
    if (killed(status))
        return true;
    *code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

// The next start on the root in a child process killed before its act `at`
// (0: never): the opening of a package, which first finishes the undo of a
// run cut short. True when it was killed; otherwise *result is what the
// opening returned.
inline bool startKilledAt(const QString &path, int at, UINT *result)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (at > 0)
            ActKill::arm(at);
        UINT r = 0;
        const MSIHANDLE h = openPackage(path, &r);
        if (h)
            MsiCloseHandle(h);
        const ssize_t written = ::write(fds[1], &r, sizeof r);
        ::_exit(written == sizeof r ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    const bool waited = ::waitpid(child, &status, 0) == child;
    UINT r = UINT(-1);
    const bool read = ::read(fds[0], &r, sizeof r) == sizeof r;
    ::close(fds[0]);
    if (waited && killed(status))
        return true;
    *result = read ? r : UINT(-1);
    return false;
}

// The sandbox's files with their bytes, the dates the engine writes into the
// records left out (a run made a moment later on another day is the same run).
inline QMap<QString, QByteArray> sandboxState(const QString &root)
{
    static const QRegularExpression date(QStringLiteral("(\"install_?date\"\\s*:\\s*\")\\d{8}\""),
                                         QRegularExpression::CaseInsensitiveOption);
    QMap<QString, QByteArray> out = TestSandbox::snapshot(root);
    for (auto it = out.begin(); it != out.end(); ++it)
        if (it.key().endsWith(QLatin1String(".json")))
            it.value() = QString::fromUtf8(it.value()).replace(date, QStringLiteral("\\1DATE\"")).toUtf8();
    return out;
}

// The files of `before` whose bytes are nowhere in `now` (neither at their
// place nor as a copy in a rollback folder).
inline QStringList lostFiles(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &now)
{
    QSet<QByteArray> present;
    for (const QByteArray &bytes : now)
        present.insert(bytes);
    QStringList lost;
    for (auto it = before.begin(); it != before.end(); ++it)
        if (it.value() != "folder" && !present.contains(it.value()))
            lost << it.key();
    return lost;
}

// The one run folder a stopped run left under C/Config.Msi; empty when not one.
inline QString runFolder(const QString &root)
{
    const QDir base(root + QStringLiteral("/C/Config.Msi"));
    QStringList runs = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    runs.removeAll(QStringLiteral("Pending"));
    return runs.size() == 1 ? base.filePath(runs[0]) : QString();
}

#endif
