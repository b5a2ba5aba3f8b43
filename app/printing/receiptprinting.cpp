/*
 * Builds a payment's receipt in three layouts: HTML for the system print dialog, plain text for a
 * non-fiscal driver print, and a fiscal text with its amount and item for a fiscal driver receipt.
 * It then sends the receipt down the road ChooseRoad picks. Collect gathers the payment, provider,
 * agent and installation texts through the shell, and Printable strips control characters from
 * every outside text before any layout uses it. On the fiscal driver road, Print allows one sale
 * at a time, asks the operator about refused or repeated sales, and moves the payment's sale state
 * to Started and then on according to the driver's outcome.
 */
#include "receiptprinting.h"

#include <QPrintDialog>
#include <QPrinter>
#include <QTextEdit>

#include "InstallSettings.h"
#include "devicedrivers.h"
#include "fiscalsale.h"
#include "itavcore.h"
#include "operatordialogs.h"
#include "paymentfield.h"
#include "printingconfigmanager.h"
#include "printoutcome.h"
#include "printsystem.h"
#include "shellservices.h"
#include "common/paymentdata.h"

const QString ReceiptPrinting::kSelectPayment = QStringLiteral("Выберите платеж для печати чека");
const QString ReceiptPrinting::kNotReady = QStringLiteral("Печать чека невозможна, система печати не готова");
const QString ReceiptPrinting::kSent = QStringLiteral("Чек успешно отправлен на печать");
const QString ReceiptPrinting::kFailed = QStringLiteral("Ошибка при печати чека");
const QString ReceiptPrinting::kDialogTitle = QStringLiteral("Печать квитанции об оплате");

namespace {

const QString kSystem = QStringLiteral("Система электронных платежей Corvane");
const QString kKeep = QStringLiteral("Сохраняйте квитанцию до зачисления");
const QString kFunds = QStringLiteral("денежных средств на Ваш счет.");
const QString kThanks = QStringLiteral("************* СПАСИБО! *************");

// Only the HTML layout escapes; the plain layouts print their text as it is.
QString Escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// Every line followed by the separator, the last one too.
QString Lines(const QStringList& lines, const QString& separator)
{
    QString text;
    for (const QString& line : lines)
        text += line + separator;
    return text;
}

QString Details(const ReceiptPrinting::Receipt& receipt, const QString& separator, bool html)
{
    QString text;
    // Each detail line is escaped only for HTML. For example, separator "<br>" and two details
    // give "a: 1<br>b: 2<br>", with the separator after the last line too.
    for (const QString& line : ReceiptPrinting::DetailLines(receipt.payment.PaymentData, receipt.provider.PaymentFields))
        text += (html ? Escaped(line) : line) + separator;
    return text;
}

QString Message(const ReceiptPrinting::Receipt& receipt, const QString& separator, bool html)
{
    // The message is wrapped to kMessageWidth (36) columns before it is escaped, so an entity such
    // as &amp; neither counts toward the width nor gets split by it.
    QStringList lines = ReceiptPrinting::WrapLines(receipt.provider.ReceiptMessage, ReceiptPrinting::kMessageWidth);
    if (html)
        for (QString& line : lines)
            line = Escaped(line);
    // Unlike Details, the message gets no trailing separator; the callers add one.
    return lines.join(separator);
}

QString Date(const Payment& payment, const char* format)
{
    return payment.DateCreated.toString(QLatin1String(format));
}

// A plain-text receipt from the system's name down to the provider line, the
// date written as `dateFormat`.
QString PlainHead(const ReceiptPrinting::Receipt& r, const char* dateFormat)
{
    // Shared by NonFiscalText and FiscalText. Unlike the HTML layout, it prints the agent's name
    // and tax code without captions and leaves out the address, the working hours and the support
    // line.
    const Payment& payment = r.payment;
    const QString nl = QStringLiteral("\n");
    QString text;
    text += kSystem + nl;
    text += r.header.webAddresses + nl;
    text += QStringLiteral("Телефон системы: ") + r.header.supportPhone + nl;
    text += nl;
    text += r.agent.Name + nl;
    text += r.agent.TaxCode + nl;
    text += QStringLiteral("Номер терминала: ") + r.pointId + nl;
    text += QStringLiteral("Дата: ") + Date(payment, dateFormat) + QStringLiteral(" Время: ")
            + Date(payment, "hh:mm:ss") + nl;
    text += QStringLiteral("Принято:.............") + ReceiptPrinting::Accepted(payment) + QStringLiteral(" руб.") + nl;
    text += QStringLiteral("Комиссия:............") + ReceiptPrinting::Commission(payment) + QStringLiteral(" руб.") + nl;
    text += QStringLiteral("К зачислению:......") + ReceiptPrinting::Credited(payment) + QStringLiteral(" руб.") + nl;
    text += QStringLiteral("Оператор: ") + payment.ProviderName + nl;
    return text;
}

} // namespace

QStringList ReceiptPrinting::WrapLines(const QString& text, int width)
{
    QStringList lines;
    QString rest = text;
    // With a width below 1 the loop below could make no progress, so the text comes back as a
    // single line.
    if (width < 1)
        return {text};
    while (rest.size() > width) {
        // The search runs backward from index `width`, so a blank exactly at the width still fits.
        // For example, "ab cd" at width 2 finds the blank at 2 and gives "ab" and "cd".
        const int blank = int(rest.lastIndexOf(QLatin1Char(' '), width));
        // A blank at index 0 is not used, since breaking there would give an empty line; the text
        // is cut hard at the width instead.
        if (blank > 0) {
            lines.append(rest.left(blank));
            rest = rest.mid(blank + 1);
        } else {
            lines.append(rest.left(width));
            rest = rest.mid(width);
        }
    }
    // The remainder always ends the list, so the result is never empty; an empty text gives one
    // empty line.
    lines.append(rest);
    return lines;
}

QString ReceiptPrinting::WrapText(const QString& text, const QString& separator, int width)
{
    return WrapLines(text, width).join(separator);
}

QStringList ReceiptPrinting::DetailLines(const QString& paymentData, const QString& paymentFields)
{
    // No data gives no lines, rather than the single empty value that split would produce.
    if (paymentData.isEmpty())
        return {};
    const QStringList values = paymentData.split(PaymentData::kSeparator, Qt::KeepEmptyParts);
    const QStringList fields = PaymentFieldDefinition::Lines(paymentFields);
    QStringList lines;
    for (int i = 0; i < values.size(); ++i) {
        // Field definitions pair with values by position. A tab-separated definition with at least
        // four parts supplies its fourth part as the caption. For example, two values with one
        // four-part definition give "caption: first value" followed by the second value alone.
        const QStringList parts = i < fields.size() ? fields.at(i).split(QLatin1Char('\t'), Qt::KeepEmptyParts)
                                                    : QStringList();
        if (parts.size() >= 4)
            lines.append(QStringLiteral("%1: %2").arg(PrintableLine(parts.at(3)), PrintableLine(values.at(i))));
        else
            lines.append(PrintableLine(values.at(i)));
    }
    return lines;
}

QString ReceiptPrinting::FormatPaymentDetails(const Payment& payment, const QString& paymentFields,
                                              const QString& separator)
{
    return Lines(DetailLines(payment.PaymentData, paymentFields), separator);
}

QString ReceiptPrinting::Money(double kopecks)
{
    // Amounts are held in kopecks; for example, 12345 gives "123.45".
    return QString::asprintf("%.2f", kopecks / 100.0);
}

QString ReceiptPrinting::Accepted(const Payment& payment)
{
    return Money(payment.AcceptedAmount);
}

QString ReceiptPrinting::Commission(const Payment& payment)
{
    // The commission is what was accepted but not accounted, plus Cost. For example, accepted
    // 10000, accounted 9500 and cost 100 give 600, printed as "6.00".
    return Money(payment.AcceptedAmount - payment.AccountedAmount + double(payment.Cost));
}

QString ReceiptPrinting::Credited(const Payment& payment)
{
    // The credited amount is the accounted amount less Cost. With the numbers above that is 9400,
    // printed as "94.00", so Commission and Credited add up to Accepted.
    return Money(payment.AccountedAmount - double(payment.Cost));
}

QString ReceiptPrinting::AddressBlock(const QString& address)
{
    const QString text = QStringLiteral("Адрес: ") + address;
    // Past 33 characters the line is cut once, at 31, with a hyphen; the second part is not cut
    // again however long it is. Escaping after the cut keeps entities whole.
    if (text.size() > 33)
        return Escaped(text.left(31)) + QStringLiteral("-<br/>") + Escaped(text.mid(31)) + QStringLiteral("<br/>");
    return Escaped(text) + QStringLiteral("<br/>");
}

QString ReceiptPrinting::HtmlReceipt(const Receipt& receipt)
{
    const Receipt r = Printable(receipt);
    const QString br = QStringLiteral("<br/>");
    const QString sep = QStringLiteral("<br>");
    QString html;
    html += QStringLiteral("*********** Кассовый чек ***********") + br;
    html += kSystem + br;
    html += Escaped(r.header.webAddresses) + br;
    html += QStringLiteral("Телефон системы: ") + Escaped(r.header.supportPhone) + br;
    html += br;
    html += QStringLiteral("Агент: ") + Escaped(r.agent.Name) + br;
    html += QStringLiteral("ИНН: ") + Escaped(r.agent.TaxCode) + br;
    html += AddressBlock(r.agent.Address) + QStringLiteral("Время работы: ") + Escaped(r.agent.PhoneTime) + br;
    html += QStringLiteral("Номер терминала: ") + Escaped(r.pointId) + br;
    html += QStringLiteral("Дата: ") + Date(r.payment, "dd-MM-yyyy") + QStringLiteral(" Время: ")
            + Date(r.payment, "hh:mm:ss") + br;
    html += QStringLiteral("Принято:.............") + Accepted(r.payment) + QStringLiteral(" руб.") + br;
    html += QStringLiteral("Комиссия:............") + Commission(r.payment) + QStringLiteral(" руб.") + br;
    html += QStringLiteral("К зачислению:......") + Credited(r.payment) + QStringLiteral(" руб.") + br;
    html += QStringLiteral("Оператор: ") + Escaped(r.payment.ProviderName) + br;
    html += br;
    html += QStringLiteral("<b>Служба поддержки: ") + Escaped(r.agent.Phone) + QStringLiteral("</b>") + br;
    html += br;
    // Details already end each line with sep, so this br leaves a blank line before the operation
    // code.
    html += Details(r, sep, true) + br;
    html += QStringLiteral("Код операции: ") + QString::number(r.payment.ID) + br;
    html += Escaped(r.checkText) + br;
    html += Message(r, sep, true) + br;
    html += br;
    html += kKeep + QStringLiteral("<br />");
    html += kFunds + br;
    html += kThanks + br;
    return html;
}

QString ReceiptPrinting::NonFiscalText(const Receipt& receipt)
{
    const Receipt r = Printable(receipt);
    const QString nl = QStringLiteral("\n");
    QString text;
    text += QStringLiteral("************* Кассовый чек *************") + nl;
    // The non-fiscal text dates as dd-MM-yyyy and the fiscal one as dd:MM:yy. Only the non-fiscal
    // text carries the title line.
    text += PlainHead(r, "dd-MM-yyyy");
    text += Details(r, nl, false) + nl;
    text += QStringLiteral("Код операции: ") + QString::number(r.payment.ID) + nl;
    text += r.checkText + nl;
    text += Message(r, nl, false) + nl;
    text += nl;
    text += kKeep + nl + kFunds + nl + kThanks + nl;
    return text;
}

QString ReceiptPrinting::FiscalText(const Receipt& receipt)
{
    const Receipt r = Printable(receipt);
    const QString nl = QStringLiteral("\n");
    // The fiscal text puts the operation code before the details and has no blank line before the
    // closing lines.
    QString text = PlainHead(r, "dd:MM:yy");
    text += QStringLiteral("Код операции: ") + QString::number(r.payment.ID) + nl;
    text += Details(r, nl, false) + nl;
    text += r.checkText + nl;
    text += Message(r, nl, false) + nl;
    text += kKeep + nl + kFunds + nl + kThanks + nl;
    return text;
}

FiscalReceiptData ReceiptPrinting::FiscalData(const Receipt& receipt)
{
    FiscalReceiptData data;
    // The sale is for the whole accepted amount, in kopecks as stored, with the provider's name
    // cleaned here because this function reads the receipt as given.
    data.amount = receipt.payment.AcceptedAmount;
    data.itemText = PrintableLine(receipt.payment.ProviderName);
    data.receiptText = FiscalText(receipt);
    data.flag = true;
    return data;
}

ReceiptPrinting::Road ReceiptPrinting::ChooseRoad(bool useSystemPrinting, bool useIskraDevice, int printSystemState,
                                                  int printMode)
{
    // The settings come first: the system printer wins over the register, and either one is used
    // whatever the print system's state. Only the driver roads need the state to be Ready.
    if (useSystemPrinting)
        return Road::SystemPrinter;
    if (useIskraDevice)
        return Road::FiscalSale;
    if (printSystemState != PrintSystem::Ready)
        return Road::NotReady;
    // Any print mode other than NonFiscal (2) picks the fiscal receipt.
    return printMode == PrintingConfigManager::NonFiscal ? Road::DriverText : Road::DriverFiscal;
}

QString ReceiptPrinting::PrintableCheckText(const QString& text)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Kept unchanged: LF, ASCII 0x20 to 0x7E, and everything above 0x9F, so non-Latin letters
        // stay.
        const char16_t c = text.at(i).unicode();
        // A CR also takes the place of an LF that follows it, so "a\r\nb" and "a\rb" both become
        // "a\nb".
        if (c == u'\r') {
            clean += QLatin1Char('\n');
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == u'\t') {
            clean += QLatin1Char(' ');
        } else if (c == u'\n' || (c >= 0x20 && c < 0x7f) || c > 0x9f) {
            clean += QChar(c);
        }
    }
    return clean;
}

QString ReceiptPrinting::PrintableLine(const QString& text)
{
    QString line = PrintableCheckText(text);
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

ReceiptPrinting::Receipt ReceiptPrinting::Printable(const Receipt& receipt)
{
    // PaymentData is flattened to one line before DetailLines splits it, so a line end inside a
    // value cannot start a receipt line. checkText was already cleaned in Collect, and cleaning it
    // again changes nothing.
    Receipt r = receipt;
    r.payment.ProviderName = PrintableLine(r.payment.ProviderName);
    r.payment.PaymentData = PrintableLine(r.payment.PaymentData);
    r.provider.Name = PrintableLine(r.provider.Name);
    r.provider.ReceiptMessage = PrintableCheckText(r.provider.ReceiptMessage);
    for (QString* field : {&r.agent.Name, &r.agent.Address, &r.agent.TaxCode, &r.agent.Phone, &r.agent.PhoneTime,
                           &r.pointId, &r.header.webAddresses, &r.header.supportPhone})
        *field = PrintableLine(*field);
    r.checkText = PrintableCheckText(r.checkText);
    return r;
}

ReceiptPrinting::Receipt ReceiptPrinting::Collect(int localId)
{
    Receipt receipt;
    ShellServices* shell = Shell();
    // Without a shell or a core, the receipt comes back default-built with nothing filled in.
    ITavCore* core = shell ? shell->Core() : nullptr;
    if (!core)
        return receipt;
    // The provider is looked up by the payment's own ProviderID, so it has to be read after the
    // payment.
    receipt.payment = core->GetPaymentByLocalID(localId);
    receipt.provider = core->GetProviderByID(receipt.payment.ProviderID);
    receipt.agent = shell->CurrentAgentInfo();
    receipt.pointId = shell->Settings().PointID;
    receipt.checkText = PrintableCheckText(shell->CheckPrintTexts().value(localId));
    receipt.header.webAddresses = shell->Installation().ReceiptWebAddresses();
    receipt.header.supportPhone = shell->Installation().ReceiptSupportPhone();
    return receipt;
}

void ReceiptPrinting::Print(int localId, QTextEdit* document)
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    // -1 means no single payment is selected: the operator gets a warning, not an error.
    if (localId < 0) {
        shell->UserNotifyNeeded(LogEntryContainer(1, kSelectPayment));
        return;
    }
    const Receipt receipt = Collect(localId);
    // A payment that cannot be read is logged with its local id and shown to the operator as the
    // general print failure.
    if (receipt.payment.ID < 0) {
        shell->Log(2, QStringLiteral("Receipt of payment ID=[%1] was not printed: the payment cannot be read").arg(localId));
        shell->UserNotifyNeeded(LogEntryContainer(2, kFailed));
        return;
    }

    PrintSystem* printSystem = shell->PrintingSystem();
    const int state = printSystem ? printSystem->GetState() : PrintSystem::Initial;
    // Without a print system the state is Initial, so ChooseRoad yields NotReady unless one of the
    // settings roads applies.
    const int mode = printSystem ? printSystem->GetConfiguration()->GetPrintMode() : 0;
    const Road road = ChooseRoad(shell->Settings().UseSystemPrinting, shell->Settings().UseIskraDevice, state, mode);
    // A fiscal receipt of a payment the server refused records a sale of
    // money the recipient never got: printed only on the operator's word
    // (the register's sale asks it itself).
    if (road == Road::DriverFiscal && FiscalSale::RefusedByServer(receipt.payment) && FiscalSale::SaleInProgress() < 0
        && !shell->Dialogs()->AskDefaultNo(FiscalSale::kRefusedTitle, FiscalSale::RefusedQuestion(receipt.payment))) {
        // The refusal question is skipped while a sale is in progress; the busy check below then
        // reports that sale instead.
        shell->Log(0, QStringLiteral("Receipt of refused payment ID=[%1] not printed").arg(localId));
        return;
    }
    switch (road) {
    case Road::SystemPrinter: {
        if (!document)
            return;
        // The receipt goes into the document before the dialog opens and is printed only if the
        // operator accepts. Cancelling gives no message.
        document->setHtml(HtmlReceipt(receipt));
        QPrinter printer(QPrinter::ScreenResolution);
        QPrintDialog dialog(&printer, nullptr);
        dialog.setObjectName(QStringLiteral("receiptPrintDialog"));
        dialog.setWindowTitle(kDialogTitle);
        if (shell->Dialogs()->Exec(&dialog) == QDialog::Accepted)
            document->print(&printer);
        return;
    }
    case Road::FiscalSale:
        FiscalSale(FiscalSale::ShellContext()).Run(localId);
        return;
    case Road::NotReady:
        shell->UserNotifyNeeded(LogEntryContainer(1, kNotReady));
        return;
    case Road::DriverText:
    case Road::DriverFiscal: {
        IPrinterDriver* printer = printSystem->GetPrinter();
        bool printed = false;
        if (printer) {
            if (road == Road::DriverText) {
                printed = printer->PrintText(NonFiscalText(receipt));
            } else {
                // A fiscal receipt is the payment's sale: recorded on the
                // payment as the register's is, one at a time, and printed
                // again only on the operator's word ("Нет" the default).
                if (FiscalSale::SaleInProgress() >= 0) {
                    // If the same payment is already being sold, it is reported as begun
                    // elsewhere; if another payment is, the register is reported as busy with that
                    // one.
                    shell->UserNotifyNeeded(LogEntryContainer(
                        2, FiscalSale::SaleInProgress() == localId
                               ? FiscalSale::kBegunElsewhere.arg(localId)
                               : FiscalSale::kRegisterBusy.arg(localId).arg(FiscalSale::SaleInProgress())));
                    return;
                }
                // Built with the payment's id and kept until the block ends, past every return
                // below.
                FiscalSale::Hold hold(localId);
                FiscalSale sale(FiscalSale::ShellContext());
                if (!sale.MayTouch(receipt.payment))
                    return;
                const QString question = FiscalSale::RepeatQuestion(receipt.payment);
                // An empty question means there is nothing to confirm. Otherwise "No" is the
                // default, and choosing it stops here without a message.
                if (!question.isEmpty() && !shell->Dialogs()->AskDefaultNo(FiscalSale::kRepeatTitle, question))
                    return;
                ITavCore* core = shell->Core();
                const SaleState before = receipt.payment.FiscalSale;
                // The state read with the payment is passed as the expected one. When the change
                // fails, or there is no core, the sale is reported as begun elsewhere and nothing
                // prints.
                if (!core || !core->ChangeFiscalSale(localId, before, SaleState::Started)) {
                    shell->UserNotifyNeeded(LogEntryContainer(2, FiscalSale::kBegunElsewhere.arg(localId)));
                    return;
                }
                FiscalReceiptData data = FiscalData(receipt);
                printed = printer->PrintFiscalReceipt(data);
                // Printed: made. Refused: as it was. Not known: left begun,
                // listed as unfinished.
                // A repeated sale keeps the date of the first.
                const QDateTime madeAt = before == SaleState::Made ? receipt.payment.FiscalSaleDate : QDateTime();
                if (printed) {
                    // If recording fails after the receipt printed, the state stays Started and
                    // the operator is warned instead of being told the receipt was sent.
                    if (!core->ChangeFiscalSaleDated(localId, SaleState::Started, SaleState::Made, madeAt)) {
                        shell->Log(1, QStringLiteral("Fiscal sale of payment ID=[%1] made (its receipt printed) but "
                                                     "not recorded as made: left begun")
                                          .arg(localId));
                        shell->UserNotifyNeeded(LogEntryContainer(1, FiscalSale::kMadeNotRecorded.arg(localId)));
                        return;
                    }
                } else if (DriverOutcome(printer) != QLatin1String("unknown") && before == SaleState::Made)
                    core->ChangeFiscalSaleDated(localId, SaleState::Started, SaleState::Made, madeAt);
                else if (DriverOutcome(printer) != QLatin1String("unknown"))
                    core->ChangeFiscalSale(localId, SaleState::Started, before);
            }
        }
        // Failures on both driver roads end here, worded according to the driver's outcome; a
        // fiscal sale stopped by a question or a busy register has already returned.
        if (printed)
            shell->UserNotifyNeeded(LogEntryContainer(0, kSent));
        else
            shell->UserNotifyNeeded(PrintOutcome::FailureNotice(printer, kFailed, QStringLiteral("чек")));
        return;
    }
    }
}
