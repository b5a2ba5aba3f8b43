/*
 * Builds the inputs and checks the update tests share: archives in an index-then-blobs layout, a
 * catalogue of malformed archives with the error text each must produce, program and library files
 * with their version text rewritten, OpenSSL signing keys, and snapshots of folders. Pack
 * compresses each content with qCompress and hands the names and blobs to BuildRaw, which lays out
 * one Record per entry ahead of the blobs. SignUpdate signs UpdateVerifier::SignedContent, so a
 * signature covers the file name and the archive bytes together. FirstStart drives an installer
 * through a first start's calls in order and stops at the first step its crash point cuts.
 */
#include "updatetestsupport.h"

#include "updateinstaller.h"
#include "updatetrust.h"
#include "updateverifier.h"

#include <QDirIterator>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

namespace UpdateTest {

QByteArray Int32LE(qint32 value)
{
    // Casting to unsigned first keeps the shifts well defined for negative values: -7 becomes
    // 0xfffffff9 and is written as f9 ff ff ff.
    const quint32 v = quint32(value);
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * i)) & 0xff);
    return out;
}

QByteArray Record(const QByteArray& name, qint32 blobSize)
{
    QByteArray record;
    // The length byte counts the whole record (one length byte, the name, four size bytes), so the
    // name "a" gives 6.
    record.append(char(quint8(name.size() + 5)));
    record.append(name);
    record.append(Int32LE(blobSize));
    return record;
}

QByteArray BuildRaw(const QList<QPair<QByteArray, QByteArray>>& namesAndBlobs)
{
    QByteArray index;
    QByteArray blobs;
    for (const auto& item : namesAndBlobs) {
        index.append(Record(item.first, qint32(item.second.size())));
        blobs.append(item.second);
    }
    // The leading length counts only the records, not its own four bytes: one entry named "a"
    // gives 06 00 00 00, then the 6-byte record, then the blob.
    return Int32LE(qint32(index.size())) + index + blobs;
}

QByteArray Pack(const QList<QPair<QByteArray, QByteArray>>& namesAndContents)
{
    QList<QPair<QByteArray, QByteArray>> raw;
    for (const auto& item : namesAndContents)
        raw.append({item.first, qCompress(item.second)});
    return BuildRaw(raw);
}

QByteArray BlobWithLength(const QByteArray& content, quint32 announced)
{
    // qCompress writes the uncompressed size as a big-endian four-byte prefix before the zlib
    // stream. Overwriting those bytes changes only the stated length: an announced 4096 becomes 00
    // 00 10 00.
    QByteArray blob = qCompress(content);
    blob[0] = char((announced >> 24) & 0xff);
    blob[1] = char((announced >> 16) & 0xff);
    blob[2] = char((announced >> 8) & 0xff);
    blob[3] = char(announced & 0xff);
    return blob;
}

namespace {

// The built file at `path` with its version text changed to `version`.
QByteArray WithVersion(const QString& path, const QString& version)
{
    QFile file(path);
    QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const QByteArray built = "KESTRUM-PROGRAM-VERSION=5.25;";
    const QByteArray wanted = "KESTRUM-PROGRAM-VERSION=" + version.toLatin1() + ';';
    // Only the first occurrence is rewritten. The replacement must be exactly as long as the built
    // text so nothing after it shifts; a version that is not four characters, or a file without
    // the text, gives an empty result.
    const qsizetype at = content.indexOf(built);
    if (at < 0 || wanted.size() != built.size())
        return {};
    return content.replace(at, built.size(), wanted);
}

} // namespace

QByteArray ProgramContent(const QByteArray& body, const QString& version)
{
    // An empty result from WithVersion is returned as it is rather than becoming the body alone.
    const QByteArray content = WithVersion(QStringLiteral(UPDATE_TEST_PROGRAM), version);
    // Bytes after the end of an executable are never loaded: the body tells copies apart.
    return content.isEmpty() ? content : content + body;
}

QByteArray BuiltProgram(const QString& path, const QString& version)
{
    QByteArray program = ReadFile(path);
    const QByteArray prefix = "KESTRUM-PROGRAM-VERSION=";
    // The text itself ("...=5.24;"), not the prefix the program builds others from.
    for (qsizetype at = program.indexOf(prefix); at >= 0; at = program.indexOf(prefix, at + 1)) {
        // A match must look like "d.dd;": a dot at the second byte and a semicolon at the fifth.
        // This passes over the bare prefix the program builds other texts from. The four version
        // bytes are replaced in place, so the file keeps its size.
        const QByteArray found = program.mid(at + prefix.size(), 5);
        if (version.size() == 4 && found.size() == 5 && found.at(4) == ';' && found.at(1) == '.') {
            program.replace(at + prefix.size(), 4, version.toLatin1());
            return program;
        }
    }
    return {};
}

QByteArray LibraryContent(const QString& version)
{
    return WithVersion(QStringLiteral(UPDATE_TEST_LIBRARY), version);
}

ArchiveLimits SmallLimits()
{
    ArchiveLimits limits;
    // These caps keep every oversized case small: two entries at the 4096-byte entry cap fill the
    // 8192-byte total exactly.
    limits.maxArchiveBytes = 64 * 1024;
    limits.maxEntryBytes = 4096;
    limits.maxTotalBytes = 8192;
    limits.maxEntries = 8;
    return limits;
}

QList<MalformedCase> MalformedArchives()
{
    const QByteArray text("a small text entry, repeated: a small text entry");
    const QByteArray good = Pack({{"first.txt", text}, {"second.txt", text + text}});
    QList<MalformedCase> cases;

    cases.append({"empty", QByteArray(), "empty"});
    // Three bytes cannot hold the four-byte index length.
    cases.append({"three bytes", QByteArray("\x05\x00\x00", 3), "too short"});
    cases.append({"index length 0", Int32LE(0) + qCompress(text), "not positive"});
    cases.append({"index length negative", Int32LE(-7) + Record("a", 4) + qCompress(text), "not positive"});
    // The index claims 500 bytes, but only the 6-byte record follows.
    cases.append({"index past end", Int32LE(500) + Record("a", 4), "index (500 bytes) runs past the end"});
    {
        // This is a valid record with its length byte set to 0; the name and size bytes are kept.
        QByteArray index = QByteArray(1, '\0') + Record("a", 4).mid(1);
        cases.append({"record length 0", Int32LE(qint32(index.size())) + index + qCompress(text), "below 5"});
    }
    {
        // A length of 4 is below the 5 bytes even an empty name needs, which are the length byte
        // and the size.
        QByteArray index = QByteArray(1, '\x04') + QByteArray(8, 'x');
        cases.append({"record length 4", Int32LE(qint32(index.size())) + index + qCompress(text), "below 5"});
    }
    {
        // The record claims 20 bytes, the index holds 10.
        QByteArray index = QByteArray(1, char(20)) + QByteArray("abcde") + Int32LE(4);
        cases.append({"record past index end", Int32LE(qint32(index.size())) + index + QByteArray(40, 'x'),
                      "runs past the end of the index"});
    }
    cases.append({"blob size negative",
                  Int32LE(qint32(Record("a", -1).size())) + Record("a", -1) + qCompress(text), "negative"});
    {
        const QByteArray blob = qCompress(text);
        // The record claims one byte more than its blob holds.
        const QByteArray record = Record("a", qint32(blob.size() + 1));
        cases.append({"blob size past end", Int32LE(qint32(record.size())) + record + blob,
                      "runs past the end of the archive"});
    }
    cases.append({"truncated last blob", good.left(good.size() - 3), "runs past the end of the archive"});
    // Twelve bytes are the four-byte index length plus 8 of the 14-byte "first.txt" record, so the
    // cut falls inside the index.
    cases.append({"truncated inside index", good.left(12), "runs past the end of the archive"});
    // An empty blob and a two-byte blob both lack the four-byte length prefix.
    cases.append({"blob size 0", BuildRaw({{"a", QByteArray()}}), "too short"});
    cases.append({"blob shorter than its length", BuildRaw({{"a", QByteArray("\x00\x00", 2)}}), "too short"});
    // This blob is a prefix announcing 9 bytes with no stream after it.
    cases.append({"blob length without data", BuildRaw({{"a", QByteArray("\x00\x00\x00\x09", 4)}}),
                  "no compressed data"});
    cases.append({"blob not zlib", BuildRaw({{"a", QByteArray("\x00\x00\x00\x10", 4) + QByteArray(16, 'z')}}),
                  "corrupt"});
    {
        // Chopping two bytes cuts into the zlib stream's trailing checksum.
        QByteArray blob = qCompress(text);
        blob.chop(2);
        cases.append({"zlib stream cut short", BuildRaw({{"a", blob}}), "corrupt or cut short"});
    }
    // The text is 48 bytes, so the expected message reads "content has 48 bytes, 58 announced".
    cases.append({"length announced too large", BuildRaw({{"a", BlobWithLength(text, quint32(text.size() + 10))}}),
                  QStringLiteral("content has %1 bytes, %2 announced").arg(text.size()).arg(text.size() + 10)});
    cases.append({"length announced too small", BuildRaw({{"a", BlobWithLength(text, 10)}}),
                  "longer than its announced 10 bytes"});
    cases.append({"bytes after the zlib stream", BuildRaw({{"a", qCompress(text) + "junk"}}), "bytes after"});
    cases.append({"entry over the cap", Pack({{"big", QByteArray(5000, 'b')}}), "exceeds the limit of 4096"});
    cases.append({"bomb announcing 4 GiB", BuildRaw({{"a", BlobWithLength(QByteArray(4000, 'z'), 0xffffffffu)}}),
                  "exceeds the limit"});
    // A million identical bytes compress to very little but inflate far beyond the announced 100,
    // so the reader must stop at the announced length.
    cases.append({"bomb hiding behind a small length",
                  BuildRaw({{"a", BlobWithLength(QByteArray(1000000, 'z'), 100)}}),
                  "longer than its announced 100 bytes"});
    // The first two entries use 6000 of the 8192 total, which leaves 2192; the third entry's 3000
    // bytes exceed that.
    cases.append({"entries over the total cap",
                  Pack({{"a", QByteArray(3000, 'a')}, {"b", QByteArray(3000, 'b')}, {"c", QByteArray(3000, 'c')}}),
                  "exceeds the limit of 2192"});
    // Every announced size is held against the budgets before anything is
    // inflated: the fifth entry's claim refuses the archive while the first
    // four, each at the entry cap, are still unread.
    {
        QList<QPair<QByteArray, QByteArray>> blobs;
        for (int i = 0; i < 2; ++i)
            blobs.append({QByteArray("e") + QByteArray::number(i), BlobWithLength(QByteArray(4096, 'x'), 4096)});
        // Two entries announcing 4096 each use up the whole 8192, so "late" announcing 1 exceeds
        // the 0 bytes left; entries are counted from 1.
        blobs.append({"late", BlobWithLength(text, 1)});
        cases.append({"announced sizes over the total before inflating", BuildRaw(blobs),
                      "Entry 3 (late): uncompressed size 1 exceeds the limit of 0 bytes"});
        // The first blob is now not zlib data but still announces 4096, so the expected refusal
        // must come from the announced sizes before any stream is inflated.
        blobs.first().second = QByteArray("\x00\x00\x10\x00", 4) + QByteArray(16, 'z');
        cases.append({"announced sizes over the total before a corrupt entry", BuildRaw(blobs),
                      "Entry 3 (late): uncompressed size 1 exceeds the limit of 0 bytes"});
    }
    {
        QList<QPair<QByteArray, QByteArray>> many;
        // Nine one-byte entries are one over maxEntries.
        for (int i = 0; i < 9; ++i)
            many.append({QByteArray("e") + QByteArray::number(i), "x"});
        cases.append({"too many entries", Pack(many), "more than 8 entries"});
    }
    // Adding 64 KiB of zeros takes the archive past 65536 bytes whatever the size of good.
    cases.append({"archive over the cap", good + QByteArray(64 * 1024, '\0'), "larger than 65536 bytes"});

    // Names that would leave their folder.
    const QList<QPair<const char*, QByteArray>> names = {
        {"name dot dot slash", "../evil.so"},
        {"name dot dot", ".."},
        {"name dot", "."},
        {"name with slash", "drivers/x.so"},
        {"name absolute", "/etc/passwd"},
        {"name with backslash", "..\\evil.dll"},
        {"name backslash only", "a\\b"},
        {"name dot dot inside", "x..y"},
        {"name empty", ""},
        {"name empty after zero", QByteArray("\0hidden", 7)},
        {"name with line break", "line\nbreak"},
    };
    for (const auto& item : names) {
        // Each bad name comes second, after a valid entry, so the reader must check every name and
        // not just the first.
        cases.append({item.first, Pack({{"fine.txt", text}, {item.second, text}}), "is not a bare file name"});
    }
    return cases;
}

TestKey TestKey::Ed25519()
{
    TestKey k;
    // The shared_ptr frees the key with EVP_PKEY_free when the last copy goes, so copies of a
    // TestKey share one key.
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    return k;
}

TestKey TestKey::Rsa(int bits)
{
    TestKey k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)), EVP_PKEY_free);
    return k;
}

QByteArray TestKey::PublicPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the
    // QByteArray before BIO_free releases it.
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

QByteArray TestKey::PrivatePem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    // The private key is written unencrypted: no cipher and no passphrase.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

QByteArray TestKey::Sign(const QByteArray& data) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ed = EVP_PKEY_is_a(key.get(), "ED25519");
    QByteArray signature;
    // Ed25519 signs the message itself and takes no digest. RSA uses SHA-256 with PSS padding and
    // a salt as long as the digest. pctx belongs to ctx and is freed with it.
    if (EVP_DigestSignInit_ex(ctx, &pctx, ed ? nullptr : "SHA256", nullptr, nullptr, key.get(), nullptr) == 1
        && (ed
            || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1
                && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1))) {
        size_t size = 0;
        const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
        // The first call, with a null buffer, asks only for the largest size. The second call
        // writes the signature and may lower size. Any failed step leaves the signature empty.
        if (EVP_DigestSign(ctx, nullptr, &size, in, size_t(data.size())) == 1) {
            signature.resize(qsizetype(size));
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size, in,
                               size_t(data.size())) == 1)
                signature.resize(qsizetype(size));
            else
                signature.clear();
        }
    }
    EVP_MD_CTX_free(ctx);
    return signature;
}

QMap<QString, FileState> Snapshot(const QString& dir)
{
    QMap<QString, FileState> files;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        FileState state;
        struct stat st;
        // lstat does not follow links, and an entry that vanishes between listing and lstat is
        // skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky
        // bits.
        state.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof(target));
            // readlink does not add a terminating zero, so only n bytes are taken; a failure gives
            // an empty target.
            state.linkTarget = QString::fromLocal8Bit(target, n > 0 ? int(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            state.isDir = true;
        } else {
            state.content = ReadFile(path);
        }
        // Keys keep the leading slash: the folder "/tmp/p" and the file "/tmp/p/a.so" give
        // "/a.so".
        files.insert(path.mid(dir.size()), state);
    }
    return files;
}

bool WriteFile(const QString& path, const QByteArray& content, uint mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(content) == content.size();
    file.close();
    // chmod runs after the write, so the mode is set exactly whatever the umask; it is skipped
    // when the write came up short.
    return written && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

uint ModeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // A path lstat cannot read gives 0, the same as a file with no mode bits set.
    return st.st_mode & 07777;
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A file that cannot be opened reads as empty, just like an empty file.
    return file.readAll();
}

QByteArray PackEntries(const QList<ArchiveEntry>& entries)
{
    QList<QPair<QByteArray, QByteArray>> named;
    for (const ArchiveEntry& entry : entries)
        named.append({entry.name.toUtf8(), entry.data});
    return Pack(named);
}

QByteArray KeptFile(const TestKey& key, const QList<ArchiveEntry>& entries, const QString& version)
{
    const QByteArray archive = PackEntries(entries);
    // The signature covers SignedName(version) rather than the default archive name.
    return UpdateTrust::KeptContent(key.SignUpdate(archive, UpdateTrust::SignedName(version)), archive);
}

void SignFor(UpdateInstaller& installer, const TestKey& key, const QList<ArchiveEntry>& entries, const QString& version)
{
    const QByteArray archive = PackEntries(entries);
    installer.SetUpdateName(version);
    installer.SetSignedArchive(archive, key.SignUpdate(archive, UpdateTrust::SignedName(version)));
}

QByteArray TestKey::SignUpdate(const QByteArray& archive, const QString& fileName) const
{
    return Sign(UpdateVerifier::SignedContent(fileName, archive));
}

UpdateInstaller::Recovery FirstStart(UpdateInstaller& installer, const QString& database, const QString& dataLock,
                                     bool reachesSignIn)
{
    using Action = UpdateInstaller::Recovery::Action;
    // Recovery continues only when a script is pending. Every later step is followed by a WasCut
    // check, so a cut returns the recovery as it stood at that point.
    UpdateInstaller::Recovery recovery = installer.Recover();
    if (recovery.action != Action::ScriptPending || installer.WasCut())
        return recovery;
    installer.LeaveToThisStart();
    if (installer.WasCut())
        return recovery;
    // When no database copy can be kept, the start is rolled back, unless that step itself was
    // cut.
    if (!installer.KeepDatabaseCopy(database, dataLock))
        return installer.WasCut() ? recovery : installer.RollBackFailedStart();
    recovery = installer.FinishPendingScript();
    // ConfirmStart runs only when the script left the update waiting for sign-in and the caller
    // reaches it.
    if (recovery.action == Action::AwaitsSignIn && reachesSignIn && !installer.WasCut())
        recovery = installer.ConfirmStart();
    return recovery;
}

} // namespace UpdateTest
