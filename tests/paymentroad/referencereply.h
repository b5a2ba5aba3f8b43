/*
 * Each static helper returns one record string. Add and AddRaw append an element to body and
 * record its version under a name, and Text wraps the result in the document element.
 */
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// Builds reference replies as the processing server sends them: the versions
// on the document element, a result element with "error" 100, one element
// per dictionary with its "item" records.
namespace roadtest {

struct ReferenceBuilder
{
    // A QMap, so Text writes the attributes in name order, not in the order the elements were
    // added. Adding a name twice keeps the last version but both elements stay in body.
    QMap<QString, int> versions;
    QString body;
    // Written verbatim into the result element's error attribute.
    QString resultError = QStringLiteral("100");

    static QString Item(const QString& inner) { return QStringLiteral("<item>%1</item>").arg(inner); }

    static QString ProviderItem(int id, const QString& name, int imageVersion = 0, int group = 1)
    {
        // The values are inserted with no escaping, so a name holding markup becomes markup.
        return Item(QStringLiteral("<id>%1</id><name>%2</name><group>%3</group><image_version>%4</image_version>"
                                   "<fields>Номер|^\\d{10}$|10</fields>"
                                   "<payment><min>100</min><max>1500000</max><round>0</round></payment>"
                                   "<commission><min>0</min><min_p>0</min_p><fix>0</fix><max>0</max>"
                                   "<max_p>0</max_p><default_p>1.5</default_p></commission>"
                                   "<deleted>0</deleted>")
                        .arg(id)
                        .arg(name)
                        .arg(group)
                        .arg(imageVersion));
    }
    static QString TaxItem(int provider, int threshold, double value)
    {
        // A double goes through arg with its defaults, so 1.5 is written as "1.5".
        return Item(QStringLiteral("<provider>%1</provider><threshold>%2</threshold><type>1</type><value>%3</value>")
                        .arg(provider)
                        .arg(threshold)
                        .arg(value));
    }
    static QString ProviderRef(int provider) { return Item(QStringLiteral("<provider>%1</provider>").arg(provider)); }
    static QString NewsItem(int id, const QString& title, int imageVersion = 0)
    {
        return Item(QStringLiteral("<id>%1</id><created>2026-12-01 10:00:00</created><type>0</type><big>0</big>"
                                   "<deleted>0</deleted><title>%2</title><text>Текст</text>"
                                   "<image_version>%3</image_version>")
                        .arg(id)
                        .arg(title)
                        .arg(imageVersion));
    }
    static QString Agent(const QString& name)
    {
        return QStringLiteral("<userinfo><title>%1</title><address>Москва</address><inn>7701234567</inn>"
                              "<support><phone>+7 495 000-00-00</phone><time>9-18</time></support></userinfo>")
            .arg(name);
    }

    // Adds one dictionary element with its items.
    ReferenceBuilder& Add(const QString& name, int version, const QString& items)
    {
        versions[name] = version;
        // For example, Add("providers", 3, items) appends "<providers>items</providers>" and
        // records providers=3.
        body += QStringLiteral("<%1>%2</%1>").arg(name, items);
        return *this;
    }
    ReferenceBuilder& AddRaw(const QString& name, int version, const QString& element)
    {
        versions[name] = version;
        // The element is appended as given, so its tag need not match name; name only sets the
        // version attribute.
        body += element;
        return *this;
    }

    QString Text() const
    {
        QString attributes;
        for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
            attributes += QStringLiteral(" %1=\"%2\"").arg(it.key()).arg(it.value());
        // The multi-argument arg fills all three places in one pass, so a % sign inside body is
        // not substituted again.
        return QStringLiteral("<corvane%1><reference error=\"%2\">%3</reference></corvane>")
            .arg(attributes, resultError, body);
    }
};

} // namespace roadtest
