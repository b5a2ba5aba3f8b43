#ifndef KESTRUM_UPDATETRUST_H
#define KESTRUM_UPDATETRUST_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "archiveentry.h"

// The one check that decides whether anything an update brought may run,
// made each time it is about to run, never only when it arrived:
//   - an update archive is opened only under a detached signature made with
//     the update key for the file name asked for (its version) over its
//     bytes (UpdateVerifier), the key read from its file at that moment;
//   - a database script kept beside the program for other data folders
//     (".kestrum-script-<version>") is the signed archive it came in with
//     that signature (KeptContent), and runs only when OpenKept proves it
//     again, for the version its name gives, when it is to run; its first
//     line (the signature) and its size are judged before the rest is read;
//   - the program an update brings, with the plug-ins it loads, runs first
//     with its self-check (SelfCheck): from a trial folder before it
//     replaces the old one, and in its place before the database is
//     touched; a program that does not pass is not kept.
class UpdateTrust
{
public:
    // The key: a PEM file (see UpdateVerifier). Empty: nothing is trusted.
    explicit UpdateTrust(const QString& publicKeyPath = QString(), const ArchiveLimits& limits = ArchiveLimits());

    void SetPublicKeyPath(const QString& path);
    QString PublicKeyPath() const;
    void SetLimits(const ArchiveLimits& limits);
    ArchiveLimits Limits() const;

    // The update address: %1 the host, %2 the version the update installs.
    static const QString kUrlTemplate;
    // The file name the signature of the update to `version` names
    // ("update.5.25.tavo-win.z" for 5.25): the address's file name.
    static QString SignedName(const QString& version);

    struct Verdict
    {
        enum class Kind {
            Trusted,   // signed for the name with the update key, and whole
            NoKey,     // no usable key: nothing can be proven either way
            Unproven,  // no signature, another one, or not this file's
            Invalid    // signed, but it does not unpack within the limits
        };
        Kind kind = Kind::Unproven;
        QString reason;  // why not (English, for the log)
        QList<ArchiveEntry> entries;
        bool IsTrusted() const { return kind == Kind::Trusted; }
    };

    // An archive as it came for `signedName`, with its detached signature.
    Verdict Open(const QString& signedName, const QByteArray& archive, const QByteArray& signature) const;

    // What a kept script's file holds: a first line with the signature,
    // then the signed archive the script came in.
    static QByteArray KeptContent(const QByteArray& signature, const QByteArray& archive);
    // A kept file, proven for `version` (the one its name gives).
    Verdict OpenKept(const QString& path, const QString& version) const;

    // The program's option that starts it only to show it starts: it loads
    // its plug-ins from its own folder (and the plug-ins named after the
    // option, relative to that folder), prints SelfCheckLine() and ends
    // with 0; a plug-in that does not load ends it with 1.
    static const QString kSelfCheckOption;
    // "KESTRUM-SELF-CHECK 5.25 ok".
    static QByteArray SelfCheckLine(const QString& version);

    // What a start of the program with its self-check came to.
    struct StartVerdict
    {
        enum class Kind {
            Starts,  // it printed the line of its version and ended with 0
            Fails,   // what it did itself says it does not: its exit code, a loader's complaint, a wrong or
                     // missing version line (reason: what it did)
            Stopped, // stopped from outside before it ended (the application quitting): nothing is known of it
            Machine  // ended by a signal, or not ended within its time: the machine's outcome (a kill from
                     // outside, a stop, a machine too busy), which says nothing of the program
        };
        Kind kind = Kind::Starts;
        QString reason;  // why not (English, for the log)

        StartVerdict() = default;
        // A problem as text: none, the program starts; one, it fails so.
        StartVerdict(const QString& problem) : kind(problem.isEmpty() ? Kind::Starts : Kind::Fails), reason(problem) {}
        static StartVerdict Stopped(const QString& why)
        {
            StartVerdict verdict(why);
            verdict.kind = Kind::Stopped;
            return verdict;
        }
        static StartVerdict OfMachine(const QString& why)
        {
            StartVerdict verdict(why);
            verdict.kind = Kind::Machine;
            return verdict;
        }
        bool IsStarted() const { return kind == Kind::Starts; }
    };
    // Starts `program` with the self-check and the plug-ins named and waits
    // for its end in an event loop of its own, so the calling thread (the
    // window's) goes on running its events meanwhile; `tick` is told the
    // time taken about every 100 ms. Starts: it printed the line of
    // `version` and ended with 0 within timeoutMs. Fails: it ended and what
    // it did says it does not start (an exit code, a loader's complaint, no
    // line of its version; a program that printed more than kMaxSelfCheckOutput
    // bytes without its line is refused so too: nothing more of it is read).
    // Machine: a signal ended it, or it was still running at the limit (then
    // it is killed). Stopped: the loop was ended from outside (the
    // application quitting); the program is killed. `programFd`, when not
    // -1, is the program file open (proven by the caller): the file started
    // is the one it holds, whatever `program` names by then.
    static StartVerdict SelfCheck(const QString& program, const QString& version, const QStringList& plugins,
                                  int timeoutMs, const std::function<void(qint64 elapsedMs)>& tick = {},
                                  int programFd = -1);
    // What a self-check may print before its line; past it the program is refused.
    static constexpr qsizetype kMaxSelfCheckOutput = 64 * 1024;

private:
    QString keyPath;
    ArchiveLimits limits;
};

#endif // KESTRUM_UPDATETRUST_H
