#include "azimuth.h"

#include <algorithm>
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

std::string Quoted866(const char* text)
{
    if (!text)
        return "null";
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        AppendUtf8(out, *p < 0x80 ? *p : kCp866High[*p - 0x80]);
    return out + "\"";
}

std::string QuotedLocal(const char* text)
{
    return text ? "\"" + std::string(text) + "\"" : std::string("null");
}

struct Scripted
{
    int code = 0;
    int times = 0;
};

struct Register
{
    bool lineOpen = false;
    bool session = false;
    bool receiptOpen = false;
    bool totalled = false;
    long long total = 0;
    long long tendered = 0;
    int items = 0;
    int journalReceipts = 0;
    int journalCapacity = 1000;
    int closedReceipts = 0;
    std::string log;
    std::map<std::string, std::deque<Scripted>> scripts;
};

std::mutex g_mutex;
Register g_register;

// Logs a call; true with the result in `code` when one is scripted for it.
bool Enter(const char* function, const std::string& arguments, int* code)
{
    g_register.log += std::string(function) + "(" + arguments + ")\n";
    auto found = g_register.scripts.find(function);
    if (found == g_register.scripts.end())
        return false;
    std::deque<Scripted>& queue = found->second;
    while (!queue.empty() && queue.front().times == 0)
        queue.pop_front();
    if (queue.empty())
        return false;
    *code = queue.front().code;
    if (queue.front().times > 0 && --queue.front().times == 0)
        queue.pop_front();
    return true;
}

std::string Ints(std::initializer_list<long long> values)
{
    std::string out;
    for (long long value : values)
        out += (out.empty() ? "" : ", ") + std::to_string(value);
    return out;
}

void CloseDocument()
{
    g_register.receiptOpen = false;
    g_register.totalled = false;
    g_register.total = 0;
    g_register.tendered = 0;
    g_register.items = 0;
}

int AddItem(long long amount, long long quantity)
{
    if (!g_register.lineOpen)
        return 35;
    if (!g_register.receiptOpen || g_register.totalled)
        return 13;
    if (amount <= 0 || quantity <= 0)
        return 12;
    g_register.total += amount * quantity / 1000;
    ++g_register.items;
    return 0;
}

int Open(const char* port, const char* rate)
{
    if (!port || !*port || !rate || !*rate)
        return 33;  // nothing to reach: receive time-out
    g_register.lineOpen = true;
    return 0;
}

} // namespace

#define LOCKED std::lock_guard<std::mutex> lock(g_mutex)
#define SCRIPTED(name, args)                   \
    do {                                       \
        int scripted = 0;                      \
        if (Enter(name, args, &scripted))      \
            return scripted;                   \
    } while (0)

extern "C" {

int OpenDLL(const char* oper, const char* password, const char* port, const char* rate)
{
    LOCKED;
    SCRIPTED("OpenDLL", Quoted866(oper) + ", " + Quoted866(password) + ", " + QuotedLocal(port) + ", "
                            + QuotedLocal(rate));
    return Open(port, rate);
}

int OpenDLLPlus(const char* oper, const char* password, const char* port, const char* rate, int mode)
{
    LOCKED;
    SCRIPTED("OpenDLLPlus", Quoted866(oper) + ", " + Quoted866(password) + ", " + QuotedLocal(port) + ", "
                                + QuotedLocal(rate) + ", " + std::to_string(mode));
    return Open(port, rate);
}

int CloseDLL(void)
{
    LOCKED;
    SCRIPTED("CloseDLL", "");
    g_register.lineOpen = false;
    g_register.session = false;
    return 0;
}

int StartSeans(void)
{
    LOCKED;
    SCRIPTED("StartSeans", "");
    if (!g_register.lineOpen)
        return 35;
    g_register.session = true;
    return 0;
}

int GetSerialNum(char* buffer, int size)
{
    LOCKED;
    SCRIPTED("GetSerialNum", std::to_string(size));
    if (!g_register.lineOpen)
        return 35;
    const char serial[] = "ISKRA-0001";
    if (!buffer || size < int(sizeof serial))
        return 9;
    std::memcpy(buffer, serial, sizeof serial);
    return 0;
}

int GetStatusPlus(int* state, int* documentState)
{
    LOCKED;
    SCRIPTED("GetStatusPlus", "");
    if (!g_register.lineOpen)
        return 35;
    if (state)
        *state = g_register.session ? 1 : 0;
    if (documentState)
        *documentState = g_register.receiptOpen ? (g_register.totalled ? 2 : 1) : 0;
    return 0;
}

int GetStatusNum(int* status)
{
    LOCKED;
    SCRIPTED("GetStatusNum", "");
    if (status)
        *status = g_register.journalReceipts;
    return g_register.lineOpen ? 0 : 35;
}

int CheckStatusNum(int status)
{
    LOCKED;
    SCRIPTED("CheckStatusNum", std::to_string(status));
    return g_register.lineOpen ? 0 : 35;
}

int StartReceipt(int type, int copies, const char* room, const char* place, const char* account)
{
    LOCKED;
    SCRIPTED("StartReceipt", Ints({type, copies}) + ", " + Quoted866(room) + ", " + Quoted866(place) + ", "
                                 + Quoted866(account));
    if (!g_register.lineOpen)
        return 35;
    if (!g_register.session)
        return 7;
    if (g_register.receiptOpen)
        return 13;
    if (g_register.journalReceipts >= g_register.journalCapacity)
        return 38;
    CloseDocument();
    g_register.receiptOpen = true;
    return 0;
}

int ItemReceipt(const char* text, int amount, int quantity)
{
    LOCKED;
    SCRIPTED("ItemReceipt", Quoted866(text) + ", " + Ints({amount, quantity}));
    return AddItem(amount, quantity);
}

int ItemReceiptPlus(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5, int amount,
                    int quantity, int department)
{
    LOCKED;
    SCRIPTED("ItemReceiptPlus", Quoted866(t1) + ", " + Quoted866(t2) + ", " + Quoted866(t3) + ", " + Quoted866(t4)
                                    + ", " + Quoted866(t5) + ", " + Ints({amount, quantity, department}));
    return AddItem(amount, quantity);
}

int ItemDepReceiptPlus(int department, int kind, int amount, int quantity, const char* t1, const char* t2,
                       const char* t3)
{
    LOCKED;
    SCRIPTED("ItemDepReceiptPlus", Ints({department, kind, amount, quantity}) + ", " + Quoted866(t1) + ", "
                                       + Quoted866(t2) + ", " + Quoted866(t3));
    if (department < 0 || department > 16)
        return 12;
    return AddItem(amount, quantity);
}

int TotalReceipt(void)
{
    LOCKED;
    SCRIPTED("TotalReceipt", "");
    if (!g_register.lineOpen)
        return 35;
    if (!g_register.receiptOpen || g_register.items == 0 || g_register.totalled)
        return 13;
    g_register.totalled = true;
    return 0;
}

int TenderReceipt(int type, int amount, const char* text)
{
    LOCKED;
    SCRIPTED("TenderReceipt", Ints({type, amount}) + ", " + Quoted866(text));
    if (!g_register.lineOpen)
        return 35;
    if (!g_register.receiptOpen || !g_register.totalled)
        return 13;
    if (type < 0 || type > 3)
        return 32;
    if (amount <= 0)
        return 12;
    g_register.tendered += amount;
    return 0;
}

int CloseReceipt(void)
{
    LOCKED;
    SCRIPTED("CloseReceipt", "");
    if (!g_register.lineOpen)
        return 35;
    if (!g_register.receiptOpen || !g_register.totalled)
        return 13;
    if (g_register.tendered < g_register.total)
        return 18;
    CloseDocument();
    ++g_register.journalReceipts;
    ++g_register.closedReceipts;
    return 0;
}

int LineReceiptNF(const char* text)
{
    LOCKED;
    SCRIPTED("LineReceiptNF", Quoted866(text));
    return g_register.lineOpen ? 0 : 35;
}

int StartReceiptNF(void)
{
    LOCKED;
    SCRIPTED("StartReceiptNF", "");
    return g_register.lineOpen ? 0 : 35;
}

int CloseReceiptNF(void)
{
    LOCKED;
    SCRIPTED("CloseReceiptNF", "");
    return g_register.lineOpen ? 0 : 35;
}

#ifndef AZIMUTH_NO_FREEDOC
int FreeDoc(const char* text)
{
    LOCKED;
    SCRIPTED("FreeDoc", Quoted866(text));
    return g_register.lineOpen ? 0 : 35;
}
#endif

int PrintEjournal(void)
{
    LOCKED;
    SCRIPTED("PrintEjournal", "");
    if (!g_register.lineOpen)
        return 35;
    if (g_register.receiptOpen)
        return 13;
    g_register.journalReceipts = 0;
    return 0;
}

void AzimuthTest_Reset(void)
{
    LOCKED;
    g_register = Register();
}

void AzimuthTest_SetResult(const char* function, int code, int times)
{
    LOCKED;
    if (function && times != 0)
        g_register.scripts[function].push_back(Scripted{code, times});
}

void AzimuthTest_SetJournalCapacity(int receipts)
{
    LOCKED;
    g_register.journalCapacity = receipts;
}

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
    return g_register.closedReceipts;
}

int AzimuthTest_JournalReceipts(void)
{
    LOCKED;
    return g_register.journalReceipts;
}

} // extern "C"
