/*
 * Drives the register through a library loaded at run time. Init loads the file by absolute path
 * and resolves every name of kFunctionNames into a hash. Each wrapper then fetches its entry
 * through Entry, converts its texts to bytes and forwards the call, returning -1 when the library
 * is not loaded or the name was not resolved. ErrorText, Classify and RefusedForState judge result
 * codes statically, without the library. LoadSettings and SaveSettings move the eight public
 * settings to and from the "iskra" section and write the whole file back atomically, owner-only.
 * Log lines leave only through the LoggingNeeded signal.
 */
#include "iskrawindriver.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include "AtomicFile.h"
#include "ConfigDocument.h"

const QString IskraWinDriver::kLibraryFile = QStringLiteral("libAzimuth.so");

namespace {

// ResolveFunctions succeeds only when all twenty names resolve; they are also the keys of the hash
// that Entry looks up, so a wrapper's name must be spelled as it is here.
const char* const kFunctionNames[] = {
    "OpenDLL",      "OpenDLLPlus",   "CloseDLL",      "StartSeans",         "GetSerialNum",
    "GetStatusPlus", "GetStatusNum",  "CheckStatusNum", "StartReceipt",      "ItemReceipt",
    "ItemReceiptPlus", "ItemDepReceiptPlus", "TotalReceipt", "TenderReceipt", "CloseReceipt",
    "LineReceiptNF", "StartReceiptNF", "CloseReceiptNF", "FreeDoc",           "PrintEjournal"};

// The order is shared index by index with the value arrays in LoadSettings and SaveSettings, which
// walk eight entries; reordering one without the others moves a setting into another element.
const char* const kSettingNames[] = {"port", "baudrate", "oper", "operPass", "roomId", "placeId", "accountId",
                                     "sectionId"};

// The index is the result code, so the 42 entries cover codes 0 to 41; ErrorText bounds its lookup
// by this table's size.
const char* const kErrorTexts[] = {
    "Ошибок нет",
    "Неверный формат сообщения",
    "Неверный формат поля",
    "Неверное дата/время",
    "Неверная контрольная сумма",
    "Неверный пароль передачи данных",
    "Нет команды с таким номером",
    "Необходима команда начала сеанса",
    "Время изменилось больше чем на 24 часа",
    "Превышена максимальная длина строкового поля",
    "Превышена максимальная длина сообщения",
    "Неправильная операция",
    "Значение поля вне диапазона",
    "При данном состоянии документа эта команда недопустима",
    "Обязательное строковое поле имеет нулевую длину",
    "Слишком большой результат",
    "Переполнение денежного счетчика",
    "Обратная операция невозможна",
    "Недостаточно наличных для операции",
    "Обратная операция превысила итог прямой операции",
    "Необходимо выполнить сертификацию",
    "Необходимо выполнить закрытие смены (Z-отчет)",
    "Таймаут операции печати",
    "Неисправимая ошибка принтера",
    "Принтер не готов к печати",
    "Бумага близка к концу",
    "Необходимо провести фискализацию",
    "Неверный пароль налогового инспектора",
    "Регистратор уже сертифицирован",
    "Исчерпано число фискализаций",
    "Неверный буфер печати",
    "Неверное G-поле",
    "Неверный номер типа оплаты",
    "Тайм-аут приема",
    "Ошибка приема",
    "Неверное состояние регистратора",
    "Слишком много операций в документе",
    "Необходима команда открытия смены",
    "Необходима команда печати электронного журнала",
    "Неверный номер вида платежа",
    "Неверное состояние принтера",
    "Смена уже открыта"};

// The library's function types.
using NoArguments = int (*)();
using OpenDLLPlusFunction = int (*)(const char*, const char*, const char*, const char*, int);
using StartReceiptFunction = int (*)(int, int, const char*, const char*, const char*);
using ItemReceiptPlusFunction = int (*)(const char*, const char*, const char*, const char*, const char*, int, int,
                                        int);
using ItemDepReceiptPlusFunction = int (*)(int, int, int, int, const char*, const char*, const char*);
using TenderReceiptFunction = int (*)(int, int, const char*);

} // namespace

// The codec may be null when Qt has no IBM 866 codec; Register then falls back to Latin-1, which
// turns Cyrillic letters into '?'.
IskraWinDriver::IskraWinDriver(QObject* parent)
    : QObject(parent),
      codec(QTextCodec::codecForName("IBM 866")),
      libraryPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + kLibraryFile)
{
    // Registering the type lets LoggingNeeded travel over queued connections, which copy the entry
    // through the meta-type system.
    qRegisterMetaType<LogEntryContainer>("LogEntryContainer");
}

IskraWinDriver::~IskraWinDriver()
{
    if (library.isLoaded()) {
        Log(0, QStringLiteral("Unloading Iskra driver"));
        // CloseDLL runs before unload, while its entry still points into loaded code; it is called
        // whether or not OpenDLLPlus ever succeeded.
        CloseDLL();
        library.unload();
    }
}

void IskraWinDriver::Log(int level, const QString& text)
{
    // The entry is kept in a member before the signal carries it on by value.
    logEntry = LogEntryContainer(level, text);
    emit LoggingNeeded(logEntry);
}

QByteArray IskraWinDriver::Register(const QString& text) const
{
    return codec ? codec->fromUnicode(text) : text.toLatin1();
}

bool IskraWinDriver::LoadDriver()
{
    // Only the library beside the program, never one found on a search path.
    const QFileInfo file(libraryPath);
    // All three checks must pass: a relative path, a folder or a name whose suffix QLibrary does
    // not take as a library is refused before any load is tried.
    if (!file.isAbsolute() || !file.isFile() || !QLibrary::isLibrary(libraryPath)) {
        Log(2, QStringLiteral("No external Iskra driver found"));
        return false;
    }
    // The file name is set only while nothing is loaded; on a second call load() just reports the
    // library already loaded.
    if (!library.isLoaded())
        library.setFileName(file.absoluteFilePath());
    if (library.load()) {
        Log(0, QStringLiteral("External Iskra driver successfuly loaded"));
        return true;
    }
    Log(2, QStringLiteral("Error while loading external Iskra driver: %1").arg(library.errorString()));
    return false;
}

bool IskraWinDriver::ResolveFunctions()
{
    if (!library.isLoaded())
        return false;
    // The loop stops at the first name not found and returns false, but the names resolved before
    // it stay in the hash and remain callable through their wrappers.
    for (const char* name : kFunctionNames) {
        const QFunctionPointer entry = library.resolve(name);
        if (!entry) {
            Log(2, QStringLiteral("Unable to load [%1] function from driver").arg(QLatin1String(name)));
            return false;
        }
        functions.insert(QByteArray(name), entry);
    }
    return true;
}

bool IskraWinDriver::Init()
{
    const bool loaded = LoadDriver();
    // ResolveFunctions runs even after a failed load; it then returns false at once without
    // logging, so only the load's failure is logged.
    const bool resolved = ResolveFunctions();
    return loaded && resolved;
}

QFunctionPointer IskraWinDriver::GetFunction(const char* name) const
{
    if (!name)
        return nullptr;
    // A name never resolved yields nullptr, which every wrapper turns into -1.
    return functions.value(QByteArray(name), nullptr);
}

template <typename Function> Function IskraWinDriver::Entry(const char* name) const
{
    // The hash is not cleared on unload, so this check keeps a pointer into an unloaded library
    // from being handed out.
    if (!library.isLoaded())
        return nullptr;
    // Nothing checks the signature: the Function type must match the library's own, or the call
    // goes through the wrong type.
    return reinterpret_cast<Function>(GetFunction(name));
}

int IskraWinDriver::OpenDLLPlus(const QString& a1, const QString& a2, const QString& a3, const QString& a4, int a5)
{
    const auto function = Entry<OpenDLLPlusFunction>("OpenDLLPlus");
    if (!function)
        return -1;
    // The byte arrays are locals so that the constData pointers stay valid until the library call
    // returns.
    const QByteArray b1 = Register(a1), b2 = Register(a2), b3 = a3.toLocal8Bit(), b4 = a4.toLocal8Bit();
    const int result = function(b1.constData(), b2.constData(), b3.constData(), b4.constData(), a5);
    // opened is set only by a 0 answer; any other code leaves it as it was.
    if (result == 0)
        opened = true;
    return result;
}

int IskraWinDriver::CloseDLL()
{
    const auto function = Entry<NoArguments>("CloseDLL");
    if (!function)
        return -1;
    const int result = function();
    // opened is cleared whatever CloseDLL answers, but stays set when the entry is missing and -1
    // is returned before the call.
    opened = false;
    return result;
}

int IskraWinDriver::StartSeans()
{
    const auto function = Entry<NoArguments>("StartSeans");
    return function ? function() : -1;
}

int IskraWinDriver::StartReceipt(int a1, int a2, const QString& a3, const QString& a4, const QString& a5)
{
    const auto function = Entry<StartReceiptFunction>("StartReceipt");
    if (!function)
        return -1;
    const QByteArray b3 = Register(a3), b4 = Register(a4), b5 = Register(a5);
    return function(a1, a2, b3.constData(), b4.constData(), b5.constData());
}

int IskraWinDriver::ItemReceiptPlus(const QString& t1, const QString& t2, const QString& t3, const QString& t4,
                                    const QString& t5, int i1, int i2, int i3)
{
    const auto function = Entry<ItemReceiptPlusFunction>("ItemReceiptPlus");
    if (!function)
        return -1;
    // All five texts are converted before the call and live until it returns, as in the other
    // wrappers.
    const QByteArray b1 = Register(t1), b2 = Register(t2), b3 = Register(t3), b4 = Register(t4), b5 = Register(t5);
    return function(b1.constData(), b2.constData(), b3.constData(), b4.constData(), b5.constData(), i1, i2, i3);
}

int IskraWinDriver::ItemDepReceiptPlus(int i1, int i2, int i3, int i4, const QString& t1, const QString& t2,
                                       const QString& t3)
{
    const auto function = Entry<ItemDepReceiptPlusFunction>("ItemDepReceiptPlus");
    if (!function)
        return -1;
    const QByteArray b1 = Register(t1), b2 = Register(t2), b3 = Register(t3);
    return function(i1, i2, i3, i4, b1.constData(), b2.constData(), b3.constData());
}

int IskraWinDriver::TenderReceipt(int i1, int i2, const QString& t1)
{
    const auto function = Entry<TenderReceiptFunction>("TenderReceipt");
    if (!function)
        return -1;
    const QByteArray b1 = Register(t1);
    return function(i1, i2, b1.constData());
}

int IskraWinDriver::TotalReceipt()
{
    const auto function = Entry<NoArguments>("TotalReceipt");
    return function ? function() : -1;
}

int IskraWinDriver::CloseReceipt()
{
    const auto function = Entry<NoArguments>("CloseReceipt");
    return function ? function() : -1;
}

int IskraWinDriver::PrintEjournal()
{
    const auto function = Entry<NoArguments>("PrintEjournal");
    return function ? function() : -1;
}

QString IskraWinDriver::ErrorText(int code)
{
    // A code outside the table is named as it came: its low byte would give
    // another code's text (256 "no error", 289 "receive time-out").
    if (code >= 0 && code < int(sizeof kErrorTexts / sizeof kErrorTexts[0]))
        return QString::fromUtf8(kErrorTexts[code]);
    // For example, -1 from a missing function gives this text followed by "-1", and 42 gives it
    // followed by "42".
    return QStringLiteral("Неизвестная ошибка. Код: ") + QString::number(code);
}

namespace {

// The codes the register's documentation gives for a command checked and
// refused before the register did anything (libAzimuth's azimuth.h, "Result
// codes"). Every other answer says nothing of what the register did:
//   22 print time-out, 23 printer fault, 24 printer not ready, 25 paper near
//   its end, 30 print buffer, 33 receive time-out, 34 receive error,
//   40 printer state    the command may have been carried out before the fault
// and codes past the table, negative codes and no answer at all.
const AnswerMeaning::Refusal kNothingDone[] = {
    {1, "the message's format was refused: the command was not read"},
    {2, "a field's format was refused: the command was not read"},
    {3, "the date or time was refused: the command was not carried out"},
    {4, "the checksum was wrong: the command was not read"},
    {5, "the transfer password was wrong: the command was not taken"},
    {6, "no command has that number: nothing was carried out"},
    {7, "no session is started: the command was not taken"},
    {8, "the clock moved by more than a day: the command was not taken"},
    {9, "a text field is too long: the command was refused as read"},
    {10, "the message is too long: the command was refused as read"},
    {11, "the operation is not allowed: it was not carried out"},
    {12, "a field's value is out of range: the command was refused as read"},
    {13, "the command is not allowed in the document's state: it was not carried out"},
    {14, "a required text field is empty: the command was refused as read"},
    {15, "the result would be too large: nothing was added"},
    {16, "a money counter would overflow: nothing was added"},
    {17, "the reverse operation is impossible: it was not carried out"},
    {18, "the cash is short for the operation: it was not carried out"},
    {19, "the reverse operation would exceed the direct one: it was not carried out"},
    {20, "the register needs certification: it takes no sale"},
    {21, "the shift must be closed (Z report) first: the register takes no sale"},
    {26, "the register needs fiscalisation: it takes no sale"},
    {27, "the tax inspector's password was wrong: nothing was done"},
    {28, "the register is certified already: nothing was done"},
    {29, "no fiscalisations are left: nothing was done"},
    {31, "the G field was refused: the command was refused as read"},
    {32, "the payment type's number was refused: the command was refused as read"},
    {35, "the register's state does not allow the command: it was not carried out"},
    {36, "the document holds too many operations: the operation was not added"},
    {37, "the shift must be opened first: the register takes no sale"},
    {38, "the electronic journal must be printed first: the register takes no sale"},
    {39, "the payment kind's number was refused: the command was refused as read"},
    {41, "the shift is open already: nothing was done"},
};

} // namespace

IskraWinDriver::Answer IskraWinDriver::Classify(int code)
{
    // 0 is passed as the done answer and kNothingDone as the refusals. For example, 22 is not in
    // the table, so a print time-out is not judged a refusal.
    return AnswerMeaning::Of(code, 0, {kNothingDone});
}

bool IskraWinDriver::RefusedForState(int code)
{
    // Refusals the register gives for its own state, whatever the sale: no
    // session, a shift to close or open, a document left open, the journal
    // full, the clock, the register not certified or not fiscalised.
    switch (code) {
    // Every code listed here is also in kNothingDone, so a code this accepts is one that Classify
    // treats as a refusal.
    case 7: case 8: case 13: case 20: case 21: case 26: case 35: case 37: case 38:
        return true;
    default:
        return false;
    }
}

int IskraWinDriver::GetStatusPlus(int* state, int* documentState)
{
    using Function = int (*)(int*, int*);
    const auto function = Entry<Function>("GetStatusPlus");
    // When the entry is missing, -1 is returned and neither pointer is written.
    return function ? function(state, documentState) : -1;
}

bool IskraWinDriver::LoadSettings(const QString& dataPath)
{
    const QString path = dataPath + QStringLiteral("/devices.config.xml");
    QDomDocument document;
    settingsReadError.clear();
    // A file that cannot be read whole is neither used nor written back.
    if (!ConfigDocument::Read(path, &document, &settingsReadError)) {
        Log(2, settingsReadError);
        return false;
    }
    QDomElement root = document.documentElement();
    const QDomElement section = root.firstChildElement(QStringLiteral("iskra"));
    if (!section.isNull()) {
        QString* values[] = {&port, &baudrate, &oper, &operPass, &roomId, &placeId, &accountId, &sectionId};
        // A child element that is missing reads as empty text, so the field it maps to is cleared,
        // not left as it was.
        for (int i = 0; i < 8; ++i)
            *values[i] = section.firstChildElement(QLatin1String(kSettingNames[i])).text();
    } else {
        // The new section holds the eight names as empty elements; the fields keep whatever they
        // held before the call.
        QDomElement created = document.createElement(QStringLiteral("iskra"));
        for (const char* name : kSettingNames)
            created.appendChild(document.createElement(QLatin1String(name)));
        root.appendChild(created);
        // A file that cannot be written keeps its old content; the settings
        // stay empty either way.
        AtomicFile::Write(path, ConfigDocument::Bytes(document), AtomicFile::kOwnerOnly);
    }
    // configured becomes true whenever the file could be read, even when the section was only just
    // created empty.
    configured = true;
    return true;
}

bool IskraWinDriver::SaveSettings(const QString& dataPath)
{
    const QString path = dataPath + QStringLiteral("/devices.config.xml");
    QDomDocument document;
    settingsReadError.clear();
    if (!ConfigDocument::Read(path, &document, &settingsReadError)) {
        Log(2, settingsReadError);
        return false;
    }
    const QDomElement root = document.documentElement();
    QDomElement section = root.firstChildElement(QStringLiteral("iskra"));
    // SaveSettings never creates the section; without one, nothing is written and false is
    // returned.
    if (section.isNull())
        return false;
    const QString* values[] = {&port, &baudrate, &oper, &operPass, &roomId, &placeId, &accountId, &sectionId};
    for (int i = 0; i < 8; ++i) {
        QDomElement element = section.firstChildElement(QLatin1String(kSettingNames[i]));
        // A missing child element is skipped, not added, so that setting is not saved.
        if (element.isNull())
            continue;
        // Only the first child is removed before the new text is appended, so <port>COM1</port>
        // with port "COM3" becomes <port>COM3</port>.
        if (!element.firstChild().isNull())
            element.removeChild(element.firstChild());
        element.appendChild(document.createTextNode(*values[i]));
    }
    // The result is that of the atomic write; the document written is the whole file as read, with
    // only the section's texts replaced.
    return AtomicFile::Write(path, ConfigDocument::Bytes(document), AtomicFile::kOwnerOnly);
}

#include "moc_iskrawindriver.cpp"
