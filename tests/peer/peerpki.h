#pragma once

// Test keys and certificates, made at test time with the openssl command line:
// a test CA, a TLS certificate for 127.0.0.1-127.0.0.9, localhost and
// peer.loop.test (testresolver.h) signed by it, the agent's key pair (PKCS#1,
// DES-EDE3-CBC under a pass phrase, 512 bits as the servers use) and the
// processing server's key pair.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace peer {

struct Pki
{
    QString dir;
    QString caCertificate;      // ca.pem
    QString tlsCertificate;     // tls.pem (signed by the CA, SAN IP:127.0.0.1..9, localhost, peer.loop.test)
    QString tlsPrivateKey;      // tls.key (EC, unencrypted)
    QString agentPrivateKey;    // agent_private.pem (PKCS#1, encrypted)
    QString agentPublicKey;     // agent_public.pem (SubjectPublicKeyInfo)
    QString serverPrivateKey;   // server_private.pem (PKCS#1, unencrypted)
    QString serverPublicKey;    // server_public.pem (SubjectPublicKeyInfo)
    QByteArray agentPassphrase;
};

// Makes everything in dir (which must exist). false with *error on failure.
bool MakePki(const QString &dir, Pki *pki, QString *error,
             const QByteArray &agentPassphrase = QByteArrayLiteral("peer-agent-pass"),
             int agentBits = 512, int serverBits = 512);

// Another certificate for the TLS key of `pki`, signed by its CA, for the
// subject "/CN=127.0.0.1": `extensions` is the text of its extensions in
// openssl's configuration form (empty: none at all, no subject alternative
// name either), `days` its validity (-1: it expired a day ago).
bool MakeServerCertificate(const Pki &pki, const QString &path, const QByteArray &extensions, int days,
                           QString *error);

// Makes this process trust the test CA: its certificate joins the default
// TLS configuration's CA certificates.
void TrustTestCa(const Pki &pki);

// Runs the openssl command line with a private, empty configuration.
// Returns the exit code (-1 when it could not run); stdout and stderr are
// handed back when asked for.
int RunOpenssl(const QStringList &arguments, QByteArray *out = nullptr, QByteArray *err = nullptr,
               const QByteArray &input = QByteArray(),
               const QStringList &extraEnvironment = QStringList());

} // namespace peer
