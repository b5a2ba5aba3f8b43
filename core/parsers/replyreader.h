#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "common/boundedxml.h"
#include "common/replylimits.h"

// One-pass reading of the processing server's XML replies with QtCore's
// stream reader. A reply is always read to its end, so a document that is
// broken anywhere is refused as a whole, as a DOM parser would refuse it; the
// error text is the stream reader's, which is also what QDomDocument reports.
//
// Values are read as an element's text content: all text below it in
// document order, leaving out text runs that are blank outside CDATA (the
// DOM drops those nodes). Element names are compared as written, prefix
// included (no namespace processing).
namespace ReplyReader
{

// Elements nested deeper than this make the whole reply unreadable (the
// bounded reader refuses it): legitimate replies are 7 levels deep.
constexpr int kMaxDepth = ReplyLimits::kMaxDepth;

// Entries one reply may hold, all its dictionaries together. The largest real
// reference reply (a first load: 10 000 providers, as many order entries and
// 50 000 commission thresholds) holds about 70 000; a reply with more is
// refused as a whole before it costs more memory than the workstation has.
constexpr qsizetype kMaxEntries = 100000;

// Attributes on one element of a reply: the forms use at most eight (the
// reference reply's dictionary versions), with room for others.
constexpr int kMaxAttributes = ReplyLimits::kMaxAttributes;

// Why a part of a reply was not read.
enum class Refusal {
    None,
    NestedEntry,     // an entry inside another entry: no real reply has one
    TooManyEntries,  // more than kMaxEntries in the reply
};
QString RefusalMessage(Refusal refusal);

// Replies are read through the bounded reader, fed a piece at a time (handed
// a whole reply at once, Qt's reader holds two more copies of it).
using PiecewiseReader = BoundedXmlReader;

// The values one entry carries, as paths of child elements below the entry:
// "id", "payment/min", "night/time/begin". Each step takes the first child
// element of that name, like QDomElement::firstChildElement.
class EntrySchema
{
public:
    explicit EntrySchema(const QStringList &paths);

    int ValueCount() const { return m_valueCount; }
    // Child node of `node` named `name`, or -1; *slot is its position among
    // the node's children (for "first of that name" bookkeeping).
    int Child(int node, QStringView name, int *slot) const;
    // Index of the value that node delivers, or -1 for an intermediate step.
    int ValueIndex(int node) const { return m_nodes.at(node).valueIndex; }

private:
    struct Node
    {
        QString name;
        int valueIndex = -1;
        QList<int> children;
    };
    QList<Node> m_nodes;  // node 0 is the entry itself
    int m_valueCount = 0;
};

// One text per path of the schema; a missing element reads as empty.
using EntryValues = QStringList;

// Reads the subtree of the reader's current start element (the container) up
// to and including its end element. With an empty entryName the container is
// itself the one entry; otherwise every element named entryName below it, at
// any depth, starts an entry, in document order. An entry element inside an
// entry sets NestedEntry; the entries are then incomplete. An entry beyond maxEntries stops the reading
// at once with TooManyEntries. On a broken document the reader is left in its
// error state and the result is partial.
QList<EntryValues> ReadEntries(PiecewiseReader &reader, const EntrySchema &schema,
                               QStringView entryName, qsizetype maxEntries,
                               Refusal *refusal);

// One dictionary of a reference reply: its element (found among the result
// element's children, first of that name), how its entries are found, and
// which values they carry.
struct DictionaryLayout
{
    QString element;
    QString entryName;  // empty: the dictionary element itself is the entry
    const EntrySchema *schema = nullptr;
};

// The reply to the reference request: the document element carries the new
// versions as attributes, its first child element (the result element) the
// result code and one element per dictionary.
struct ReferenceReply
{
    bool wellFormed = false;
    QString xmlError;                   // the reader's message when not well-formed or refused
    bool hasDocumentElement = false;
    QList<QPair<QString, QString>> versionAttributes;  // name, value, as asked for
    bool hasResultElement = false;
    QString resultError;                // its "error" attribute as read
    QList<QList<EntryValues>> dictionaries;  // one per layout, read only when the result is "100"
    QList<Refusal> refused;                  // one per layout: why it was not read
};

// Reads a reference reply. A text beyond ReplyLimits::Reference(), or with more than
// kMaxEntries entries, is refused as a whole (not well-formed, with the reason as xmlError). versionNames lists the document element's
// attributes to report (present and non-empty ones, in that order).
ReferenceReply ReadReferenceReply(const QString &text, const QStringList &versionNames,
                                  const QList<DictionaryLayout> &layouts);

// True when the result code, with blanks around it removed, is "100".
bool IsSuccessCode(const QString &code);

// A reply whose document element has one child of interest ("balance",
// "statistics"): the first child element of that name, its "error" attribute
// and its values.
struct ChildEntryReply
{
    bool wellFormed = false;
    QString xmlError;
    bool hasDocumentElement = false;
    bool found = false;
    QString error;
    EntryValues values;
    Refusal refused = Refusal::None;  // values not read, and why
};

// The balance and the statistics reply; refused as a whole beyond
// ReplyLimits::Single().
ChildEntryReply ReadChildEntry(const QString &text, const QString &childName,
                               const EntrySchema &schema);

} // namespace ReplyReader
