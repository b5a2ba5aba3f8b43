// The first dictionaries load of a new workstation from the local test peer:
// 10,000 providers and 50,000 commission thresholds. A workstation on its
// first run registers its key with the peer, then the wizard's load button
// is pressed; the time runs from the press until the main window reports the
// load stored (the reference request, the reply's decoding, every parser and
// the one transaction). Prints first_load_s, and against it the floor of the
// same reply: the core's parsers over its text plus one plain bulk insert of
// its rows in one transaction into a database of the store's shape
// (first_load_floor_s, measured right after each load), and
// first_load_over_floor. Every figure is the median of several loads, each
// into a new workstation. first_load_decode_s is the reply slot's reading of
// the same reply alone (with the dump a first run writes to its log).

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "benchsize.h"
#include "benchfigures.h"
#include "dictionaryfloor.h"
#include "fakereply.h"
#include "firstdictionaries.h"
#include "firstrunfixture.h"
#include "firstrunwizard.h"
#include "itavcore.h"
#include "generatekeyspage.h"
#include "loaddictionariespage.h"

using namespace firstrun;

namespace {

const int kProviders = bench::Sized(10000, 100);
const int kTaxes = bench::Sized(50000, 500);
// Loads, each into a new workstation with its floor measured right after it;
// the figures are the medians.
const int kLoads = bench::Sized(3, 1);

QString BigReference()
{
    QString providers, order, taxes, margins;
    providers.reserve(kProviders * 900);
    for (int id = 1; id <= kProviders; ++id) {
        providers += ProviderItem(id, 0, false, id % 14);
        order += QStringLiteral("<item><provider>%1</provider></item>").arg(id);
    }
    taxes.reserve(kTaxes * 110);
    for (int i = 0; i < kTaxes; ++i)
        taxes += QStringLiteral("<item><provider>%1</provider><threshold>%2</threshold><type>%3</type>"
                                "<value>%4</value></item>")
                     .arg(i % kProviders + 1)
                     .arg((i / kProviders + 1) * 1000)
                     .arg(i % 2)
                     .arg(1.5 + i % 4);
    for (int i = 0; i < 100; ++i)
        margins += QStringLiteral("<item><provider>%1</provider><night><enable>1</enable><value>1.5</value>"
                                  "<time><begin>22:00:00</begin><end>06:00:00</end></time></night>"
                                  "<holiday><enable>0</enable><value>0</value></holiday></item>")
                       .arg(i);
    return Reference(Dictionary(QStringLiteral("providers"), providers) + Dictionary(QStringLiteral("firstprov"), order)
                     + Dictionary(QStringLiteral("fastprov"), QStringLiteral("<item><provider>1</provider></item>"))
                     + Dictionary(QStringLiteral("commission"), taxes) + Dictionary(QStringLiteral("margin"), margins)
                     + QStringLiteral("<userinfo><title>ООО Агент</title><inn>7701234567</inn></userinfo>"));
}

void Print(const char* name, const QString& value)
{
    std::printf("%s: %s\n", name, qPrintable(value));
    std::fflush(stdout);
}

struct Load
{
    double seconds = 0;
    double untilStoreS = 0;
    double floorS = 0;
    double floorParseS = 0;
    double floorInsertS = 0;
    double decodeS = -1;
    int providers = 0;
    int thresholds = 0;
};

// One first load of `reference` into a new workstation, then its floor.
bool RunLoad(QApplication& app, const Environment& env, const QString& reference, Load* load, QString* error)
{
    Station station(env);
    station.reference = reference;
    if (!station.WriteSettings() || !station.StartPeer(error))
        return false;
    // The peer answers from a thread of its own, as a server would from its
    // own machine.
    QThread peerThread;
    station.peer.moveToThread(&peerThread);
    peerThread.start();
    auto stopPeer = [&]() {
        QMetaObject::invokeMethod(
            &station.peer,
            [&]() {
                station.peer.Stop();
                station.peer.moveToThread(app.thread());
            },
            Qt::BlockingQueuedConnection);
        peerThread.quit();
        peerThread.wait();
    };
    auto fail = [&](const QString& reason) {
        *error = reason;
        stopPeer();
        return false;
    };

    auto window = station.Start();
    if (!window || !window->core)
        return fail(QStringLiteral("the workstation did not start"));

    FirstRunWizard wizard(window.get());
    wizard.show();
    wizard.next();
    if (!FillKeysPage(&wizard, QStringLiteral("4242"), QStringLiteral("agent"), Environment::kRegistrationCode)
        || !ClickButton(&wizard, "generateKeysButton")
        || !WaitFor([&wizard]() { return wizard.KeysPage()->IsCompleted(); }, 30000))
        return fail(QStringLiteral("the key registration failed"));
    wizard.next();

    // The server's encoding of the reply (compressing, encrypting and signing
    // 12 MB) is done before the press, with the key the workstation has just
    // registered: the figure is the workstation's time, not the test peer's.
    QMetaObject::invokeMethod(
        &station.peer,
        [&]() {
            const peer::Rendered rendered = station.peer.Build("/fcgixmld", peer::Reply::Envelope(reference));
            peer::Reply prepared;
            prepared.raw = true;
            prepared.rawBody = rendered.body;
            for (const auto& header : rendered.headers) {
                if (header.first.startsWith("Corv-") || header.first == "Content-Encoding")
                    prepared.headers.append(header);
            }
            station.peer.SetHandler("/fcgixmld", [prepared](const peer::Received& request) {
                return request.decoded ? prepared : peer::Reply::ServerError(200);
            });
        },
        Qt::BlockingQueuedConnection);

    bool finished = false;
    bool succeeded = false;
    qint64 elapsedNs = 0;
    qint64 storeStartNs = -1;
    QElapsedTimer timer;
    QObject::connect(window.get(), &MainWindow::OnTaskStarted, &app, [&](int) { storeStartNs = timer.nsecsElapsed(); });
    QObject::connect(window.get(), &MainWindow::RequestFinished, &app, [&](bool ok) {
        elapsedNs = timer.nsecsElapsed();
        finished = true;
        succeeded = ok;
    });
    timer.start();
    if (!ClickButton(wizard.DictionariesPage(), "updateDictionariesButton")
        || !WaitFor([&finished]() { return finished; }, 600000) || !succeeded)
        return fail(QStringLiteral("the load failed: %1").arg(station.dialogs.Texts().join(QStringLiteral("; "))));
    load->seconds = elapsedNs / 1e9;
    load->untilStoreS = storeStartNs / 1e9;
    load->providers = int(window->core->GetProviders().size());
    load->thresholds = int(window->core->GetAllTaxes().size());
    wizard.reject();
    stopPeer();

    QTemporaryDir floorDir;
    bench::DictionaryFloor floor(floorDir.path(), station.DataDir() + QStringLiteral("/db/tavo5"),
                                 Environment::kDatabaseKey);
    load->floorS = floor.Measure(
        [&]() {
            FirstDictionaries parsed;
            parsed.ParseFrom(window->core, reference);
            return parsed;
        },
        error);
    if (load->floorS <= 0)
        return false;
    load->floorParseS = floor.lastParseS;
    load->floorInsertS = floor.lastInsertS;

    // The reply's decoding alone (signature, triple DES, inflating, code
    // page, and the dump a first run writes to its log), as the load's reply
    // slot reads it.
    const peer::Rendered rendered = station.peer.Build("/fcgixmld", peer::Reply::Envelope(reference));
    QElapsedTimer decodeTimer;
    decodeTimer.start();
    const QString decoded = window->core->ReadResponse(peer::FakeReply::FromRendered(rendered));
    if (decoded.size() == reference.size())
        load->decodeS = decodeTimer.nsecsElapsed() / 1e9;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QString plugin = QStringLiteral(TAVCORE_PLUGIN_PATH);
    Environment env;
    QString error;
    if (plugin.isEmpty() || !QFileInfo::exists(plugin) || !env.Prepare(plugin, &error)) {
        Print("first_load_s", QStringLiteral("n/a (%1)").arg(error.isEmpty() ? QStringLiteral("no core plug-in") : error));
        return 0;
    }

    const QString reference = BigReference();
    std::vector<Load> loads;
    for (int i = 0; i < kLoads; ++i) {
        Load load;
        if (!RunLoad(app, env, reference, &load, &error)) {
            Print("first_load_s", QStringLiteral("n/a (%1)").arg(error));
            return 0;
        }
        loads.push_back(load);
    }
    auto median = [&loads](double Load::*figure) {
        std::vector<double> values;
        for (const Load& load : loads)
            values.push_back(load.*figure);
        return bench::Median(values);
    };
    const double seconds = median(&Load::seconds);
    const double floor = median(&Load::floorS);
    Print("first_load_s", QString::number(seconds, 'f', 3));
    // Up to the store: request, transfer, decoding and parsing; then the store.
    Print("first_load_until_store_s", QString::number(median(&Load::untilStoreS), 'f', 3));
    Print("first_load_decode_s", QString::number(median(&Load::decodeS), 'f', 3));
    Print("first_load_providers", QString::number(loads.back().providers));
    Print("first_load_thresholds", QString::number(loads.back().thresholds));
    Print("first_load_reply_mb", QString::number(reference.toUtf8().size() / (1024.0 * 1024.0), 'f', 1));
    Print("first_load_floor_s", QString::number(floor, 'f', 3));
    Print("first_load_floor_parse_s", QString::number(median(&Load::floorParseS), 'f', 3));
    Print("first_load_floor_insert_s", QString::number(median(&Load::floorInsertS), 'f', 3));
    Print("first_load_over_floor", QString::number(seconds / floor, 'f', 2));
    return 0;
}
