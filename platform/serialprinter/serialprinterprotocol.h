#ifndef SERIALPRINTERPROTOCOL_H
#define SERIALPRINTERPROTOCOL_H

// The line protocol of the "SerialPrinter" receipt printer, spoken by its
// driver plug-in and by the pseudo-terminal stand-in device of the tests.
//
// The host sends one command line, ASCII, ended by '\n': a word and its
// decimal arguments separated by blanks. Commands with a payload give its
// length in bytes as their last argument; the payload (UTF-8) follows the line
// at once. The device answers every command it understood with one line:
//   "OK" or "OK <text>"   done
//   "ERR <code>"          refused; codes below
// A device that is not spoken to at its own baud rate answers nothing.
//
//   ID                      -> OK <identity>         probe
//   AUTH <oper> <admin>     -> OK | ERR 2            device passwords
//   MODE <1|2>              -> OK                    1 fiscal, 2 non-fiscal
//   NONFISCAL <0|1>         -> OK                    non-fiscal printing allowed
//   TEXT <n>  + n bytes     -> OK | ERR <code>       plain text
//   FISCAL <kopecks> <n> + n bytes -> OK | ERR <code> fiscal receipt
//   XREPORT                 -> OK | ERR <code>
//   ZREPORT <kind>          -> OK | ERR <code>
//   STATUS                  -> OK <text>             state report
//
// Error codes: 1 unknown command, 2 wrong password, 3 paper out, 4 mode not
// allowed.

namespace SerialPrinterProtocol {

constexpr const char kIdentity[] = "KSP-1";
constexpr const char kModel[] = "SerialPrinter";
// Time one read waits for the device, in milliseconds.
constexpr int kReadTimeoutMs = 100;
// How long a printing command may take before the device counts as gone.
constexpr int kPrintTimeoutMs = 3000;

} // namespace SerialPrinterProtocol

#endif // SERIALPRINTERPROTOCOL_H
