#ifndef PERMISSIONS_H
#define PERMISSIONS_H

#include <QList>
#include <QString>
#include <QStringList>

#include "common/records_users.h"

// The one place that decides what the signed-in operator may do. Every road
// that checks a right names the act it is about to do (Act) and asks
// ShellServices::May; what each act needs of the operator's role is told
// here, in NeedOf, and nowhere else. The roles tab offers a write box for an
// object exactly where an act needs that object's write flag, so every right
// an act asks for is one the settings can give.
namespace Permissions {

// Permission object names.
inline const QString kSettings = QStringLiteral("Settings");
inline const QString kPayments = QStringLiteral("Payments");
inline const QString kBalance = QStringLiteral("Balance");
inline const QString kStatistics = QStringLiteral("Statistics");
inline const QString kPrinting = QStringLiteral("Printing");
inline const QString kEncashment = QStringLiteral("Encashment");

// The flags of a permission: 2 read, plus 1 write.
constexpr int kRead = 2;
constexpr int kWrite = 1;

// Everything a right is asked for.
enum class Act {
    TakePayment,       // open a payment window and register a payment
    RefreshData,       // "Обновить данные": send the due payments at once
    ImportPayments,    // run a payments import
    RepeatPayment,     // a payment again from the statistics report
    AbandonPayment,    // cancel a payment on the server (the customer's money back)
    SeeBalance,        // the agent's balance in the tool bar
    OpenStatistics,    // the payments report
    OpenEncashment,    // the encashment journal and the open period's summary
    CloseEncashment,   // close the open encashment period
    OpenSettings,      // the settings window
    ChangeSettings,    // apply the processing, dictionaries, roles and users tabs
    UseConsole,        // post raw requests from the console tab
    OpenPrinting,      // the printing and fiscal register tabs
    ChangePrinting,    // apply them, search the printer, test page, X and Z reports
};

// What an act needs: the object, and the flags its permission must hold
// (0: any flag at all, as every "may open" check of the program reads it).
struct Need
{
    QString object;
    int flags = 0;
};

Need NeedOf(Act act);

// Every act, for the tests and the roles tab.
QList<Act> AllActs();

// The flags of the first permission whose object name equals `objectName`
// exactly (2 read, plus 1 write); 0 when there is none.
int FlagsFor(const QList<Permission>& permissions, const QString& objectName);

// Whether a permission's flags allow what an act needs: some flag at all,
// and every flag the act needs.
bool Allows(int flags, Act act);

// Whether some act needs the write flag of this object (the roles tab offers
// its write box then).
bool WriteMatters(const QString& objectName);

} // namespace Permissions

#endif // PERMISSIONS_H
