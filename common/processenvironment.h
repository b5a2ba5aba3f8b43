#pragma once

#include <QString>

// The one place the program (KestrumGUI and its two plug-ins) reads its
// process environment, and the start that keeps the rest of the environment
// from steering it.
//
// The program's own variables are the three below, read here only; none of
// them routes a request (the installation settings alone do: server groups,
// ports, proxy). What the libraries under the program would take from the
// environment or from files by default is either cleared by Prepare or set
// explicitly on every transfer by the transport (common/curltransport.h):
//   - OPENSSL_CONF (and what a configuration file loads: providers, engines,
//     its TLS floor and ciphers): OpenSSL is started without reading any
//     configuration file; OPENSSL_MODULES and OPENSSL_ENGINES are then never
//     consulted, since only a configuration file would load a module;
//   - SSLKEYLOGFILE: removed before libcurl starts, and every TLS context
//     logs nothing;
//   - HOSTALIASES, LOCALDOMAIN, RES_OPTIONS (the C library's resolver): removed,
//     so that a host name of the settings means what the machine's own files
//     (/etc/hosts, /etc/resolv.conf) say;
//   - http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY and the rest, CURL_SSL_BACKEND,
//     .netrc (HOME, CURL_HOME), SSL_CERT_FILE, SSL_CERT_DIR: set explicitly by
//     the transport on every transfer (the site's proxy or none, OpenSSL,
//     no .netrc, the CA certificates handed over as a blob).
namespace ProcessEnvironment {

// The folder of the workstation's data, when not ".tavo5" beside the program
// (tests, read-only installs).
inline constexpr char kDataFolder[] = "KESTRUM_DATA_DIR";
// The installation settings file, when not "kestrum.ini" beside the program.
inline constexpr char kSettingsFile[] = "KESTRUM_SETTINGS";
// A note the program leaves the program it starts again after an update cut
// short was mended ("rolled-back" or "finished"), told to the operator once.
inline constexpr char kUpdateRecovered[] = "KESTRUM_UPDATE_RECOVERED";

enum class Variable { DataFolder, SettingsFile, UpdateRecovered };

// The variable's value (empty when unset).
QString Value(Variable variable);
// The variable's value, removed from the environment.
QString Take(Variable variable);
void Set(Variable variable, const QString &value);

// First thing in main(), before Qt, OpenSSL or libcurl are used (the
// transport calls it again before libcurl starts; only the first call acts):
// starts OpenSSL without its configuration file and removes the variables
// named above. Before any other thread exists.
void Prepare();

// At the start of the program's main(), before any secret is read (it calls
// Prepare first): the process keeps its secrets (the database keys and key
// pass phrases it reads from the installation settings, the key derived for
// the store's file, the reset code and password, the agent's private keys,
// the keys SQLCipher keeps with each open connection, what an operator types
// into a password box) out of every dump of its memory.
//   - It is made not dumpable: the kernel writes no core file of it (unless
//     the system's fs.suid_dumpable is 2, when a dump goes to root only), and
//     no other program of the same user may attach to it or read its memory
//     (gcore, gdb, /proc/<pid>/mem, maps, environ); the core file size limit
//     is 0 as well. The program still reads its own /proc/self.
//   - The secure heap is started (SecretMemory::Start), whose pages no core
//     dump holds, even one root takes (gcore honours them too), and which
//     keeps the secrets the program holds for long (common/secretmemory.h)
//     and OpenSSL's private key parts.
// Root can still read any process's memory while it runs: nothing within a
// process guards against that. Only the program's main() calls it: a test
// process stays open to its tools. False when the system refused any of the
// three (the program goes on).
bool KeepOutOfCoreDumps();

} // namespace ProcessEnvironment
