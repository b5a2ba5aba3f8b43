#ifndef REQUESTBODIES_H
#define REQUESTBODIES_H

#include <QList>
#include <QString>

#include "appversion.h"
#include "common/records_dictionary.h"
#include "common/records_encashment.h"
#include "common/records_payments.h"

// The request documents the main window itself sends to the processing
// server: the balance, the dictionary versions ("reference") and the
// statistics message it uses as a connection check. Each is one "corvane"
// document without declaration or white space between elements.
namespace RequestBodies {

// "<corvane><balance/></corvane>".
QString Balance();

// The name of a document's first element inside "corvane" ("balance",
// "reference", "statistics"...), to name its request in the log; empty for
// a document of another form.
QString DocumentName(const QString& document);

// "<corvane><reference>...</reference></corvane>" with one
// "<NAME full=\"1\">VERSION</NAME>" per local dictionary version, in the order
// given; "news" only when the info block is in use. A name that is not a
// plain XML name is left out, so no stored value can change the document.
// Empty when no dictionary is left: then nothing is to be sent.
QString Reference(const QList<DictionaryVersion>& localVersions, bool useInfoBlock);

// The payment counts of the statistics message (the store computes them with
// ITavCore::CountPayments); this is the same rule applied to rows in hand.
using PaymentCounts = ::PaymentCounts;
PaymentCounts CountPayments(const QList<Payment>& payments);

// The open period's amount (kopecks) cut to a whole number; 0 when no period
// is open (ID below 0) or the amount is not a finite number.
qint64 EncashmentSum(const Encashment& period);

// The statistics message: version, fixed device flags, the period's sum and
// the payment counts.
QString ConnectionCheck(const AppVersion& version, const Encashment& period, const PaymentCounts& counts);

// The request queue's statistics message: the same document with the sum
// written in roubles, the kopecks cut to a whole number divided by 100 with
// two decimals ("987.9" kopecks give "9.87").
QString Statistics(const AppVersion& version, const Encashment& period, const PaymentCounts& counts);

// Whether `name` may stand as an element name.
bool IsPlainElementName(const QString& name);

} // namespace RequestBodies

#endif // REQUESTBODIES_H
