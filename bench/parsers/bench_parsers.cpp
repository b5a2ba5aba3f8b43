// Parses a 5 MB reference reply with every dictionary, the way the dictionary
// update does: versions, the seven dictionaries and the agent details, one
// after another on the same text. Prints the slowest of three runs and the
// peak resident memory of the process.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

#include "benchsize.h"
#include "common/records.h"
#include "replyparsers.h"

namespace
{

// Builds one synthetic reply in memory, padding the providers dictionary until the UTF-8 size
// reaches kTargetBytes, then runs every ReplyParsers method over that same string three times and
// keeps the longest pass. Each pass compares its record counts with the counts the builder wrote,
// and a direct connection counts every log entry the parsers emit. A short parse or any log entry
// only adds a warning on stderr; the figures are printed either way. Peak memory is read from the
// kernel's status file after all the runs.
const qsizetype kTargetBytes = bench::Sized<qsizetype>(5, 1) * 1024 * 1024;

// The id fills every numbered field. QString::arg replaces every %1, so the id also appears in the
// name. For example, id 7 gives group 7, image version 2, phone 8-800-555-0007 and checkpaydata 1.
QString ProviderItem(int id)
{
    return QStringLiteral(
               "<item><id>%1</id><name>Провайдер %1 ООО &quot;Связь-Регион&quot;</name><group>%2</group>"
               "<image_version>%3</image_version><phonets>8-800-555-%4</phonets>"
               "<message>Проверьте номер телефона перед оплатой</message>"
               "<tocheck>Спасибо за платеж! Средства поступят в течение часа</tocheck>"
               "<fields>Номер телефона|^\\d{10}$|10|phone;Номер договора|^\\d{1,12}$|12|account</fields>"
               "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
               "<commission><min>0</min><min_p>0.5</min_p><fix>0</fix><max>0</max><max_p>3.5</max_p>"
               "<default_p>1.5</default_p></commission>"
               "<paymentcost><costforpayer>0</costforpayer><costforpayer_p>0</costforpayer_p>"
               "<costforpayer_append>0</costforpayer_append></paymentcost>"
               "<checkpaydata>%5</checkpaydata><hasnocommissiongate>0</hasnocommissiongate>"
               "<deleted>0</deleted><abandon>1</abandon></item>")
        .arg(id)
        .arg(id % 14)
        .arg(id % 5)
        .arg(id % 10000, 4, 10, QLatin1Char('0'))
        .arg(id % 2);
}

// Everything but the providers, sized like a large real reply; the providers
// dictionary then fills the rest up to the target size.
QString OtherDictionaries()
{
    // These counts are fixed because main checks them exactly: 2000, 200, 8000, 3000, 3000 and
    // 400.
    QString order, favorites, taxes, margins, accounts, news;
    for (int i = 0; i < 2000; ++i)
        order += QStringLiteral("<item><provider>%1</provider></item>").arg(i + 1);
    for (int i = 0; i < 200; ++i)
        favorites += QStringLiteral("<item><provider>%1</provider></item>").arg(i * 7 + 1);
    // Four tax rows per provider: i/4 picks the provider. For example, i=5 gives provider 1,
    // threshold 2000, type 1 and value 2.5.
    for (int i = 0; i < 8000; ++i)
        taxes += QStringLiteral("<item><provider>%1</provider><threshold>%2</threshold><type>%3</type>"
                                "<value>%4</value></item>")
                     .arg(i / 4)
                     .arg((i % 4 + 1) * 1000)
                     .arg(i % 2)
                     .arg(1.5 + i % 4);
    for (int i = 0; i < 3000; ++i)
        margins += QStringLiteral("<item><provider>%1</provider><night><enable>1</enable><value>1.5</value>"
                                  "<time><begin>22:00:00</begin><end>06:00:00</end></time></night>"
                                  "<holiday><enable>0</enable><value>0</value></holiday></item>")
                       .arg(i);
    for (int i = 0; i < 3000; ++i)
        accounts += QStringLiteral("<item><provider>%1</provider><account>9161%2</account></item>")
                        .arg(i)
                        .arg(i, 6, 10, QLatin1Char('0'));
    // Repeating the sentence 12 times makes each of the 400 news items carry a long text, so news
    // adds real bulk to the reply.
    const QString body = QStringLiteral("Уважаемые агенты! Сообщаем об изменении тарифов и условий. ").repeated(12);
    for (int i = 0; i < 400; ++i)
        news += QStringLiteral("<item><id>%1</id><created>2024-03-05 08:09:10</created><type>1</type><big>0</big>"
                               "<deleted>0</deleted><title>Новость номер %1</title><text>%2</text>"
                               "<image_version>%3</image_version></item>")
                    .arg(i + 1)
                    .arg(body)
                    .arg(i % 3);
    // The six-argument arg substitutes %1 to %6 in one pass, so text already inserted is not
    // scanned again for markers.
    return QStringLiteral("<firstprov>%1</firstprov><fastprov>%2</fastprov><commission>%3</commission>"
                          "<margin>%4</margin><mynumber>%5</mynumber><news>%6</news>"
                          "<userinfo><title>ООО &quot;Агент&quot;</title><address>Москва, ул. Тверская, 1</address>"
                          "<inn>7701234567</inn><support><phone>+7 495 000-00-00</phone>"
                          "<time>9:00-18:00</time></support></userinfo>")
        .arg(order, favorites, taxes, margins, accounts, news);
}

QString ReferenceReply(int *providerCount)
{
    // The eight attributes are what ParseDictionariesVersions reads; main expects exactly 8
    // versions.
    const QString head = QStringLiteral(
        "<corvane providers=\"101\" news=\"45\" commission=\"12\" fastprov=\"7\" firstprov=\"9\" "
        "margin=\"3\" mynumber=\"5\" userinfo=\"2\"><reference error=\"100\"><providers>");
    const QString others = OtherDictionaries();
    const QString tail = QStringLiteral("</reference></corvane>");
    QString providers;
    // The known parts are counted first. tail is plain ASCII, so its character count equals its
    // byte count, and sizeof minus 1 gives the 12 bytes of the closing providers tag.
    qsizetype bytes = head.toUtf8().size() + others.toUtf8().size() + tail.size()
                      + int(sizeof("</providers>")) - 1;
    int id = 0;
    // The loop stops only once the total reaches the target, so the reply can exceed it by up to
    // one item.
    while (bytes < kTargetBytes) {
        const QString item = ProviderItem(++id);
        bytes += item.toUtf8().size();
        providers += item;
    }
    *providerCount = id;
    return head + providers + QStringLiteral("</providers>") + others + tail;
}

// VmHWM is in kB; dividing by 1024 gives MB. Returns -1 when the file cannot be opened or has no
// such line.
double PeakResidentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    QTextStream in(&status);
    QString line;
    while (in.readLineInto(&line)) {
        if (line.startsWith(QLatin1String("VmHWM:")))
            return line.mid(6).trimmed().section(QLatin1Char(' '), 0, 0).toDouble() / 1024.0;
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int providerCount = 0;
    const QString reply = ReferenceReply(&providerCount);
    const qsizetype replyBytes = reply.toUtf8().size();

    int level = 2;
    ReplyParsers parsers(&level);
    int errors = 0;
    // A direct connection runs the lambda inside the emit itself, so every log entry is counted
    // before errors is read, without needing an event loop.
    QObject::connect(&parsers, &ReplyParsers::OnLoggingNeeded, &parsers,
                     [&errors](LogEntryContainer) { ++errors; }, Qt::DirectConnection);

    double slowest = 0;
    qsizetype records = 0;
    bool complete = true;
    // Every pass parses the whole reply from scratch, and only the slowest of the three is
    // reported.
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const QList<DictionaryVersion> versions = parsers.ParseDictionariesVersions(reply);
        const QList<Provider> providers = parsers.ParseProvidersDictionary(reply);
        const QList<ProviderOrder> order = parsers.ParseProvidersOrderDictionary(reply);
        const QList<ProviderOrder> favorites = parsers.ParseFavoriteProvidersDictionary(reply);
        const QList<Tax> taxes = parsers.ParseTaxesDictionary(reply);
        const QList<PaymentMargin> margins = parsers.ParsePaymentMarginsDictionary(reply);
        const QList<FavoriteAccount> accounts = parsers.ParseFavoriteAccountsDictionary(reply);
        const QList<NewsArticle> news = parsers.ParseNewsDictionary(reply);
        const AgentInfo agent = parsers.ParseAgentInfo(reply);
        slowest = std::max(slowest, timer.nsecsElapsed() / 1e9);

        // The +1 stands for the single agent record. Only the last run's total survives the loop.
        records = versions.size() + providers.size() + order.size() + favorites.size() + taxes.size()
                  + margins.size() + accounts.size() + news.size() + 1;
        // Because the result is chained with &&, a shortfall in any one run keeps complete false
        // for good.
        complete = complete && versions.size() == 8 && providers.size() == providerCount
                   && order.size() == 2000 && favorites.size() == 200 && taxes.size() == 8000
                   && margins.size() == 3000 && accounts.size() == 3000 && news.size() == 400
                   && !agent.Name.isEmpty();
    }

    // This is only a warning: the figures below are still printed and the exit code stays 0.
    if (!complete || errors != 0)
        std::fprintf(stderr, "bench_parsers: the reply was not parsed completely (%d log entries)\n", errors);
    std::printf("parse_5mb_reply_bytes: %lld\n", static_cast<long long>(replyBytes));
    std::printf("parse_5mb_records: %lld\n", static_cast<long long>(records));
    std::printf("parse_5mb_s: %.3f\n", slowest);
    std::printf("parse_5mb_peak_mb: %.1f\n", PeakResidentMb());
    return 0;
}
