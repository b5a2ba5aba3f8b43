#ifndef KESTRUM_MSITESTUTIL_H
#define KESTRUM_MSITESTUTIL_H

#include <msiquery.h>
#include <winmsierror.h>

#include <QDebug>
#include <QString>
#include <QStringList>

#include <functional>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testpackage.h"

// UTF-16 arguments and results for the engine's C interface.
inline std::u16string W(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

inline QString Q(const char16_t *s)
{
    return QString::fromUtf16(s);
}

// Reads a text the way the installer's wrappers do: ask for the length, then
// fetch. Returns the engine's result; the text only on success.
template<typename Call>
UINT readText(Call call, QString *out)
{
    DWORD len = 0;
    char16_t probe[1] = {0};
    UINT r = call(probe, &len);
    if (r != winmsi_error::ERROR_SUCCESS && r != winmsi_error::ERROR_MORE_DATA)
        return r;
    std::vector<char16_t> buf(len + 1);
    len += 1;
    r = call(buf.data(), &len);
    if (r == winmsi_error::ERROR_SUCCESS)
        *out = QString::fromUtf16(buf.data(), int(len));
    return r;
}

inline UINT getProperty(MSIHANDLE h, const QString &name, QString *value)
{
    const std::u16string n = W(name);
    return readText([&](char16_t *b, DWORD *l) { return MsiGetPropertyW(h, n.c_str(), b, l); }, value);
}

inline QString msiProperty(MSIHANDLE h, const QString &name)
{
    QString v;
    getProperty(h, name, &v);
    return v;
}

inline UINT msiSetProperty(MSIHANDLE h, const QString &name, const QString &value)
{
    return MsiSetPropertyW(h, W(name).c_str(), W(value).c_str());
}

inline QString recordString(MSIHANDLE rec, UINT field)
{
    QString v;
    readText([&](char16_t *b, DWORD *l) { return MsiRecordGetStringW(rec, field, b, l); }, &v);
    return v;
}

inline QString formatRecord(MSIHANDLE install, MSIHANDLE rec)
{
    QString v;
    readText([&](char16_t *b, DWORD *l) { return MsiFormatRecordW(install, rec, b, l); }, &v);
    return v;
}

inline UINT targetPath(MSIHANDLE h, const QString &folder, QString *path)
{
    const std::u16string f = W(folder);
    return readText([&](char16_t *b, DWORD *l) { return MsiGetTargetPathW(h, f.c_str(), b, l); }, path);
}

inline MSIHANDLE openPackage(const QString &path, UINT *result = nullptr)
{
    MSIHANDLE h = 0;
    const UINT r = MsiOpenPackageW(W(path).c_str(), &h);
    if (result)
        *result = r;
    return h;
}

// Builds `package` as the file `path` and opens it; 0 when either fails (a
// failed build is warned about, and leaves *result untouched).
inline MSIHANDLE buildAndOpen(const TestPackage &package, const QString &path, UINT *result = nullptr)
{
    QString error;
    if (!package.build(path, &error)) {
        qWarning() << "build:" << error;
        return 0;
    }
    return openPackage(path, result);
}

// Records every message the engine sends to the external handler, as "TYPE
// field1|field2|..." lines, and answers with a chosen function (1 by default).
struct MessageRecorder {
    struct Message {
        UINT type = 0;
        QStringList fields; // field 0 first
    };
    QList<Message> messages;
    std::function<int(const Message &)> answer;

    static int WINAPI handler(LPVOID context, UINT type, MSIHANDLE record)
    {
        auto *self = static_cast<MessageRecorder *>(context);
        Message m;
        m.type = type;
        const UINT n = MsiRecordGetFieldCount(record);
        if (n != UINT(-1))
            for (UINT i = 0; i <= n; ++i)
                m.fields << recordString(record, i);
        self->messages << m;
        return self->answer ? self->answer(m) : 1;
    }
    void install(DWORD filter = 0x7FFF) { MsiSetExternalUIRecord(&MessageRecorder::handler, filter, this, nullptr); }
    static void uninstall() { MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr); }

    QStringList ofType(UINT type, int field) const
    {
        QStringList out;
        for (const Message &m : messages)
            if ((m.type & 0xFF000000u) == type && field < m.fields.size())
                out << m.fields[field];
        return out;
    }
};

// Runs `body` in a child process and gives back what it returned; fails
// (-1) when the child does not end within a minute (a generous watchdog, not
// a measure) or ends otherwise than by returning.
inline int inChild(const std::function<int()> &body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const int result = body();
        const ssize_t written = ::write(fds[1], &result, sizeof result);
        ::_exit(written == sizeof result ? 0 : 1);
    }
    ::close(fds[1]);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; (done = ::waitpid(child, &status, WNOHANG)) == 0 && waited < 6000; ++waited)
        ::usleep(10000);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        return -2;
    }
    int result = -1;
    if (::read(fds[0], &result, sizeof result) != sizeof result)
        result = -1;
    ::close(fds[0]);
    return result;
}

#endif
