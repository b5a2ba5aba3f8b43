// Start-up time of the program: from the start of a fresh process to the
// sign-in window shown, for a registered workstation whose database holds
// 10,000 providers.
//
// Without arguments it prepares a workstation in a temporary folder (program
// folder with the core plug-in, installation settings, configuration, keys
// and a filled database), then starts itself several times in "--measure"
// mode, which brings the main window up exactly as the program does and
// reports when the sign-in window is shown.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include "benchsize.h"
#include "AppPaths.h"
#include "authorizationwidget.h"
#include "itavcore.h"
#include "mainwindow.h"
#include "operatordialogs.h"
#include "peerpki.h"
#include "workstationbench.h"

namespace {

const int kProviders = bench::Sized(10000, 100);
const int kRuns = bench::Sized(5, 1);
const QString kDatabaseKey = QStringLiteral("bench-startup-database-key");

// Messages are only counted: nothing may wait for an operator.
class CountingDialogs : public OperatorDialogs
{
public:
    void NotifyTitled(int level, const QString& title, const QString& text) override
    {
        Q_UNUSED(level);
        Q_UNUSED(title);
        // The wallet plug-in is not part of this measurement.
        if (text == MainWindow::kWalletLoadFailed)
            return;
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        ++count;
    }
    int count = 0;
};

int Measure(const QString& programDir)
{
    CountingDialogs dialogs;
    MainWindowOptions options;
    options.programDir = programDir;
    options.dialogs = &dialogs;
    options.checkForUpdates = false;
    auto* window = new MainWindow(options);
    const bool shown = window->GetAuthorizationWidget() && window->GetAuthorizationWidget()->isVisible();
    // The whole start: what it leaves for the turns after the sign-in
    // window shows (the providers among it) too.
    window->FinishStart();
    std::printf("%s %d %d\n", shown ? "signin-shown" : "signin-missing", dialogs.count,
                int(window->providersCache.others.size() + window->providersCache.ordered.size()
                    + window->providersCache.favorites.size()));
    std::fflush(stdout);
    // Like the program, the window is never deleted.
    return 0;
}

bool Prepare(const QString& root, QString* programDir, QString* error)
{
    *programDir = root + QStringLiteral("/program");
    peer::Pki pki;
    QDir().mkpath(root + QStringLiteral("/pki"));
    if (!peer::MakePki(root + QStringLiteral("/pki"), &pki, error, kDatabaseKey.toUtf8())
        || !bench::PrepareWorkstation(*programDir, QStringLiteral(TAVCORE_PLUGIN_PATH), kDatabaseKey,
                                      pki.agentPrivateKey, pki.serverPublicKey, error))
        return false;

    // The database, filled through the core itself.
    QPluginLoader loader;
    ITavCore* core = bench::StartCore(loader, *programDir, kDatabaseKey, error);
    if (!core)
        return false;
    bool stored = core->BeginTransaction();
    for (int i = 1; stored && i <= kProviders; ++i) {
        Provider provider;
        // Server ids from 1001 on, in groups 1 to 12: the choosers leave out
        // group 13 and provider 43.
        provider.ProviderID = 1000 + i;
        provider.Name = QStringLiteral("Провайдер %1").arg(i);
        provider.Group = 1 + i % 12;
        provider.MinAmount = 100;
        provider.MaxAmount = 1500000;
        provider.PaymentFields = QStringLiteral("0\t1\t2\tНомер телефона\t[0-9]{10}\t\t");
        stored = core->AddProvider(provider);
    }
    stored = stored && core->CommitTransaction();
    core->CloseDatabase();
    delete core;
    if (!stored) {
        *error = QStringLiteral("cannot store the providers");
        return false;
    }
    QDir().mkpath(root + QStringLiteral("/empty"));
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--measure") == 0) {
        QApplication app(argc, argv);
        return Measure(QString::fromLocal8Bit(argv[2]));
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    QString programDir;
    QString error;
    if (!root.isValid() || !Prepare(root.path(), &programDir, &error)) {
        std::fprintf(stderr, "bench_startup: %s\n", qPrintable(error));
        std::printf("start_to_signin_s: -1\n");
        return 0;
    }

    QList<double> seconds;
    for (int run = 0; run < kRuns; ++run) {
        QProcess child;
        bench::PrepareChild(child);
        child.setWorkingDirectory(root.path() + QStringLiteral("/empty"));
        QElapsedTimer timer;
        timer.start();
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), programDir});
        QByteArray line;
        while (!line.contains('\n') && child.waitForReadyRead(60000))
            line += child.readAllStandardOutput();
        const double elapsed = timer.nsecsElapsed() / 1e9;
        child.waitForFinished(60000);
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.value(0) != "signin-shown" || fields.value(1) != "0" || fields.value(2).toInt() != kProviders) {
            std::fprintf(stderr, "bench_startup: run %d: unexpected start-up: %s\n", run, line.constData());
            std::printf("start_to_signin_s: -1\n");
            return 0;
        }
        seconds.append(elapsed);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("start_to_signin_s: %.3f\n", seconds.at(seconds.size() / 2));
    std::printf("start_to_signin_min_s: %.3f\n", seconds.first());
    std::printf("providers: %d\n", kProviders);
    return 0;
}
