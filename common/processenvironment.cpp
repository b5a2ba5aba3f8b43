#include "processenvironment.h"

#include "secretmemory.h"

#include <QString>
#include <QtGlobal>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace ProcessEnvironment {

namespace {

const char *Name(Variable variable)
{
    switch (variable) {
    case Variable::DataFolder: return kDataFolder;
    case Variable::SettingsFile: return kSettingsFile;
    case Variable::UpdateRecovered: return kUpdateRecovered;
    }
    return "";
}

} // namespace

QString Value(Variable variable)
{
    return qEnvironmentVariable(Name(variable));
}

QString Take(Variable variable)
{
    const QString value = Value(variable);
    qunsetenv(Name(variable));
    return value;
}

void Set(Variable variable, const QString &value)
{
    qputenv(Name(variable), value.toLocal8Bit());
}

void Prepare()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL reads its configuration file (OPENSSL_CONF, or the
        // system's) once, at the first start that asks for it: Qt's TLS
        // backend and libcurl both do. Started first without it, it never
        // reads one: a file cannot lower the TLS floor, change the ciphers or
        // load providers and engines into this process.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        // libcurl opens the file SSLKEYLOGFILE names when it starts and
        // writes every TLS secret to it; the C library's resolver takes host
        // aliases, a search domain and its options from these three.
        for (const char *name : {"SSLKEYLOGFILE", "HOSTALIASES", "LOCALDOMAIN", "RES_OPTIONS"})
            qunsetenv(name);
    });
}

bool KeepOutOfCoreDumps()
{
    Prepare();
    const rlimit none{0, 0};
    const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
    const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const bool heap = SecretMemory::Start();
    return limited && undumpable && heap;
}

} // namespace ProcessEnvironment
