#pragma once

#include <QByteArray>
#include <QString>

// Seals short secrets (the proxy password) for storage in a settings file with
// AES-256-GCM under a random 32-byte key of this installation. The key lives in
// its own owner-only file in the data folder's "keys", so a copy of the settings
// file alone (a backup, a support request) does not give the secret away, and
// the key goes with the data folder when the registration is reset.
//
// Sealed text form: "kseal1:" followed by base64 of nonce (12 bytes) ||
// ciphertext || tag (16 bytes). The associated data binds a sealed value to the
// place it is stored in, so it cannot be moved to another field unnoticed.
class SecretSeal
{
public:
    static const QLatin1String kPrefix;
    static constexpr int kKeySize = 32;

    explicit SecretSeal(const QString& keyPath);

    QString KeyPath() const { return m_keyPath; }

    // True when the text has the sealed form's prefix.
    static bool IsSealed(const QString& text);

    // Seals `plain`; the key file is created (owner-only, written atomically)
    // when it does not exist yet, or replaced when it is not a key at all.
    bool Seal(const QString& plain, const QByteArray& context, QString* sealed, QString* error = nullptr);

    // Opens a sealed text. Fails when the key file is missing or damaged, or
    // when the text was altered, damaged or sealed under another key.
    bool Unseal(const QString& sealed, const QByteArray& context, QString* plain, QString* error = nullptr) const;

private:
    bool ReadKey(QByteArray* key, QString* error) const;
    bool CreateKey(QByteArray* key, QString* error);

    QString m_keyPath;
};
