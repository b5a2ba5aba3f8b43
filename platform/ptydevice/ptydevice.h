#ifndef PTYDEVICE_H
#define PTYDEVICE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>

// A serial device for tests: a pseudo-terminal whose far end speaks the
// "SerialPrinter" protocol (serialprinterprotocol.h) on a thread of its own.
// PortName() is the path a QSerialPort opens. The device answers only while
// the port is set to its baud rate, as a real device at a fixed rate would;
// every command it understood is recorded with its payload.
class PtyDevice
{
public:
    explicit PtyDevice(int baudRate = 9600);
    ~PtyDevice();

    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // Opens the pseudo-terminal and starts answering; false when the system
    // gives none.
    bool Start();
    void Stop();
    QString PortName() const { return portName; }

    // Scripting: silent never answers; an error code refuses printing
    // commands with "ERR <code>" (0 prints).
    void SetSilent(bool silent) { this->silent = silent; }
    void SetPrintError(int code) { printError = code; }
    // The answer to the next command with this word (e.g. "FISCAL") is held
    // back and written only when the following command arrives, just before
    // that command's own answer: an answer later than any time limit, without
    // a race against the clock.
    void HoldNextAnswer(const QByteArray& word);
    // The next answer, after the command's number, is this text instead of
    // the device's own (line noise, the command echoed back).
    void ReplaceNextAnswer(const QByteArray& text);
    // Every answer is preceded by the previous command's answer once more.
    void SetRepeatPreviousAnswer(bool repeat) { repeatPrevious = repeat; }
    // Answers end with CR LF instead of LF (as some devices end their lines).
    void SetCrLf(bool on) { crlf = on; }
    // The device is unplugged the moment it reads the next command with this
    // word: its end of the line closes, nothing is answered.
    void VanishOnNext(const QByteArray& word);

    // What the device understood, without the command numbers: "ID",
    // "AUTH 30 30", "TEXT <payload>", ...
    QStringList Commands() const;
    // The baud rate the port was set to when the device last saw bytes.
    int LastSeenBaudRate() const { return lastSeenRate; }

private:
    void Run();
    // A command line without its number; `number` is "<n> " to put before
    // the answer (empty for a line that came without one).
    void Handle(const QByteArray& number, const QByteArray& line, const QByteArray& payload);
    int CurrentRate() const;

    int baudRate;
    int master = -1;
    int slave = -1;
    QString portName;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<bool> silent{false};
    std::atomic<int> printError{0};
    std::atomic<int> lastSeenRate{0};
    std::atomic<bool> repeatPrevious{false};
    std::atomic<bool> crlf{false};
    mutable std::mutex mutex;
    QStringList commands;
    QByteArray holdWord;      // under the mutex
    QByteArray vanishWord;    // under the mutex
    QByteArray replacement;   // under the mutex
    QByteArray heldAnswer;    // the device's thread only
    QByteArray previousAnswer;
};

#endif // PTYDEVICE_H
