/*
 * Runs libmsi over a package and writes what it made of it as text lines for another process to
 * read. While the probe runs, report collects lines: takeLog adds the library's string-pool
 * complaints, and probeWithLibrary adds one line per table. finish then appends the verdict and
 * writes the whole buffer to the descriptor.
 */
#include "libraryprobe.h"

#include <libmsi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace winmsi {

namespace {

std::string report;

// The library tells of a string pool it cannot load only in its log
// ("string table corrupt?", "Failed to add string", "string table load
// failed!", "iconv failed: ..."); everything else it logs is dropped here.
void takeLog(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    if (m.rfind("string table", 0) == 0 || m.rfind("Failed to add string", 0) == 0
        || m.rfind("iconv failed", 0) == 0) {
        // A kept message is cut to 200 bytes and its inner newlines become spaces, so each takes
        // exactly one report line.
        m = m.substr(0, 200);
        for (char &c : m)
            if (c == '\n')
                c = ' ';
        report += "P " + m + '\n';
    }
}

int finish(int out, int code)
{
    // The verdict comes last: a report without it was cut short.
    report += "E " + std::to_string(code) + '\n';
    // write may take fewer bytes than asked; the loop resumes where it stopped and gives up on an
    // error or a zero return.
    for (size_t at = 0; at < report.size();) {
        const ssize_t n = ::write(out, report.data() + at, report.size() - at);
        if (n <= 0)
            break;
        at += size_t(n);
    }
    return code;
}

} // namespace

void holdWhileTestsSay()
{
    const char *root = std::getenv("SETROVA_ROOT");
    if (!root)
        return;
    const std::string control = std::string(root) + "/control/probe";
    // 600 polls 50 ms apart bound the wait to 30 s; a missing file or a first line not starting
    // with "wait" ends it at once.
    for (int i = 0; i < 600; ++i) {
        // The "e" mode opens the file close-on-exec.
        FILE *f = std::fopen(control.c_str(), "re");
        if (!f)
            return;
        char line[16] = {};
        const bool wait = std::fgets(line, sizeof line, f) && std::strncmp(line, "wait", 4) == 0;
        std::fclose(f);
        if (!wait)
            return;
        ::usleep(50000);
    }
}

int probeWithLibrary(const char *path, int out)
{
    // Default actions for the fault signals, so a crash inside the library ends this process by
    // its signal.
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, SIG_DFL);
    g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), takeLog,
                      nullptr);
    report.clear();
    GError *err = nullptr;
    LibmsiDatabase *d = libmsi_database_new(path, LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
    if (!d)
        return finish(out, 1);
    std::vector<std::string> tables;
    if (LibmsiQuery *q = libmsi_query_new(d, "SELECT `Name` FROM `_Tables`", &err)) {
        if (libmsi_query_execute(q, nullptr, &err)) {
            while (LibmsiRecord *r = libmsi_query_fetch(q, &err)) {
                gchar *name = libmsi_record_get_string(r, 1);
                if (name)
                    tables.emplace_back(name);
                g_free(name);
                g_object_unref(r);
            }
        }
        g_object_unref(q);
    }
    for (const std::string &table : tables) {
        // A name holding a backquote, a space or a newline cannot go inside the quoted SELECT
        // below, so it is reported unread, newlines shown as spaces.
        if (table.find_first_of("` \n") != std::string::npos) {
            std::string shown = table;
            for (char &c : shown)
                if (c == '\n')
                    c = ' ';
            report += "F " + shown + '\n';
            continue;
        }
        g_clear_error(&err);
        const std::string sql = "SELECT * FROM `" + table + "`";
        LibmsiQuery *q = libmsi_query_new(d, sql.c_str(), &err);
        if (!q || !libmsi_query_execute(q, nullptr, &err)) {
            report += "F " + table + '\n';
            if (q)
                g_object_unref(q);
            continue;
        }
        std::vector<long long> filled;
        while (LibmsiRecord *r = libmsi_query_fetch(q, &err)) {
            const guint n = libmsi_record_get_field_count(r);
            // Rows can report different field counts; the widest sets how many counts there are,
            // and narrower rows leave the rest untouched.
            if (filled.size() < n)
                filled.resize(n, 0);
            for (guint i = 1; i <= n; ++i)
                if (!libmsi_record_is_null(r, i)) {
                    ++filled[i - 1];
                    // The string is fetched only to make the library decode it, and is freed at
                    // once.
                    g_free(libmsi_record_get_string(r, i));
                }
            g_object_unref(r);
        }
        g_object_unref(q);
        report += "T " + table;
        for (const long long count : filled)
            report += ' ' + std::to_string(count);
        report += '\n';
    }
    g_clear_error(&err);
    return finish(out, 0);
}

} // namespace winmsi
