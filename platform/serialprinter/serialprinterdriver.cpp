#include "serialprinterdriver.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include "serialprinterprotocol.h"

using namespace SerialPrinterProtocol;

SerialPrinterDriver::SerialPrinterDriver() = default;

SerialPrinterDriver::~SerialPrinterDriver()
{
    if (port) {
        port->close();
        delete port;
    }
}

QString SerialPrinterDriver::Name()
{
    return QString::fromLatin1(kModel);
}

bool SerialPrinterDriver::Exchange(QSerialPort* on, const QByteArray& command, const QByteArray& payload,
                                   int timeoutMs, QByteArray* answer)
{
    answer->clear();
    on->clear(QSerialPort::AllDirections);
    on->write(command + '\n' + payload);
    if (!on->waitForBytesWritten(timeoutMs))
        return false;
    QByteArray received;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!received.contains('\n')) {
        const int left = timeoutMs - int(elapsed.elapsed());
        if (left <= 0)
            return false;
        if (on->waitForReadyRead(qMin(left, kReadTimeoutMs)))
            received += on->readAll();
        else if (on->error() != QSerialPort::NoError && on->error() != QSerialPort::TimeoutError)
            return false;
    }
    *answer = received.left(received.indexOf('\n'));
    return true;
}

bool SerialPrinterDriver::AttachPort(QSerialPort* candidate)
{
    if (!candidate || !candidate->isOpen())
        return false;
    QByteArray answer;
    // The probe: a device at another rate sees noise and stays silent.
    if (!Exchange(candidate, "ID", QByteArray(), kReadTimeoutMs * 3, &answer)
        || answer != QByteArray("OK ") + kIdentity) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no answer on %1 at %2")
                               .arg(candidate->portName()).arg(candidate->baudRate()));
        return false;
    }
    if (port && port != candidate) {
        port->close();
        delete port;
    }
    port = candidate;
    port->setParent(this);
    emit LoggingNeeded(QStringLiteral("SerialPrinter: printer found on %1 at %2")
                           .arg(port->portName()).arg(port->baudRate()));
    return true;
}

bool SerialPrinterDriver::Command(const QByteArray& command, const QByteArray& payload, QByteArray* answer)
{
    QByteArray line;
    if (!port) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no port attached"));
        emit DeviceError();
        return false;
    }
    const QByteArray word = command.left(command.indexOf(' '));
    if (!Exchange(port, command, payload, kPrintTimeoutMs, &line)) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no answer to %1").arg(QString::fromLatin1(word)));
        emit DeviceError();
        return false;
    }
    if (line == "OK" || line.startsWith("OK ")) {
        if (answer)
            *answer = line.mid(3);
        return true;
    }
    emit LoggingNeeded(QStringLiteral("SerialPrinter: %1 refused: %2")
                           .arg(QString::fromLatin1(word), QString::fromLatin1(line)));
    if (line == "ERR 3")
        emit DeviceWarning();
    else
        emit DeviceError();
    return false;
}

QString SerialPrinterDriver::GetDeviceInfo()
{
    QByteArray answer;
    if (!Command("STATUS", QByteArray(), &answer))
        return QStringLiteral("Нет связи с принтером");
    return QString::fromUtf8(answer);
}

void SerialPrinterDriver::SetPrintMode(int mode)
{
    Command("MODE " + QByteArray::number(mode));
}

void SerialPrinterDriver::SetPasswords(int operatorPassword, int administratorPassword)
{
    Command("AUTH " + QByteArray::number(operatorPassword) + ' ' + QByteArray::number(administratorPassword));
}

void SerialPrinterDriver::SetNonFiscalModeAllowed(bool allowed)
{
    Command(QByteArray("NONFISCAL ") + (allowed ? "1" : "0"));
}

bool SerialPrinterDriver::PrintFiscalReceipt(FiscalReceiptData& data)
{
    const QByteArray body = data.receiptText.toUtf8();
    return Command("FISCAL " + QByteArray::number(qint64(data.amount)) + ' ' + QByteArray::number(body.size()), body);
}

bool SerialPrinterDriver::PrintXReport()
{
    return Command("XREPORT");
}

bool SerialPrinterDriver::PrintZReport(int kind)
{
    return Command("ZREPORT " + QByteArray::number(kind));
}

bool SerialPrinterDriver::PrintText(QString text)
{
    const QByteArray body = text.toUtf8();
    return Command("TEXT " + QByteArray::number(body.size()), body);
}
