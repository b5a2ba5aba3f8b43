// The dictionary reply: versions on the document element, the services and
// commission dictionaries below "reference".
#include "kylreplyparsers.h"

#include "xmltree.h"

using KylXmlText::kNone;
using KylXmlText::L;

namespace {

// Opens a dictionary reply up to the named dictionary element. Returns the
// dictionary element, or kNone (with the reason reported when it is one).
// Only the named dictionary below "reference" is kept in the tree.
int OpenDictionary(const QString& xml, const char* dictionary, const char* what, KylXmlTree* tree,
                   const std::function<void(const QString&)>& report)
{
    // An empty text fails quietly, with no report.
    if (xml.isEmpty())
        return kNone;
    QString error;
    const QLatin1String wanted(dictionary);
    // The predicate drops every element at depth 2 except the wanted dictionary. So parsing the
    // services reply keeps "service" below "reference" and never builds "commission".
    const auto skip = [wanted](int depth, QStringView name) {
        return depth == 2 && name != wanted;
    };
    if (!tree->Parse(xml, &error, skip)) {
        report(QStringLiteral("Error while parsing %1 dictionary: %2").arg(QLatin1String(what), error));
        return kNone;
    }
    const int root = tree->Root();
    // A parse that gives no document element fails quietly.
    if (root == kNone)
        return kNone;
    const int reference = tree->FirstChild(root, L("reference"));
    if (reference == kNone) {
        report(QStringLiteral("Error while parsing %1 dictionary, document is empty").arg(QLatin1String(what)));
        return kNone;
    }
    const QString code = tree->Attribute(reference, L("error"));
    // The code must read exactly "100" once blanks are trimmed: " 100 " passes, while "0100" or an
    // absent attribute fails and is reported as written.
    if (code.trimmed() != QLatin1String("100")) {
        report(QStringLiteral("Error while parsing %1 dictionary, server returned document error: %2")
                   .arg(QLatin1String(what), code));
        return kNone;
    }
    // The dictionary itself is not required here. A successful "reference" without it returns
    // kNone with no report, and the caller returns an empty list; HasDictionary tells that case
    // apart.
    return tree->FirstChild(reference, wanted);
}

}  // namespace

QList<DictionaryVersion> KylReplyParsers::ParseDictionariesVersions(const QString& xml) const
{
    QList<DictionaryVersion> versions;
    // An empty text gives an empty list with no report.
    if (xml.isEmpty())
        return versions;
    KylXmlTree tree;
    QString error;
    // Only the document element's attributes are read.
    if (!tree.Parse(xml, &error, [](int, QStringView) { return true; })) {
        Report(QStringLiteral("Error while parsing dictionaries versions: %1").arg(error));
        return versions;
    }
    const int root = tree.Root();
    if (root == kNone)
        return versions;
    // Fixed order, "service" then "commission". An absent or empty attribute adds no entry, but
    // text that is not a number still adds one, with version 0 from ToInt.
    for (const char* name : {"service", "commission"}) {
        const QString value = tree.Attribute(root, L(name));
        if (!value.isEmpty())
            versions.append(DictionaryVersion(0, QLatin1String(name), KylXmlTree::ToInt(value)));
    }
    return versions;
}

QList<Service> KylReplyParsers::ParseServicesDictionary(const QString& xml) const
{
    QList<Service> services;
    KylXmlTree t;
    const int dictionary = OpenDictionary(xml, "service", "services", &t, [this](const QString& text) { Report(text); });
    if (dictionary == kNone)
        return services;
    // Items are taken at any depth below the dictionary, so an item nested inside another item is
    // also read as a service.
    const QList<int> items = t.Descendants(dictionary, L("item"));
    services.reserve(items.size());
    for (int item : items) {
        Service s;
        s.ServiceID = t.ChildInt(item, L("service"));
        s.Disabled = t.ChildFlag(item, L("disabled"));
        s.Title = t.ChildText(item, L("title"));
        s.Group = t.ChildInt(item, L("group"));
        s.HasNoCommissionGate = t.ChildFlag(item, L("hasnocommissiongate"));
        s.CheckPayData = t.ChildFlag(item, L("checkpaydata"));
        s.PaymentFields = t.ChildText(item, L("fields"));
        // The payment, cost and commission groups are optional. A missing group leaves its fields
        // as Service starts them.
        const int payment = t.FirstChild(item, L("payment"));
        if (payment != kNone) {
            s.MinAmount = t.ChildInt(payment, L("min"));
            s.MaxAmount = t.ChildInt(payment, L("max"));
            s.RoundAmount = t.ChildInt(payment, L("round"));
        }
        const int cost = t.FirstChild(item, L("paymentcost"));
        if (cost != kNone) {
            s.PayCost = t.ChildInt(cost, L("costforpayer"));
            // Fractional values are read as double, then narrowed to float.
            s.PayCostPercents = float(t.ChildDouble(cost, L("costforpayer_p")));
            s.PayCostAppend = t.ChildInt(cost, L("costforpayer_append"));
        }
        const int commission = t.FirstChild(item, L("commission"));
        if (commission != kNone) {
            s.MinTax = t.ChildInt(commission, L("min"));
            s.MinTaxPercents = float(t.ChildDouble(commission, L("min_p")));
            s.FixedTax = t.ChildInt(commission, L("fix"));
            s.MaxTax = float(t.ChildDouble(commission, L("max_p")));
            s.DefaultTax = float(t.ChildDouble(commission, L("default_p")));
        }
        services.append(s);
    }
    return services;
}

QList<TaxForService> KylReplyParsers::ParseTaxesDictionary(const QString& xml) const
{
    QList<TaxForService> taxes;
    KylXmlTree t;
    const int dictionary = OpenDictionary(xml, "commission", "taxes", &t, [this](const QString& text) { Report(text); });
    if (dictionary == kNone)
        return taxes;
    // Taxes are collected at any depth below "commission", like the services.
    const QList<int> items = t.Descendants(dictionary, L("item"));
    taxes.reserve(items.size());
    for (int item : items) {
        TaxForService tax;
        tax.ServiceID = t.ChildInt(item, L("service"));
        // The threshold is an integer: a text with a fraction reads as 0.
        tax.Threshold = float(t.ChildInt(item, L("threshold")));
        // The type is a flag: true only for the text "1".
        tax.Type = t.ChildFlag(item, L("type"));
        tax.Value = float(t.ChildDouble(item, L("value")));
        taxes.append(tax);
    }
    return taxes;
}

bool KylReplyParsers::HasDictionary(const QString& xml, const QString& name)
{
    KylXmlTree tree;
    const QStringView wanted(name);
    const auto skip = [wanted](int depth, QStringView element) {
        // Drops every dictionary but the named one and everything below depth 2, so only the named
        // element's presence survives and none of its items are built.
        return depth >= 3 || (depth == 2 && element != wanted);
    };
    // No error text is asked for: a text that does not parse just returns false, with nothing
    // logged.
    if (xml.isEmpty() || !tree.Parse(xml, nullptr, skip))
        return false;
    const int reference = tree.FirstChild(tree.Root(), L("reference"));
    // The same code rule as OpenDictionary: "100" once blanks are trimmed.
    if (reference == kNone || tree.Attribute(reference, L("error")).trimmed() != QLatin1String("100"))
        return false;
    // The lookup takes Latin-1 bytes. The local buffer outlives the view made from it, because
    // both end at the return.
    const QByteArray latin = name.toLatin1();
    return tree.FirstChild(reference, QLatin1String(latin.constData(), latin.size())) != kNone;
}
