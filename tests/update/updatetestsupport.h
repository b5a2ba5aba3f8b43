#ifndef KESTRUM_UPDATETESTSUPPORT_H
#define KESTRUM_UPDATETESTSUPPORT_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <memory>

#include "archiveentry.h"
#include "updateinstaller.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace UpdateTest {

QByteArray Int32LE(qint32 value);

// An index record: length byte, name bytes as given, blob size.
QByteArray Record(const QByteArray& name, qint32 blobSize);

// An archive from names and raw blobs (blobs used exactly as given).
QByteArray BuildRaw(const QList<QPair<QByteArray, QByteArray>>& namesAndBlobs);

// An archive from names and contents, each compressed the way qCompress does.
QByteArray Pack(const QList<QPair<QByteArray, QByteArray>>& namesAndContents);

// A blob whose length prefix says `announced` instead of the real size.
QByteArray BlobWithLength(const QByteArray& content, quint32 announced);

// A program file as an update carries it: a real executable of this
// platform keeping the version text in its read-only data (by default the
// version a 5.24 program asks for), the body after its end. Running it
// prints "started " and the version.
QByteArray ProgramContent(const QByteArray& body, const QString& version = QStringLiteral("5.25"));
// A shared library of this platform keeping the same text in its read-only
// data: not a program, however it is named.
QByteArray LibraryContent(const QString& version = QStringLiteral("5.25"));

// The program built at `path` (KestrumGUI) carrying the version `version`
// ("5.25", four characters as the built one's) instead of its own; empty
// when it carries none.
QByteArray BuiltProgram(const QString& path, const QString& version);

// Small caps, so that the oversized cases stay small.
ArchiveLimits SmallLimits();

struct MalformedCase
{
    const char* tag;
    QByteArray archive;
    QString errorFragment; // expected in the reader's error text
};

// Archives every reader must refuse under SmallLimits(): truncated, wrong
// lengths, oversized entries, names that would leave their folder.
QList<MalformedCase> MalformedArchives();

// A signing key made for the test run.
class TestKey
{
public:
    static TestKey Ed25519();
    static TestKey Rsa(int bits);

    QByteArray PublicPem() const;
    QByteArray PrivatePem() const;
    QByteArray Sign(const QByteArray& data) const;
    // A signature of an update archive as the program checks it: for the
    // file name asked for (by default the one a 5.24 program asks for) and
    // the archive's bytes together.
    QByteArray SignUpdate(const QByteArray& archive, const QString& fileName = DefaultArchiveName()) const;
    static QString DefaultArchiveName() { return QStringLiteral("update.5.25.tavo-win.z"); }

private:
    std::shared_ptr<EVP_PKEY> key;
};

// An archive of the entries as they are (the names as bytes).
QByteArray PackEntries(const QList<ArchiveEntry>& entries);

// What an update keeps beside the program for a script of `version`: the
// archive of the entries, signed with `key` for that version.
QByteArray KeptFile(const TestKey& key, const QList<ArchiveEntry>& entries, const QString& version);

// Hands the installer the archive of the entries signed with `key` for
// `version`, and names the update so.
void SignFor(UpdateInstaller& installer, const TestKey& key, const QList<ArchiveEntry>& entries,
             const QString& version = QStringLiteral("5.25"));

// The first start of the new program an update was handed to, as the
// program makes it (`main`, then the window): the recovery, the update
// marked as this start's, a copy of `database` kept (none when empty; its
// data folder's lock `dataLock`), the script run through the installer's
// runner, and, when `reachesSignIn`, the sign-in window reached. What the
// last step came to (a step cut by the installer's crash point ends it).
UpdateInstaller::Recovery FirstStart(UpdateInstaller& installer, const QString& database = QString(),
                                     const QString& dataLock = QString(), bool reachesSignIn = true);

struct FileState
{
    QByteArray content;
    uint mode = 0;
    QString linkTarget;
    bool isDir = false;

    bool operator==(const FileState& other) const
    {
        return content == other.content && mode == other.mode && linkTarget == other.linkTarget
            && isDir == other.isDir;
    }
};

// Every name under dir (hidden ones too, links not followed) with content and mode.
QMap<QString, FileState> Snapshot(const QString& dir);

bool WriteFile(const QString& path, const QByteArray& content, uint mode);
uint ModeOf(const QString& path);
QByteArray ReadFile(const QString& path);

} // namespace UpdateTest

#endif // KESTRUM_UPDATETESTSUPPORT_H
