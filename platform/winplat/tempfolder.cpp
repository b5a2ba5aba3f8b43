/*
 * Creates the per-user temporary folder, or accepts an existing path there, and then vets it with
 * lstat before GetTempPath hands it out.
 */
#include "tempfolder.h"

#include "lasterror.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace winplat {

bool MakePrivateFolder(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    // EEXIST is accepted because the checks below decide whether the existing path may be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat st {};
    // lstat, unlike stat, reports a link as a link, so S_ISDIR refuses it.
    if (::lstat(native.constData(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // With mode 0755, masking by 077 leaves 055, and the folder is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

QString GetTempPath()
{
    const QString folder = QDir::tempPath() + QStringLiteral("/setrova-%1").arg(::geteuid());
    if (!MakePrivateFolder(folder))
        return QString();
    return folder + QLatin1Char('/');
}

} // namespace winplat
