#ifndef FISCALSALE_H
#define FISCALSALE_H

#include <QString>

#include <functional>

#include "common/logentry.h"
#include "common/records_payments.h"

class IskraWinDriver;

// Registers one payment as a sale on the fiscal cash register: connects,
// starts the session (a refusal stops the sale with the register's reason),
// opens a receipt (printing the electronic journal first when the register
// asks for it), adds the sale line, totals, tenders the accepted amount,
// closes the receipt and disconnects. Every step is logged, every failure
// told to the operator; the payment itself is never changed. Every path that
// reached the register ends with exactly one CloseDLL.
class FiscalSale
{
public:
    // What the sale needs of the workstation.
    struct Context
    {
        bool useIskraDevice = false;
        IskraWinDriver* driver = nullptr;
        // The signed-in operator's login.
        QString userName;
        // The stored payment for a local id (ID -1 when there is none).
        std::function<Payment(int localId)> readPayment;
        // A log line (to the core's log) and a message to the operator.
        std::function<void(const LogEntryContainer&)> log;
        std::function<void(const LogEntryContainer&)> notify;
    };

    static const int kJournalFull = 38;

    explicit FiscalSale(Context context);

    // The workstation's own context, from the shell services: its
    // "UseIskraDevice" setting, register driver, operator, core and messages.
    static Context ShellContext();

    // Runs the sale of the payment with this local id.
    void Run(int localId);

    // The sale line's texts of a payment.
    static int Amount(const Payment& payment);
    static QString NumberText(const Payment& payment);
    static QString NameText(const Payment& payment);
    // An outside text as the register prints it on one line of the sale.
    static QString RegisterText(const QString& text);

private:
    void Log(const QString& text);
    void Notify(int level, const QString& text);
    // Shows the text of a failure code, then disconnects.
    void Fail(int code);
    // Logs "<step> result: <result>"; a result other than 0 fails the sale.
    bool Passed(int result, const char* step);
    void Disconnect();

    Context context;
};

#endif // FISCALSALE_H
