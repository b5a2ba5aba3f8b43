/*
 * Runs one fiscal sale of a stored payment on the Iskra register and keeps the payment's recorded
 * sale state in step with what the register may have done. Run enforces one sale at a time in the
 * process through Hold. RunHeld then checks the section, the folder lock, another program's claim,
 * refusal by the server and any repeat, connects, records the sale as begun, and sends the receipt
 * steps: open, item, total, tender and close. Passed and Stopped tell a refusal, which rolls the
 * record back to its earlier state, from an answer that is no refusal, which leaves the sale begun
 * for the operator to check on the control tape. Storage, logging, questions and notices all go
 * through the Context callbacks, each checked before use. SettleFromTape lets an operator close a
 * begun sale as made or owed.
 */
#include "fiscalsale.h"

#include <cmath>

#include "DataFolderLock.h"
#include "iskrawindriver.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "common/paymentdata.h"
#include "processinganswer.h"
#include "receiptprinting.h"
#include "shellservices.h"

namespace {

QString Flag(bool value)
{
    // The "1" or "0" written into register log lines.
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// The sale in progress in this process (GUI thread only) and what was last
// seen of the register's document.
int g_saleInProgress = -1;
// Set whenever an answer says, or may mean, that a receipt stays open on the register. It is
// cleared only when a new receipt opens, or when CheckRegister reads no open document.
bool g_receiptLeftOpen = false;
// A copy of the outcome of the last Run, including one that stopped before any sale started.
FiscalSale::Outcome g_lastOutcome;
// The import runs in progress that show the default section's notice once,
// and whether it was shown in them.
int g_sectionNoticeScopes = 0;
// Nesting count of OneSectionNotice scopes; the shown flag is shared by every nested scope.
bool g_sectionNoticeShown = false;

// The StartReceipt answer handled below as a receipt still open on the register.
const int kDocumentState = 13;


} // namespace

const QString FiscalSale::kRepeatTitle = QStringLiteral("Повторная фискальная продажа");
const QString FiscalSale::kBegunElsewhere =
    QStringLiteral("Ошибка при печати чека. Продажа платежа %1 уже проводится или проведена");
const QString FiscalSale::kOutcomeUnknown = QStringLiteral(
    "Исход фискальной продажи платежа %1 неизвестен: на закрытие чека регистратор не ответил отказом, а его ответ "
    "потерян или не распознан (%2). Чек мог быть напечатан. Сверьте с контрольной лентой регистратора и отметьте "
    "продажу в списке «Продажи»: «Есть на ленте» или «Нет на ленте». Не проводите ее снова, не сверившись с лентой.");
const QString FiscalSale::kNotClosed = QStringLiteral(
    "Фискальная продажа платежа %1 не завершена: на шаг «%2» регистратор не ответил отказом, а его ответ потерян или "
    "не распознан (%3). Команда закрытия чека не отправлялась, поэтому чек не напечатан, но регистратор может держать "
    "его открытым. Аннулируйте открытый чек клавишами регистратора, затем в списке «Продажи» нажмите «Нет на ленте»: "
    "продажа будет проведена.");
const QString FiscalSale::kMadeNotRecorded = QStringLiteral(
    "Чек фискальной продажи платежа %1 напечатан, но отметить продажу проведенной не удалось (ошибка записи в базу "
    "данных). В списке «Продажи» она числится начатой: не проводите ее снова, нажмите там «Есть на ленте».");
const QString FiscalSale::kBegunByAnother = QStringLiteral(
    "Продажа платежа %1 начата %2 программой на рабочем месте %3 (процесс %4), и та программа еще работает. Эта "
    "программа продажу не проводит и не отмечает: ее завершает начавшая программа.");
const QString FiscalSale::kBegunOnAnotherMachine = QStringLiteral(
    "Продажа платежа %1 начата %2 программой на другом компьютере — рабочее место %3 (процесс %4). Работает ли та "
    "программа, отсюда узнать нельзя. Эта программа продажу не проводит и не отмечает: ее завершает программа на том "
    "рабочем месте.");
const QString FiscalSale::kOwnerCannotBeTold = QStringLiteral(
    "Продажа платежа %1 начата %2 программой на рабочем месте %3 (процесс %4), и узнать, работает ли та программа, "
    "нельзя ни здесь, ни где-либо еще: запись о продаже не называет компьютер (ее сделала прежняя версия программы), "
    "а имя рабочего места может носить и другой компьютер (или этот компьютер переименован). Сама собой эта продажа не "
    "завершится. Если начавшая ее программа не работает (закрыта, ее компьютер выключен), сверьте продажу с "
    "контрольной лентой регистратора в списке «Продажи»: «Есть на ленте» или «Нет на ленте».");
const QString FiscalSale::kOwnerCannotBeToldTitle = QStringLiteral("Продажа, начатая другой программой");
const QString FiscalSale::kReceiptLeftOpen = QStringLiteral(
    "Ошибка при печати чека. На регистраторе остался открытым незавершенный чек, и новый чек он не открывает "
    "(«При данном состоянии документа эта команда недопустима»). Продажа платежа %1 не проведена. Аннулируйте "
    "открытый чек клавишами регистратора (он не был закрыт, продажа по нему не состоялась), затем проведите продажу "
    "из списка «Продажи».");
const QString FiscalSale::kRegisterBusy = QStringLiteral(
    "Продажа платежа %1 не проведена: регистратор занят продажей платежа %2. Проведите ее из списка «Продажи», "
    "когда текущая продажа завершится.");

const QString FiscalSale::kLockLost = QStringLiteral(
    "Фискальная продажа платежа %1 не проведена: %2. Эта программа больше не может быть уверена, что она одна "
    "работает с папкой данных: другая программа могла начать работу с ней и провести ту же продажу. Продажи на "
    "регистраторе не проводятся до перезапуска программы: закройте ее и запустите снова (при запуске она проверит, "
    "не работает ли с папкой данных другая программа). Продажа платежа ждет в списке «Продажи».");
const QString FiscalSale::kNoSection = QStringLiteral(
    "В настройках приложения не указан номер секции, продажа будет произведена в секцию по умолчанию");

const QString FiscalSale::kRefusedTitle = QStringLiteral("Чек по отклоненному платежу");

FiscalSale::OneSectionNotice::OneSectionNotice()
{
    // Only the outermost scope resets the flag, so the default-section notice shows once for the
    // whole outermost scope.
    if (g_sectionNoticeScopes++ == 0)
        g_sectionNoticeShown = false;
}

FiscalSale::OneSectionNotice::~OneSectionNotice()
{
    --g_sectionNoticeScopes;
}

FiscalSale::Hold::Hold(int localId)
{
    // Marks the sale for the Hold's lifetime. The destructor resets the mark to -1, so every early
    // return from RunHeld frees the register for the next sale.
    g_saleInProgress = localId;
}

FiscalSale::Hold::~Hold()
{
    g_saleInProgress = -1;
}

bool FiscalSale::RefusedByServer(const Payment& payment)
{
    // The processing road's one reading of what was stored from the server's
    // answers: an undocumented code, or a payment not answered yet, is no
    // refusal. A payment whose local id the server holds for a payment not
    // shown to be this one is not shown paid either: asked as a refused one.
    return ProcessingAnswer::Refused(payment.StateCode, payment.Status)
           || ProcessingAnswer::HeldForAnother(payment.StateCode, payment.Status);
}

QString FiscalSale::RefusedQuestion(const Payment& payment)
{
    // A payment held for another is asked with its own text; every other refusal uses the
    // "refused" text. %1 is the local id and %2 the amount as ReceiptPrinting::Money prints it.
    const QString question = ProcessingAnswer::HeldForAnother(payment.StateCode, payment.Status)
        ? QStringLiteral("Платеж %1 на сумму %2 руб. не подтвержден сервером: под его номером на сервере есть платеж, "
                         "и неизвестно, этот ли, зачислены ли деньги получателю. Напечатать по нему фискальный чек? "
                         "Регистратор учтет продажу.")
        : QStringLiteral("Платеж %1 на сумму %2 руб. отклонен сервером: деньги получателю не зачислены. Напечатать "
                         "по нему фискальный чек? Регистратор учтет продажу.");
    return question.arg(payment.ID).arg(ReceiptPrinting::Money(payment.AcceptedAmount));
}

namespace {

// Whether a program of whom this is known may still work on its sale.
bool MayStillWork(WorkOwner::State state)
{
    // Lives, Elsewhere and CannotTell may still be working on the sale, so it is left alone.
    // ThisProcess, Ended and Unknown let this program touch it.
    switch (state) {
    case WorkOwner::State::Lives:
    case WorkOwner::State::Elsewhere:
    case WorkOwner::State::CannotTell:
        return true;
    case WorkOwner::State::ThisProcess:
    case WorkOwner::State::Ended:
    case WorkOwner::State::Unknown:
        break;
    }
    return false;
}

} // namespace

bool FiscalSale::OwnerLives(const WorkOwner& owner)
{
    return MayStillWork(WorkOwner::Of(owner));
}

QString FiscalSale::SalesStopped()
{
    return DataFolderLock::Lost();
}

bool FiscalSale::MayTouch(const Payment& payment, bool ownerAnswered)
{
    const QString lost = SalesStopped();
    if (!lost.isEmpty()) {
        // A payment that could not be read (negative id) is named by the id the sale was run for.
        const int id = payment.ID >= 0 ? payment.ID : outcome.localId;
        // This check comes first: with the lock lost nothing is touched, even after the operator
        // has answered.
        Notify(2, kLockLost.arg(id).arg(lost));
        if (context.log)
            context.log(LogEntryContainer(2, QStringLiteral("Fiscal sale of payment ID=[%1] not touched: this "
                                                            "program's data folder lock is lost (%2)")
                                                 .arg(id)
                                                 .arg(lost)));
        return false;
    }
    // ownerAnswered only matters when the owner cannot be told. A sale whose owner lives, or is on
    // another machine, is always refused and explained.
    if (payment.ID >= 0 && BegunByAnother(payment)) {
        // A program that can never be told ended leaves its sale to a
        // person, who answered for it.
        if (ownerAnswered && OwnerCannotBeTold(payment)) {
            if (context.log)
                context.log(LogEntryContainer(1, QStringLiteral("Fiscal sale of payment ID=[%1], begun by %2 (whether "
                                                                "it still runs cannot be told), settled by operator %3 "
                                                                "from the control tape")
                                                     .arg(payment.ID)
                                                     .arg(payment.FiscalSaleOwner.Stored(), context.userName)));
            return true;
        }
        TellBegunByAnother(payment);
        return false;
    }
    return true;
}

WorkOwner::State FiscalSale::OwnerState(const Payment& payment) const
{
    // The context may supply its own owner check; otherwise WorkOwner::Of decides.
    return context.ownerState ? context.ownerState(payment.FiscalSaleOwner) : WorkOwner::Of(payment.FiscalSaleOwner);
}

bool FiscalSale::BegunByAnother(const Payment& payment) const
{
    // Only a Started sale with a known owner that is not this process can belong to another
    // program. A sale in any other state never does.
    if (payment.FiscalSale != SaleState::Started || !payment.FiscalSaleOwner.IsKnown()
        || payment.FiscalSaleOwner.IsThisProcess())
        return false;
    return MayStillWork(OwnerState(payment));
}

bool FiscalSale::OwnerCannotBeTold(const Payment& payment) const
{
    // CannotTell is the only owner state an operator may settle from the tape; Lives and Elsewhere
    // are never settled here.
    return BegunByAnother(payment) && OwnerState(payment) == WorkOwner::State::CannotTell;
}

QString FiscalSale::BegunText(const Payment& payment)
{
    QString text = payment.FiscalSaleDate.toString(QStringLiteral("dd.MM.yyyy hh:mm"));
    // The workstation and process are added only for a known owner; otherwise the text is just the
    // date.
    if (payment.FiscalSaleOwner.IsKnown())
        text += QStringLiteral(", %1, процесс %2")
                    .arg(payment.FiscalSaleOwner.WorkstationText())
                    .arg(payment.FiscalSaleOwner.process);
    return text;
}

QString FiscalSale::BegunByAnotherText(const Payment& payment) const
{
    if (!BegunByAnother(payment))
        return QString();
    const WorkOwner::State state = OwnerState(payment);
    // The text is chosen by owner state: Elsewhere and CannotTell have their own, and any other
    // state gets kBegunByAnother.
    const QString& text = state == WorkOwner::State::Elsewhere    ? kBegunOnAnotherMachine
                          : state == WorkOwner::State::CannotTell ? kOwnerCannotBeTold
                                                                  : kBegunByAnother;
    return text.arg(payment.ID)
        .arg(payment.FiscalSaleDate.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
             payment.FiscalSaleOwner.WorkstationText())
        .arg(payment.FiscalSaleOwner.process);
}

QString FiscalSale::OwnerQuestion(const Payment& payment, bool onTape)
{
    QString text = QStringLiteral("Продажа платежа %1 на сумму %2 руб. начата %3 программой на рабочем месте %4 "
                                  "(процесс %5), и узнать, работает ли та программа, нельзя. Отмечайте продажу, только "
                                  "если убедились, что та программа ее не проводит (программа закрыта, ее компьютер "
                                  "выключен).\n\n")
                       .arg(payment.ID)
                       .arg(ReceiptPrinting::Money(payment.AcceptedAmount),
                            payment.FiscalSaleDate.toString(QStringLiteral("dd.MM.yyyy hh:mm")),
                            payment.FiscalSaleOwner.WorkstationText())
                       .arg(payment.FiscalSaleOwner.process);
    // onTape picks the closing question: mark the sale made without printing, or sell now.
    text += onTape ? QStringLiteral("Чек этой продажи найден на контрольной ленте? Продажа будет отмечена проведенной, "
                                    "второй чек не печатается.")
                   : QStringLiteral("Чека этой продажи нет на контрольной ленте? Продажа будет проведена сейчас.");
    return text;
}

void FiscalSale::TellBegunByAnother(const Payment& payment)
{
    const WorkOwner::State state = OwnerState(payment);
    Notify(2, BegunByAnotherText(payment));
    Log(QStringLiteral("Fiscal sale of payment ID=[%1] not touched: begun by %2, %3")
            .arg(payment.ID)
            .arg(payment.FiscalSaleOwner.Stored(),
                 state == WorkOwner::State::Elsewhere    ? QStringLiteral("a program of another machine")
                 : state == WorkOwner::State::CannotTell ? QStringLiteral("of which it cannot be told whether it still "
                                                                          "runs (no machine named; the operator may "
                                                                          "settle it from the control tape)")
                                                         : QStringLiteral("which still runs")));
}

FiscalSale::Outcome FiscalSale::LastOutcome()
{
    return g_lastOutcome;
}

void FiscalSale::End(Outcome::Kind kind, int code)
{
    // refusedForState is set only for a refusal that IskraWinDriver reads as caused by the
    // register's state.
    outcome.kind = kind;
    outcome.code = code;
    outcome.refusedForState = kind == Outcome::Refused && IskraWinDriver::RefusedForState(code);
}

int FiscalSale::SaleInProgress()
{
    return g_saleInProgress;
}

bool FiscalSale::ReceiptLeftOpen()
{
    return g_receiptLeftOpen;
}

FiscalSale::FiscalSale(Context context) : context(std::move(context))
{
}

FiscalSale::Context FiscalSale::ShellContext()
{
    Context context;
    ShellServices* shell = Shell();
    if (!shell)
        return context;
    // Without a shell, an empty Context is returned: every callback is empty and nothing is
    // stored, asked or shown.
    context.useIskraDevice = shell->Settings().UseIskraDevice;
    context.driver = shell->IskraDriver();
    context.userName = shell->CurrentUser().Name;
    context.readPayment = [shell](int localId) {
        // The core is fetched on each call. A core missing at call time reads as an empty Payment
        // here and as a failed change in record.
        ITavCore* core = shell->Core();
        return core ? core->GetPaymentByLocalID(localId) : Payment();
    };
    context.log = [shell](const LogEntryContainer& entry) { shell->Log(entry.level, entry.text); };
    context.notify = [shell](const LogEntryContainer& entry) { shell->UserNotifyNeeded(entry); };
    context.record = [shell](int localId, SaleState from, SaleState to) {
        ITavCore* core = shell->Core();
        // Returns false with no core, which Begin and SettleFromTape take as refusal.
        return core && core->ChangeFiscalSale(localId, from, to);
    };
    context.recordDated = [shell](int localId, SaleState from, SaleState to, const QDateTime& date) {
        ITavCore* core = shell->Core();
        return core && core->ChangeFiscalSaleDated(localId, from, to, date);
    };
    // "Да" sells: the default is "Нет".
    context.ask = [shell](const QString& title, const QString& text) {
        // With no dialogs the answer is "Нет".
        return shell->Dialogs() && shell->Dialogs()->AskDefaultNo(title, text);
    };
    return context;
}

int FiscalSale::Amount(const Payment& payment)
{
    // Kopecks, a fraction of a kopeck cut off.
    return int(std::trunc(payment.AcceptedAmount));
}

QString FiscalSale::RegisterText(const QString& text)
{
    // "|" parts the register's sale text into lines: outside text keeps to
    // its own line.
    QString line = ReceiptPrinting::PrintableLine(text);
    // For example "A|B" becomes "A/B".
    line.replace(QLatin1Char('|'), QLatin1Char('/'));
    return line;
}

QString FiscalSale::NumberText(const Payment& payment)
{
    // The first non-empty value of the payment data. Empty data gives empty text.
    const QStringList parts = payment.PaymentData.split(PaymentData::kSeparator, Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : RegisterText(parts.first());
}

QString FiscalSale::NameText(const Payment& payment)
{
    QString name = RegisterText(payment.ProviderName);
    // A name over 32 characters has its spaces turned into underscores; shorter names keep their
    // spaces.
    if (name.size() > 32)
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name;
}

QString FiscalSale::RepeatQuestion(const Payment& payment)
{
    const QString when = payment.FiscalSaleDate.toString(QStringLiteral("dd.MM.yyyy hh:mm"));
    const QString money = ReceiptPrinting::Money(payment.AcceptedAmount);
    // A question comes only for a Made or Started sale. An empty result for any other state means
    // nothing is asked.
    if (payment.FiscalSale == SaleState::Made)
        return QStringLiteral("Фискальная продажа платежа %1 на сумму %2 руб. уже проведена %3. Провести продажу "
                              "еще раз? Регистратор учтет платеж дважды.")
            .arg(payment.ID)
            .arg(money, when);
    if (payment.FiscalSale == SaleState::Started)
        return QStringLiteral("Фискальная продажа платежа %1 на сумму %2 руб. начата %3 и не завершена: проведена "
                              "ли она, неизвестно. Сверьте с контрольной лентой регистратора. Провести продажу?")
            .arg(payment.ID)
            .arg(money, when);
    return QString();
}

void FiscalSale::Log(const QString& text)
{
    if (context.log)
        context.log(LogEntryContainer(0, text));
}

void FiscalSale::Notify(int level, const QString& text)
{
    if (context.notify)
        context.notify(LogEntryContainer(level, text));
}

void FiscalSale::Disconnect()
{
    // The CloseDLL answer is logged first. A begun record then goes back to the state before the
    // sale: to Made through BackToMade, which keeps the first sale's date, and to any other state
    // through record.
    Log(QStringLiteral("Disconnect from result: %1").arg(context.driver->CloseDLL()));
    if (begunId >= 0) {
        const bool back = begunFrom == SaleState::Made
                              ? BackToMade(begunId)
                              : context.record && context.record(begunId, SaleState::Started, begunFrom);
        if (!back)
            Log(QStringLiteral("Fiscal sale of payment ID=[%1] stays recorded as begun").arg(begunId));
    }
    // Cleared so a second Disconnect in the same run does not roll the record back again.
    begunId = -1;
}

bool FiscalSale::BackToMade(int localId)
{
    if (localId < 0)
        return false;
    // Going back to Made restores the first sale's date when there is one and recordDated exists;
    // otherwise record is used.
    if (begunFrom == SaleState::Made && madeAt.isValid() && context.recordDated)
        return context.recordDated(localId, SaleState::Started, SaleState::Made, madeAt);
    return context.record && context.record(localId, SaleState::Started, SaleState::Made);
}

bool FiscalSale::Begin(int localId, SaleState before)
{
    // A refused change leaves the sale unbegun, and RunHeld reports it as begun elsewhere. Without
    // a record callback nothing is recorded and begunId stays -1, so Disconnect has nothing to
    // roll back.
    if (context.record && !context.record(localId, before, SaleState::Started))
        return false;
    if (context.record) {
        begunId = localId;
        begunFrom = before;
    }
    return true;
}

void FiscalSale::Fail(int code)
{
    // The outcome is set before the notice and the disconnect, so the rollback in Disconnect
    // follows a known refusal.
    End(Outcome::Refused, code);
    Notify(2, QStringLiteral("Ошибка при печати чека. %1").arg(IskraWinDriver::ErrorText(code)));
    Disconnect();
}

bool FiscalSale::Passed(int result, const char* logStep)
{
    Log(QStringLiteral("%1 result: %2").arg(QLatin1String(logStep)).arg(result));
    // Only 0 passes; any other answer goes to Stopped.
    if (result == 0)
        return true;
    Stopped(result);
    return false;
}

void FiscalSale::Stopped(int code)
{
    // Before a receipt is opened, every failure is a plain refusal. After it, only an answer that
    // Classify reads as Refused counts as one.
    if (!receiptOpened || IskraWinDriver::Classify(code) == IskraWinDriver::Answer::Refused) {
        // Refused, nothing done: the register did not close the receipt,
        // which it still holds open.
        if (receiptOpened)
            g_receiptLeftOpen = true;
        Fail(code);
        return;
    }
    // Not a refusal: the register may have done what it was asked, the
    // closing of the receipt included when it was sent. The sale stays
    // begun, never made again unasked.
    End(Outcome::Unknown, code);
    // begunId is cleared before Disconnect, so the record stays Started rather than being rolled
    // back.
    const int id = outcome.localId;
    const bool recorded = begunId >= 0;
    begunId = -1;
    if (context.log)
        context.log(LogEntryContainer(2, QStringLiteral("Fiscal sale of payment ID=[%1]: the register answered %2 to "
                                                        "the %3, which is no refusal: outcome unknown, %4")
                                             .arg(id)
                                             .arg(code)
                                             .arg(closeSent ? QStringLiteral("close of the receipt")
                                                            : QStringLiteral("step before the close"),
                                                  recorded ? QStringLiteral("left begun")
                                                           : QStringLiteral("not recorded"))));
    // closeSent picks the message: after the close was sent the receipt may be printed; before it,
    // none was printed but one may be open.
    if (closeSent) {
        Notify(1, kOutcomeUnknown.arg(id).arg(IskraWinDriver::ErrorText(code)));
    } else {
        // The close was never sent: no receipt was printed, one may be open.
        g_receiptLeftOpen = true;
        Notify(1, kNotClosed.arg(id).arg(step, IskraWinDriver::ErrorText(code)));
    }
    Disconnect();
}

bool FiscalSale::SettleFromTape(int localId, bool onTape, bool ownerAnswered)
{
    // No settling while a sale runs in this process: the busy notice names both payments.
    if (g_saleInProgress >= 0) {
        Notify(1, kRegisterBusy.arg(localId).arg(g_saleInProgress));
        return false;
    }
    const Payment payment = context.readPayment ? context.readPayment(localId) : Payment();
    // Only a Started sale can be settled, and only when there is a record callback to store the
    // result.
    if (payment.ID < 0 || payment.FiscalSale != SaleState::Started || !context.record) {
        Notify(1, QStringLiteral("Продажа платежа %1 не начата: сверять с контрольной лентой нечего").arg(localId));
        return false;
    }
    if (!MayTouch(payment, ownerAnswered))
        return false;
    if (onTape) {
        // On the tape: Started becomes Made and nothing is printed.
        if (!context.record(localId, SaleState::Started, SaleState::Made))
            return false;
        if (context.log)
            context.log(LogEntryContainer(
                1, QStringLiteral("Fiscal sale of payment ID=[%1] found on the control tape by operator %2 at %3: "
                                  "recorded as made")
                       .arg(localId)
                       .arg(context.userName, QDateTime::currentDateTime().toString(Qt::ISODate))));
        return true;
    }
    // Not on the tape: Started becomes Owed, and when the register is in use the sale runs at once
    // through Run's own checks.
    if (!context.record(localId, SaleState::Started, SaleState::Owed))
        return false;
    if (context.log)
        context.log(LogEntryContainer(1, QStringLiteral("Fiscal sale of payment ID=[%1] not on the control tape "
                                                        "(operator %2 at %3): owed again")
                                             .arg(localId)
                                             .arg(context.userName,
                                                  QDateTime::currentDateTime().toString(Qt::ISODate))));
    if (context.useIskraDevice)
        Run(localId);
    return true;
}

FiscalSale::Outcome FiscalSale::Run(int localId)
{
    // The outcome is reset on each run. With the register off it is returned with only the local
    // id set.
    outcome = Outcome();
    outcome.localId = localId;
    if (!context.useIskraDevice)
        return outcome;
    // One sale at a time: a caller that comes while a message of a sale is
    // on screen starts nothing.
    if (g_saleInProgress >= 0) {
        // The same id means this sale is already running here. Another id means the register is
        // busy with that sale.
        if (g_saleInProgress == localId)
            Notify(2, kBegunElsewhere.arg(localId));
        else
            Notify(1, kRegisterBusy.arg(localId).arg(g_saleInProgress));
        Log(QStringLiteral("Fiscal sale of payment ID=[%1] not started: the sale of payment ID=[%2] is in progress")
                .arg(localId)
                .arg(g_saleInProgress));
        // The last outcome is updated even when no sale was started.
        End(Outcome::NotStarted);
        g_lastOutcome = outcome;
        return outcome;
    }
    {
        Hold hold(localId);
        // NotStarted is preset, so any early return inside RunHeld reports NotStarted. The Hold
        // ends before g_lastOutcome is set.
        End(Outcome::NotStarted);
        RunHeld(localId);
    }
    g_lastOutcome = outcome;
    return outcome;
}

bool FiscalSale::Connect(int* session)
{
    IskraWinDriver* driver = context.driver;
    *session = 0;
    // Nothing is tried without both a port and a rate; the answer is then whatever IsOpened says.
    if (!driver->GetPort().isEmpty() && !driver->GetBaudrate().isEmpty()) {
        Log(QStringLiteral("Iskra device inited: %1").arg(Flag(driver->Init())));
        // Exceptions from the driver are caught and logged, and the connection is then judged by
        // IsOpened alone.
        try {
            const int result = driver->OpenDLLPlus(context.userName, driver->GetOperPass(), driver->GetPort(),
                                                   driver->GetBaudrate(), 1);
            Log(QStringLiteral("Iskra device connected: %1. Result code: %2").arg(Flag(driver->IsOpened())).arg(result));
            // The session answer comes from StartSeans only when OpenDLLPlus returned 0; otherwise
            // it stays 0.
            if (result == 0) {
                *session = driver->StartSeans();
                Log(QStringLiteral("Start seance result code: %1").arg(*session));
            }
        } catch (...) {
            if (context.log)
                context.log(LogEntryContainer(2, "Critical error occured while connecting to iskra device"));
        }
    }
    return driver->IsOpened();
}

FiscalSale::Document FiscalSale::CheckRegister()
{
    IskraWinDriver* driver = context.driver;
    // Synchronous, no message on the way: no other caller can come between.
    if (!context.useIskraDevice || !driver || !driver->IsConfigured() || g_saleInProgress >= 0)
        return Document::Unknown;
    int session = 0;
    if (!Connect(&session))
        return Document::Unknown;
    int state = 0;
    int document = -1;
    const int result = driver->GetStatusPlus(&state, &document);
    Log(QStringLiteral("Register status result: %1, document state: %2").arg(result).arg(document));
    Log(QStringLiteral("Disconnect from result: %1").arg(driver->CloseDLL()));
    // Only document codes 0 to 2 are trusted: 0 means no receipt, 1 or 2 an open one. Any other
    // answer gives Unknown and leaves the flag as it was.
    if (result != 0 || document < 0 || document > 2)
        return Document::Unknown;
    g_receiptLeftOpen = document != 0;
    return document != 0 ? Document::ReceiptOpen : Document::NoReceipt;
}

void FiscalSale::RunHeld(int localId)
{
    IskraWinDriver* driver = context.driver;
    if (!driver) {
        Notify(1, QStringLiteral("Печать чека невозможна, драйвер устройства не загружен"));
        return;
    }
    if (!driver->IsConfigured()) {
        Notify(1, QStringLiteral("Печать чека невозможна, драйвер устройства не настроен"));
        return;
    }
    // A section that is no number is refused before the register is touched,
    // so no receipt is left open.
    const QString section = driver->GetSectionId();
    bool sectionValid = true;
    // An empty section gives 0 and the default-section path; "12" gives 12; "1a" is invalid and
    // refused.
    const int sectionNumber = section.isEmpty() ? 0 : section.toInt(&sectionValid, 10);
    if (!sectionValid) {
        Notify(2, QStringLiteral("В настройках приложения указан некорректный номер секции"));
        return;
    }

    const Payment seen = context.readPayment ? context.readPayment(localId) : Payment();
    // A sale another program began and still works on is its own; none is
    // made while this program's lock on the folder is lost.
    if (!MayTouch(seen))
        return;
    // A payment the server refused is sold only on the operator's word,
    // asked as the journal's "Чек" asks ("Нет" the default).
    if (seen.ID >= 0 && RefusedByServer(seen)) {
        if (!context.ask || !context.ask(kRefusedTitle, RefusedQuestion(seen))) {
            Log(QStringLiteral("Fiscal sale of refused payment ID=[%1] not made").arg(localId));
            return;
        }
        Log(QStringLiteral("Operator confirmed the fiscal sale of refused payment ID=[%1]").arg(localId));
    }
    // A sale already made or begun is made again only on the operator's word,
    // asked before the register is touched; the sale then goes on from the
    // state the operator saw.
    const SaleState before = seen.ID >= 0 ? seen.FiscalSale : SaleState::None;
    // Kept so that a repeated sale rolled back to Made gets its first date back.
    madeAt = before == SaleState::Made ? seen.FiscalSaleDate : QDateTime();
    const QString question = seen.ID >= 0 ? RepeatQuestion(seen) : QString();
    if (!question.isEmpty()) {
        if (!context.ask || !context.ask(kRepeatTitle, question)) {
            Log(QStringLiteral("Fiscal sale of payment ID=[%1] not repeated").arg(localId));
            return;
        }
        Log(QStringLiteral("Operator confirmed another fiscal sale of payment ID=[%1]").arg(localId));
    }

    // The register's answer to the start of the session: a refusal (a Z
    // report due, the clock moved by more than a day) is the reason the sale
    // cannot go on, and the operator is told that reason, not the "session
    // needed" the next step would give.
    int session = 0;
    if (!Connect(&session)) {
        Notify(1, QStringLiteral("Печать чека невозможна, отсутствует связь с устройством"));
        return;
    }
    // A non-zero session answer is the register's refusal code, reported through Fail.
    if (session != 0) {
        Fail(session);
        return;
    }

    // The payment is read before a receipt is opened, so a missing one opens
    // nothing on the register.
    const Payment payment = context.readPayment ? context.readPayment(localId) : Payment();
    if (payment.ID < 0) {
        Notify(2, QStringLiteral("Ошибка при печати чека. Платеж %1 не найден").arg(localId));
        Disconnect();
        return;
    }

    // The sale is on record as begun before the register can hold it: a stop
    // from here on leaves it known as unfinished, never as not made.
    if (!Begin(payment.ID, before)) {
        Notify(2, kBegunElsewhere.arg(payment.ID));
        Disconnect();
        return;
    }

    // The opening answer decides the first branch: journal full, a document left open, another
    // failure, or opened.
    int result = driver->StartReceipt(0, 2, driver->GetRoomId(), driver->GetPlaceId(), driver->GetAccountId());
    Log(QStringLiteral("Open receipt result: %1").arg(result));
    // When the journal is full, the e-journal is printed once and the opening is retried once.
    if (result == kJournalFull) {
        const int journal = driver->PrintEjournal();
        Log(QStringLiteral("PrintEJournal result: %1").arg(journal));
        if (journal != 0) {
            // Refused with the journal's code; Disconnect rolls the begun record back.
            End(Outcome::Refused, journal);
            Notify(2, QStringLiteral("Ошибка при печати чека, команда печати электронного журнала завершилась с "
                                     "ошибкой: %1")
                          .arg(journal));
            Disconnect();
            return;
        }
        result = driver->StartReceipt(0, 2, driver->GetRoomId(), driver->GetPlaceId(), driver->GetAccountId());
        Log(QStringLiteral("Open receipt result after printing e-journal: %1").arg(result));
    }
    // The message tells the operator to cancel the open receipt on the register; Disconnect rolls
    // the record back.
    if (result == kDocumentState) {
        // A receipt left open (a sale stopped after its receipt opened, in
        // this run or one before): named, with what to do on the register.
        g_receiptLeftOpen = true;
        End(Outcome::Refused, result);
        Notify(2, kReceiptLeftOpen.arg(payment.ID));
        Disconnect();
        return;
    }
    if (result != 0) {
        // No close can follow an unopened receipt, so nothing was sold; an
        // answer that is no refusal may still have left one open.
        if (IskraWinDriver::Classify(result) != IskraWinDriver::Answer::Refused)
            g_receiptLeftOpen = true;
        Fail(result);
        return;
    }
    // Once the receipt is open, failures go through Classify in Stopped.
    g_receiptLeftOpen = false;
    receiptOpened = true;

    const int amount = Amount(payment);
    const QString name = NameText(payment);
    const QString number = NumberText(payment);
    // Each step name is used by kNotClosed when an answer to that step is no refusal.
    step = QStringLiteral("строка продажи");
    // With no section, ItemReceiptPlus sells into the default section. Otherwise
    // ItemDepReceiptPlus sells into the numbered one, and "|" splits its text into the operator
    // line and the phone line.
    if (section.isEmpty()) {
        // Once per import run: every sale of it goes to the same section.
        if (g_sectionNoticeScopes == 0 || !g_sectionNoticeShown)
            Notify(2, kNoSection);
        else
            Log(QStringLiteral("Sale of payment ID=[%1] in the default section").arg(localId));
        g_sectionNoticeShown = true;
        result = driver->ItemReceiptPlus(QStringLiteral("Оператор: %1").arg(name), QString(), QString(), section,
                                         QStringLiteral("Номер телефона: %1").arg(number), amount, 1000, 1);
    } else {
        result = driver->ItemDepReceiptPlus(sectionNumber, 1, amount, 1000, QString(), QString(),
                                            QStringLiteral("Оператор: %1|Номер телефона: %2").arg(name, number));
    }
    // Each step runs only when the one before it passed.
    if (!Passed(result, "Sale"))
        return;
    step = QStringLiteral("итог чека");
    if (!Passed(driver->TotalReceipt(), "Receipt total"))
        return;
    step = QStringLiteral("оплата");
    if (!Passed(driver->TenderReceipt(0, amount, QString()), "Tender receipt"))
        return;
    step = QStringLiteral("закрытие чека");
    // Set before the close is sent, so a lost answer to it is reported as a receipt that may be
    // printed.
    closeSent = true;
    if (!Passed(driver->CloseReceipt(), "Receipt close"))
        return;
    End(Outcome::Made);
    // begunId is -1 when there is no record callback, and then nothing is written.
    if (begunId >= 0) {
        const int id = begunId;
        begunId = -1;
        if (!BackToMade(id)) {
            // Printed, and the record still says begun: the operator settles
            // it from the tape, never sells it again.
            if (context.log)
                context.log(LogEntryContainer(1, QStringLiteral("Fiscal sale of payment ID=[%1] made (its receipt "
                                                                "closed) but not recorded as made: left begun")
                                                     .arg(id)));
            Notify(1, kMadeNotRecorded.arg(id));
        }
    }
    // begunId is already -1 here, so Disconnect only closes the connection.
    Disconnect();
}
