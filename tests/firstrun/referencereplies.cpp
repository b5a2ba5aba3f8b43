/*
 * Builds the reply texts the tests and the test peer send for the reference request, plus a PNG
 * picture. Provider items come from NamedProviderItem (or ProviderItem with a generic name and one
 * phone field), Dictionary wraps items in a named element, and Reference puts the dictionaries
 * inside corvane/reference with error 100 and the version attributes. StandardReference and
 * TryOutReference pass their items to ReferenceWithProviders, which adds the order, favourite,
 * commission, margin, favourite-account, news and agent parts. DayReference gives the day's five
 * providers, or the update with a sixth and only the providers dictionary; DayReferenceAnswer
 * picks between them from the request.
 */
#include "referencereplies.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QRegularExpression>

#include <algorithm>

#include "walletserver.h"

namespace firstrun {

namespace {

// A payment-field text as element text: a carriage return between its lines
// goes as a character reference (an XML reader turns a literal one into a
// line feed); its tabs go as they are.
QString FieldsText(const QString& fields)
{
    // The escaping must come first: the other way round, toHtmlEscaped would turn the & of "&#13;"
    // into "&amp;#13;".
    return fields.toHtmlEscaped().replace(QLatin1Char('\r'), QLatin1String("&#13;"));
}

} // namespace

// %5 and %6 stand earlier in the text than %2 to %4, but each arg fills the lowest placeholder
// left, so id, group, imageVersion and deleted go to %1 to %4 and the last call fills %5 and %6 in
// a single pass, so a "%" in the name or fields is never read as a placeholder.
QString NamedProviderItem(int id, const QString& name, const QString& fields, int imageVersion, bool deleted, int group)
{
    return QStringLiteral("<item><id>%1</id><name>%5</name><group>%2</group>"
                          "<image_version>%3</image_version><phonets>8-800-555-0000</phonets>"
                          "<message>Проверьте номер</message><tocheck>Спасибо</tocheck>"
                          "<fields>%6</fields>"
                          "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                          "<commission><min>0</min><min_p>0.5</min_p><fix>0</fix><max>0</max><max_p>3.5</max_p>"
                          "<default_p>1.5</default_p></commission>"
                          "<paymentcost><costforpayer>0</costforpayer><costforpayer_p>0</costforpayer_p>"
                          "<costforpayer_append>0</costforpayer_append></paymentcost>"
                          "<checkpaydata>0</checkpaydata><hasnocommissiongate>0</hasnocommissiongate>"
                          "<deleted>%4</deleted><abandon>0</abandon></item>")
        .arg(id)
        .arg(group)
        .arg(imageVersion)
        .arg(deleted ? 1 : 0)
        .arg(name.toHtmlEscaped(), FieldsText(fields));
}

QString ProviderItem(int id, int imageVersion, bool deleted, int group)
{
    // The name is "Провайдер N" with one field line for a phone number; WalletServer::FieldLine
    // builds that line.
    return NamedProviderItem(id, QStringLiteral("Провайдер %1").arg(id),
                             peer::WalletServer::FieldLine(QStringLiteral("Номер телефона"), QStringLiteral("^9[0-9]{9}$")),
                             imageVersion, deleted, group);
}

QString Dictionary(const QString& name, const QString& items)
{
    return QStringLiteral("<%1>%2</%1>").arg(name, items);
}

QString AllVersions()
{
    return QStringLiteral("providers=\"101\" news=\"45\" commission=\"12\" fastprov=\"7\" firstprov=\"9\" "
                          "margin=\"3\" mynumber=\"5\" userinfo=\"2\"");
}

// A null `versions` takes AllVersions, a non-null empty one gives no attributes, and any other
// text follows one space; for example "providers=\"7\"" gives <corvane providers="7"><reference
// error="100">…</reference></corvane>.
QString Reference(const QString& dictionaries, const QString& versions)
{
    const QString attributes = versions.isNull() ? AllVersions() : versions;
    return QStringLiteral("<corvane%1><reference error=\"100\">%2</reference></corvane>")
        .arg(attributes.isEmpty() ? QString() : QLatin1Char(' ') + attributes, dictionaries);
}

namespace {

// The reply around the items of `providers` providers (ids 1..n): an order
// entry each, one favourite, the thresholds, a margin, a favourite account,
// the news and the agent.
QString ReferenceWithProviders(const QString& providerItems, int providers, int taxes, int news)
{
    // Each provider appears once in the order list, by id.
    QString order, taxItems, newsItems;
    for (int id = 1; id <= providers; ++id)
        order += QStringLiteral("<item><provider>%1</provider></item>").arg(id);
    // Commission items cycle over the providers, the threshold rises by 1000 with each full round,
    // and the type alternates 0 and 1; with 3 providers, i = 4 gives provider 2, threshold 2000,
    // type 0. qMax keeps the division defined when providers is 0, and every item then names
    // provider 0.
    for (int i = 0; i < taxes; ++i)
        taxItems += QStringLiteral("<item><provider>%1</provider><threshold>%2</threshold><type>%3</type>"
                                   "<value>%4</value></item>")
                        .arg(providers > 0 ? i % providers + 1 : 0)
                        .arg((i / qMax(1, providers) + 1) * 1000)
                        .arg(i % 2)
                        .arg(1.5);
    for (int i = 1; i <= news; ++i)
        newsItems += QStringLiteral("<item><id>%1</id><created>2024-03-05 08:09:10</created><type>1</type>"
                                    "<big>0</big><deleted>0</deleted><title>Новость %1</title><text>Текст</text>"
                                    "<image_version>1</image_version></item>")
                         .arg(i);
    // The favourite and the favourite account always name provider 1, even when no providers are
    // given.
    return Reference(
        Dictionary(QStringLiteral("providers"), providerItems) + Dictionary(QStringLiteral("firstprov"), order)
        + Dictionary(QStringLiteral("fastprov"), QStringLiteral("<item><provider>1</provider></item>"))
        + Dictionary(QStringLiteral("commission"), taxItems)
        + Dictionary(QStringLiteral("margin"),
                     QStringLiteral("<item><provider>0</provider><night><enable>1</enable><value>1.5</value>"
                                    "<time><begin>22:00:00</begin><end>06:00:00</end></time></night>"
                                    "<holiday><enable>0</enable><value>0</value></holiday></item>"))
        + Dictionary(QStringLiteral("mynumber"),
                     QStringLiteral("<item><provider>1</provider><account>9161234567</account></item>"))
        + Dictionary(QStringLiteral("news"), newsItems)
        + QStringLiteral("<userinfo><title>ООО Агент</title><address>Москва</address><inn>7701234567</inn>"
                         "<support><phone>+7 495 000-00-00</phone><time>9:00-18:00</time></support></userinfo>"));
}

} // namespace

QString StandardReference(int providers, int taxes, int news)
{
    QString items;
    // Image versions alternate: odd ids get 1 and even ids get 0, so 3 providers give 1, 0, 1.
    for (int id = 1; id <= providers; ++id)
        items += ProviderItem(id, id % 2);
    return ReferenceWithProviders(items, providers, taxes, news);
}

QString TryOutReference(int providers, int news)
{
    const QList<peer::WalletServiceItem> services = peer::WalletServer::DemoServices();
    QString items;
    // An id that matches a demo wallet service's number takes that service's title and fields;
    // every other id gets the generic item. Every picture version is 1.
    for (int id = 1; id <= providers; ++id) {
        const auto service = std::find_if(services.cbegin(), services.cend(),
                                          [id](const peer::WalletServiceItem& s) { return s.service == id; });
        items += service == services.cend() ? ProviderItem(id, 1)
                                            : NamedProviderItem(id, service->title, service->fields, 1);
    }
    // Twice as many commission items as providers gives each provider thresholds 1000 and 2000;
    // with 12 providers, provider 1 gets i = 0 and i = 12, both type 0.
    return ReferenceWithProviders(items, providers, providers * 2, news);
}

namespace {

QString DayProvider(int id, const QString& name, bool check, bool abandon)
{
    // Every day provider has the same tab-separated account field with a ten-digit pattern and a
    // flat 2 percent default commission; `check` and `abandon` set checkpaydata and abandon.
    return QStringLiteral("<item><id>%1</id><name>%2</name><group>1</group><image_version>1</image_version>"
                          "<phonets>8-800-555-0000</phonets><message>Оплата</message><tocheck>Спасибо</tocheck>"
                          "<fields>1\t2\t3\tНомер счета\t\\d{10}</fields>"
                          "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                          "<commission><min>0</min><min_p>0</min_p><fix>0</fix><max>0</max><max_p>0</max_p>"
                          "<default_p>2</default_p></commission>"
                          "<paymentcost><costforpayer>0</costforpayer><costforpayer_p>0</costforpayer_p>"
                          "<costforpayer_append>0</costforpayer_append></paymentcost>"
                          "<checkpaydata>%3</checkpaydata><hasnocommissiongate>0</hasnocommissiongate>"
                          "<deleted>0</deleted><abandon>%4</abandon></item>")
        .arg(id)
        .arg(name)
        .arg(check ? 1 : 0)
        .arg(abandon ? 1 : 0);
}

} // namespace

// Without the update, the reply has providers 1 to 5 (2 checked online, 5 marked abandon), an
// order of 1 to 5, empty other dictionaries, the agent and AllVersions' attributes. With the
// update, provider 6 is added and only the providers dictionary goes out, under
// kDayProvidersVersion alone.
QString DayReference(bool update)
{
    QString items = DayProvider(1, QStringLiteral("Связь"), false, false)
                    + DayProvider(2, QStringLiteral("Интернет"), true, false)
                    + DayProvider(3, QStringLiteral("Вода"), false, false)
                    + DayProvider(4, QStringLiteral("Свет"), false, false)
                    + DayProvider(5, QStringLiteral("Газ"), false, true);
    if (update) {
        items += DayProvider(6, QStringLiteral("Телевидение"), false, false);
        return Reference(Dictionary(QStringLiteral("providers"), items), QStringLiteral("providers=\"%1\"").arg(kDayProvidersVersion));
    }
    QString order;
    for (int id = 1; id <= 5; ++id)
        order += QStringLiteral("<item><provider>%1</provider></item>").arg(id);
    return Reference(Dictionary(QStringLiteral("providers"), items) + Dictionary(QStringLiteral("firstprov"), order)
                     + Dictionary(QStringLiteral("fastprov"), QString())
                     + Dictionary(QStringLiteral("commission"), QString())
                     + Dictionary(QStringLiteral("margin"), QString()) + Dictionary(QStringLiteral("mynumber"), QString())
                     + Dictionary(QStringLiteral("news"), QString())
                     + QStringLiteral("<userinfo><title>ООО Агент</title><address>Москва</address><inn>7701234567</inn>"
                                      "<support><phone>+7 495 000-00-00</phone><time>9:00-18:00</time></support>"
                                      "</userinfo>"));
}

QString DayReferenceAnswer(const QString& requestText)
{
    // Static, so it is compiled once; it takes the first providers element and allows attributes
    // and spaces around the number.
    static const QRegularExpression providers(QStringLiteral("<providers[^>]*>\\s*(\\d+)\\s*</providers>"));
    const QRegularExpressionMatch match = providers.match(requestText);
    // Only an explicit 0 counts as the first load: "<providers>0</providers>" gets the full day,
    // while a missing element or "<providers>101</providers>" gets the update.
    const bool firstLoad = match.hasMatch() && match.captured(1).toInt() == 0;
    return DayReference(!firstLoad);
}

QByteArray PngBytes(int size)
{
    // A single-colour square of size by size; size 0 makes a null image that saves nothing, so the
    // bytes are empty.
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor(20, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace firstrun
