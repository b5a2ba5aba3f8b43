// A workstation in a process of its own that runs the payments import of a
// file and dies by SIGKILL in the middle of the run: at the N-th payment the
// run registers (mode "registered": in the queue's PaymentRegistered, the
// payment stored, the run's step not over) or once the run has taken N
// records (mode "processed": the N-th record's step over, its refusal or
// registration noted). It says "registered ID" for every payment and
// "processed K" for every record taken.
//
//   import_kill_helper FOLDER PKI_FOLDER PORT FILE registered|processed N
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <csignal>
#include <cstdio>

#include "paymentsimportwidget.h"
#include "paymentstation.h"
#include "requestsmanager.h"

namespace {

void Say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7) {
        Say(QStringLiteral("usage: FOLDER PKI_FOLDER PORT FILE registered|processed N"));
        return 2;
    }
    if (!roadtest::UsePkiFolder(args.at(2))) {
        Say(QStringLiteral("error: no keys in %1").arg(args.at(2)));
        return 2;
    }
    roadtest::PaymentStation station(args.at(1));
    QString error;
    if (!station.StartWithoutPeer(quint16(args.at(3).toUInt()), &error)) {
        Say(QStringLiteral("error: %1").arg(error));
        return 2;
    }
    // The test's provider: an account of five digits and a name.
    Provider provider;
    provider.ProviderID = 501;
    provider.Name = QStringLiteral("Связь 501");
    provider.Group = 1;
    provider.SupportPhone = provider.Message = provider.ReceiptMessage = QStringLiteral("");
    provider.MinAmount = 100;
    provider.MaxAmount = 1500000;
    provider.MaxTaxPercents = 100;
    provider.DefaultTax = 2;
    provider.PaymentFields = QStringLiteral("1\t2\t3\tНомер счета\t\\d{5}\r1\t2\t3\tФИО\t.*");
    if (!station.core->UpdateProvider(provider)) {
        Say(QStringLiteral("error: provider not stored"));
        return 2;
    }
    station.shell.SetPermissions({{QStringLiteral("Payments"), 3}});
    station.shell.user.Name = QStringLiteral("Кассир");
    RequestsManager queue(3600000, 3600000, 10);
    station.shell.requestQueue = &queue;

    const QString mode = args.at(5);
    const int killAt = args.at(6).toInt();
    int registered = 0;
    QObject::connect(&queue, &RequestsManager::PaymentRegistered, [&](int localId) {
        Say(QStringLiteral("registered %1").arg(localId));
        if (mode == QLatin1String("registered") && ++registered == killAt)
            std::raise(SIGKILL);
    });

    PaymentsImportWidget widget(&station.shell);
    widget.setWindowFlags(Qt::Window);
    widget.show();
    widget.SetPace(10);
    int processed = 0;
    QObject::connect(&widget, &PaymentsImportWidget::PaymentProcessed, [&]() {
        Say(QStringLiteral("processed %1").arg(++processed));
        if (mode == QLatin1String("processed") && processed == killAt)
            std::raise(SIGKILL);
    });
    QObject::connect(&widget, &PaymentsImportWidget::ImportFinished, &app, [&]() {
        Say(QStringLiteral("not killed"));
        app.exit(1);
    });
    station.shell.dialogs.fileAnswer = args.at(4);
    widget.findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
    widget.findChild<QLineEdit*>(QStringLiteral("delimiterBox"))->setText(QStringLiteral(";"));
    widget.findChild<QPushButton*>(QStringLiteral("importButton"))->click();
    Say(QStringLiteral("loaded %1").arg(widget.Entries().size()));
    widget.findChild<QPushButton*>(QStringLiteral("applyImportButton"))->click();
    return app.exec();
}
