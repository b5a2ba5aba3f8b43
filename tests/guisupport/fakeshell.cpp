/*
 * Construction makes this widget the process's shell and remembers the one before it. Each
 * hook-backed call counts or records its argument, then runs the test's std::function if one is
 * set, or else a default. Picture replies are picked out by their sender and passed to the core,
 * or released.
 */
#include "fakeshell.h"

#include <QNetworkReply>

#include "itavcore.h"
#include "permissions.h"
#include "removedirectory.h"

namespace guitest {

FakeShell::FakeShell(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FakeShell"));
    settings.HostList = QStringList{QStringLiteral("127.0.0.1")};
    previous = SetShell(this);
}

FakeShell::~FakeShell()
{
    // The previous shell is restored only while this one is still current, so a shell installed
    // later on top is not displaced.
    if (Shell() == this)
        SetShell(previous);
}

int FakeShell::HasPermission(const QString& objectName)
{
    return Permissions::FlagsFor(permissions, objectName);
}

void FakeShell::SetPermissions(const QList<QPair<QString, int>>& rights)
{
    permissions.clear();
    for (const auto& right : rights) {
        Permission permission;
        permission.ObjectName = right.first;
        permission.PermissionFlags = right.second;
        permissions.append(permission);
    }
}

void FakeShell::UserNotifyNeeded(LogEntryContainer entry)
{
    dialogsService->Notify(entry.level, entry.text);
}

QString FakeShell::ProcessingAddress(const QString& host) const
{
    if (!processingAddressFormat.isEmpty())
        return processingAddressFormat.arg(host);
    return QStringLiteral("http://%1:888/fcgixmld").arg(host);
}

void FakeShell::ShowKylMainWindow()
{
    ++showKylMainWindowCalls;
    if (onShowKylMainWindow)
        onShowKylMainWindow();
}

bool FakeShell::SaveConfig()
{
    ++saveConfigCalls;
    return saveConfig ? saveConfig() : saveConfigResult;
}

bool FakeShell::RemoveDirectory(const QString& path)
{
    removedDirectories.append(path);
    return removeDirectory ? removeDirectory(path) : RemoveDirectoryTree(path);
}

void FakeShell::RefreshAgentInfo()
{
    ++refreshAgentInfoCalls;
    if (core)
        agentInfo = core->GetAgentInfo();
}

void FakeShell::OnProviderImageLoaded()
{
    OnImage(false);
}

void FakeShell::OnNewsArticleImageLoaded()
{
    OnImage(true);
}

void FakeShell::OnImage(bool news)
{
    // Only a QNetworkReply sender is handled; a direct call has no sender and returns at once.
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    const QString url = reply->url().toString();
    (news ? newsImageUrls : providerImageUrls).append(url);
    if (onImage)
        onImage(news, url);
    // With a core, the reply goes to ReadRawResponse and is not deleted here; without one, it is
    // scheduled for deletion.
    if (core)
        core->ReadRawResponse(reply);
    else
        reply->deleteLater();
}

} // namespace guitest

#include "moc_fakeshell.cpp"
