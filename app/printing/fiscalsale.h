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
// told to the operator; of the payment only its recorded sale changes: Started
// before the receipt is opened, Made once it is closed, back to what it was
// when the register refused. An answer lost once the receipt was opened (a
// receive time-out or error, a print time-out, no answer at all) leaves the
// sale Started: the receipt may have been printed, and the operator is told
// to look at the control tape and settle the sale from it (SettleFromTape). A
// sale already made or left unfinished is made again only when the operator
// says so. One sale at a time in the process: a second caller during a sale
// (a message box turns the event loop) starts nothing. Every path that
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
        // Moves the payment's recorded sale (ITavCore::ChangeFiscalSale);
        // without it nothing is recorded.
        std::function<bool(int localId, SaleState from, SaleState to)> record;
        // The same, dated as given (ITavCore::ChangeFiscalSaleDated): a
        // repeated sale back to made keeps the first sale's date. Without it
        // `record` dates it now.
        std::function<bool(int localId, SaleState from, SaleState to, const QDateTime& date)> recordDated;
        // A question with "Нет" and "Да" (true); without it a sale already
        // made or begun is not made again.
        std::function<bool(const QString& title, const QString& text)> ask;
    };

    static const QString kRepeatTitle;  // "Повторная фискальная продажа"
    // "Ошибка при печати чека. Продажа платежа %1 уже проводится или проведена"
    static const QString kBegunElsewhere;
    // A sale whose register answer was lost: %1 the payment, %2 the code's text.
    static const QString kOutcomeUnknown;
    // The register refused a new receipt because one is left open (%1 the
    // payment not sold).
    static const QString kReceiptLeftOpen;
    // Another sale is in progress: %1 the payment not sold now, %2 the one in progress.
    static const QString kRegisterBusy;

    static const int kJournalFull = 38;

    explicit FiscalSale(Context context);

    // The workstation's own context, from the shell services: its
    // "UseIskraDevice" setting, register driver, operator, core and messages.
    static Context ShellContext();

    // Runs the sale of the payment with this local id.
    void Run(int localId);

    // Settles a sale left begun from the control tape: found on it, the
    // sale is recorded made (the log names the operator and the time); not on
    // it, the sale is owed again and, on the register's road, made now (on
    // the printer's road the caller prints it). False when the payment's sale
    // is not begun or a sale is in progress, or the record refused.
    bool SettleFromTape(int localId, bool onTape);

    // Marks a sale in progress (the register's or the fiscal printer's) for
    // as long as it lives; Busy() before taking one.
    class Hold
    {
    public:
        explicit Hold(int localId);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    // Whether a payment was refused by the server (its status "Отклонен" or a
    // refusal code at the send): its receipt is printed only when confirmed.
    static bool RefusedByServer(const Payment& payment);
    static QString RefusedQuestion(const Payment& payment);
    static const QString kRefusedTitle;  // "Чек по отклоненному платежу"

    // A register result that means its answer was lost, not that it refused:
    // 22 print time-out, 33 receive time-out, 34 receive error, -1 no answer.
    static bool AnswerLost(int code);
    // The payment whose sale is in progress in this process (-1: none).
    static int SaleInProgress();
    // Whether the register was last seen holding a receipt left open (a new
    // receipt refused for the document's state, or a sale stopped after its
    // receipt opened); cleared when a receipt opens.
    static bool ReceiptLeftOpen();

    // The sale line's texts of a payment.
    static int Amount(const Payment& payment);
    static QString NumberText(const Payment& payment);
    static QString NameText(const Payment& payment);
    // An outside text as the register prints it on one line of the sale.
    static QString RegisterText(const QString& text);
    // The question asked before the sale of a payment whose sale is already
    // made or was begun (it names that sale); empty when none is needed.
    static QString RepeatQuestion(const Payment& payment);

private:
    void Log(const QString& text);
    void Notify(int level, const QString& text);
    // Shows the text of a failure code, then disconnects.
    void Fail(int code);
    // Logs "<step> result: <result>"; a result other than 0 fails the sale.
    bool Passed(int result, const char* step);
    // Closes the connection; a sale begun and not made goes back to the
    // state it had.
    void Disconnect();
    // Moves a begun sale back to made: dated by its first sale when it was
    // a repeat.
    bool BackToMade(int localId);
    // Records the sale of the payment as begun, from `before`.
    bool Begin(int localId, SaleState before);
    // Handles a failed step after the receipt opened: a lost answer leaves
    // the sale begun and says so, a refusal fails it. Always disconnects.
    void Stopped(int code);
    void RunHeld(int localId);

    Context context;
    int begunId = -1;                   // the payment whose sale is begun
    SaleState begunFrom = SaleState::None;
    QDateTime madeAt;                   // the first sale's date of a repeated sale
};

#endif // FISCALSALE_H
