#ifndef SERIALPRINTERDRIVER_H
#define SERIALPRINTERDRIVER_H

#include <QByteArray>
#include <QObject>

#include "devicedrivers.h"

class QSerialPort;

// Driver plug-in of the "SerialPrinter" receipt printer (protocol in
// serialprinterprotocol.h). It answers a probe on attach and keeps the port
// only when the printer identified itself.
//
// Every command carries a number of its own and only the answer with that
// number is its result: an answer to another command (one that came after
// the driver stopped waiting for it, or a repeat) is dropped and logged. A
// command whose answer does not come in the time allowed (AnswerTimeFor) fails
// with the outcome "unknown" (devicedrivers.h): it may have printed; so does
// one whose port failed after the command went out, and one answered with
// its number but neither "OK" nor "ERR <code>" (line noise, an echo of the
// command). The outcome's reason ("timeout", "port", "answer") says which. A port that failed (the device
// unplugged) is opened again at the next command, the device probed and given
// its passwords and modes again; while it cannot be opened, commands fail at
// once with the outcome "disconnected".
class SerialPrinterDriver : public QObject, public IPrinterDriver
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IPrinterDriver_iid)
    Q_INTERFACES(IPOSDeviceDriver IPrinterDriver)
    Q_PROPERTY(int answerTimeoutMs READ AnswerTimeout WRITE SetAnswerTimeout)
    Q_PROPERTY(int answerMsPerByte READ AnswerMsPerByte WRITE SetAnswerMsPerByte)

public:
    SerialPrinterDriver();
    ~SerialPrinterDriver() override;

    bool AttachPort(QSerialPort* port) override;
    QString Name() override;
    QString GetDeviceInfo() override;
    void SetPrintMode(int mode) override;
    void SetPasswords(int operatorPassword, int administratorPassword) override;
    void SetNonFiscalModeAllowed(bool allowed) override;
    bool PrintFiscalReceipt(FiscalReceiptData& data) override;
    bool PrintXReport() override;
    bool PrintZReport(int kind) override;
    bool PrintText(QString text) override;

    int AnswerTimeout() const { return answerTimeoutMs; }
    void SetAnswerTimeout(int milliseconds) { answerTimeoutMs = qMax(1, milliseconds); }
    int AnswerMsPerByte() const { return answerMsPerByte; }
    void SetAnswerMsPerByte(int milliseconds) { answerMsPerByte = qMax(0, milliseconds); }
    // The time allowed for the answer to a command of this many bytes (its
    // line and payload).
    int AnswerTimeFor(qsizetype bytes) const;

signals:
    void LoggingNeeded(QString text);
    void DeviceError();
    void DeviceWarning();

private:
    // PortFailed: the port failed before the command was out; LostAnswer: it
    // failed after, so the device may have done it.
    enum class Exchanged { Answered, Silent, PortFailed, LostAnswer };

    // Sends a command under the next number (and its payload) and reads lines
    // until the one with that number comes or the time is up.
    Exchanged Exchange(QSerialPort* on, const QByteArray& command, const QByteArray& payload, int timeoutMs,
                       QByteArray* answer);
    // Takes the complete lines received so far; true with `answer` set when
    // one answers command `number`; the others are dropped and logged.
    bool TakeAnswer(quint32 number, QByteArray* answer);
    // Whether the device on this port answers the probe with its identity.
    bool Identifies(QSerialPort* on);
    // A command on the attached port; true on "OK". A refusal or silence is
    // logged and signalled as a device error, the outcome property set.
    bool Command(const QByteArray& command, const QByteArray& payload = QByteArray(),
                 QByteArray* answer = nullptr);
    // The port again after it failed: opened, the device probed and given
    // what it was given before. False when it cannot be reached.
    bool Reconnect();
    void SetOutcome(const char* outcome, const char* reason = "");

    QSerialPort* port = nullptr;
    bool portFailed = false;
    quint32 sequence = 0;
    QByteArray received;
    int answerTimeoutMs;
    int answerMsPerByte;
    // What the device was told, for a device that comes back.
    QList<QByteArray> setup;
};

#endif // SERIALPRINTERDRIVER_H
