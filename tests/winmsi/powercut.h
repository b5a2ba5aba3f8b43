#ifndef KESTRUM_POWERCUT_H
#define KESTRUM_POWERCUT_H

// A model of what a power cut leaves of a sandbox root, run in the process
// whose engine changes it, fed by the engine's sandbox hook (every act, and
// every sync of a file's bytes or of a folder's entries):
// - a file's bytes are what they were at its last sync (fdatasync): a file
//   never synced since the model began is empty, as a journalling file
//   system leaves a file whose data was still in memory;
// - the folders' entries (names made, renamed, removed) are those of one
//   moment between the last folder sync and the cut, in the order the acts
//   were made (a journalling file system commits its changes of names in
//   order, and may have committed more than was asked for); a file keeps its
//   inode whatever its name.
// At a cut the root is made what the chosen moment and the synced bytes give,
// in place (the files keep their inodes), and the process is killed.
// The engine's acts come from several threads at once (its makers and
// removers): the hook's calls are taken one at a time, and a cut stops the
// whole process first (cutNow), as a power cut stops every thread at once.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <csignal>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <cstdio>

class PowerCutModel {
public:
    enum class Moment { LastFolderSync, Latest };

    // Everything below `root` is taken as on disk. `stash` is an empty folder
    // on the same file system outside the root, where a file the run lets go
    // of keeps a name until the cut.
    void begin(const QString &root, const QString &stash)
    {
        m_root = root;
        m_stash = stash;
        m_states.clear();
        m_bytes.clear();
        m_states.push_back(walk());
        for (auto it = m_states.back().begin(); it != m_states.back().end(); ++it)
            if (!it->folder)
                m_bytes.insert(it->inode, read(m_root + it.key()));
        m_lastFolderSync = 0;
    }

    // The hook's calls come one at a time (see before and cut).
    std::mutex &hookCalls() { return m_calls; }

    // The power goes now: the whole process is stopped at once (SIGSTOP:
    // each thread once its act in flight is made), a child of it (the only
    // thread then running, with the model as it was) makes the root what the
    // cut leaves, and the process is killed (SIGKILL). When the model cannot
    // be made, the process dies of SIGABRT instead, with the reason.
    [[noreturn]] void cutNow(Moment moment)
    {
        const pid_t process = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Nothing of the process's is held here (the root's lock is let
            // go of with the process alone).
            for (int fd = 3; fd < 4096; ++fd)
                ::close(fd);
            ::kill(process, SIGSTOP);
            waitStopped(process);
            QString why;
            if (!cut(moment, &why)) {
                std::fprintf(stderr, "the power cut cannot be modelled: %s\n", qPrintable(why));
                ::kill(process, SIGABRT);
                ::kill(process, SIGCONT);
                ::_exit(1);
            }
            ::kill(process, SIGKILL);
            ::_exit(0);
        }
        for (;;)
            ::pause();
    }

    // The hook's call before an act (WINMSI_SANDBOX_*): the entries as the
    // acts before it left them, and what a sync makes last.
    void before(int act, const char *path, const char *to)
    {
        const QString p = QFile::decodeName(path);
        const QString t = QFile::decodeName(to);
        m_states.push_back(walk());
        if (act == kSyncFile) {
            struct stat st;
            if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode))
                m_bytes.insert(quint64(st.st_ino), read(p));
        } else if (act == kSyncFolder) {
            m_lastFolderSync = int(m_states.size()) - 1;
        } else if (act == kRemove || act == kReplaceFile) {
            keep(p); // its inode is let go of by the act
        } else if (act == kRename) {
            keep(t); // what the rename replaces
        }
    }

    int calls() const { return int(m_states.size()) - 1; }

    // Makes the root what a power cut now leaves, at the chosen moment of the
    // entries. False with the reason when the model cannot be made.
    bool cut(Moment moment, QString *why)
    {
        m_states.push_back(walk());
        const State &target = moment == Moment::Latest ? m_states.back() : m_states[size_t(m_lastFolderSync)];
        // Every inode the target names keeps a name in the stash.
        const State now = m_states.back();
        QHash<quint64, QString> where;
        for (auto it = now.begin(); it != now.end(); ++it)
            if (!it->folder)
                where.insert(it->inode, m_root + it.key());
        for (auto it = target.begin(); it != target.end(); ++it) {
            if (it->folder || stashed(it->inode))
                continue;
            const QString from = where.value(it->inode);
            if (from.isEmpty() || ::link(QFile::encodeName(from).constData(), stashName(it->inode).constData()) != 0) {
                *why = QStringLiteral("the file %1 (inode %2) is lost to the model").arg(it.key()).arg(it->inode);
                return false;
            }
        }
        // The root's entries as the target has them.
        const QStringList top = QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                       | QDir::System);
        for (const QString &name : top) {
            const QString path = m_root + QLatin1Char('/') + name;
            const QFileInfo info(path);
            if (info.isDir() && !info.isSymLink() ? !QDir(path).removeRecursively() : !QFile::remove(path)) {
                *why = QStringLiteral("%1 cannot be cleared").arg(path);
                return false;
            }
        }
        for (auto it = target.begin(); it != target.end(); ++it) { // parents sort before their entries
            const QByteArray path = QFile::encodeName(m_root + it.key());
            if (it->folder ? ::mkdir(path.constData(), 0755) != 0
                           : ::link(stashName(it->inode).constData(), path.constData()) != 0) {
                *why = QStringLiteral("%1 cannot be made: %2").arg(it.key(), QString::fromLocal8Bit(strerror(errno)));
                return false;
            }
        }
        // Each file with the bytes last synced (none for one never synced).
        for (auto it = target.begin(); it != target.end(); ++it) {
            if (it->folder)
                continue;
            const QByteArray bytes = m_bytes.value(it->inode);
            const int fd = ::open(QFile::encodeName(m_root + it.key()).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            if (fd >= 0)
                ::close(fd);
            if (!written) {
                *why = QStringLiteral("%1 cannot be written").arg(it.key());
                return false;
            }
        }
        // The stash lets go: each file has its one name again.
        for (const QString &name : QDir(m_stash).entryList(QDir::Files | QDir::Hidden | QDir::System))
            QFile::remove(m_stash + QLatin1Char('/') + name);
        return true;
    }

    // Waits until every thread of `process` is stopped.
    static void waitStopped(pid_t process)
    {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(process);
        for (;;) {
            bool all = true;
            for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
                if (!stat.open(QIODevice::ReadOnly))
                    continue; // gone
                const QByteArray line = stat.readAll();
                const int end = line.lastIndexOf(')');
                const char state = end > 0 && end + 2 < line.size() ? line[end + 2] : '?';
                if (state != 'T' && state != 't')
                    all = false;
            }
            if (all)
                return;
            ::usleep(200);
        }
    }

    static constexpr int kCreateFile = 2;
    static constexpr int kRemove = 6;
    static constexpr int kReplaceFile = 3;
    static constexpr int kRename = 5;
    static constexpr int kSyncFile = 8;
    static constexpr int kSyncFolder = 9;

private:
    struct Entry {
        quint64 inode = 0;
        bool folder = false;
    };
    using State = QMap<QString, Entry>; // "/relative/path" -> what stands there

    State walk() const
    {
        State out;
        walkInto(QString(), &out);
        return out;
    }

    void walkInto(const QString &relative, State *out) const
    {
        const QByteArray folder = QFile::encodeName(m_root + relative);
        DIR *d = ::opendir(folder.constData());
        if (!d)
            return;
        std::vector<QByteArray> names;
        while (const dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
        for (const QByteArray &name : names) {
            const QString child = relative + QLatin1Char('/') + QFile::decodeName(name);
            struct stat st;
            if (::lstat(QFile::encodeName(m_root + child).constData(), &st) != 0)
                continue;
            out->insert(child, {quint64(st.st_ino), S_ISDIR(st.st_mode)});
            if (S_ISDIR(st.st_mode))
                walkInto(child, out);
        }
    }

    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QByteArray stashName(quint64 inode) const { return QFile::encodeName(m_stash + QStringLiteral("/%1").arg(inode)); }
    bool stashed(quint64 inode) const { return QFileInfo::exists(QFile::decodeName(stashName(inode))); }

    void keep(const QString &path)
    {
        struct stat st;
        const QByteArray p = QFile::encodeName(path);
        if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && !stashed(quint64(st.st_ino)))
            ::link(p.constData(), stashName(quint64(st.st_ino)).constData());
    }

    std::mutex m_calls;
    QString m_root;
    QString m_stash;
    std::vector<State> m_states;
    QHash<quint64, QByteArray> m_bytes;
    int m_lastFolderSync = 0;
};

#endif
