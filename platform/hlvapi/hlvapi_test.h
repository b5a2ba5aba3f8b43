#ifndef HLVAPI_TEST_H
#define HLVAPI_TEST_H

/*
 * Test control of our own libHLVAPI.so. Tests resolve these from the same
 * library file the wallet loads (the library is then loaded once), script the
 * scans and read what the wallet asked for. All of them may be called from
 * any thread while a scan runs.
 *
 *   void HLVTestReset(void);
 *       Forgets every script, result, parameter and the call log; the scanner
 *       becomes uninitialised (HLVTerminate does not clear the call log).
 *   void HLVTestSetResult(const char *function, int param, int result);
 *       The next calls of function ("HLVInitialize", "HLVSetParam", ...)
 *       return result. param narrows HLVSetParam/HLVGetParam to one parameter
 *       number; -1 matches any. A result of HLV_OK removes the rule.
 *   void HLVTestSetParamValue(int param, int value);
 *       The value HLVGetParam hands back for param.
 *   int HLVTestParamValue(int param);
 *       The last value set for param through HLVSetParam (or set above);
 *       -1 when never set. The callback address is not readable this way.
 *   int HLVTestAddScan(void);
 *       Opens a new scan script at the end of the queue and returns its
 *       index; the calls below add to the newest script. Each HLVEnroll takes
 *       the oldest script; with none it returns HLV_ERROR at once, unless
 *       HLVAPI_SCANNER_DIR names a folder: then it waits for a finger file
 *       there, as an attached scanner does (see hlvapi.cpp).
 *   void HLVTestAddEvent(int kind, int value);
 *       Appends an event (HLV_TEST_* below).
 *   void HLVTestAddFrame(const unsigned char *pixels, int length, int signal);
 *       Appends a callback with a frame of length bytes (length must be
 *       width x height of the script, see HLV_TEST_FRAME_SIZE); with a
 *       signal other than 0 the same callback also carries that signal.
 *   void HLVTestSetTemplate(const unsigned char *bytes, int length);
 *       The template the newest script writes on success.
 *   int HLVTestCallLog(char *buffer, int capacity);
 *       Copies the call log (one line per call, "\n"-terminated, zero-ended)
 *       into buffer when capacity suffices; returns the bytes needed
 *       without the terminating zero.
 *   int HLVTestEnrollsRunning(void);
 *       HLVEnroll calls not yet returned.
 *   int HLVTestScriptsLeft(void);
 *       Scripts not yet taken.
 *
 * Call log lines: "HLVInitialize()", "HLVTerminate()", "HLVGetParam(6)",
 * "HLVSetParam(4,1)", "HLVSetParam(5,callback)" (or "HLVSetParam(5,null)"),
 * "HLVEnroll(2)", and for each control callback "callback(MASK,SIGNAL)=ANSWER"
 * and the end of a scan "HLVEnroll=RESULT".
 */

#include "hlvapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event kinds for HLVTestAddEvent. */
enum {
    HLV_TEST_TOUCH = 1,     /* signal 1 */
    HLV_TEST_TAKE_OFF = 2,  /* signal 2 */
    HLV_TEST_FAKE = 3,      /* signal 3 */
    HLV_TEST_UNKNOWN = 4,   /* signal value (any code) */
    HLV_TEST_DELAY = 5,     /* sleep value ms without calling back */
    HLV_TEST_WAIT = 6,      /* call back with an empty mask every 2 ms, value ms at most
                               (value <= 0: until cancelled), as while waiting for a finger */
    HLV_TEST_RESULT = 7,    /* HLVEnroll returns value when the script ends */
    HLV_TEST_FRAME_SIZE = 8 /* width x height of later frames: value = width << 16 | height */
};

void HLVTestReset(void);
void HLVTestSetResult(const char *function, int param, int result);
void HLVTestSetParamValue(int param, int value);
int HLVTestParamValue(int param);
int HLVTestAddScan(void);
void HLVTestAddEvent(int kind, int value);
void HLVTestAddFrame(const unsigned char *pixels, int length, int signal);
void HLVTestSetTemplate(const unsigned char *bytes, int length);
int HLVTestCallLog(char *buffer, int capacity);
int HLVTestEnrollsRunning(void);
int HLVTestScriptsLeft(void);

#ifdef __cplusplus
}
#endif

#endif /* HLVAPI_TEST_H */
