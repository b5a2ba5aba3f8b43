#ifndef RECEIPTPRINTING_H
#define RECEIPTPRINTING_H

#include <QString>
#include <QStringList>

#include "common/records.h"
#include "fiscalreceiptdata.h"

class QTextEdit;

// The receipt of a payment printed from the payments journal, on one of four
// roads: the system printer with an HTML receipt, the fiscal sale on the
// register, or the print system's printer driver with a plain text or a
// fiscal receipt. The texts are built here without any window.
class ReceiptPrinting
{
public:
    enum class Road {
        SystemPrinter,  // "UseSystemPrinting": HTML through the print dialog
        FiscalSale,     // "UseIskraDevice": the sale on the fiscal register
        DriverText,     // the printer driver in non-fiscal print mode
        DriverFiscal,   // the printer driver in any other print mode
        NotReady        // a driver road while the print system is not ready
    };

    // The two deployment texts printed in every receipt's header.
    struct Header
    {
        QString webAddresses;
        QString supportPhone;
    };

    // Everything one receipt is made of.
    struct Receipt
    {
        Payment payment;
        Provider provider;
        AgentInfo agent;
        QString pointId;
        QString checkText;  // the online check's print text, or empty
        Header header;
    };

    static const int kMessageWidth = 36;
    static const QString kSelectPayment;   // "Выберите платеж для печати чека"
    static const QString kNotReady;        // "Печать чека невозможна, система печати не готова"
    static const QString kSent;            // "Чек успешно отправлен на печать"
    static const QString kFailed;          // "Ошибка при печати чека"
    static const QString kDialogTitle;     // "Печать квитанции об оплате"

    // Breaks a text into lines of at most `width` characters, at the last
    // blank that fits (dropped) or, without one, after `width` characters.
    static QStringList WrapLines(const QString& text, int width);
    static QString WrapText(const QString& text, const QString& separator, int width);
    // One "caption: value" line per payment value, each ended by the
    // separator; a value without a caption shows alone.
    static QStringList DetailLines(const QString& paymentData, const QString& paymentFields);
    static QString FormatPaymentDetails(const Payment& payment, const QString& paymentFields,
                                        const QString& separator);

    // Outside text (the online check's text, the provider's receipt
    // message) as it may go to a printer driver, the fiscal register or the
    // HTML receipt: its control characters taken out. Line feeds stay (the
    // text's lines); a CR LF pair or a lone CR becomes one line feed (a bare
    // CR would send the print head back over the line); a tab becomes a blank
    // (drivers read it as a tab stop command); every other C0 control (ESC
    // starts printer commands), DEL and the C1 controls are dropped.
    static QString PrintableCheckText(const QString& text);
    // The same for a text printed on one line (a name, a number, payment
    // data, a detail): its line ends become blanks as well.
    static QString PrintableLine(const QString& text);
    // The receipt with every text that came from outside (the server, the
    // customer, an import file, the agent's details, the installation's
    // settings) made printable; every layout below starts from it, so no
    // road prints one raw.
    static Receipt Printable(const Receipt& receipt);

    // "%.2f" of kopecks in roubles, and the three amounts of a payment.
    static QString Money(double kopecks);
    static QString Accepted(const Payment& payment);
    static QString Commission(const Payment& payment);
    static QString Credited(const Payment& payment);

    // The address line of the HTML receipt, broken once when long; escaped.
    static QString AddressBlock(const QString& address);
    // The three layouts. The HTML one escapes every value it prints.
    static QString HtmlReceipt(const Receipt& receipt);
    static QString NonFiscalText(const Receipt& receipt);
    static QString FiscalText(const Receipt& receipt);
    static FiscalReceiptData FiscalData(const Receipt& receipt);

    static Road ChooseRoad(bool useSystemPrinting, bool useIskraDevice, int printSystemState, int printMode);

    // The journal's receipt button for the payment with this local id (-1:
    // nothing or a group selected), through the shell services. `document` is
    // the journal's off-screen document for the HTML road.
    static void Print(int localId, QTextEdit* document);
    // The receipt of a stored payment as the shell sees it (its check text
    // through PrintableCheckText: every road takes the receipt from here).
    static Receipt Collect(int localId);
};

#endif // RECEIPTPRINTING_H
