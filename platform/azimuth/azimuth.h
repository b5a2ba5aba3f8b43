#ifndef AZIMUTH_H
#define AZIMUTH_H

// Our stand-in for the "Iskra" fiscal cash register's run-time library,
// libAzimuth.so, with the functions the register driver resolves. Texts are
// NUL-terminated 8-bit strings: operator and receipt texts in IBM 866, the
// port and the rate in the local 8-bit encoding. Every function returns 0 on
// success or a result code of the register (1 to 41).
//
// Inside, a small register: the line is opened (OpenDLL/OpenDLLPlus), a
// session started, a receipt opened, sale lines added, the receipt totalled,
// tendered and closed; closed receipts fill the electronic journal, and a
// full journal refuses the next receipt with 38 until it is printed
// (PrintEjournal). Commands out of order get 13 (document state) or 35
// (register state).
//
// Like a real register it keeps its document in its own memory whatever
// happens to the program: with a state file (named by the environment
// variable AZIMUTH_STATE_FILE, or set by AzimuthTest_SetStateFile) the open
// receipt, the journal, the counters and the control tape (one line per
// closed receipt: its number, its total in kopecks and its sale lines) are
// written after every call and read again by the next process. The line and
// the session are the connection's and start closed.
//
// Result codes. 0: done. A code below means the command was checked and
// refused, and the register did nothing of it (no line, no total, no payment,
// no receipt closed or printed): 1 to 21, 26 to 29, 31, 32, 35 to 39 and 41.
// Every other answer leaves what the register did unknown: 22 (print
// time-out), 23, 24 and 40 (printer faults), 25 (paper near its end, said
// after the work), 30 (print buffer), 33 and 34 (the answer was not received
// whole), any code past 41 and any negative code; the command may have been
// done in full, the receipt closed and printed included.
//
// GetStatusPlus(state, documentState) changes nothing: state 1 when a
// session is started (else 0); documentState 0 no receipt open, 1 a receipt
// open, 2 open and totalled.
//
// For tests, the AzimuthTest_ functions reset the register, script results
// and read the call log: one line per call, the function and its arguments,
// texts decoded from IBM 866 to UTF-8 and quoted.

#ifdef __cplusplus
extern "C" {
#endif

#define AZIMUTH_EXPORT __attribute__((visibility("default")))

AZIMUTH_EXPORT int OpenDLL(const char* oper, const char* password, const char* port, const char* rate);
AZIMUTH_EXPORT int OpenDLLPlus(const char* oper, const char* password, const char* port, const char* rate,
                               int mode);
AZIMUTH_EXPORT int CloseDLL(void);
AZIMUTH_EXPORT int StartSeans(void);
AZIMUTH_EXPORT int GetSerialNum(char* buffer, int size);
AZIMUTH_EXPORT int GetStatusPlus(int* state, int* documentState);
AZIMUTH_EXPORT int GetStatusNum(int* status);
AZIMUTH_EXPORT int CheckStatusNum(int status);
AZIMUTH_EXPORT int StartReceipt(int type, int copies, const char* room, const char* place, const char* account);
AZIMUTH_EXPORT int ItemReceipt(const char* text, int amount, int quantity);
AZIMUTH_EXPORT int ItemReceiptPlus(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                                   int amount, int quantity, int department);
AZIMUTH_EXPORT int ItemDepReceiptPlus(int department, int kind, int amount, int quantity, const char* t1,
                                      const char* t2, const char* t3);
AZIMUTH_EXPORT int TotalReceipt(void);
AZIMUTH_EXPORT int TenderReceipt(int type, int amount, const char* text);
AZIMUTH_EXPORT int CloseReceipt(void);
AZIMUTH_EXPORT int LineReceiptNF(const char* text);
AZIMUTH_EXPORT int StartReceiptNF(void);
AZIMUTH_EXPORT int CloseReceiptNF(void);
#ifndef AZIMUTH_NO_FREEDOC
AZIMUTH_EXPORT int FreeDoc(const char* text);
#endif
AZIMUTH_EXPORT int PrintEjournal(void);

// Test control.
// Back to a fresh register: closed line, no receipt, empty journal and log,
// no scripted results, a journal of 1000 receipts.
AZIMUTH_EXPORT void AzimuthTest_Reset(void);
// The next `times` calls of `function` return `code` instead of working
// (times < 0: every call from then on). Results scripted for one function
// one after the other are used in that order.
AZIMUTH_EXPORT void AzimuthTest_SetResult(const char* function, int code, int times);
// The same, except that the call does its work and its answer is lost: `code`
// comes back although the register did what it was asked.
AZIMUTH_EXPORT void AzimuthTest_SetLostAnswer(const char* function, int code, int times);
// Keeps the register's memory in this file (read now when it exists).
AZIMUTH_EXPORT void AzimuthTest_SetStateFile(const char* path);
// The program died and a new one starts: the line and the session are
// closed, the memory read again from the state file.
AZIMUTH_EXPORT void AzimuthTest_Restart(void);
// Kills the process (SIGKILL) at the `call`-th call of `function` (counted
// from the start or the last restart), before the register does its work or
// after (`after` not 0), the memory saved.
AZIMUTH_EXPORT void AzimuthTest_SetKill(const char* function, int call, int after);
// The operator annuls the open receipt with the register's own keys: 1 when
// one was open.
AZIMUTH_EXPORT int AzimuthTest_CancelReceipt(void);
AZIMUTH_EXPORT int AzimuthTest_ReceiptOpen(void);
// Copies the control tape (lines ended by '\n') as AzimuthTest_CallLog does.
AZIMUTH_EXPORT int AzimuthTest_Tape(char* buffer, int size);
// Receipts the electronic journal holds before it is full.
AZIMUTH_EXPORT void AzimuthTest_SetJournalCapacity(int receipts);
// Copies the call log (lines ended by '\n') into `buffer` as far as it fits,
// NUL-terminated; returns the log's full length in bytes.
AZIMUTH_EXPORT int AzimuthTest_CallLog(char* buffer, int size);
// Receipts closed since the start and receipts now in the journal.
AZIMUTH_EXPORT int AzimuthTest_ClosedReceipts(void);
AZIMUTH_EXPORT int AzimuthTest_JournalReceipts(void);

#ifdef __cplusplus
}
#endif

#endif // AZIMUTH_H
