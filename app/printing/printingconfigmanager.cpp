/*
 * Keeps the serial printer's settings in members and moves them to and from the "printer" section
 * of one config file. Load accepts a value only when its element exists and the text parses or
 * matches its table, so a bad value leaves the member as it was. Save reads the file again,
 * replaces only the elements whose changed bit is set and writes the whole document back
 * atomically. Status sums up whether a driver and a port are set.
 */
#include "printingconfigmanager.h"

#include <QDomDocument>
#include <QFile>

#include "AtomicFile.h"
#include "ConfigDocument.h"

namespace {

// These are the only rates IsKnownBaudrate accepts; NormalizedBaudrate falls back to 19200 for any
// other.
const int kBaudrates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

QDomElement PrinterSection(const QDomDocument& document)
{
    return document.documentElement().firstChildElement(QStringLiteral("printer"));
}

// The value of `text` in a fixed table of names, or -1.
int TableValue(const QString& text, const QStringList& names, const QList<int>& values)
{
    const int index = names.indexOf(text);
    // The match is exact and case-sensitive: "Even" gives 2 in the parity table, while "even"
    // gives -1.
    return index < 0 ? -1 : values.at(index);
}

void ReplaceText(QDomDocument& document, QDomElement section, const char* name, const QString& value)
{
    QDomElement element = section.firstChildElement(QLatin1String(name));
    if (element.isNull())
        return;
    const QDomText text = document.createTextNode(value);
    // An element without a child gets the text appended, otherwise its first child is replaced; a
    // missing element is skipped, so Save never adds elements.
    if (element.firstChild().isNull())
        element.appendChild(text);
    else
        element.replaceChild(text, element.firstChild());
}

} // namespace

PrintingConfigManager::PrintingConfigManager(const QString& path) : QObject(nullptr), path(path)
{
}

bool PrintingConfigManager::IsKnownBaudrate(int rate)
{
    for (int known : kBaudrates)
        if (known == rate)
            return true;
    return false;
}

int PrintingConfigManager::NormalizedBaudrate(int rate)
{
    // For example, 14400 is not in the table and becomes 19200.
    return IsKnownBaudrate(rate) ? rate : 19200;
}

bool PrintingConfigManager::Load()
{
    QDomDocument document;
    lastError.clear();
    if (!ConfigDocument::Read(path, &document, &lastError))
        return false;
    const QDomElement section = PrinterSection(document);
    // A missing or empty section fails Load with every member, loaded and changed left as they
    // were.
    if (section.isNull() || !section.hasChildNodes())
        return false;

    auto value = [&section](const char* name, QString* text) {
        const QDomElement element = section.firstChildElement(QLatin1String(name));
        if (element.isNull())
            return false;
        *text = element.text();
        return true;
    };
    QString text;
    if (value("driver", &text))
        driver = text;
    if (value("port", &text))
        port = text;
    // "09600" parses to 9600, but QString::number(9600) is "9600", so the text is rejected.
    if (value("baudrate", &text)) {
        bool ok = false;
        const int rate = text.toInt(&ok);
        // Only the exact texts of the known rates are taken.
        if (ok && IsKnownBaudrate(rate) && QString::number(rate) == text)
            baudrate = rate;
    }
    if (value("parity", &text)) {
        const int code = TableValue(text, {"None", "Odd", "Even", "Mark", "Space"}, {0, 1, 2, 3, 4});
        if (code >= 0)
            parity = code;
    }
    // No range check: a text that is not a number gives 0.
    if (value("databits", &text))
        dataBits = text.toInt();
    if (value("stopbit", &text)) {
        // The names map to codes 1 to 3, not to bit counts: "OneAndHalf" gives 2.
        const int code = TableValue(text, {"One", "OneAndHalf", "Two"}, {1, 2, 3});
        if (code >= 0)
            stopBits = code;
    }
    if (value("portsrange", &text))
        portsRange = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (value("operPass", &text))
        operPass = text.toInt();
    if (value("adminPass", &text))
        adminPass = text.toInt();
    if (value("nonFiscalModeAllowed", &text))
        nonFiscalModeAllowed = text != QLatin1String("0");
    for (const auto& [name, target] : {std::pair<const char*, int*>{"answerTimeout", &answerTimeout},
                                       std::pair<const char*, int*>{"answerTimePerByte", &answerTimePerByte}}) {
        bool ok = false;
        // A missing element gives -1 with ok false; the text is trimmed first, so " 500 " sets
        // 500, while a negative value keeps the old one.
        const int milliseconds = value(name, &text) ? text.trimmed().toInt(&ok) : -1;
        if (ok && milliseconds >= 0)
            *target = milliseconds;
    }
    if (value("printMode", &text)) {
        const int mode = TableValue(text, {"Fiscal", "NonFiscal"}, {Fiscal, NonFiscal});
        if (mode >= 0)
            printMode = mode;
    }
    // Clearing the bits means a Save right after Load replaces no element.
    changed = 0;
    loaded = true;
    return true;
}

int PrintingConfigManager::Status() const
{
    // For example, a driver with an empty port gives 0; neither set but a ports range gives 1.
    if (!driver.isEmpty() && !port.isEmpty())
        return 2;
    if (driver.isEmpty() && port.isEmpty() && !portsRange.isEmpty())
        return 1;
    return 0;
}

bool PrintingConfigManager::Save()
{
    QDomDocument document;
    lastError.clear();
    // A file that cannot be read whole is never written back.
    if (!ConfigDocument::Read(path, &document, &lastError))
        return false;
    QDomElement section = PrinterSection(document);
    if (!section.isNull()) {
        // An empty section fails before anything is written.
        if (!section.hasChildNodes())
            return false;
        // Only what the program changed: a value it never set (the
        // passwords, which it has no setter for, or a section it never read)
        // stays as the file has it.
        if (changed & ChangedDriver)
            ReplaceText(document, section, "driver", driver);
        if (changed & ChangedPort)
            ReplaceText(document, section, "port", port);
        // An unknown rate writes empty text into the element.
        if (changed & ChangedBaudrate)
            ReplaceText(document, section, "baudrate", IsKnownBaudrate(baudrate) ? QString::number(baudrate) : QString());
        if (changed & ChangedPermission)
            ReplaceText(document, section, "nonFiscalModeAllowed", nonFiscalModeAllowed ? "1" : "0");
        if ((changed & ChangedPrintMode) && (printMode == Fiscal || printMode == NonFiscal))
            ReplaceText(document, section, "printMode",
                        printMode == Fiscal ? QStringLiteral("Fiscal") : QStringLiteral("NonFiscal"));
    }
    // The whole document goes back, every other section included; a section
    // that is missing leaves it as it was read.
    if (!AtomicFile::Write(path, ConfigDocument::Bytes(document), AtomicFile::kOwnerOnly))
        return false;
    // A missing section still gets the document written back, but Save then returns false and
    // keeps the changed bits.
    if (section.isNull())
        return false;
    changed = 0;
    return true;
}

#include "moc_printingconfigmanager.cpp"
