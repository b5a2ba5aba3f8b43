/*
 * Loads a scanner library from a path and resolves its test control functions into pointers, so
 * tests can script scans, set results and parameters, and read back the call log. Each wrapper
 * forwards straight to its pointer, so it assumes IsLoaded() is true.
 */
#include "hlvcontrol.h"

#include <QtGlobal>

QString HlvControl::LibraryPath()
{
    return QStringLiteral(KESTRUM_HLVAPI_PATH);
}

QString HlvControl::NoGetParamLibraryPath()
{
    return QStringLiteral(KESTRUM_HLVAPI_NOGETPARAM_PATH);
}

HlvControl::HlvControl(const QString& path) : m_library(path)
{
    // If loading fails, every pointer stays null and IsLoaded() reports false.
    if (!m_library.load())
        return;
    auto resolve = [this](auto& target, const char* name) {
        target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(m_library.resolve(name));
        return target != nullptr;
    };
    // The && chain stops at the first missing symbol. m_reset is resolved last, and only when all
    // the others were found, so a non-null m_reset, which IsLoaded() checks, means every pointer
    // is set.
    const bool all = resolve(m_setResult, "HLVTestSetResult") && resolve(m_setParamValue, "HLVTestSetParamValue")
                     && resolve(m_paramValue, "HLVTestParamValue") && resolve(m_addScan, "HLVTestAddScan")
                     && resolve(m_addEvent, "HLVTestAddEvent") && resolve(m_addFrame, "HLVTestAddFrame")
                     && resolve(m_setTemplate, "HLVTestSetTemplate") && resolve(m_callLog, "HLVTestCallLog")
                     && resolve(m_enrollsRunning, "HLVTestEnrollsRunning")
                     && resolve(m_scriptsLeft, "HLVTestScriptsLeft");
    if (all)
        resolve(m_reset, "HLVTestReset");
}

void HlvControl::Reset()
{
    m_reset();
}

void HlvControl::SetResult(const char* function, int param, int result)
{
    m_setResult(function, param, result);
}

void HlvControl::SetParamValue(int param, int value)
{
    m_setParamValue(param, value);
}

int HlvControl::ParamValue(int param)
{
    return m_paramValue(param);
}

void HlvControl::AddScan()
{
    m_addScan();
}

void HlvControl::Event(int kind, int value)
{
    m_addEvent(kind, value);
}

void HlvControl::Frame(const QByteArray& pixels, int signal)
{
    m_addFrame(reinterpret_cast<const unsigned char*>(pixels.constData()), int(pixels.size()), signal);
}

void HlvControl::Template(const QByteArray& bytes)
{
    m_setTemplate(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()));
}

QString HlvControl::CallLog()
{
    // The first call passes no buffer and returns the length needed. One spare byte is added and
    // then dropped after the second call: needed 12 gives a 13-byte buffer that is chopped back to
    // 12.
    const int needed = m_callLog(nullptr, 0);
    QByteArray buffer(needed + 1, '\0');
    m_callLog(buffer.data(), int(buffer.size()));
    buffer.chop(1);
    return QString::fromLatin1(buffer);
}

QStringList HlvControl::CallLines()
{
    // SkipEmptyParts keeps a trailing newline from adding an empty last line.
    return CallLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int HlvControl::EnrollsRunning()
{
    return m_enrollsRunning();
}

int HlvControl::ScriptsLeft()
{
    return m_scriptsLeft();
}

QByteArray HlvControl::MakeFrame(const QByteArray& pattern)
{
    QByteArray frame(HLV_FRAME_WIDTH * HLV_FRAME_HEIGHT, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = pattern.isEmpty() ? char(0) : pattern.at(i % pattern.size());
    return frame;
}
