/*
 * Holds shared helpers for the custom dialog's panels. CPanelDialog embeds a template-built dialog
 * as a plain child widget and turns show and hide events into OnShowWindow calls. Other helpers
 * format error and disk-space texts and convert between installer drive paths ("X:\a") and local
 * folders under the SETROVA_ROOT sandbox, where a drive is a one-letter folder under that root.
 * The folder-tree builder reads sub-folders with opendir and readdir, leaves links out, and fills
 * QTreeWidgetItems level by level down to a depth limit.
 */
#include "panelsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QTreeWidgetItem>
#include <QWheelEvent>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "dialogtemplate.h"
#include "installersession.h"
#include "msiexception.h"
#include "pagelook.h"
#include "stringtable.h"
#include "winmsisandbox.h"

CPanelDialog::CPanelDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent)
{
    BuildFromTemplate(this, dialogTemplate);
    // A child of the tab control, not a window of its own.
    setWindowFlags(Qt::Widget);
    setModal(false);
}

bool CPanelDialog::event(QEvent* event)
{
    // These events come only when the panel itself is shown or hidden, as OnTabChanged does.
    if (event->type() == QEvent::ShowToParent)
        OnShowWindow(true);
    else if (event->type() == QEvent::HideToParent)
        OnShowWindow(false);
    return QDialog::event(event);
}

void CPanelDialog::keyPressEvent(QKeyEvent* event)
{
    // Not QDialog's: Enter and Escape belong to the custom dialog.
    QWidget::keyPressEvent(event);
}

void CPanelDialog::wheelEvent(QWheelEvent* event)
{
    // Accepting the wheel event stops it from propagating to the tab control behind the panel.
    event->accept();
}

void ShowSessionError(QWidget* page, InstallerSession* session, const CMsiException& error)
{
    QString productName = session->productName;
    if (productName.isEmpty()) {
        // A failure here leaves the caption empty instead of throwing a second error out of the
        // error path.
        try {
            productName = session->GetProductName();
        } catch (const CMsiException&) {
            productName.clear();
        }
    }
    ReportSessionError(page, productName, unsigned(error.Code()), error.Text());
}

QString DiskSpaceText(unsigned stringId, qint64 bytes)
{
    QString unit;
    // FormatDiskSize returns the scaled number and fills unit; the two become the table text's two
    // arguments.
    const int value = FormatDiskSize(bytes, unit);
    return FormatText(winplat::LoadString(stringId), {QString::number(value), unit});
}

void SetWarningColour(QLabel* label, bool red)
{
    // Red for the warning; otherwise the system's text colour, inherited.
    if (!red) {
        label->setPalette(QPalette());
        return;
    }
    // The label's own palette is copied so that only the text colour changes.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    label->setPalette(palette);
}

QString SandboxHostPath(const QString& windowsPath)
{
    if (windowsPath.isEmpty())
        return QString();
    const auto* wide = reinterpret_cast<const char16_t*>(windowsPath.utf16());
    DWORD length = 0;
    // The first call, with no buffer, gets the length, and the second fills the buffer. A non-zero
    // status from either call gives an empty result.
    if (WinMsiSandboxPath(wide, nullptr, &length) != 0)
        return QString();
    QByteArray buffer(int(length) + 1, '\0');
    DWORD size = DWORD(buffer.size());
    if (WinMsiSandboxPath(wide, buffer.data(), &size) != 0)
        return QString();
    // The buffer is one byte longer than the reported length, then cut to the size the second call
    // reports.
    buffer.truncate(int(size));
    return QString::fromUtf8(buffer);
}

QString SandboxWindowsPath(const QString& hostPath)
{
    // canonicalFilePath resolves links and is empty for a path that does not exist, so both paths
    // must exist.
    const QString root = QFileInfo(qEnvironmentVariable("SETROVA_ROOT")).canonicalFilePath();
    const QString path = QFileInfo(hostPath).canonicalFilePath();
    if (root.isEmpty() || path.isEmpty() || !path.startsWith(root + QLatin1Char('/')))
        return QString();
    // With root "/box", "/box/d/Apps/X" gives ["d","Apps","X"] and then "D:\Apps\X". The drive
    // folder "/box/c" alone gives "C:\".
    const QStringList parts = path.mid(root.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The first part must be a single ASCII letter, so "cc" or "é" is refused.
    if (parts.isEmpty() || parts.first().size() != 1 || !parts.first().at(0).isLetter()
        || parts.first().at(0).unicode() > 0x7F)
        return QString();
    QString windows = parts.first().toUpper() + QStringLiteral(":\\");
    windows += parts.mid(1).join(QLatin1Char('\\'));
    return windows;
}

QString NearestSandboxFolder(const QString& windowsPath)
{
    const QString root = QDir::cleanPath(qEnvironmentVariable("SETROVA_ROOT"));
    const QString drive = IsDrivePath(windowsPath) ? SandboxHostPath(windowsPath.left(3)) : QString();
    QString folder = QDir::cleanPath(SandboxHostPath(windowsPath));
    if (!drive.isEmpty() && !folder.isEmpty()) {
        // Each step climbs one level and stops at the drive folder, which fails the prefix test.
        // With "C:\Apps\New\Sub" where only Apps exists, this yields ".../C/Apps".
        while (folder.startsWith(drive + QLatin1Char('/')) && !QFileInfo(folder).isDir())
            folder = QFileInfo(folder).absolutePath();
        if (QFileInfo(folder).isDir())
            return folder;
    }
    // When the path cannot be mapped at all, this falls back to the sandbox's C folder, or else to
    // the root.
    const QString c = root + QStringLiteral("/C");
    return QFileInfo(c).isDir() ? c : root;
}

bool IsDrivePath(const QString& text)
{
    // Only positions 1 and 2 are checked, and "C:" alone (two characters) fails.
    return text.size() >= 3 && text.at(1) == QLatin1Char(':') && text.at(2) == QLatin1Char('\\');
}

QString TrimLastFolderName(const QString& path)
{
    // With no backslash, slash is -1 and the whole path is the last name.
    const int slash = path.lastIndexOf(QLatin1Char('\\'));
    const QString last = path.mid(slash + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return path;
    int end = last.size();
    while (end > 0 && (last.at(end - 1) == QLatin1Char(' ') || last.at(end - 1) == QLatin1Char('.')))
        --end;
    // "C:\Program " gives "C:\Program" and "C:\v1." gives "C:\v1". "C:\..." would trim to nothing,
    // so it is kept as it is.
    if (end == 0 || end == last.size())
        return path;
    return path.left(slash + 1) + last.left(end);
}

namespace {

// The names of the real sub-folders of a folder (links left out).
std::vector<QByteArray> SubFolderNames(const QByteArray& path)
{
    std::vector<QByteArray> names;
    DIR* dir = opendir(path.constData());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool folder = false;
        // A link reports DT_LNK and is skipped. For DT_UNKNOWN, lstat decides without following
        // links.
        if (entry->d_type == DT_DIR) {
            folder = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            const QByteArray full = path + '/' + name;
            folder = lstat(full.constData(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (folder)
            names.emplace_back(name);
    }
    closedir(dir);
    return names;
}

int AddLevel(QTreeWidgetItem* parent, const QByteArray& path, const QIcon& icon, int depthLeft)
{
    if (depthLeft <= 0)
        return 0;
    std::vector<QByteArray> raw = SubFolderNames(path);
    if (raw.empty())
        return 0;
    struct Entry
    {
        QString name;
        QByteArray local;
    };
    std::vector<Entry> entries;
    entries.reserve(raw.size());
    for (QByteArray& local : raw)
        entries.push_back({QFile::decodeName(local), std::move(local)});
    // Names are compared without case, and ties are broken by code point, so "Apps" comes before
    // "apps" and the order is fixed.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const int c = a.name.compare(b.name, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    QList<QTreeWidgetItem*> items;
    items.reserve(int(entries.size()));
    for (const Entry& entry : entries) {
        auto* item = new QTreeWidgetItem(QStringList(entry.name));
        item->setIcon(0, icon);
        items.append(item);
    }
    parent->addChildren(items);
    int added = items.size();
    // Recursion uses the raw local bytes, so names that do not decode cleanly still open. The
    // count includes every descendant, and a depth of 1 lists only the direct sub-folders.
    for (size_t i = 0; i < entries.size(); ++i)
        added += AddLevel(items.at(int(i)), path + '/' + entries[i].local, icon, depthLeft - 1);
    return added;
}

} // namespace

int AddSubFolderItems(QTreeWidgetItem* parent, const QString& hostPath, const QIcon& icon, int maxDepth)
{
    if (hostPath.isEmpty())
        return 0;
    // The programs folder itself must be a real folder too.
    struct stat info;
    const QByteArray local = QFile::encodeName(hostPath);
    // Because lstat does not follow links, a link given as hostPath adds nothing.
    if (lstat(local.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return 0;
    return AddLevel(parent, local, icon, maxDepth);
}

#include "moc_panelsupport.cpp"
