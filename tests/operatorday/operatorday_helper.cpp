// The morning of the operator's day in a process of its own, for the suite
// to kill with SIGKILL: the main window with the real core plug-in signs the
// administrator in and takes payments in the payment window; it prints one
// line when they are registered and then goes on until it is killed.
//
//   operatorday_helper PROGRAM_DIR PROCESSING_PORT PASSWORD COUNT
//
// The data folder and the installation settings come from the environment,
// as for the suite itself. The morning runs on the test clock, three hours
// before the moment the suite's own clock starts at.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <cstdio>

#include "firstrunfixture.h"
#include "mainwindow.h"
#include "paymentfield.h"
#include "paymentwindow.h"
#include "requestsmanager.h"
#include "testclock.h"
#include "typing.h"

namespace {

using guitest::Type;

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    guitest::TestClock clock(guitest::TestClock::DefaultStart().addSecs(-3 * 3600));
    firstrun::Recorder dialogs;
    dialogs.answer = true;
    MainWindowOptions options;
    options.programDir = args.at(1);
    options.dialogs = &dialogs;
    options.processingPort = args.at(2).toInt();
    options.checkForUpdates = false;
    options.quit = [] {};
    MainWindow window(options);
    if (!firstrun::SignIn(&window, args.at(3), 0)
        || !firstrun::WaitFor([&]() { return window.WorkspaceReady() && window.requestsManager; })) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(dialogs.Texts().join(QStringLiteral("; "))));
        return 3;
    }
    const int count = args.at(4).toInt();
    for (int i = 1; i <= count; ++i) {
        QSignalSpy registered(window.requestsManager, &RequestsManager::PaymentRegistered);
        window.ShowPaymentWindow(1);
        PaymentWindow* form = window.paymentWindow;
        if (!form || form->Fields().isEmpty())
            return 4;
        form->Fields()[0]->Clear();
        Type(form->Fields()[0]->Input(), QStringLiteral("916300000%1").arg(i));
        auto* box = form->findChild<QLineEdit*>(QStringLiteral("enteredAmountBox"));
        box->clear();
        Type(box, QString::number(10 * i));
        form->findChild<QPushButton*>(QStringLiteral("applyPaymentButton"))->click();
        if (!firstrun::WaitFor([&]() { return registered.count() == 1; }))
            return 5;
    }
    std::printf("registered %d\n", count);
    std::fflush(stdout);
    return app.exec();
}
