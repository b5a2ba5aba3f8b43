/*
 * Plays a printer device for tests. Every call is recorded in the object's "calls" property and,
 * when KESTRUM_PRINTER_EMULATOR_LOG names a file, appended to that file one line per entry. Each
 * print method records its arguments, then goes through Printed, which reads the failPrinting and
 * failOutcome properties set from outside: it either refuses the job and emits DeviceError, or
 * counts it as printed. GetDeviceInfo reports the print mode and that count. The emulator owns the
 * attached serial port and deletes it on replacement and on destruction.
 */
#include "printeremulator.h"

#include <QFile>
#include <QSerialPort>

PrinterEmulator::PrinterEmulator() = default;

PrinterEmulator::~PrinterEmulator()
{
    delete port;
}

void PrinterEmulator::Record(const QString& entry)
{
    QStringList calls = property("calls").toStringList();
    calls.append(entry);
    setProperty("calls", calls);
    const QString logPath = qEnvironmentVariable("KESTRUM_PRINTER_EMULATOR_LOG");
    if (logPath.isEmpty())
        return;
    QFile file(logPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QString line = entry;
        // Backslashes are doubled before newlines become "\n", so a receipt text with line breaks
        // stays on one log line, and a literal backslash-n in it reads back differently from a
        // real break.
        line.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
        file.write(line.toUtf8() + '\n');
    }
}

bool PrinterEmulator::Printed(const QString& what)
{
    const bool fail = property("failPrinting").toBool();
    // outcome is rewritten on every print: failOutcome on a refusal, an empty string on success,
    // so it never keeps the value of an earlier job.
    setProperty("outcome", fail ? property("failOutcome").toString() : QString());
    if (fail) {
        emit LoggingNeeded(QStringLiteral("PrinterEmulator: %1 refused").arg(what));
        emit DeviceError();
        return false;
    }
    ++printed;
    emit LoggingNeeded(QStringLiteral("PrinterEmulator: %1 printed").arg(what));
    return true;
}

bool PrinterEmulator::AttachPort(QSerialPort* given)
{
    // Recorded before the null check, so a null port still leaves an entry with open=0.
    Record(QStringLiteral("AttachPort open=%1").arg(given && given->isOpen() ? 1 : 0));
    if (!given)
        return false;
    delete port;
    port = given;
    return true;
}

QString PrinterEmulator::Name()
{
    return QStringLiteral("PrinterEmulator");
}

QString PrinterEmulator::GetDeviceInfo()
{
    Record(QStringLiteral("GetDeviceInfo"));
    // Mode 2 is reported as non-fiscal, any other value as fiscal; the count includes only prints
    // that Printed let through.
    return QStringLiteral("Эмулятор принтера. Режим печати: %1. Напечатано документов: %2")
        .arg(printMode == 2 ? QStringLiteral("нефискальный") : QStringLiteral("фискальный"))
        .arg(printed);
}

void PrinterEmulator::SetPrintMode(int mode)
{
    printMode = mode;
    Record(QStringLiteral("SetPrintMode %1").arg(mode));
}

void PrinterEmulator::SetPasswords(int operatorPassword, int administratorPassword)
{
    setProperty("operPass", operatorPassword);
    setProperty("adminPass", administratorPassword);
    Record(QStringLiteral("SetPasswords"));
}

void PrinterEmulator::SetNonFiscalModeAllowed(bool allowed)
{
    Record(QStringLiteral("SetNonFiscalModeAllowed %1").arg(allowed ? 1 : 0));
}

bool PrinterEmulator::PrintFiscalReceipt(FiscalReceiptData& data)
{
    // Concatenated, not filled in: the texts may hold "%1" themselves.
    Record(QStringLiteral("PrintFiscalReceipt amount=") + QString::number(qint64(data.amount))
           + QStringLiteral(" item=") + data.itemText + QStringLiteral(" flag=") + (data.flag ? "1" : "0")
           + QLatin1Char('\n') + data.receiptText);
    return Printed(QStringLiteral("fiscal receipt"));
}

bool PrinterEmulator::PrintXReport()
{
    Record(QStringLiteral("PrintXReport"));
    return Printed(QStringLiteral("X report"));
}

bool PrinterEmulator::PrintZReport(int kind)
{
    Record(QStringLiteral("PrintZReport %1").arg(kind));
    return Printed(QStringLiteral("Z report"));
}

bool PrinterEmulator::PrintText(QString text)
{
    Record(QStringLiteral("PrintText ") + text);
    return Printed(QStringLiteral("text"));
}

void PrinterEmulator::RaiseError()
{
    emit DeviceError();
}

void PrinterEmulator::RaiseWarning()
{
    emit DeviceWarning();
}

#include "moc_printeremulator.cpp"
