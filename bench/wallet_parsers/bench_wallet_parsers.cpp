// Wallet parsers benchmark: a 5 MB dictionary reply of services and
// thresholds read into records (the services and the thresholds parsers),
// the version attributes read from the same reply (a third full pass, as the
// dictionary worker makes), and an operations report of 1,000 operations.
// Prints one "name: value" line per figure; always exits 0.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

#include "benchsize.h"
#include "kylreplyparsers.h"

namespace {

// Builds two synthetic server replies in memory: a dictionary of services followed by thresholds,
// and a report of operations. It then times the parser object on them and prints the fastest run
// of each. The services and thresholds parsers are timed together as one figure over the same
// text, and the versions parser is timed separately on that text again. Each figure is printed as
// -1 when its parse yields nothing or an unexpected count, so a broken parser cannot pass for a
// fast one.
const int kDictionaryBytes = bench::Sized(5, 1) * 1024 * 1024;
const int kOperations = bench::Sized(1000, 100);
const int kRuns = bench::Sized(5, 1);

QString DictionaryReply()
{
    // The root's two attributes are what the versions parser should find; main accepts its figure
    // only when exactly two versions come back.
    QString xml = QStringLiteral("<kyl service=\"12\" commission=\"3\"><reference error=\"100\"><service>");
    int n = 0;
    // About two thirds services, one third thresholds.
    while (xml.size() < kDictionaryBytes * 2 / 3) {
        xml += QStringLiteral(
                   "<item><service>%1</service><disabled>0</disabled><title>Услуга номер %1</title><group>%2</group>"
                   "<hasnocommissiongate>0</hasnocommissiongate><checkpaydata>1</checkpaydata>"
                   "<fields>0\t1\t2\tНомер телефона\t[0-9]{10}\t\t</fields>"
                   "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                   "<paymentcost><costforpayer>5</costforpayer><costforpayer_p>0.5</costforpayer_p>"
                   "<costforpayer_append>0</costforpayer_append></paymentcost>"
                   "<commission><min>10</min><min_p>0.5</min_p><fix>0</fix><max_p>5</max_p><default_p>1.5</default_p>"
                   "</commission></item>")
                   .arg(n)
                   .arg(n % 14 + 1);
        ++n;
    }
    xml += QStringLiteral("</service><commission>");
    int t = 0;
    // Thresholds cycle through the services: with n = 3000, t = 3000 gives service 0 and threshold
    // 1000, one step higher per full cycle. n is at least 1 because the opening text is far
    // shorter than the services target, so neither t % n nor t / n divides by zero.
    while (xml.size() < kDictionaryBytes) {
        xml += QStringLiteral("<item><service>%1</service><threshold>%2</threshold><type>1</type><value>1.5</value></item>")
                   .arg(t % n)
                   .arg(t / n * 1000);
        ++t;
    }
    xml += QStringLiteral("</commission></reference></kyl>");
    return xml;
}

QString ReportReply()
{
    QString xml = QStringLiteral("<kyl><getreports error=\"100\"><reports>");
    for (int i = 0; i < kOperations; ++i)
        xml += QStringLiteral("<operation><id>%1</id><created>2024-01-01 10:00:00</created><checked>2024-01-01 10:01:00"
                              "</checked><account>31</account><type>0</type><debit>0</debit><credit>0</credit>"
                              "<service>262</service><accepted>10000</accepted><accounted>10000</accounted>"
                              "<state>100</state><paydata>9001234567</paydata></operation>")
                   .arg(i);
    xml += QStringLiteral("</reports></getreports></kyl>");
    return xml;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const KylReplyParsers parsers(nullptr);

    const QString dictionary = DictionaryReply();
    double best = -1;
    double bestVersions = -1;
    qsizetype rows = 0;
    qsizetype versionCount = 0;
    // Each figure keeps the minimum over kRuns runs, while rows and versionCount come from the
    // last run.
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto services = parsers.ParseServicesDictionary(dictionary);
        const auto taxes = parsers.ParseTaxesDictionary(dictionary);
        const double seconds = timer.nsecsElapsed() / 1e9;
        rows = services.size() + taxes.size();
        if (best < 0 || seconds < best)
            best = seconds;
        timer.restart();
        versionCount = parsers.ParseDictionariesVersions(dictionary).size();
        const double versionSeconds = timer.nsecsElapsed() / 1e9;
        if (bestVersions < 0 || versionSeconds < bestVersions)
            bestVersions = versionSeconds;
    }

    const QString report = ReportReply();
    double bestReport = -1;
    qsizetype operations = 0;
    // The report is short, so it gets four times as many runs as the dictionary.
    for (int run = 0; run < kRuns * 4; ++run) {
        QElapsedTimer timer;
        timer.start();
        operations = parsers.ParseGetReportResponse(report).operations.size();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (bestReport < 0 || ms < bestReport)
            bestReport = ms;
    }

    std::printf("dictionary_parse_5mb_s: %.3f\n", rows > 0 ? best : -1.0);
    std::printf("dictionary_rows: %lld\n", static_cast<long long>(rows));
    std::printf("dictionary_versions_5mb_s: %.3f\n", versionCount == 2 ? bestVersions : -1.0);
    std::printf("report_parse_1000_ms: %.2f\n", operations == kOperations ? bestReport : -1.0);
    return 0;
}
