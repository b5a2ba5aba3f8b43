/*
 * Makes test keys and certificates by running the openssl command line in a given directory, and
 * lets the process trust the resulting CA. RunOpenssl is the single way out to openssl: every call
 * gets an empty configuration, optional extra environment, optional standard input and time
 * limits. MakePki writes a request configuration, then runs its steps in a fixed order, because
 * each later step reads files an earlier one wrote: the CA certificate and key, a CSR for the TLS
 * key signed by that CA, and two RSA key pairs. MakeServerCertificate depends on the tls.csr and
 * ca.key that MakePki leaves in the directory, so it only works after MakePki has succeeded there.
 */
#include "peerpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace peer {

namespace {

// Gives true only when the file opened, was truncated and took every byte; a short write counts as
// a failure.
bool WriteText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// With prompt off, req takes the subject from [dn], but every call here overrides it with -subj.
// The CA step picks [ca] with -extensions ca, and the signing step picks [server], whose
// subjectAltName pulls in the [names] list.
const char kReqConfig[] = "[req]\n"
                          "distinguished_name = dn\n"
                          "prompt = no\n"
                          "[dn]\n"
                          "CN = unused\n"
                          "[ca]\n"
                          "basicConstraints = critical,CA:TRUE\n"
                          "keyUsage = critical,keyCertSign,cRLSign\n"
                          "subjectKeyIdentifier = hash\n"
                          "[server]\n"
                          "basicConstraints = critical,CA:FALSE\n"
                          "keyUsage = critical,digitalSignature,keyAgreement\n"
                          "extendedKeyUsage = serverAuth\n"
                          "subjectAltName = @names\n"
                          "authorityKeyIdentifier = keyid\n"
                          "[names]\n"
                          "DNS.1 = localhost\n"
                          "DNS.2 = peer.loop.test\n"
                          "IP.1 = 127.0.0.1\n"
                          "IP.2 = 127.0.0.2\n"
                          "IP.3 = 127.0.0.3\n"
                          "IP.4 = 127.0.0.4\n"
                          "IP.5 = 127.0.0.5\n"
                          "IP.6 = 127.0.0.6\n"
                          "IP.7 = 127.0.0.7\n"
                          "IP.8 = 127.0.0.8\n"
                          "IP.9 = 127.0.0.9\n";

} // namespace

// Standard output and standard error are read only after the process has ended. Waiting to start
// is capped at 10 s and waiting to finish at 60 s; either timeout returns -1.
int RunOpenssl(const QStringList &arguments, QByteArray *out, QByteArray *err,
               const QByteArray &input, const QStringList &extraEnvironment)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No system configuration: what the tests check must not depend on it.
    env.insert(QStringLiteral("OPENSSL_CONF"), QStringLiteral("/dev/null"));
    // Entries without '=' or beginning with '=' are skipped. Everything after the first '=' is the
    // value, so a value may itself contain '='.
    for (const QString &pair : extraEnvironment) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq > 0)
            env.insert(pair.left(eq), pair.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000))
        return -1;
    if (!input.isEmpty())
        process.write(input);
    // The write channel is closed even when there is no input, so a command that reads standard
    // input sees end of file at once and does not wait for the 60 s limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        // A process that overran is killed and then given a moment to be reaped before -1 is
        // returned.
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    // A crash counts as -1, the same as failing to run, so callers only need to test for 0.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The paths are gathered in a local Pki, and *pki is assigned only when every step has succeeded.
// After a failure the caller's Pki is left as it was, although files already written stay in dir.
bool MakePki(const QString &dir, Pki *pki, QString *error, const QByteArray &agentPassphrase,
             int agentBits, int serverBits)
{
    QDir d(dir);
    Pki p;
    p.dir = d.absolutePath();
    p.caCertificate = d.filePath(QStringLiteral("ca.pem"));
    p.tlsCertificate = d.filePath(QStringLiteral("tls.pem"));
    p.tlsPrivateKey = d.filePath(QStringLiteral("tls.key"));
    p.agentPrivateKey = d.filePath(QStringLiteral("agent_private.pem"));
    p.agentPublicKey = d.filePath(QStringLiteral("agent_public.pem"));
    p.serverPrivateKey = d.filePath(QStringLiteral("server_private.pem"));
    p.serverPublicKey = d.filePath(QStringLiteral("server_public.pem"));
    p.agentPassphrase = agentPassphrase;
    // ca.key and tls.csr are not recorded in Pki but are left on disk, where MakeServerCertificate
    // finds them again by name.
    const QString caKey = d.filePath(QStringLiteral("ca.key"));
    const QString csr = d.filePath(QStringLiteral("tls.csr"));
    const QString config = d.filePath(QStringLiteral("openssl-req.cnf"));
    if (!WriteText(config, kReqConfig)) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(config);
        return false;
    }

    // The pass phrase goes through the environment, not the command line.
    const QStringList passEnv{QStringLiteral("KESTRUM_PEER_PASS=") + QString::fromUtf8(agentPassphrase)};
    const QString ec = QStringLiteral("ec");
    const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    // Order matters: the CA certificate and key exist before x509 signs the CSR, the CSR exists
    // before it is signed, and each private key exists before rsa -pubout reads it. genrsa
    // -traditional writes PKCS#1; only the agent key is encrypted with -des3.
    const QList<QStringList> steps{
        {"req", "-config", config, "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
         caKey, "-out", p.caCertificate, "-days", "3", "-subj", "/CN=Kestrum Test CA",
         "-extensions", "ca"},
        {"req", "-config", config, "-new", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
         p.tlsPrivateKey, "-out", csr, "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", csr, "-CA", p.caCertificate, "-CAkey", caKey, "-set_serial", "2",
         "-days", "3", "-extfile", config, "-extensions", "server", "-out", p.tlsCertificate},
        {"genrsa", "-traditional", "-des3", "-passout", "env:KESTRUM_PEER_PASS", "-out",
         p.agentPrivateKey, QString::number(agentBits)},
        {"rsa", "-in", p.agentPrivateKey, "-passin", "env:KESTRUM_PEER_PASS", "-pubout", "-out",
         p.agentPublicKey},
        {"genrsa", "-traditional", "-out", p.serverPrivateKey, QString::number(serverBits)},
        {"rsa", "-in", p.serverPrivateKey, "-pubout", "-out", p.serverPublicKey},
    };
    // Stops at the first step that does not exit with 0; the error names the subcommand, the exit
    // code and what openssl wrote to standard error.
    for (const QStringList &step : steps) {
        QByteArray err;
        const int rc = RunOpenssl(step, nullptr, &err, QByteArray(), passEnv);
        if (rc != 0) {
            if (error)
                *error = QStringLiteral("openssl %1 failed (%2): %3")
                             .arg(step.first())
                             .arg(rc)
                             .arg(QString::fromLocal8Bit(err));
            return false;
        }
    }
    // Each private key file is limited to its owner. The results of setPermissions are not
    // checked, so a failure here does not fail MakePki.
    QFile::setPermissions(p.agentPrivateKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile::setPermissions(p.serverPrivateKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile::setPermissions(caKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile::setPermissions(p.tlsPrivateKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (pki)
        *pki = p;
    return true;
}

// Signs MakePki's tls.csr again with serial 3, where MakePki used 2. The configuration file is
// written even when extensions is empty, but it is passed to openssl only when there is text;
// without it the certificate gets no extensions at all. days is passed to openssl as given, -1
// included.
bool MakeServerCertificate(const Pki &pki, const QString &path, const QByteArray &extensions, int days,
                           QString *error)
{
    const QDir d(pki.dir);
    const QString config = path + QStringLiteral(".cnf");
    if (!WriteText(config, "[server]\n" + extensions + "\n")) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    QStringList step{"x509", "-req", "-in", d.filePath(QStringLiteral("tls.csr")), "-CA", pki.caCertificate,
                     "-CAkey", d.filePath(QStringLiteral("ca.key")), "-set_serial", "3", "-days",
                     QString::number(days), "-out", path};
    if (!extensions.isEmpty())
        step << "-extfile" << config << "-extensions" << "server";
    QByteArray err;
    const int rc = RunOpenssl(step, nullptr, &err);
    if (rc != 0 && error)
        *error = QStringLiteral("openssl x509 failed (%1): %2").arg(rc).arg(QString::fromLocal8Bit(err));
    return rc == 0;
}

// Only sockets that take the default configuration after this call see the CA. When the file
// cannot be read, fromPath yields an empty list and nothing is added.
void TrustTestCa(const Pki &pki)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(pki.caCertificate));
    QSslConfiguration::setDefaultConfiguration(tls);
}

} // namespace peer
