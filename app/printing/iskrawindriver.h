#ifndef ISKRAWINDRIVER_H
#define ISKRAWINDRIVER_H

#include <QByteArray>
#include <QHash>
#include <QLibrary>
#include <QObject>
#include <QString>

#include "common/answermeaning.h"
#include "common/logentry.h"

class QTextCodec;

// The driver of the "Iskra" fiscal cash register over the register maker's
// library libAzimuth.so, loaded by absolute path from the program's folder
// with every function resolved by name. The wrappers convert texts to the
// register's code page (IBM 866) and return the library's result unchanged:
// 0 success, another value a result code (ErrorText), -1 when the library or
// the function is missing. The register section "iskra" of
// "devices.config.xml" holds the eight settings.
class IskraWinDriver : public QObject
{
    Q_OBJECT

public:
    static const QString kLibraryFile;  // "libAzimuth.so"

    explicit IskraWinDriver(QObject* parent = nullptr);
    ~IskraWinDriver() override;

    // The library file; by default kLibraryFile in the program's folder.
    void SetLibraryPath(const QString& path) { libraryPath = path; }
    QString LibraryPath() const { return libraryPath; }

    bool LoadDriver();
    bool ResolveFunctions();
    // LoadDriver then ResolveFunctions, always both; true when both succeeded.
    bool Init();
    QFunctionPointer GetFunction(const char* name) const;

    // Reads the "iskra" section of "<dataPath>/devices.config.xml", adding an
    // empty one when it is missing.
    bool LoadSettings(const QString& dataPath);
    // Writes the eight settings into the existing "iskra" section.
    bool SaveSettings(const QString& dataPath);
    // Why the last LoadSettings or SaveSettings could not read the file;
    // empty when it was read (or never tried).
    QString SettingsReadError() const { return settingsReadError; }

    QString GetPort() const { return port; }
    QString GetBaudrate() const { return baudrate; }
    QString GetOper() const { return oper; }
    QString GetOperPass() const { return operPass; }
    QString GetRoomId() const { return roomId; }
    QString GetPlaceId() const { return placeId; }
    QString GetAccountId() const { return accountId; }
    QString GetSectionId() const { return sectionId; }
    bool IsOpened() const { return opened; }
    bool IsConfigured() const { return configured; }
    bool IsLoaded() const { return library.isLoaded(); }

    // The Russian text of a result code; a code outside the table (past 41,
    // negative) is named as it came.
    static QString ErrorText(int code);

    // What an answer of the register says of the command it answers: done
    // (0); refused with nothing done (only the codes the register's
    // documentation defines so); or unknown (everything else: a lost or
    // unreadable answer, a print fault, a code past the table, a negative
    // one). Once a receipt is open only a refusal means the command had no
    // effect. The shared form of such judges (common/answermeaning.h); the
    // codes and why each says nothing was done are listed in the source.
    using Answer = AnswerMeaning::Meaning;
    static Answer Classify(int code);
    // Whether a refusal is for the register's own state, not for what was
    // asked (no session, a shift to close or open, a document left open, the
    // electronic journal full, the clock, certification or fiscalisation
    // due): every sale is refused the same way until the register is seen to.
    static bool RefusedForState(int code);

    // The register's functions.
    int OpenDLLPlus(const QString& a1, const QString& a2, const QString& a3, const QString& a4, int a5);
    int CloseDLL();
    int StartSeans();
    int StartReceipt(int a1, int a2, const QString& a3, const QString& a4, const QString& a5);
    int ItemReceiptPlus(const QString& t1, const QString& t2, const QString& t3, const QString& t4,
                        const QString& t5, int i1, int i2, int i3);
    int ItemDepReceiptPlus(int i1, int i2, int i3, int i4, const QString& t1, const QString& t2,
                           const QString& t3);
    int TenderReceipt(int i1, int i2, const QString& t1);
    int TotalReceipt();
    int CloseReceipt();
    int PrintEjournal();
    // The register's state (1 a session started) and its document's (0 none,
    // 1 a receipt open, 2 open and totalled); changes nothing.
    int GetStatusPlus(int* state, int* documentState);

    // The settings, assigned directly by the settings tab.
    QString port;
    QString baudrate;
    QString oper;
    QString operPass;
    QString roomId;
    QString placeId;
    QString accountId;
    QString sectionId;

signals:
    // Every line of the driver; the main window connects it to the core's log.
    void LoggingNeeded(LogEntryContainer entry);

private:
    void Log(int level, const QString& text);
    QByteArray Register(const QString& text) const;
    template <typename Function> Function Entry(const char* name) const;

    QLibrary library;
    QHash<QByteArray, QFunctionPointer> functions;
    LogEntryContainer logEntry;
    bool opened = false;
    bool configured = false;
    QTextCodec* codec = nullptr;
    QString libraryPath;
    QString settingsReadError;
};

#endif // ISKRAWINDRIVER_H
