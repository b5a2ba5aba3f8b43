#ifndef PROGRAMPLUGINS_H
#define PROGRAMPLUGINS_H

#include <QPluginLoader>
#include <QString>
#include <QStringList>

class IKylCore;
class ITavCore;

// The plug-ins the program loads from its own folder, by absolute path only
// (a library of that name anywhere else, the working folder included, is
// never loaded): the program's start and its self-check load them the same
// way, so a plug-in the self-check accepts is one the start accepts.
namespace ProgramPlugins {

// Plug-in file names in the program folder.
QString CoreFile();    // "libTavCore.so"
QString WalletFile();  // "libKylCore.so"

// The core (or wallet) plug-in at `file`, loaded by `loader`; null with
// `error` set (English) when the library does not load or is not that
// plug-in.
ITavCore* LoadCore(QPluginLoader& loader, const QString& file, QString* error);
IKylCore* LoadWallet(QPluginLoader& loader, const QString& file, QString* error);

// The program's self-check (UpdateTrust::kSelfCheckOption): loads the core
// plug-in from `programDir`, the wallet plug-in when its file is there, and
// each plug-in of `others` (paths relative to `programDir`, such as
// "drivers/driver.printer.NAME.so"); prints UpdateTrust::SelfCheckLine of
// this program's version and gives 0 when all load, else writes why to
// standard error and gives 1. Touches no data folder, settings or database.
int SelfCheck(const QString& programDir, const QStringList& others);

} // namespace ProgramPlugins

#endif // PROGRAMPLUGINS_H
