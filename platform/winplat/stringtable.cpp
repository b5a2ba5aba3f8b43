/*
 * Keeps the installer's texts in one process-wide hash from id to QString, built from kStrings on
 * first use. A single mutex guards every read and change. LoadString and HasString read the hash,
 * while the testing functions insert, remove or rebuild entries in that same object. A test's
 * change therefore stays visible to every later caller until ResetStringTableForTesting restores
 * the built-in texts.
 */
#include "stringtable.h"

#include "lasterror.h"

#include <QHash>
#include <QMutex>

namespace winplat {

namespace {

// One built-in text with its id. The texts keep their %s and %d placeholders as written.
struct Entry
{
    unsigned id;
    const char* text;
};

// The ids are not contiguous (1047-1050 are absent). A repeated id would keep its later text,
// since QHash::insert replaces.
const Entry kStrings[] = {
    {1003, "Components"},
    {1004, "Install folder"},
    {1005, "Menu \"Start\""},
    {1006, "%s Setup"},
    {1007, "none"},
    {1008, "This component need: %d %s"},
    {1009, "Free disk space: %d %s"},
    {1010, "KB"},
    {1011, "MB"},
    {1012, "GB"},
    {1013, "Disk space require: %d %s"},
    {1014, "Free disk space after product install: %d %s"},
    {1015, "%s will be installed to the folder on your disk. If you whant install %s to other location push "
           "\"Browse\" and change location.  "},
    {1016, "Invalid install folder"},
    {1017, "Folder for %s will be created in \"Start\" menu.\nYou can change name of this folder."},
    {1018, "You can place folder for %s in other folder:"},
    {1019, "Programms"},
    {1020, "Are you sure you want to cancel?"},
    {1021, "Error during perform operation. Error number: %d. Error description: %s "},
    {1022, "Fatal error"},
    {1023, "Install error"},
    {1024, "Warning"},
    {1025, "%s..."},
    {1026, "Please wait"},
    {1027, "Install"},
    {1028, "Remove"},
    {1029, "Repair"},
    {1030, "Modify"},
    {1031, "%s install successfully"},
    {1032, "%s remove successfully"},
    {1033, "%s repair successfully"},
    {1034, "%s modify successfully"},
    {1035, "%s install cancel by user"},
    {1036, "%s remove cancel by user"},
    {1037, "%s repair cancel by user"},
    {1038, "%s modify cancel by user"},
    {1039, "%s install was interrupted"},
    {1040, "%s remove was interrupted"},
    {1041, "%s repair was interrupted"},
    {1042, "%s modify was interrupted"},
    {1043, "Process Name"},
    {1044, "Blocking Application"},
    {1045, "No disk space"},
    {1046, "You should reboot you machine to finish installation. Do you want reboot it now?"},
    {1051, "Product will be update from version %s to version %s"},
    {1052, "Update"},
    {1053, "%s update successfully"},
    {1054, "%s update was interrupted"},
    {1055, "%s update cancel by user"},
    {1056, "Preparing to install..."},
    {1057, "Extracting files..."},
    {1058, "This wizard will install %s.\n\nClick Next to continue."},
};

// Guards Table() in all five public functions, so the table's first construction also happens
// under it.
QMutex g_mutex;

// Builds a fresh hash from kStrings each time it is called.
QHash<unsigned, QString> BuiltIn()
{
    QHash<unsigned, QString> table;
    for (const Entry& e : kStrings)
        table.insert(e.id, QString::fromUtf8(e.text));
    return table;
}

QHash<unsigned, QString>& Table()
{
    // A function-local static built on the first call. The reset assigns a new built-in copy to
    // this same object.
    static QHash<unsigned, QString> table = BuiltIn();
    return table;
}

} // namespace

QString LoadString(unsigned id)
{
    QMutexLocker lock(&g_mutex);
    const auto it = Table().constFind(id);
    // A missing id gives an empty string and ERROR_RESOURCE_NAME_NOT_FOUND. A found entry leaves
    // the last error as it was, and an entry set to empty text can only be told apart through
    // HasString.
    if (it == Table().constEnd()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return QString();
    }
    // Returns a copy, which stays valid after the lock is released.
    return it.value();
}

bool HasString(unsigned id)
{
    QMutexLocker lock(&g_mutex);
    return Table().contains(id);
}

void SetStringForTesting(unsigned id, const QString& text)
{
    QMutexLocker lock(&g_mutex);
    // Replaces the text when the id already exists.
    Table().insert(id, text);
}

void RemoveStringForTesting(unsigned id)
{
    QMutexLocker lock(&g_mutex);
    Table().remove(id);
}

void ResetStringTableForTesting()
{
    QMutexLocker lock(&g_mutex);
    Table() = BuiltIn();
}

} // namespace winplat
