#ifndef PRINTINGCONFIGMANAGER_H
#define PRINTINGCONFIGMANAGER_H

#include <QObject>
#include <QString>
#include <QStringList>

// The printer section of "devices.config.xml", held in memory. Load reads it,
// Status says whether it is enough to reach a printer, Save writes back the
// values the program changed since (a setter given another value) and leaves
// every other value and section as it was: a settings change never rewrites
// what the operator did not change.
class PrintingConfigManager : public QObject
{
    Q_OBJECT

public:
    enum PrintMode { Fiscal = 1, NonFiscal = 2 };

    explicit PrintingConfigManager(const QString& path);

    // False when the file cannot be read or parsed, or has no "printer"
    // element or an empty one; values already held are then kept.
    bool Load();
    // False as for Load; otherwise the file is replaced atomically with the
    // values changed since the last Load or Save (driver, port, baud rate,
    // permission, print mode) written into the elements that exist (none is
    // created).
    bool Save();
    // Whether Load has read the section.
    bool IsLoaded() const { return loaded; }
    // 2: driver and port set; 1: neither set and a port range to search;
    // 0: nothing usable.
    int Status() const;

    QString GetDriver() const { return driver; }
    void SetDriver(const QString& value) { Change(driver, value, ChangedDriver); }
    QString GetPort() const { return port; }
    void SetPort(const QString& value) { Change(port, value, ChangedPort); }
    int GetBaudrate() const { return baudrate; }
    void SetBaudrate(int value) { Change(baudrate, value, ChangedBaudrate); }
    QStringList GetPortsRange() const { return portsRange; }
    void SetPortsRange(const QStringList& value) { portsRange = value; }
    int GetOperPass() const { return operPass; }
    int GetAdminPass() const { return adminPass; }
    bool IsNonFiscalModeAllowed() const { return nonFiscalModeAllowed; }
    void SetNonFiscalModeAllowed(bool value) { Change(nonFiscalModeAllowed, value, ChangedPermission); }
    int GetPrintMode() const { return printMode; }
    void SetPrintMode(int value) { Change(printMode, value, ChangedPrintMode); }
    QString Path() const { return path; }
    // How long the printer is given to answer a command: milliseconds for
    // every command ("answerTimeout") and more for each of its bytes
    // ("answerTimePerByte"); -1 when the section does not say (the driver's
    // own then).
    int GetAnswerTimeout() const { return answerTimeout; }
    int GetAnswerTimePerByte() const { return answerTimePerByte; }

    // Whether a baud rate is one of 2400, 4800, 9600, 19200, 38400, 57600 and
    // 115200.
    static bool IsKnownBaudrate(int rate);
    // A known rate unchanged; anything else becomes 19200.
    static int NormalizedBaudrate(int rate);

    // Why the last Load or Save could not read the file (empty when it could).
    QString LastError() const { return lastError; }

private:
    enum Changed {
        ChangedDriver = 1,
        ChangedPort = 2,
        ChangedBaudrate = 4,
        ChangedPermission = 8,
        ChangedPrintMode = 16,
    };
    template <typename T> void Change(T& member, const T& value, Changed what)
    {
        if (member != value) {
            member = value;
            changed |= what;
        }
    }

    int changed = 0;
    bool loaded = false;
    QString driver;
    QString port;
    int baudrate = 0;
    int parity = 0;
    int dataBits = 0;
    int stopBits = 0;
    QStringList portsRange;
    int operPass = 0;
    int adminPass = 0;
    bool nonFiscalModeAllowed = false;
    int printMode = 0;
    int answerTimeout = -1;
    int answerTimePerByte = -1;
    QString path;
    QString lastError;
};

#endif // PRINTINGCONFIGMANAGER_H
