#pragma once

// Reply texts and helpers shared by the reply parser tests.

#include <QDomDocument>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

#include "common/records.h"
#include "replyparsers.h"

namespace Fixtures
{

// A reference reply: document element "corvane" with the given attributes,
// result element "reference" with the given attributes, then the body.
inline QString Reference(const QString &body, const QString &resultAttributes = QStringLiteral("error=\"100\""),
                         const QString &documentAttributes = QString())
{
    QString document = QStringLiteral("<corvane");
    if (!documentAttributes.isEmpty())
        document += QLatin1Char(' ') + documentAttributes;
    document += QStringLiteral("><reference");
    if (!resultAttributes.isEmpty())
        document += QLatin1Char(' ') + resultAttributes;
    return document + QStringLiteral(">") + body + QStringLiteral("</reference></corvane>");
}

inline QString Wrap(const QString &element, const QString &content)
{
    return QStringLiteral("<%1>%2</%1>").arg(element, content);
}

// What QDomDocument says about a text: its error message, empty when it parses.
inline QString DomError(const QString &xml)
{
    QDomDocument document;
    QString message;
    document.setContent(xml, &message);
    return message;
}

// The operations under test, so that one table can run each in turn.
enum Which { Providers, Order, Favorites, Taxes, Margins, Accounts, News, Agent, WhichCount };

struct DictionaryInfo
{
    const char *tag;       // row name prefix
    const char *element;   // dictionary element of the reply
    const char *xmlError;  // first message (%1 the reader's message)
    const char *noResult;  // second message
    const char *serverError;  // third message (%1 the code)
};

// The exact log texts each operation must write.
inline const DictionaryInfo &Info(Which which)
{
    static const DictionaryInfo infos[WhichCount] = {
        {"providers", "providers", "Error while parsing providers dictionary: %1",
         "Error while parsing providers dictionary, document is empty",
         "Error while parsing providers dictionary, server returned document error: %1"},
        {"order", "firstprov", "Error while parsing providers order dictionary: %1",
         "Error while parsing providers order dictionary, document is empty",
         "Error while parsing providers order dictionary, server returned document error: %1"},
        {"favorites", "fastprov", "Error while parsing favorite providers dictionary: %1",
         "Error while parsing favorites providers dictionary, document is empty",
         "Error while parsing favorite providers dictionary, server returned document error: %1"},
        {"taxes", "commission", "Error while parsing taxes dictionary: %1",
         "Error while parsing taxes dictionary, document is empty",
         "Error while parsing taxes dictionary, server returned document error: %1"},
        {"margins", "margin", "Error while parsing payment margins dictionary: %1",
         "Error while parsing payment margins dictionary, document is empty",
         "Error while parsing payment margins dictionary, server returned document error: %1"},
        {"accounts", "mynumber", "Error while parsing favorite accounts dictionary: %1",
         "Error while parsing favorite accounts dictionary, document is empty",
         "Error while parsing favorite account dictionary, server returned document error: %1"},
        {"news", "news", "Error while parsing news dictionary: %1",
         "Error while parsing news dictionary, document is empty",
         "Error while parsing news dictionary, server returned document error: %1"},
        {"agent", "userinfo", "Error while parsing agent info: %1",
         "Error while parsing agent info, document is empty",
         "Error while parsing agent info, server returned document error: %1"},
    };
    return infos[which];
}

// A body that gives each operation `count` records (the agent details: 1).
inline QString Entries(Which which, int count)
{
    if (which == Agent)
        return Wrap(QStringLiteral("userinfo"), QStringLiteral("<title>Agent</title>"));
    QString items;
    for (int i = 0; i < count; ++i)
        items += QStringLiteral("<item><id>%1</id><provider>%1</provider></item>").arg(i + 1);
    return Wrap(QString::fromLatin1(Info(which).element), items);
}

// Runs one operation and gives the number of records it returned (the agent
// details count as one record when they carry a name).
inline int RunCount(ReplyParsers &parsers, Which which, const QString &xml)
{
    switch (which) {
    case Providers: return int(parsers.ParseProvidersDictionary(xml).size());
    case Order: return int(parsers.ParseProvidersOrderDictionary(xml).size());
    case Favorites: return int(parsers.ParseFavoriteProvidersDictionary(xml).size());
    case Taxes: return int(parsers.ParseTaxesDictionary(xml).size());
    case Margins: return int(parsers.ParsePaymentMarginsDictionary(xml).size());
    case Accounts: return int(parsers.ParseFavoriteAccountsDictionary(xml).size());
    case News: return int(parsers.ParseNewsDictionary(xml).size());
    case Agent: return parsers.ParseAgentInfo(xml).Name.isEmpty() ? 0 : 1;
    case WhichCount: break;
    }
    return -1;
}

// Collects every entry the parsers emit, on the emitting thread.
class LogProbe
{
public:
    explicit LogProbe(ReplyParsers *parsers)
        : m_context(new QObject)
    {
        QObject::connect(parsers, &ReplyParsers::OnLoggingNeeded, m_context.get(),
                         [this](LogEntryContainer entry) { entries.append(entry); },
                         Qt::DirectConnection);
    }

    QStringList Texts() const
    {
        QStringList texts;
        for (const LogEntryContainer &entry : entries)
            texts.append(entry.text);
        return texts;
    }

    QList<LogEntryContainer> entries;

private:
    std::unique_ptr<QObject> m_context;
};

// Every field of a provider by name, floats widened exactly, for tables.
inline QVariantMap Fields(const Provider &p)
{
    return {
        {"ID", p.ID}, {"ProviderID", p.ProviderID}, {"Name", p.Name}, {"Group", p.Group},
        {"ImageVersion", p.ImageVersion}, {"SupportPhone", p.SupportPhone},
        {"Message", p.Message}, {"ReceiptMessage", p.ReceiptMessage},
        {"MinAmount", p.MinAmount}, {"MaxAmount", p.MaxAmount}, {"RoundAmount", p.RoundAmount},
        {"MinTax", p.MinTax}, {"MinTaxPercents", double(p.MinTaxPercents)},
        {"FixedTax", p.FixedTax}, {"MaxTax", p.MaxTax},
        {"MaxTaxPercents", double(p.MaxTaxPercents)}, {"DefaultTax", double(p.DefaultTax)},
        {"PayCost", p.PayCost}, {"PayCostPercents", double(p.PayCostPercents)},
        {"PayCostAppend", p.PayCostAppend}, {"PaymentFields", p.PaymentFields},
        {"CheckPayData", p.CheckPayData}, {"HasNoCommissionGate", p.HasNoCommissionGate},
        {"Deleted", p.Deleted}, {"Abandon", p.Abandon},
    };
}

// One provider entry with a value in every field.
inline QString FullProviderItem()
{
    return QStringLiteral(
        "<item><id>501</id><name>Мобильная связь &quot;Вектор&quot;</name><group>3</group>"
        "<image_version>7</image_version><phonets>8-800-100-20-30</phonets>"
        "<message>Проверьте номер</message><tocheck>Спасибо за платеж</tocheck>"
        "<fields>Номер|^\\d{10}$|10</fields>"
        "<payment><min>100</min><max>1500000.5</max><round>1</round></payment>"
        "<commission><min>50</min><min_p>0.5</min_p><fix>25</fix><max>5000</max>"
        "<max_p>3.5</max_p><default_p>1.5</default_p></commission>"
        "<paymentcost><costforpayer>15</costforpayer><costforpayer_p>0.25</costforpayer_p>"
        "<costforpayer_append>2</costforpayer_append></paymentcost>"
        "<checkpaydata>1</checkpaydata><hasnocommissiongate>1</hasnocommissiongate>"
        "<deleted>0</deleted><abandon>1</abandon></item>");
}

} // namespace Fixtures
