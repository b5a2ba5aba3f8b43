#ifndef FISCALRECEIPTDATA_H
#define FISCALRECEIPTDATA_H

#include <QString>
#include <QtGlobal>

// One fiscal receipt handed to a printer driver. The leading texts, the
// numeric field and the text before the receipt text are the driver's to
// interpret; the workstation leaves them empty and zero.
struct FiscalReceiptData
{
    QString text1;
    QString text2;
    QString text3;
    QString text4;
    QString text5;
    double amount = 0;       // kopecks
    qint64 number = 0;       // 8-byte field, not filled by the workstation
    QString itemText;        // the sale line: the provider's name
    QString preText;
    QString receiptText;     // the receipt's printed body, lines ended by '\n'
    bool flag = true;
};

#endif // FISCALRECEIPTDATA_H
