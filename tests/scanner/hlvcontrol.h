#pragma once

// Drives our own scanner library through its test control API (resolved from
// the same file the wallet loads, so both see one loaded library).

#include <QByteArray>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include "hlvapi_test.h"

class HlvControl
{
public:
    // The library beside the program and the build without HLVGetParam.
    static QString LibraryPath();
    static QString NoGetParamLibraryPath();

    explicit HlvControl(const QString& path = LibraryPath());

    bool IsLoaded() const { return m_reset != nullptr; }
    QString ErrorString() const { return m_library.errorString(); }

    void Reset();
    void SetResult(const char* function, int param, int result);
    void SetParamValue(int param, int value);
    int ParamValue(int param);
    // A new scan script; the calls below add to it.
    void AddScan();
    void Event(int kind, int value = 0);
    void Frame(const QByteArray& pixels, int signal = 0);
    void Template(const QByteArray& bytes);
    QString CallLog();
    QStringList CallLines();
    int EnrollsRunning();
    int ScriptsLeft();

    // A 320 x 480 frame: the pattern repeated.
    static QByteArray MakeFrame(const QByteArray& pattern);

private:
    QLibrary m_library;
    decltype(&HLVTestReset) m_reset = nullptr;
    decltype(&HLVTestSetResult) m_setResult = nullptr;
    decltype(&HLVTestSetParamValue) m_setParamValue = nullptr;
    decltype(&HLVTestParamValue) m_paramValue = nullptr;
    decltype(&HLVTestAddScan) m_addScan = nullptr;
    decltype(&HLVTestAddEvent) m_addEvent = nullptr;
    decltype(&HLVTestAddFrame) m_addFrame = nullptr;
    decltype(&HLVTestSetTemplate) m_setTemplate = nullptr;
    decltype(&HLVTestCallLog) m_callLog = nullptr;
    decltype(&HLVTestEnrollsRunning) m_enrollsRunning = nullptr;
    decltype(&HLVTestScriptsLeft) m_scriptsLeft = nullptr;
};
