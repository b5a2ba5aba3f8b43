#include "fiscalsale.h"

#include <cmath>

#include "iskrawindriver.h"
#include "receiptprinting.h"
#include "itavcore.h"
#include "shellservices.h"

namespace {

const QString kFieldSeparator = QStringLiteral("&#x9;");

QString Flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

FiscalSale::FiscalSale(Context context) : context(std::move(context))
{
}

FiscalSale::Context FiscalSale::ShellContext()
{
    Context context;
    ShellServices* shell = Shell();
    if (!shell)
        return context;
    context.useIskraDevice = shell->Settings().UseIskraDevice;
    context.driver = shell->IskraDriver();
    context.userName = shell->CurrentUser().Name;
    context.readPayment = [shell](int localId) {
        ITavCore* core = shell->Core();
        return core ? core->GetPaymentByLocalID(localId) : Payment();
    };
    context.log = [shell](const LogEntryContainer& entry) { shell->Log(entry.level, entry.text); };
    context.notify = [shell](const LogEntryContainer& entry) { shell->UserNotifyNeeded(entry); };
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
    line.replace(QLatin1Char('|'), QLatin1Char('/'));
    return line;
}

QString FiscalSale::NumberText(const Payment& payment)
{
    const QStringList parts = payment.PaymentData.split(kFieldSeparator, Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : RegisterText(parts.first());
}

QString FiscalSale::NameText(const Payment& payment)
{
    QString name = RegisterText(payment.ProviderName);
    if (name.size() > 32)
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name;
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
    Log(QStringLiteral("Disconnect from result: %1").arg(context.driver->CloseDLL()));
}

void FiscalSale::Fail(int code)
{
    Notify(2, QStringLiteral("Ошибка при печати чека. %1").arg(IskraWinDriver::ErrorText(code)));
    Disconnect();
}

bool FiscalSale::Passed(int result, const char* step)
{
    Log(QStringLiteral("%1 result: %2").arg(QLatin1String(step)).arg(result));
    if (result == 0)
        return true;
    Fail(result);
    return false;
}

void FiscalSale::Run(int localId)
{
    if (!context.useIskraDevice)
        return;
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
    const int sectionNumber = section.isEmpty() ? 0 : section.toInt(&sectionValid, 10);
    if (!sectionValid) {
        Notify(2, QStringLiteral("В настройках приложения указан некорректный номер секции"));
        return;
    }

    // The register's answer to the start of the session: a refusal (a Z
    // report due, the clock moved by more than a day) is the reason the sale
    // cannot go on, and the operator is told that reason, not the "session
    // needed" the next step would give.
    int session = 0;
    if (!driver->GetPort().isEmpty() && !driver->GetBaudrate().isEmpty()) {
        Log(QStringLiteral("Iskra device inited: %1").arg(Flag(driver->Init())));
        try {
            const int result = driver->OpenDLLPlus(context.userName, driver->GetOperPass(), driver->GetPort(),
                                                   driver->GetBaudrate(), 1);
            Log(QStringLiteral("Iskra device connected: %1. Result code: %2").arg(Flag(driver->IsOpened())).arg(result));
            if (result == 0) {
                session = driver->StartSeans();
                Log(QStringLiteral("Start seance result code: %1").arg(session));
            }
        } catch (...) {
            if (context.log)
                context.log(LogEntryContainer(2, "Critical error occured while connecting to iskra device"));
        }
    }
    if (!driver->IsOpened()) {
        Notify(1, QStringLiteral("Печать чека невозможна, отсутствует связь с устройством"));
        return;
    }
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

    int result = driver->StartReceipt(0, 2, driver->GetRoomId(), driver->GetPlaceId(), driver->GetAccountId());
    Log(QStringLiteral("Open receipt result: %1").arg(result));
    if (result == kJournalFull) {
        const int journal = driver->PrintEjournal();
        Log(QStringLiteral("PrintEJournal result: %1").arg(journal));
        if (journal != 0) {
            Notify(2, QStringLiteral("Ошибка при печати чека, команда печати электронного журнала завершилась с "
                                     "ошибкой: %1")
                          .arg(journal));
            Disconnect();
            return;
        }
        result = driver->StartReceipt(0, 2, driver->GetRoomId(), driver->GetPlaceId(), driver->GetAccountId());
        Log(QStringLiteral("Open receipt result after printing e-journal: %1").arg(result));
    }
    if (result != 0) {
        Fail(result);
        return;
    }

    const int amount = Amount(payment);
    const QString name = NameText(payment);
    const QString number = NumberText(payment);
    if (section.isEmpty()) {
        Notify(2, QStringLiteral("В настройках приложения не указан номер секции, продажа будет произведена в "
                                 "секцию по умолчанию"));
        result = driver->ItemReceiptPlus(QStringLiteral("Оператор: %1").arg(name), QString(), QString(), section,
                                         QStringLiteral("Номер телефона: %1").arg(number), amount, 1000, 1);
    } else {
        result = driver->ItemDepReceiptPlus(sectionNumber, 1, amount, 1000, QString(), QString(),
                                            QStringLiteral("Оператор: %1|Номер телефона: %2").arg(name, number));
    }
    // Each step runs only when the one before it passed.
    if (!Passed(result, "Sale") || !Passed(driver->TotalReceipt(), "Receipt total")
        || !Passed(driver->TenderReceipt(0, amount, QString()), "Tender receipt")
        || !Passed(driver->CloseReceipt(), "Receipt close"))
        return;
    Disconnect();
}
