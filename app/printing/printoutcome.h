#ifndef PRINTOUTCOME_H
#define PRINTOUTCOME_H

#include <QString>

#include "common/logentry.h"

class IPrinterDriver;

// What the operator is told when a printer driver did not confirm a print:
// one rule for receipts, reports and the test print.
namespace PrintOutcome {

// `refused` is the message for a refusal ("Ошибка при печати чека");
// `document` names what was printed, as the subject of a sentence ("чек").
//  - the device refused: `refused`, an error;
//  - its answer did not come in time, its port failed after the document
//    went out, or its answer was not understood (the driver's outcome
//    "unknown", the reason saying which): a warning that it is not known
//    whether the document printed, why, and what to check before printing it
//    again, so that a blind retry does not print it twice;
//  - the port could not be used ("disconnected"): `refused` and a request to
//    check the printer's connection, an error.
LogEntryContainer FailureNotice(IPrinterDriver* printer, const QString& refused, const QString& document);

} // namespace PrintOutcome

#endif // PRINTOUTCOME_H
