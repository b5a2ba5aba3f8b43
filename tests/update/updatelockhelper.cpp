// A second program for the tests of the update's lock: it applies a signed
// update to a program folder and stops at a step, alive, holding what it holds
// there, until the test tells it to go on ("go") or to stop as a kill would
// ("cut"); the test may kill it meanwhile.
//   update_lock_helper PROGRAM_DIR STEP ARCHIVE SIGNATURE
// prints "at STEP" when it stands there, then "applied", "cut" or
// "refused: <why>". Or it takes a lock file over and is killed (SIGKILL) at
// an act of the take-over, as a kill or a power cut would cut it:
//   update_lock_helper --take LOCK_FILE ACT
// prints "taken" (or what came of it) when the act never came.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>

#include <csignal>
#include <unistd.h>

#include "common/workownerlock.h"
#include "updateinstaller.h"
#include "updatetrust.h"

namespace {

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Say(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char* g_killAt = nullptr;

void KillAt(const char* act)
{
    if (g_killAt && std::strcmp(act, g_killAt) == 0)
        ::kill(::getpid(), SIGKILL);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("--take")) {
        const QByteArray act = args.at(3).toUtf8();
        g_killAt = act.constData();
        WorkOwnerLock::SetActHook(&KillAt);
        WorkOwnerLock lock(args.at(2));
        const WorkOwnerLock::Result taken = lock.Take();
        Say(taken == WorkOwnerLock::Result::Taken ? QByteArray("taken")
                                                  : "not taken: " + lock.Problem().toUtf8());
        lock.Abandon();
        return 0;
    }
    if (args.size() != 5) {
        Say("usage: update_lock_helper PROGRAM_DIR STEP ARCHIVE SIGNATURE");
        return 2;
    }
    const QString dir = args.at(1);
    const QString step = args.at(2);
    const QByteArray archive = Read(args.at(3));
    const QByteArray signature = Read(args.at(4));
    const QString version = QStringLiteral("5.25");
    const UpdateTrust::Verdict opened =
        UpdateTrust(dir + QStringLiteral("/update_public.pem")).Open(UpdateTrust::SignedName(version), archive, signature);
    if (!opened.IsTrusted()) {
        Say("refused: " + opened.reason.toUtf8());
        return 1;
    }
    UpdateInstaller installer(dir);
    installer.SetUpdateName(version);
    installer.SetSignedArchive(archive, signature);
    installer.SetScriptRunner([](const QString&) {
        Say("script ran");
        return true;
    });
    installer.SetProgramTrial(QStringLiteral("KestrumGUI"), [](const QString&, const QStringList&, int) { return QString(); });
    installer.SetCrashPoint([&step](const QString& at) {
        if (at != step)
            return false;
        Say("at " + at.toUtf8());
        char line[64] = {};
        if (!std::fgets(line, sizeof line, stdin))
            return true;
        return std::strncmp(line, "go", 2) != 0;
    });
    if (installer.Apply(opened.entries))
        Say("applied");
    else if (installer.WasCut())
        Say("cut");
    else
        Say("refused: " + installer.LastError().toUtf8());
    return 0;
}
