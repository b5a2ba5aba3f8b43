#include "printoutcome.h"

#include "devicedrivers.h"

namespace PrintOutcome {

LogEntryContainer FailureNotice(IPrinterDriver* printer, const QString& refused, const QString& document)
{
    const QString outcome = DriverOutcome(printer);
    if (outcome == QLatin1String("unknown")) {
        return LogEntryContainer(1, QStringLiteral("Неизвестно, напечатан ли %1: принтер не ответил вовремя. "
                                                   "Проверьте, вышел ли %1 из принтера, прежде чем печатать его снова")
                                        .arg(document));
    }
    if (outcome == QLatin1String("disconnected")) {
        return LogEntryContainer(2, QStringLiteral("%1. Нет связи с принтером: проверьте подключение принтера "
                                                   "(кабель и питание)")
                                        .arg(refused));
    }
    return LogEntryContainer(2, refused);
}

} // namespace PrintOutcome
