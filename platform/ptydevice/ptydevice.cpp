/*
 * Runs the device's far end of a pseudo-terminal. Start opens the master, keeps a slave end open
 * in raw mode and starts a thread running Run until Stop clears running and joins it. Run polls
 * the master and drops bytes whenever the slave's output speed differs from baudRate or silent is
 * set. It splits what is left into command lines, each with any counted payload, and hands each to
 * Handle. Handle records the command and writes its answer, honouring the hold, replace, repeat
 * and vanish scripts set from the test's thread under the mutex.
 */
#include "ptydevice.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "serialprinterprotocol.h"

namespace {

// Maps a termios speed constant to bits per second; any speed not listed gives 0.
int SpeedToRate(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

// Keeps writing until every byte is out; a write returning 0 or an error (EINTR included) drops
// the rest without a word.
void WriteAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

} // namespace

PtyDevice::PtyDevice(int baudRate) : baudRate(baudRate)
{
}

PtyDevice::~PtyDevice()
{
    Stop();
}

bool PtyDevice::Start()
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        master = -1;
        return false;
    }
    portName = QString::fromLocal8Bit(::ptsname(master));
    // The device keeps the far end open itself, so the line stays up between
    // the host's opens, and reads the host's line settings through it.
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        ::close(master);
        master = -1;
        return false;
    }
    termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    running = true;
    // Started only once master, slave and raw mode are in place, since Run and CurrentRate use
    // them.
    worker = std::thread([this] { Run(); });
    return true;
}

void PtyDevice::Stop()
{
    // Cleared before the join: Run polls at most 20 ms at a time, so it sees this and ends.
    running = false;
    if (worker.joinable())
        worker.join();
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
    slave = master = -1;
}

int PtyDevice::CurrentRate() const
{
    termios settings {};
    // Reads the settings the host set on its end of the line; once a vanish closed the slave (-1),
    // this gives 0.
    if (::tcgetattr(slave, &settings) != 0)
        return 0;
    return SpeedToRate(::cfgetospeed(&settings));
}

QStringList PtyDevice::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return commands;
}

void PtyDevice::Run()
{
    QByteArray buffer;
    while (running) {
        pollfd entry {master, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 20);
        if (ready <= 0 || !(entry.revents & POLLIN))
            continue;
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        const int rate = CurrentRate();
        // Recorded for every chunk read, even one then thrown away.
        lastSeenRate = rate;
        // Bytes sent at another rate are noise to the device.
        if (rate != baudRate || silent) {
            // Any partial line kept from earlier goes too, so a command split across a rate change
            // is lost whole.
            buffer.clear();
            continue;
        }
        buffer.append(chunk, int(n));
        for (;;) {
            const qsizetype end = buffer.indexOf('\n');
            if (end < 0)
                break;
            // "<number> <word> <arguments>": the answer carries the number back.
            QByteArray number;
            QByteArray line = buffer.left(end);
            const qsizetype blank = line.indexOf(' ');
            bool numbered = false;
            // Example: "7 TEXT 5\nhello": the blank is at 1 and "7" parses, so number is "7 ",
            // line is "TEXT 5", payloadSize is 5, and the loop waits until five bytes follow the
            // newline.
            if (blank > 0)
                line.left(blank).toUInt(&numbered);
            if (numbered) {
                number = line.left(blank + 1);
                line.remove(0, blank + 1);
            }
            const QList<QByteArray> words = line.split(' ');
            qsizetype payloadSize = 0;
            // Only TEXT and FISCAL carry a payload, its length their last word; a last word that
            // is no number gives 0.
            if ((words.first() == "TEXT" || words.first() == "FISCAL") && words.size() >= 2)
                payloadSize = words.last().toLongLong();
            if (buffer.size() < end + 1 + payloadSize)
                break;  // the payload is still coming
            const QByteArray payload = buffer.mid(end + 1, payloadSize);
            buffer.remove(0, end + 1 + payloadSize);
            Handle(number, line, payload);
        }
    }
}

void PtyDevice::HoldNextAnswer(const QByteArray& word)
{
    std::lock_guard<std::mutex> lock(mutex);
    holdWord = word;
}

void PtyDevice::ReplaceNextAnswer(const QByteArray& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    replacement = text;
}

void PtyDevice::VanishOnNext(const QByteArray& word)
{
    std::lock_guard<std::mutex> lock(mutex);
    vanishWord = word;
}

void PtyDevice::Handle(const QByteArray& number, const QByteArray& line, const QByteArray& payload)
{
    const QByteArray word = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '));
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // holdWord and vanishWord act once: each is cleared as soon as it matches.
        if (!holdWord.isEmpty() && holdWord == word) {
            hold = true;
            holdWord.clear();
        }
        const bool vanish = !vanishWord.isEmpty() && vanishWord == word;
        if (vanish)
            vanishWord.clear();
        QString entry = QString::fromLatin1(line);
        if (!payload.isEmpty()) {
            // The payload length is the wire's business; the record keeps the text.
            entry = QString::fromLatin1(line.left(line.lastIndexOf(' '))) + QLatin1Char(' ') + QString::fromUtf8(payload);
        }
        commands.append(entry);
        // Handle runs on the worker thread, so clearing running ends Run's loop after this return;
        // Stop later finds both descriptors at -1 and closes nothing twice.
        if (vanish) {
            // Both ends of the line go: the host's next read fails.
            running = false;
            ::close(slave);
            ::close(master);
            slave = master = -1;
            return;
        }
    }
    QByteArray answer;
    if (word == "ID") {
        answer = QByteArray("OK ") + SerialPrinterProtocol::kIdentity;
    } else if (word == "AUTH" || word == "MODE" || word == "NONFISCAL") {
        answer = "OK";
    } else if (word == "TEXT" || word == "FISCAL" || word == "XREPORT" || word == "ZREPORT") {
        // printError is read for each command, so SetPrintError applies from the next printing
        // command on.
        answer = printError ? "ERR " + QByteArray::number(int(printError)) : QByteArray("OK");
    } else if (word == "STATUS") {
        answer = "OK Принтер готов";
    } else {
        answer = "ERR 1";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!replacement.isEmpty()) {
            answer = replacement;
            replacement.clear();
        }
    }
    answer = number + answer + (crlf ? "\r\n" : "\n");
    QByteArray out;
    if (!heldAnswer.isEmpty()) {
        out += heldAnswer;  // the late answer, before the one the host now waits for
        heldAnswer.clear();
    }
    if (hold) {
        // The held answer already carries its number and line end; it never becomes
        // previousAnswer, so a repeat later resends the answer before it.
        heldAnswer = answer;
        WriteAll(master, out);
        return;
    }
    // previousAnswer is the last answer written in its own turn, sent once more ahead of the new
    // one.
    if (repeatPrevious && !previousAnswer.isEmpty())
        out += previousAnswer;
    previousAnswer = answer;
    WriteAll(master, out + answer);
}
