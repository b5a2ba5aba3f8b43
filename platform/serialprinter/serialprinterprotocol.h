#ifndef SERIALPRINTERPROTOCOL_H
#define SERIALPRINTERPROTOCOL_H

// The line protocol of the "SerialPrinter" receipt printer, spoken by its
// driver plug-in and by the pseudo-terminal stand-in device of the tests.
//
// The host sends one command line, ASCII, ended by '\n': its number (a
// decimal count the host raises with every command), a word and its decimal
// arguments, separated by blanks. Commands with a payload give its length in
// bytes as their last argument; the payload (UTF-8) follows the line at once.
// The device answers every command it understood with one line that starts
// with the command's own number:
//   "<n> OK" or "<n> OK <text>"   done
//   "<n> ERR <code>"              refused; codes below
// The number ties an answer to its command: an answer that comes after the
// host stopped waiting for it reaches the host while it waits for a later
// command, and is told apart by its number. A device that is not spoken to
// at its own baud rate answers nothing.
//
//   <n> ID                      -> <n> OK <identity>     probe
//   <n> AUTH <oper> <admin>     -> <n> OK | <n> ERR 2    device passwords
//   <n> MODE <1|2>              -> <n> OK                1 fiscal, 2 non-fiscal
//   <n> NONFISCAL <0|1>         -> <n> OK                non-fiscal printing allowed
//   <n> TEXT <len> + payload    -> <n> OK | <n> ERR <code>   plain text
//   <n> FISCAL <kopecks> <len> + payload -> <n> OK | <n> ERR <code>   fiscal receipt
//   <n> XREPORT                 -> <n> OK | <n> ERR <code>
//   <n> ZREPORT <kind>          -> <n> OK | <n> ERR <code>
//   <n> STATUS                  -> <n> OK <text>         state report
//
// Error codes: 1 unknown command, 2 wrong password, 3 paper out, 4 mode not
// allowed.

namespace SerialPrinterProtocol {

constexpr const char kIdentity[] = "KSP-1";
constexpr const char kModel[] = "SerialPrinter";
// Time one read waits for the device, in milliseconds.
constexpr int kReadTimeoutMs = 100;
// How long the host waits for the answer to a command: this, and this much
// more for every byte of the command and its payload (the driver's properties
// "answerTimeoutMs" and "answerMsPerByte", from the printer section's
// "answerTimeout" and "answerTimePerByte"), so a long receipt on a slow line
// gets the time it needs. A printing command whose answer did not come in
// that time may or may not have printed.
constexpr int kPrintTimeoutMs = 3000;
constexpr int kAnswerMsPerByte = 5;

} // namespace SerialPrinterProtocol

#endif // SERIALPRINTERPROTOCOL_H
