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
// (with this program named as its owner) before the receipt is opened, Made
// once it is closed, back to what it was when the register refused.
//
// Once the receipt is open, only an answer the register's documentation
// defines as "refused, nothing done" (IskraWinDriver::Classify) is a refusal.
// Any other answer (a lost or unreadable one, a print fault, a code past the
// table, a negative one) leaves the sale Started, its outcome unknown: the
// operator is told what may have happened (the receipt printed when the close
// was sent; a receipt left open when it was not) and to settle the sale from
// the control tape (SettleFromTape). A sale already made or left unfinished is
// made again only when the operator says so, and a payment the server refused
// only when the operator confirms it; a sale begun by another program that
// still runs is not touched. One sale at a time in the process: a second
// caller during a sale (a message box turns the event loop) starts nothing.
// Every path that reached the register ends with exactly one CloseDLL.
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
        // made or begun, or of a payment the server refused, is not made.
        std::function<bool(const QString& title, const QString& text)> ask;
        // What is known of the program that began a sale (WorkOwner::Of
        // without it).
        std::function<WorkOwner::State(const WorkOwner& owner)> ownerState;
    };

    // How a sale ended. The register's answer that ended it comes as it
    // came (`code`); a refusal for the register's own state (a receipt left
    // open, a shift to close...) refuses every sale until it is seen to.
    struct Outcome
    {
        enum Kind {
            NotRun,      // the register is not in use
            NotStarted,  // nothing sent to the register: no driver, no connection, busy, the operator said no
            Made,        // the receipt closed
            Refused,     // nothing sold: the register refused, or answered before a receipt could close
            Unknown,     // the register did not say: the sale is left begun
        };
        int localId = -1;
        Kind kind = NotRun;
        int code = 0;
        bool refusedForState = false;
    };

    static const QString kRepeatTitle;  // "Повторная фискальная продажа"
    // "Ошибка при печати чека. Продажа платежа %1 уже проводится или проведена"
    static const QString kBegunElsewhere;
    // A sale whose answer to the close of its receipt was not "refused": %1
    // the payment, %2 the answer's text.
    static const QString kOutcomeUnknown;
    // The same for an answer before the close was sent (%1 the payment, %2
    // the step, %3 the answer's text): no receipt printed, one may be left
    // open.
    static const QString kNotClosed;
    // The receipt closed and its sale could not be recorded (%1 the payment).
    static const QString kMadeNotRecorded;
    // A sale begun by another program that still runs: %1 the payment, %2
    // when, %3 the workstation, %4 the process.
    static const QString kBegunByAnother;
    // The same, begun on another machine (whether its program runs cannot be
    // told from here; it is settled there).
    static const QString kBegunOnAnotherMachine;
    // The same, begun by a program whose record names no machine: whether it
    // still runs can never be told, and a person settles the sale from the
    // control tape.
    static const QString kOwnerCannotBeTold;
    static const QString kOwnerCannotBeToldTitle;  // "Продажа, начатая другой программой"
    // The register refused a new receipt because one is left open (%1 the
    // payment not sold).
    static const QString kReceiptLeftOpen;
    // Another sale is in progress: %1 the payment not sold now, %2 the one in progress.
    static const QString kRegisterBusy;
    // This program's data folder lock is lost: %1 the payment, %2 what became
    // of the lock file.
    static const QString kLockLost;
    // The notice that the sale goes to the default section, once per import
    // run (or per sale outside one).
    static const QString kNoSection;
    // While one lives (an import run), the notice of the default section is
    // shown once; the sales after it only log it.
    class OneSectionNotice
    {
    public:
        OneSectionNotice();
        ~OneSectionNotice();
        OneSectionNotice(const OneSectionNotice&) = delete;
        OneSectionNotice& operator=(const OneSectionNotice&) = delete;
    };

    static const int kJournalFull = 38;

    explicit FiscalSale(Context context);

    // The workstation's own context, from the shell services: its
    // "UseIskraDevice" setting, register driver, operator, core and messages.
    static Context ShellContext();

    // Runs the sale of the payment with this local id.
    Outcome Run(int localId);
    // How the last sale of this process ended (GUI thread).
    static Outcome LastOutcome();

    // Asks the register whether it holds a receipt left open (not during a
    // sale), and keeps the answer for ReceiptLeftOpen(); Unknown when the
    // register could not be asked or did not say.
    enum class Document { Unknown, NoReceipt, ReceiptOpen };
    Document CheckRegister();

    // Settles a sale left begun from the control tape: found on it, the
    // sale is recorded made (the log names the operator and the time); not on
    // it, the sale is owed again and, on the register's road, made now (on
    // the printer's road the caller prints it). False when the payment's sale
    // is not begun or a sale is in progress, or the record refused.
    // `ownerAnswered`: the operator has answered OwnerQuestion for a sale
    // whose program can never be told ended (OwnerCannotBeTold), which is
    // settled only so.
    bool SettleFromTape(int localId, bool onTape, bool ownerAnswered = false);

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

    // Whether a payment was refused by the server, nothing paid
    // (ProcessingAnswer::Refused), or its local id is held by the server for
    // a payment not shown to be this one (ProcessingAnswer::HeldForAnother):
    // its receipt is printed only when confirmed.
    static bool RefusedByServer(const Payment& payment);
    static QString RefusedQuestion(const Payment& payment);
    static const QString kRefusedTitle;  // "Чек по отклоненному платежу"

    // Whether a program that began a sale may still work on it
    // (WorkOwner::Of): never this program; on this machine while its
    // process runs; on another machine, always (it cannot be told from
    // here, so such a sale is settled only there); one whose record cannot
    // show which machine it ran on, always, until a person settles it. A
    // sale recorded before owners were (none named) is this workstation's to
    // settle.
    static bool OwnerLives(const WorkOwner& owner);
    // Whether the payment's sale is begun by another program that still
    // runs (or may); TellBegunByAnother says so to the operator (and the
    // log), and why.
    bool BegunByAnother(const Payment& payment) const;
    void TellBegunByAnother(const Payment& payment);
    // What the operator is told of such a sale (empty for any other).
    QString BegunByAnotherText(const Payment& payment) const;
    // Whether the payment's sale is begun by a program that can never be
    // told ended (WorkOwner::State::CannotTell): the operator may settle it
    // from the control tape after OwnerQuestion ("Нет" the default).
    bool OwnerCannotBeTold(const Payment& payment) const;
    static QString OwnerQuestion(const Payment& payment, bool onTape);
    // Whether this program may begin, make or settle the payment's sale
    // (ID -1: any sale): not while its data folder's lock is no longer its
    // own (another program may work the folder now), nor a sale another
    // program began and still works on (or may: one that can never be told
    // ended only once the operator answered for it, `ownerAnswered`). Tells
    // the operator why not. Every road that begins or settles a sale asks it
    // first.
    bool MayTouch(const Payment& payment, bool ownerAnswered = false);
    // Why this program sells nothing now (its data folder's lock removed or
    // replaced while it runs); empty while it may sell.
    static QString SalesStopped();
    // "15.12.2026 10:30, KASSA-2, процесс 4321": when and by whom a sale was begun.
    static QString BegunText(const Payment& payment);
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
    WorkOwner::State OwnerState(const Payment& payment) const;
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
    // Handles a failed step after the receipt opened: an answer that is not
    // a refusal leaves the sale begun and says so, a refusal fails it.
    // Always disconnects.
    void Stopped(int code);
    void RunHeld(int localId);
    // Connects and starts the session; the session's result (0 when
    // started), or -1 when no connection was made.
    bool Connect(int* session);
    void End(Outcome::Kind kind, int code = 0);

    Context context;
    Outcome outcome;
    int begunId = -1;                   // the payment whose sale is begun
    bool receiptOpened = false;         // the register opened the receipt
    bool closeSent = false;             // the close of the receipt was sent
    QString step;                       // the step sent last, as the operator reads it
    SaleState begunFrom = SaleState::None;
    QDateTime madeAt;                   // the first sale's date of a repeated sale
};

#endif // FISCALSALE_H
