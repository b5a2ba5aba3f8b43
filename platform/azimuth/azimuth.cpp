/*
 * Simulates a cash register's driver library behind a C interface for tests. Every exported
 * register call goes through Call under one mutex. Call logs it and counts it, and may kill the
 * process before or after the work. A script may refuse the call, or let the work run and replace
 * its answer. Otherwise the call changes the global register. A sale follows OpenDLL, StartSeans,
 * StartReceipt, the item calls, TotalReceipt, TenderReceipt and CloseReceipt, and the closed
 * receipt is added to the tape. When a state file is named, the register's memory is loaded before
 * the first call and rewritten after every call, so it outlives a killed or restarted program. The
 * AzimuthTest_ functions reset, script, arm, restart and inspect the register.
 */
#include "azimuth.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace {

// IBM 866, bytes 0x80 to 0xFF, as Unicode code points.
const unsigned short kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};

// Encodes one code point as UTF-8 in one to three bytes; three is enough because every code passed
// here is below 0x10000. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, unsigned code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// Renders a text argument for the log. A null pointer becomes the bare word null, so it is told
// apart from an empty "" string. Bytes below 0x80 pass unchanged, and higher bytes are looked up
// at index byte - 0x80, always 0 to 127.
std::string Quoted866(const char* text)
{
    if (!text)
        return "null";
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        AppendUtf8(out, *p < 0x80 ? *p : kCp866High[*p - 0x80]);
    return out + "\"";
}

// Quotes the text as it is, with no conversion; used for the port and the rate.
std::string QuotedLocal(const char* text)
{
    return text ? "\"" + std::string(text) + "\"" : std::string("null");
}

// One scripted answer for a function. Its times is the number of calls it covers; a negative count
// is never counted down, so the answer stays at the front of the queue for good.
struct Scripted
{
    int code = 0;
    int times = 0;
    bool lost = false;  // the call works, its answer is lost: `code` comes back
};

// What a register keeps in its own memory whatever happens to the program
// driving it: the document in progress, the journal and the control tape.
struct Memory
{
    bool receiptOpen = false;
    bool totalled = false;
    long long total = 0;
    long long tendered = 0;
    int items = 0;
    std::string receiptText;  // the open receipt's sale lines
    int journalReceipts = 0;
    // StartReceipt refuses a new receipt once journalReceipts reaches this number; PrintEjournal
    // brings journalReceipts back to 0.
    int journalCapacity = 1000;
    int closedReceipts = 0;
    int cancelledReceipts = 0;
    std::vector<std::string> tape;  // one line per closed receipt
};

struct Register
{
    // The line and the session belong to the connection: a new program
    // connects anew.
    bool lineOpen = false;
    bool session = false;
    Memory memory;
    std::string log;
    // Scripted answers per function name, used in the order they were added.
    std::map<std::string, std::deque<Scripted>> scripts;
    // Counted before the before-kill check, so killCall is 1-based: 1 means the first call since
    // the last reset or restart.
    std::map<std::string, int> calls;  // calls per function, for the kill
    std::string stateFile;
    std::string killFunction;
    int killCall = 0;
    // Chooses whether the kill comes before the work or after the work and its save.
    bool killAfter = false;
};

// Guards the whole register. Call holds it through the log, the work and the save, so calls from
// several threads never interleave.
std::mutex g_mutex;
Register g_register;
bool g_environmentRead = false;

// The memory in a file: "key value" lines, the tape's lines last.
void SaveMemory()
{
    if (g_register.stateFile.empty())
        return;
    const Memory& m = g_register.memory;
    std::string text;
    // std::to_string of a bool writes 1 or 0, which LoadMemory reads back through number != 0.
    text += "receiptOpen " + std::to_string(m.receiptOpen) + "\n";
    text += "totalled " + std::to_string(m.totalled) + "\n";
    text += "total " + std::to_string(m.total) + "\n";
    text += "tendered " + std::to_string(m.tendered) + "\n";
    text += "items " + std::to_string(m.items) + "\n";
    text += "journalReceipts " + std::to_string(m.journalReceipts) + "\n";
    text += "journalCapacity " + std::to_string(m.journalCapacity) + "\n";
    text += "closedReceipts " + std::to_string(m.closedReceipts) + "\n";
    text += "cancelledReceipts " + std::to_string(m.cancelledReceipts) + "\n";
    text += "receiptText " + m.receiptText + "\n";
    for (const std::string& line : m.tape)
        text += "tape " + line + "\n";
    // The text is written to a side file, flushed to disk with fsync and only then renamed over
    // the state file. A kill during the write therefore leaves the previous state whole.
    const std::string temporary = g_register.stateFile + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::fsync(fd);
    ::close(fd);
    // A short write leaves the old state file in place and the side file on disk.
    if (written)
        std::rename(temporary.c_str(), g_register.stateFile.c_str());
}

void LoadMemory()
{
    // Starts from a fresh Memory, so a missing or unreadable file gives an empty register whose
    // journal capacity is 1000.
    g_register.memory = Memory();
    if (g_register.stateFile.empty())
        return;
    std::ifstream in(g_register.stateFile);
    std::string line;
    Memory& m = g_register.memory;
    while (std::getline(in, line)) {
        // The key runs up to the first space and the value is the rest of the line. Spaces inside
        // receiptText and tape lines therefore survive. atoll yields 0 for a non-numeric value,
        // and unknown keys are ignored.
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        const long long number = std::atoll(value.c_str());
        if (key == "receiptOpen")
            m.receiptOpen = number != 0;
        else if (key == "totalled")
            m.totalled = number != 0;
        else if (key == "total")
            m.total = number;
        else if (key == "tendered")
            m.tendered = number;
        else if (key == "items")
            m.items = int(number);
        else if (key == "journalReceipts")
            m.journalReceipts = int(number);
        else if (key == "journalCapacity")
            m.journalCapacity = int(number);
        else if (key == "closedReceipts")
            m.closedReceipts = int(number);
        else if (key == "cancelledReceipts")
            m.cancelledReceipts = int(number);
        else if (key == "receiptText")
            m.receiptText = value;
        else if (key == "tape")
            m.tape.push_back(value);
    }
}

// The state file named by AZIMUTH_STATE_FILE, read once before the first call.
void ReadEnvironment()
{
    // Read once per process. Reset and SetStateFile also set the flag, so the environment is
    // ignored after either of them.
    if (g_environmentRead)
        return;
    g_environmentRead = true;
    const char* file = std::getenv("AZIMUTH_STATE_FILE");
    if (file && *file) {
        g_register.stateFile = file;
        LoadMemory();
    }
}

void KillIfDue(const char* function, bool after)
{
    // Fires only on an exact match of function name, phase and call count, so an armed kill fires
    // once per count.
    if (g_register.killFunction != function || g_register.killAfter != after
        || g_register.calls[function] != g_register.killCall)
        return;
    // The memory is saved and stdio flushed before SIGKILL, because that signal ends the process
    // at once, with no handlers and no exit code run.
    SaveMemory();
    std::fflush(nullptr);
    ::raise(SIGKILL);
}

// One call: logged, killed before or after when armed, a scripted refusal
// instead of the work, or the work with its answer lost; the memory saved.
template <typename Work>
int Call(const char* function, const std::string& arguments, Work work)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ReadEnvironment();
    g_register.log += std::string(function) + "(" + arguments + ")\n";
    ++g_register.calls[function];
    // A kill before the work leaves the memory as it was before this call.
    KillIfDue(function, false);
    Scripted script;
    bool scripted = false;
    auto found = g_register.scripts.find(function);
    if (found != g_register.scripts.end()) {
        std::deque<Scripted>& queue = found->second;
        // Entries whose count has reached zero are dropped, so the next live answer is at the
        // front.
        while (!queue.empty() && queue.front().times == 0)
            queue.pop_front();
        if (!queue.empty()) {
            scripted = true;
            script = queue.front();
            if (queue.front().times > 0 && --queue.front().times == 0)
                queue.pop_front();
        }
    }
    int result = 0;
    // A refusal skips the work: the memory does not change and the scripted code comes back.
    if (scripted && !script.lost) {
        result = script.code;
    } else {
        // A lost answer lets the work change the register, yet the caller gets the scripted code
        // instead of the real result.
        result = work();
        if (scripted)
            result = script.code;
    }
    // Saved after every call, refused ones included. A kill after the work therefore finds the
    // work already on disk while the caller never learns the result.
    SaveMemory();
    KillIfDue(function, true);
    return result;
}

// Joins the numbers with ", ", for example {1, 2} gives "1, 2".
std::string Ints(std::initializer_list<long long> values)
{
    std::string out;
    for (long long value : values)
        out += (out.empty() ? "" : ", ") + std::to_string(value);
    return out;
}

// Drops the first and last characters, which are the quotes added by Quoted866.
std::string Unquoted(const std::string& quoted)
{
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

// Ends the open document only; the journal, the receipt counters and the tape stay as they are.
void CloseDocument()
{
    Memory& m = g_register.memory;
    m.receiptOpen = false;
    m.totalled = false;
    m.total = 0;
    m.tendered = 0;
    m.items = 0;
    m.receiptText.clear();
}

// Checks in order: an open line (35), then an open receipt not yet totalled (13), then positive
// numbers (12). Quantity is in thousandths: amount 250 with quantity 2000 adds 250 * 2000 / 1000 =
// 500. The integer division truncates, so amount 1 with quantity 999 adds 0.
int AddItem(long long amount, long long quantity, const std::string& text)
{
    Memory& m = g_register.memory;
    if (!g_register.lineOpen)
        return 35;
    if (!m.receiptOpen || m.totalled)
        return 13;
    if (amount <= 0 || quantity <= 0)
        return 12;
    m.total += amount * quantity / 1000;
    ++m.items;
    m.receiptText += (m.receiptText.empty() ? "" : " / ") + text;
    return 0;
}

// Only the port and the rate must be present and non-empty; the operator and password are logged
// but never checked.
int Open(const char* port, const char* rate)
{
    if (!port || !*port || !rate || !*rate)
        return 33;  // nothing to reach: receive time-out
    g_register.lineOpen = true;
    return 0;
}

} // namespace

// Takes the register's mutex for the test functions, which do not go through Call.
#define LOCKED std::lock_guard<std::mutex> lock(g_mutex)

extern "C" {

int OpenDLL(const char* oper, const char* password, const char* port, const char* rate)
{
    return Call("OpenDLL", Quoted866(oper) + ", " + Quoted866(password) + ", " + QuotedLocal(port) + ", "
                            + QuotedLocal(rate), [&]() -> int {
        return Open(port, rate);
    });
}

int OpenDLLPlus(const char* oper, const char* password, const char* port, const char* rate, int mode)
{
    return Call("OpenDLLPlus", Quoted866(oper) + ", " + Quoted866(password) + ", " + QuotedLocal(port) + ", "
                                + QuotedLocal(rate) + ", " + std::to_string(mode), [&]() -> int {
        return Open(port, rate);
    });
}

int CloseDLL(void)
{
    // Drops the connection only; the register's memory, open receipt included, survives.
    return Call("CloseDLL", "", [&]() -> int {
        g_register.lineOpen = false;
        g_register.session = false;
        return 0;
    });
}

int StartSeans(void)
{
    return Call("StartSeans", "", [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        g_register.session = true;
        return 0;
    });
}

int GetSerialNum(char* buffer, int size)
{
    return Call("GetSerialNum", std::to_string(size), [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        const char serial[] = "ISKRA-0001";
        // The buffer must hold the whole serial with its terminator, else 9 comes back and nothing
        // is written.
        if (!buffer || size < int(sizeof serial))
            return 9;
        std::memcpy(buffer, serial, sizeof serial);
        return 0;
    });
}

int GetStatusPlus(int* state, int* documentState)
{
    return Call("GetStatusPlus", "", [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        if (state)
            *state = g_register.session ? 1 : 0;
        if (documentState)
            *documentState = g_register.memory.receiptOpen ? (g_register.memory.totalled ? 2 : 1) : 0;
        return 0;
    });
}

int GetStatusNum(int* status)
{
    return Call("GetStatusNum", "", [&]() -> int {
        // The journal count is written even when the line is closed and 35 comes back.
        if (status)
            *status = g_register.memory.journalReceipts;
        return g_register.lineOpen ? 0 : 35;
    });
}

int CheckStatusNum(int status)
{
    return Call("CheckStatusNum", std::to_string(status), [&]() -> int {
        return g_register.lineOpen ? 0 : 35;
    });
}

int StartReceipt(int type, int copies, const char* room, const char* place, const char* account)
{
    return Call("StartReceipt", Ints({type, copies}) + ", " + Quoted866(room) + ", " + Quoted866(place) + ", "
                                 + Quoted866(account), [&]() -> int {
        // Checks the line (35), then the session (7), then that no receipt is open (13), then the
        // journal capacity (38), in that order.
        if (!g_register.lineOpen)
            return 35;
        if (!g_register.session)
            return 7;
        if (g_register.memory.receiptOpen)
            return 13;
        if (g_register.memory.journalReceipts >= g_register.memory.journalCapacity)
            return 38;
        // Clears anything left of an earlier document before the new receipt opens.
        CloseDocument();
        g_register.memory.receiptOpen = true;
        return 0;
    });
}

int ItemReceipt(const char* text, int amount, int quantity)
{
    return Call("ItemReceipt", Quoted866(text) + ", " + Ints({amount, quantity}), [&]() -> int {
        return AddItem(amount, quantity, Unquoted(Quoted866(text)));
    });
}

int ItemReceiptPlus(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5, int amount,
                    int quantity, int department)
{
    return Call("ItemReceiptPlus", Quoted866(t1) + ", " + Quoted866(t2) + ", " + Quoted866(t3) + ", " + Quoted866(t4)
                                    + ", " + Quoted866(t5) + ", " + Ints({amount, quantity, department}), [&]() -> int {
        // The sale line keeps the first and fifth texts, joined by a bar.
        return AddItem(amount, quantity, Unquoted(Quoted866(t1)) + "|" + Unquoted(Quoted866(t5)));
    });
}

int ItemDepReceiptPlus(int department, int kind, int amount, int quantity, const char* t1, const char* t2,
                       const char* t3)
{
    return Call("ItemDepReceiptPlus", Ints({department, kind, amount, quantity}) + ", " + Quoted866(t1) + ", "
                                       + Quoted866(t2) + ", " + Quoted866(t3), [&]() -> int {
        // The department is checked before the line, so a closed line with department 20 returns
        // 12 rather than 35.
        if (department < 0 || department > 16)
            return 12;
        return AddItem(amount, quantity, Unquoted(Quoted866(t3)));
    });
}

int TotalReceipt(void)
{
    return Call("TotalReceipt", "", [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        // A receipt can be totalled only once, and only after at least one item.
        if (!g_register.memory.receiptOpen || g_register.memory.items == 0 || g_register.memory.totalled)
            return 13;
        g_register.memory.totalled = true;
        return 0;
    });
}

int TenderReceipt(int type, int amount, const char* text)
{
    return Call("TenderReceipt", Ints({type, amount}) + ", " + Quoted866(text), [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        if (!g_register.memory.receiptOpen || !g_register.memory.totalled)
            return 13;
        // Tenders add up across calls: 300 and then 200 give 500 tendered.
        if (type < 0 || type > 3)
            return 32;
        if (amount <= 0)
            return 12;
        g_register.memory.tendered += amount;
        return 0;
    });
}

int CloseReceipt(void)
{
    return Call("CloseReceipt", "", [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        if (!g_register.memory.receiptOpen || !g_register.memory.totalled)
            return 13;
        // For example, a total of 500 with 300 tendered returns 18; after a further 200 is
        // tendered the receipt closes.
        if (g_register.memory.tendered < g_register.memory.total)
            return 18;
        Memory& m = g_register.memory;
        ++m.closedReceipts;
        // Tape line: the receipt's number, its total and its sale lines, separated by spaces.
        m.tape.push_back(std::to_string(m.closedReceipts) + " " + std::to_string(m.total) + " " + m.receiptText);
        CloseDocument();
        // The journal count rises only when a receipt closes; refused or cancelled receipts never
        // count against the capacity.
        ++m.journalReceipts;
        return 0;
    });
}

int LineReceiptNF(const char* text)
{
    // Needs only an open line; the text reaches the log and nowhere else.
    return Call("LineReceiptNF", Quoted866(text), [&]() -> int {
        return g_register.lineOpen ? 0 : 35;
    });
}

int StartReceiptNF(void)
{
    return Call("StartReceiptNF", "", [&]() -> int {
        return g_register.lineOpen ? 0 : 35;
    });
}

int CloseReceiptNF(void)
{
    return Call("CloseReceiptNF", "", [&]() -> int {
        return g_register.lineOpen ? 0 : 35;
    });
}

#ifndef AZIMUTH_NO_FREEDOC
int FreeDoc(const char* text)
{
    return Call("FreeDoc", Quoted866(text), [&]() -> int {
        return g_register.lineOpen ? 0 : 35;
    });
}
#endif

int PrintEjournal(void)
{
    return Call("PrintEjournal", "", [&]() -> int {
        if (!g_register.lineOpen)
            return 35;
        if (g_register.memory.receiptOpen)
            return 13;
        // Empties the journal so receipts can start again once the capacity was reached; refused
        // while a receipt is open.
        g_register.memory.journalReceipts = 0;
        return 0;
    });
}

void AzimuthTest_Reset(void)
{
    LOCKED;
    // Clears everything, scripts, log, call counts, kill and memory included, and drops the state
    // file.
    g_register = Register();
    g_environmentRead = true;  // a reset register keeps no file
}

void AzimuthTest_SetResult(const char* function, int code, int times)
{
    LOCKED;
    // A null name or a count of 0 adds nothing; a negative count refuses every later call of that
    // function.
    if (function && times != 0)
        g_register.scripts[function].push_back(Scripted{code, times, false});
}

void AzimuthTest_SetLostAnswer(const char* function, int code, int times)
{
    LOCKED;
    if (function && times != 0)
        g_register.scripts[function].push_back(Scripted{code, times, true});
}

// Saved at once, so a later restart that reloads the file keeps the new capacity.
void AzimuthTest_SetJournalCapacity(int receipts)
{
    LOCKED;
    g_register.memory.journalCapacity = receipts;
    SaveMemory();
}

// Replaces the environment's file. A null or empty path gives a fresh, unsaved memory; otherwise
// the memory is read from the path now.
void AzimuthTest_SetStateFile(const char* path)
{
    LOCKED;
    g_environmentRead = true;
    g_register.stateFile = path ? path : "";
    LoadMemory();
}

// Acts as if a new program started: the connection, session, call counts and any armed kill are
// gone, and the memory is read back from the file. Scripts and the log stay.
void AzimuthTest_Restart(void)
{
    LOCKED;
    g_register.lineOpen = false;
    g_register.session = false;
    g_register.calls.clear();
    g_register.killFunction.clear();
    LoadMemory();
}

// The call count is the one Call keeps since the last reset or restart; the kill stays armed until
// it fires or a restart clears it.
void AzimuthTest_SetKill(const char* function, int call, int after)
{
    LOCKED;
    g_register.killFunction = function ? function : "";
    g_register.killCall = call;
    g_register.killAfter = after != 0;
}

// Ends an open receipt the way the register would after a failure. It returns 1 when a receipt was
// cancelled and 0 when none was open, and it is neither logged nor counted.
int AzimuthTest_CancelReceipt(void)
{
    LOCKED;
    ReadEnvironment();
    if (!g_register.memory.receiptOpen)
        return 0;
    CloseDocument();
    ++g_register.memory.cancelledReceipts;
    SaveMemory();
    return 1;
}

int AzimuthTest_ReceiptOpen(void)
{
    LOCKED;
    ReadEnvironment();
    return g_register.memory.receiptOpen ? 1 : 0;
}

// Returns the whole tape's length and copies at most size - 1 bytes plus a terminator. A caller
// can ask with a null buffer first and then pass length + 1.
int AzimuthTest_Tape(char* buffer, int size)
{
    LOCKED;
    ReadEnvironment();
    std::string tape;
    for (const std::string& line : g_register.memory.tape)
        tape += line + "\n";
    if (buffer && size > 0) {
        const size_t copied = std::min(tape.size(), size_t(size - 1));
        std::memcpy(buffer, tape.data(), copied);
        buffer[copied] = '\0';
    }
    return int(tape.size());
}

// Same size rules as AzimuthTest_Tape; the log lives only in this process and is never saved to
// the file.
int AzimuthTest_CallLog(char* buffer, int size)
{
    LOCKED;
    const std::string& log = g_register.log;
    if (buffer && size > 0) {
        const size_t copied = std::min(log.size(), size_t(size - 1));
        std::memcpy(buffer, log.data(), copied);
        buffer[copied] = '\0';
    }
    return int(log.size());
}

int AzimuthTest_ClosedReceipts(void)
{
    LOCKED;
    return g_register.memory.closedReceipts;
}

int AzimuthTest_JournalReceipts(void)
{
    LOCKED;
    return g_register.memory.journalReceipts;
}

} // extern "C"
