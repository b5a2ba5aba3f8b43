// The morning of the operator's day in a process of its own, for the suite
// to kill with SIGKILL: the main window with the real core plug-in signs the
// administrator in and takes payments in the payment window; it prints one
// line when they are registered and then goes on until it is killed.
//
//   operatorday_helper PROGRAM_DIR PROCESSING_PORT PASSWORD COUNT [MODE]
//
// MODE "hold-notice": the notice of the last payment's registration stays on
// screen (it prints "notice shown ID" and never closes it), as when the
// program is killed right after the operator's "Да". MODE "commands": the
// window is made as the program makes it (never deleted), and after the
// payments it reads commands from its standard input, one a line:
//   pay ACCOUNT AMOUNT   a payment to provider 1: "paid ID", or "refused TEXT"
//                        with the notice the operator saw
//   quit                 "Выход" answered "Да": the program ends as it ends
//                        for the operator; "ended CODE" before main returns
//
// The data folder and the installation settings come from the environment,
// as for the suite itself. The morning runs on the test clock, three hours
// before the moment the suite's own clock starts at.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>

#include <unistd.h>

#include "firstrunfixture.h"
#include "itavcore.h"
#include "mainwindow.h"
#include "paymentchecks.h"
#include "paymentfield.h"
#include "paymentwindow.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "typing.h"

namespace {

using guitest::Type;

void Say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// A payment to provider 1 as the operator takes it; its local id, or -1 when
// it was not registered.
int Pay(MainWindow& window, const QString& account, const QString& amount)
{
    QSignalSpy registered(window.requestsManager, &RequestsManager::PaymentRegistered);
    window.ShowPaymentWindow(1);
    PaymentWindow* form = window.paymentWindow;
    if (!form || form->Fields().isEmpty())
        return -1;
    form->Fields()[0]->Clear();
    Type(form->Fields()[0]->Input(), account);
    auto* box = form->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"));
    box->clear();
    Type(box, amount);
    form->findChild<QPushButton*>(QStringLiteral("applyPaymentButton"))->click();
    firstrun::WaitFor([&]() { return !registered.isEmpty(); }, 2000);
    return registered.isEmpty() ? -1 : registered.at(0).at(0).toInt();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6)
        return 2;
    const QString mode = args.value(5);
    guitest::TestClock clock(guitest::TestClock::DefaultStart().addSecs(-3 * 3600));
    firstrun::Recorder dialogs;
    dialogs.answer = true;
    MainWindowOptions options;
    options.programDir = args.at(1);
    options.dialogs = &dialogs;
    options.processingPort = args.at(2).toInt();
    options.checkForUpdates = false;
    options.quit = [] {};
    if (mode == QLatin1String("commands"))
        options.quit = nullptr;  // the program's own end
    // As the program makes it: never deleted, it ends with the process.
    auto* window = new MainWindow(options);
    window->FinishStart();
    if (!firstrun::SignIn(window, args.at(3), 0)
        || !firstrun::WaitFor([&]() { return window->WorkspaceReady() && window->requestsManager; })) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(dialogs.Texts().join(QStringLiteral("; "))));
        return 3;
    }
    const int count = args.at(4).toInt();
    for (int i = 1; i <= count; ++i) {
        if (mode == QLatin1String("hold-notice") && i == count) {
            // The registration's notice stays on screen until the kill.
            dialogs.onNotice = [&](const guitest::Notice& notice) {
                if (notice.text != PaymentChecks::kRegistered)
                    return;
                Say(QStringLiteral("notice shown %1").arg(window->core->GetNextPaymentID()));
                for (;;) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    QThread::msleep(5);
                }
            };
        }
        if (Pay(*window, QStringLiteral("916300000%1").arg(i), QString::number(10 * i)) < 0)
            return 5;
    }
    Say(QStringLiteral("registered %1").arg(count));
    if (mode != QLatin1String("commands"))
        return app.exec();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&]() {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, int(got));
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QStringList command = QString::fromUtf8(pending.left(end)).split(QLatin1Char(' '));
            pending.remove(0, end + 1);
            if (command.value(0) == QLatin1String("pay")) {
                dialogs.Clear();
                const int id = Pay(*window, command.value(1), command.value(2));
                if (id > 0)
                    Say(QStringLiteral("paid %1").arg(id));
                else
                    Say(QStringLiteral("refused %1").arg(dialogs.Texts().value(dialogs.Texts().size() - 1)));
            } else if (command.value(0) == QLatin1String("quit")) {
                window->OnExitToolButtonClicked();
            }
        }
    });
    const int code = app.exec();
    Say(QStringLiteral("ended %1").arg(code));
    return code;
}
