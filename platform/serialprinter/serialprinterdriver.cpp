/*
 * Drives a serial receipt printer. Each public printing call builds one protocol command line and
 * passes it through Command. Command records the setup commands, opens a failed port again, and
 * sorts the answer into success, refusal or unknown. Command hands the bytes to Exchange, which
 * numbers the command, drops stale input, writes it, and polls the port until TakeAnswer finds the
 * line with that number or time runs out. The attached port, the portFailed flag, the sequence
 * counter, the buffer of unread bytes and the setup list persist between calls. A command reaches
 * a device only after AttachPort has seen the probe answered.
 */
#include "serialprinterdriver.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSerialPort>

#include <limits>

#include "serialprinterprotocol.h"

using namespace SerialPrinterProtocol;

namespace {

// Gives the command's first blank-separated word: "MODE 2" gives "MODE", and "XREPORT" is returned
// whole. Command uses it for log text and to match setup entries of the same kind.
QByteArray Word(const QByteArray& command)
{
    const qsizetype blank = command.indexOf(' ');
    return blank < 0 ? command : command.left(blank);
}

// Errors after which the port is of no further use until it is opened again.
bool PortBroken(QSerialPort* port)
{
    // A timeout does not count as broken, because waitForReadyRead and waitForBytesWritten report
    // it whenever the line is merely quiet. Any other error, or a closed port, does.
    const QSerialPort::SerialPortError error = port->error();
    return !port->isOpen()
           || (error != QSerialPort::NoError && error != QSerialPort::TimeoutError);
}

} // namespace

SerialPrinterDriver::SerialPrinterDriver() : answerTimeoutMs(kPrintTimeoutMs), answerMsPerByte(kAnswerMsPerByte)
{
}

int SerialPrinterDriver::AnswerTimeFor(qsizetype bytes) const
{
    // Computed in 64 bits and capped at INT_MAX, so a huge payload or per-byte setting cannot
    // overflow. With the defaults, a 200-byte command gets 3000 + 200 * 5 = 4000 ms.
    return int(qMin<qint64>(qint64(answerTimeoutMs) + qint64(bytes) * answerMsPerByte, std::numeric_limits<int>::max()));
}

SerialPrinterDriver::~SerialPrinterDriver()
{
    // Deleting a QObject child removes it from its parent, so the parent set in AttachPort does
    // not delete the port a second time.
    if (port) {
        port->close();
        delete port;
    }
}

QString SerialPrinterDriver::Name()
{
    return QString::fromLatin1(kModel);
}

void SerialPrinterDriver::SetOutcome(const char* outcome, const char* reason)
{
    // These are dynamic properties that callers read with property("outcome"). Command resets both
    // to empty first, so success and a refusal both leave the outcome empty.
    setProperty("outcome", QString::fromLatin1(outcome));
    setProperty("outcomeReason", QString::fromLatin1(reason));
}

// A trailing partial line stays in `received` until more bytes complete it. The loop returns on
// the first match, leaving later lines for the next call.
bool SerialPrinterDriver::TakeAnswer(quint32 number, QByteArray* answer)
{
    for (;;) {
        const qsizetype end = received.indexOf('\n');
        if (end < 0)
            return false;
        // A device that ends its lines with CR LF: the CR is the line end's,
        // not the answer's.
        const QByteArray line = received.left(end > 0 && received.at(end - 1) == '\r' ? end - 1 : end);
        received.remove(0, end + 1);
        const qsizetype blank = line.indexOf(' ');
        bool numbered = false;
        // Only the first token is taken as the number. "12 OK" gives 12 with answer "OK", and "12"
        // alone gives 12 with an empty answer. "OK" sets numbered to false and is logged as a line
        // without a number.
        const quint32 of = (blank < 0 ? line : line.left(blank)).toUInt(&numbered);
        if (numbered && of == number) {
            *answer = blank < 0 ? QByteArray() : line.mid(blank + 1);
            return true;
        }
        // Late, repeated or garbled: no command waits for it.
        const QString waiting = number ? QStringLiteral(" while waiting for #%1").arg(number) : QString();
        emit LoggingNeeded(numbered ? QStringLiteral("SerialPrinter: answer to command #%1 dropped%2: %3")
                                          .arg(of)
                                          .arg(waiting, QString::fromLatin1(line))
                                    : QStringLiteral("SerialPrinter: line without a command number dropped%1: %2")
                                          .arg(waiting, QString::fromLatin1(line.left(80))));
    }
}

SerialPrinterDriver::Exchanged SerialPrinterDriver::Exchange(QSerialPort* on, const QByteArray& command,
                                                              const QByteArray& payload, int timeoutMs,
                                                              QByteArray* answer)
{
    answer->clear();
    const quint32 number = ++sequence;
    // What arrived since the last command answers none that is waited for
    // (number 0 is never sent).
    received += on->readAll();
    TakeAnswer(0, answer);
    // Drops whatever the drain left, including a partial line, so the new answer starts a fresh
    // line.
    received.clear();
    // Number 7 with "TEXT 5" and payload "hello" sends "7 TEXT 5\nhello". The payload has no line
    // end of its own; its length argument tells the device where it stops.
    on->write(QByteArray::number(number) + ' ' + command + '\n' + payload);
    if (!on->waitForBytesWritten(timeoutMs))
        return PortBroken(on) ? Exchanged::PortFailed : Exchanged::Silent;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!TakeAnswer(number, answer)) {
        // Each wait lasts at most kReadTimeoutMs, so the deadline is checked again often. With
        // 4000 ms allowed and 3950 spent, the last wait is 50 ms. A quiet wait on a sound port
        // just loops until left reaches 0.
        const int left = timeoutMs - int(elapsed.elapsed());
        if (left <= 0)
            return Exchanged::Silent;
        if (on->waitForReadyRead(qMin(left, kReadTimeoutMs)))
            received += on->readAll();
        else if (PortBroken(on))
            return Exchanged::LostAnswer;
    }
    return Exchanged::Answered;
}

bool SerialPrinterDriver::Identifies(QSerialPort* on)
{
    // The probe: a device at another rate sees noise and stays silent.
    QByteArray answer;
    // Allows 300 ms in all. The answer must be exactly "OK " followed by the identity, so a bare
    // "OK" or any other text fails.
    return Exchange(on, "ID", QByteArray(), kReadTimeoutMs * 3, &answer) == Exchanged::Answered
           && answer == QByteArray("OK ") + kIdentity;
}

// The candidate is kept only if it is open and answers the probe. A different previously attached
// port is closed and deleted. Attaching the same port again keeps it, and the driver becomes its
// parent.
bool SerialPrinterDriver::AttachPort(QSerialPort* candidate)
{
    if (!candidate || !candidate->isOpen())
        return false;
    if (!Identifies(candidate)) {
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
    portFailed = false;
    emit LoggingNeeded(QStringLiteral("SerialPrinter: printer found on %1 at %2")
                           .arg(port->portName()).arg(port->baudRate()));
    return true;
}

// Needs an attached port (Command checks this first). Bytes in the buffer belong to the closed
// session, so they are cleared before the port opens again.
bool SerialPrinterDriver::Reconnect()
{
    port->close();
    received.clear();
    // The port keeps its name and line settings and applies them on open.
    if (!port->open(QIODevice::ReadWrite)) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: port %1 cannot be opened: %2")
                               .arg(port->portName(), port->errorString()));
        port->close();
        return false;
    }
    port->clearError();
    if (!Identifies(port)) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no printer answers on %1 opened again").arg(port->portName()));
        port->close();
        return false;
    }
    portFailed = false;
    emit LoggingNeeded(QStringLiteral("SerialPrinter: printer found again on %1").arg(port->portName()));
    // A device that was off has forgotten what it was told.
    QByteArray answer;
    // Replays in the order each kind was first recorded. A setup command that is refused or
    // unanswered is only logged; Reconnect still returns true once the probe succeeded.
    for (const QByteArray& command : std::as_const(setup)) {
        if (Exchange(port, command, QByteArray(), answerTimeoutMs, &answer) != Exchanged::Answered
            || !(answer == "OK" || answer.startsWith("OK "))) {
            emit LoggingNeeded(QStringLiteral("SerialPrinter: %1 not taken again: %2")
                                   .arg(QString::fromLatin1(Word(command)), QString::fromLatin1(answer)));
        }
    }
    return true;
}

bool SerialPrinterDriver::Command(const QByteArray& command, const QByteArray& payload, QByteArray* answer)
{
    // A refusal never sets an outcome, so callers can tell a refusal (empty outcome) from
    // "unknown" or "disconnected".
    SetOutcome("");
    const QByteArray word = Word(command);
    // Recorded before the port checks, so a setting given while disconnected is still sent when
    // the device comes back.
    if (word == "AUTH" || word == "MODE" || word == "NONFISCAL") {
        // Kept (the latest of each) for a device that comes back.
        bool replaced = false;
        // Replaced in place: "MODE 1" followed by "MODE 2" leaves only "MODE 2", in MODE's
        // original position.
        for (QByteArray& kept : setup) {
            if (Word(kept) == word) {
                kept = command;
                replaced = true;
            }
        }
        if (!replaced)
            setup.append(command);
    }
    if (!port) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no port attached"));
        SetOutcome("disconnected");
        emit DeviceError();
        return false;
    }
    // When reopening fails, portFailed stays set, so the next command tries again. Until then each
    // command fails at once with "disconnected".
    if ((portFailed || PortBroken(port)) && !Reconnect()) {
        portFailed = true;
        SetOutcome("disconnected");
        emit DeviceError();
        return false;
    }

    QByteArray line;
    // Exchange raises sequence to exactly this value. It is read after any Reconnect exchanges, so
    // the logged number is the one that was sent.
    const quint32 number = sequence + 1;
    const int allowed = AnswerTimeFor(command.size() + payload.size());
    const Exchanged outcome = Exchange(port, command, payload, allowed, &line);
    switch (outcome) {
    case Exchanged::Answered:
        break;
    case Exchanged::PortFailed:
    case Exchanged::LostAnswer: {
        // The port is opened again at the next command. A command that went
        // out before the port failed may have been done.
        const bool sent = outcome == Exchanged::LostAnswer;
        portFailed = true;
        emit LoggingNeeded(QStringLiteral("SerialPrinter: port %1 failed during %2 #%3%4: %5")
                               .arg(port->portName(), QString::fromLatin1(word))
                               .arg(number)
                               .arg(sent ? QStringLiteral(", after it was sent; not known whether it was done")
                                         : QString(),
                                    port->errorString()));
        // With the port closed, PortBroken is also true at the next command, which leads to
        // Reconnect.
        port->close();
        SetOutcome(sent ? "unknown" : "disconnected", "port");
        emit DeviceError();
        return false;
    }
    case Exchanged::Silent:
        emit LoggingNeeded(QStringLiteral("SerialPrinter: no answer to %1 #%2 within %3 ms; not known whether "
                                          "it was done")
                               .arg(QString::fromLatin1(word))
                               .arg(number)
                               .arg(allowed));
        SetOutcome("unknown", "timeout");
        emit DeviceError();
        return false;
    }
    // mid(3) gives "" for "OK" and "ready" for "OK ready".
    if (line == "OK" || line.startsWith("OK ")) {
        if (answer)
            *answer = line.mid(3);
        return true;
    }
    // Only "ERR <code>" is a refusal. Anything else under the command's
    // number (noise, the command echoed back) says nothing of what the
    // device did: it may have printed.
    static const QRegularExpression refusal(QStringLiteral("^ERR [0-9]+$"));
    if (!refusal.match(QString::fromLatin1(line)).hasMatch()) {
        emit LoggingNeeded(QStringLiteral("SerialPrinter: answer to %1 #%2 not understood; not known whether it was "
                                          "done: %3")
                               .arg(QString::fromLatin1(word))
                               .arg(number)
                               .arg(QString::fromLatin1(line.left(80))));
        SetOutcome("unknown", "answer");
        emit DeviceError();
        return false;
    }
    emit LoggingNeeded(QStringLiteral("SerialPrinter: %1 #%2 refused: %3")
                           .arg(QString::fromLatin1(word))
                           .arg(number)
                           .arg(QString::fromLatin1(line)));
    // Code 3 is paper out in the protocol, which is reported as a warning rather than an error.
    // Every other code is an error.
    if (line == "ERR 3")
        emit DeviceWarning();
    else
        emit DeviceError();
    return false;
}

QString SerialPrinterDriver::GetDeviceInfo()
{
    QByteArray answer;
    // Any failure, whether no port, timeout, refusal or an unclear answer, gives the fixed text
    // below instead of the status report.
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
    // The length argument counts UTF-8 bytes, not characters: "Чек" is 3 characters but 6 bytes.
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
    // As with FISCAL, the length is the UTF-8 byte count that the device reads after the line.
    return Command("TEXT " + QByteArray::number(body.size()), body);
}

#include "moc_serialprinterdriver.cpp"
