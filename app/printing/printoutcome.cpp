/*
 * Turns the outcome a printer driver reports after an unconfirmed print into the entry shown to
 * the operator: a level 1 warning when the outcome is "unknown", otherwise a level 2 error, with a
 * request to check the connection added when the outcome is "disconnected".
 */
#include "printoutcome.h"

#include "devicedrivers.h"

namespace PrintOutcome {

LogEntryContainer FailureNotice(IPrinterDriver* printer, const QString& refused, const QString& document)
{
    const QString outcome = DriverOutcome(printer);
    if (outcome == QLatin1String("unknown")) {
        // What happened, as the driver tells it: no answer in time, the port
        // failed once the document went out, or an answer not understood.
        const QString reason = DriverOutcomeReason(printer);
        // Any reason other than "port" or "answer", including an empty one, is read as the printer
        // not answering in time.
        const QString what = reason == QLatin1String("port")     ? QStringLiteral("связь с принтером прервалась после отправки")
                             : reason == QLatin1String("answer") ? QStringLiteral("ответ принтера не распознан")
                                                                 : QStringLiteral("принтер не ответил вовремя");
        return LogEntryContainer(1, QStringLiteral("Неизвестно, напечатан ли %1: %2. "
                                                   "Проверьте, вышел ли %1 из принтера, прежде чем печатать его снова")
                                        .arg(document, what));
    }
    if (outcome == QLatin1String("disconnected")) {
        return LogEntryContainer(2, QStringLiteral("%1. Нет связи с принтером: проверьте подключение принтера "
                                                   "(кабель и питание)")
                                        .arg(refused));
    }
    // Every other outcome, a plain refusal included, gets `refused` unchanged.
    return LogEntryContainer(2, refused);
}

} // namespace PrintOutcome
