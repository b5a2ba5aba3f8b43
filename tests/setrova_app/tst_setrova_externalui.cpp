// The installer's message handler and execution progress window: records fed
// to the handler one by one, then the engine's own message stream during
// ExecuteAction of built packages (offscreen, own sandbox each).
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include "apptestutil.h"
#include "externalui.h"
#include "msiquery.h"
#include "msiwrappers.h"
#include "pagelook.h"
#include "progressdlg.h"
#include "recordingservices.h"
#include "scriptedpages.h"
#include "services.h"
#include "setrovaapp.h"

namespace {

// A record with the given fields (index 0 is the template).
MSIHANDLE MakeRecord(const QStringList& fields)
{
    // MsiCreateRecord takes the number of data fields and adds field 0 for the template, so a list
    // of n strings needs n - 1. For {"Error [1]: [2]", "2203", "disk"} this creates fields 0..2;
    // qMax keeps an empty list at 0 rather than a negative count.
    const MSIHANDLE record = MsiCreateRecord(UINT(qMax(0, int(fields.size()) - 1)));
    // Every string, the template at index 0 included, goes into the field of the same index, so
    // the handler sees the list exactly as given.
    for (int i = 0; i < fields.size(); ++i)
        MsiRecordSetStringW(record, UINT(i), Wide(fields.at(i)));
    return record;
}

// Sends one message through the handler, as the installer would.
int Send(InstallUiContext& context, unsigned type, const QStringList& fields)
{
    // The record lives only for this one call: it is closed right after the handler returns, so
    // the handler must copy whatever it keeps, as the comparisons of context.fields with the sent
    // list show.
    const MSIHANDLE record = MakeRecord(fields);
    const int answer = ExternalUiHandler(&context, type, record);
    MsiCloseHandle(record);
    return answer;
}

// Prepends an empty template so callers give only the numbered fields. {"2", "250"} is sent as
// {"", "2", "250"}, which puts the progress kind in field 1 and its value in field 2.
int Progress(InstallUiContext& context, const QStringList& fields)
{
    QStringList all = {QString()};
    all += fields;
    return Send(context, INSTALLMESSAGE_PROGRESS, all);
}

// Passes every message to the installer's handler and, once the engine has
// reported the first piece of the cabinet's unpacking, presses Escape on the
// progress window, as a user would while the unpacking runs.
struct EscapeWhileUnpacking {
    // The real context every message is forwarded to; it must be set before the handler is
    // registered, since the handler dereferences it unchecked.
    InstallUiContext* ui = nullptr;
    bool copying = false;  // within InstallFiles
    bool placed = false;   // a file was placed (its ACTIONDATA seen)
    int progress = 0;      // PROGRESS messages within InstallFiles
    int escapeAt = 0;      // the PROGRESS at which Escape is pressed
    bool escaped = false;
};

// Installed in place of ExternalUiHandler, with an EscapeWhileUnpacking as its context, so the
// engine's messages still drive the real handler while this one counts them.
int EscapeWhileUnpackingHandler(LPVOID context, UINT type, MSIHANDLE record)
{
    auto* watch = static_cast<EscapeWhileUnpacking*>(context);
    // The real handler runs first so that ui->fields already holds this record's fields when
    // ACTIONSTART is inspected below.
    const int answer = ExternalUiHandler(watch->ui, type, record);
    // Keeps only the top byte, the message kind, and drops the low flag bits the engine may OR in,
    // as the dispatch rows do with their button flags.
    const UINT kind = type & 0xFF000000u;
    // Any ACTIONSTART sets copying again, so it is true only while the action named in field 1 is
    // InstallFiles and is cleared by the next action.
    if (kind == INSTALLMESSAGE_ACTIONSTART)
        watch->copying = watch->ui->fields.value(1) == QLatin1String("InstallFiles");
    if (watch->copying && kind == INSTALLMESSAGE_ACTIONDATA)
        watch->placed = true;
    // Short-circuiting means the counter grows only for PROGRESS messages seen while copying, and
    // Escape is pressed once, when the count hits escapeAt exactly and a dialog exists.
    if (watch->copying && kind == INSTALLMESSAGE_PROGRESS && ++watch->progress == watch->escapeAt
        && watch->ui->progressDialog) {
        // The answer was taken before this key press, so this message is not cancelled; as
        // closeAsks shows, the Yes to the question is carried back on the next PROGRESS message.
        QTest::keyClick(watch->ui->progressDialog, Qt::Key_Escape);
        watch->escaped = true;
    }
    return answer;
}

} // namespace

// Each slot runs against its own sandbox, scripted pages and recorded message boxes, made in init
// and freed in cleanup, so no state passes between tests.
class TestSetrovaExternalUi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Handler-level tests: records are built here and fed straight to the handler, without any
    // installer run.
    void dispatchTable_data();
    void dispatchTable();
    void errorWithoutFormat();
    void userMessages_data();
    void userMessages();
    void filesInUse_data();
    void filesInUse();
    void actionStart();
    void masterReset_data();
    void masterReset();
    void reportBeforeReset();
    void actionDataSteps();
    void commonData();

    // Tests of the progress window itself: title, header, mode, closing, Escape, moving and
    // lifetime.
    void progressWindow_data();
    void progressWindow();
    void closeAsks();
    void moveRefused();
    void destroyedWithContext();

    // Whole runs: a built package is opened and ExecuteAction is performed with the handler
    // registered, so the engine produces the messages.
    void executeWithHandler();
    void closeNoLetsItRun();
    void closeYesRollsBack();
    void escapeWhileUnpackingRollsBack_data();
    void escapeWhileUnpackingRollsBack();
    void filesInUseContinueAsksReboot();

private:
    // Owned by the test object; the other two members are created after it in init and deleted
    // before it in cleanup.
    TestSandbox* m_sandbox = nullptr;
    // Scripted page results keyed by page name, plus a record of which pages were shown and with
    // what fields.
    ScriptedPages* m_pages = nullptr;
    // Records every message box instead of showing it; answers come from the queued answers or
    // from defaultAnswer.
    wintest::RecordingMessageBoxes* m_boxes = nullptr;
};

void TestSetrovaExternalUi::init()
{
    m_sandbox = new TestSandbox;
    m_pages = new ScriptedPages;
    m_boxes = new wintest::RecordingMessageBoxes;
    // A plain 30 by 30 image is installed as the background resource for each test; cleanup clears
    // it again.
    QImage picture(30, 30, QImage::Format_RGB32);
    picture.fill(QColor(240, 244, 250));
    BackgroundResources::Instance().Set(picture);
}

void TestSetrovaExternalUi::cleanup()
{
    // The handler is unregistered first: a failing QVERIFY returns early and skips a test's own
    // unregistering, which would leave the engine pointing at a context that has already left
    // scope.
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    delete m_boxes;
    delete m_pages;
    delete m_sandbox;
    m_boxes = nullptr;
    m_pages = nullptr;
    m_sandbox = nullptr;
    BackgroundResources::Instance().Clear();
}

void TestSetrovaExternalUi::dispatchTable_data()
{
    QTest::addColumn<unsigned>("type");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("boxAnswer");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("caption");   // empty: no box
    QTest::addColumn<QString>("text");
    QTest::addColumn<unsigned>("boxType");
    // Template plus two fields; "[1]" and "[2]" are replaced with "2203" and "disk", giving the
    // expected text "Error 2203: disk".
    const QStringList error = {QStringLiteral("Error [1]: [2]"), QStringLiteral("2203"), QStringLiteral("disk")};
    // For kinds that show a box, the handler returns whatever the box returned, so boxAnswer and
    // answer match in these rows.
    QTest::newRow("fatal exit") << unsigned(INSTALLMESSAGE_FATALEXIT) << error << 1 << 1 << "Fatal error"
                                << "Error 2203: disk" << 0x10u;
    QTest::newRow("error retry") << unsigned(INSTALLMESSAGE_ERROR | WINMSI_MB_RETRYCANCEL) << error << 4 << 4
                                 << "Install error" << "Error 2203: disk" << 0x15u;
    QTest::newRow("warning ok/cancel") << unsigned(INSTALLMESSAGE_WARNING | WINMSI_MB_OKCANCEL) << error << 2 << 2
                                       << "Warning" << "Error 2203: disk" << 0x31u;
    // Only the extra 0x100 bit differs from the previous row: the low bits of the type pass into
    // the box type, turning 0x31 into 0x131, while the kind and caption stay Warning.
    QTest::newRow("warning default 2") << unsigned(INSTALLMESSAGE_WARNING | WINMSI_MB_OKCANCEL | 0x100) << error << 1
                                       << 1 << "Warning" << "Error 2203: disk" << 0x131u;
    // A record holding only a template: the box text is that template itself.
    QTest::newRow("out of disk space") << unsigned(INSTALLMESSAGE_OUTOFDISKSPACE | WINMSI_MB_OK)
                                       << QStringList{QStringLiteral("Disk full")} << 1 << 1 << "No disk space"
                                       << "Disk full" << 0x0u;
    // For the remaining kinds no box is shown, boxAnswer is unused and the handler answers 1.
    const QStringList any = {QString(), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QTest::newRow("user") << unsigned(INSTALLMESSAGE_USER) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("info") << unsigned(INSTALLMESSAGE_INFO) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("resolve source") << unsigned(INSTALLMESSAGE_RESOLVESOURCE) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("action start") << unsigned(INSTALLMESSAGE_ACTIONSTART) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("action data") << unsigned(INSTALLMESSAGE_ACTIONDATA) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("progress") << unsigned(INSTALLMESSAGE_PROGRESS) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("common data") << unsigned(INSTALLMESSAGE_COMMONDATA) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("initialize") << unsigned(INSTALLMESSAGE_INITIALIZE) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("terminate") << unsigned(INSTALLMESSAGE_TERMINATE) << any << 0 << 1 << "" << "" << 0u;
    QTest::newRow("show dialog") << unsigned(INSTALLMESSAGE_SHOWDIALOG) << any << 0 << 1 << "" << "" << 0u;
}

void TestSetrovaExternalUi::dispatchTable()
{
    QFETCH(unsigned, type);
    QFETCH(QStringList, fields);
    QFETCH(int, boxAnswer);
    QFETCH(int, answer);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QFETCH(unsigned, boxType);
    InstallUiContext context;
    // The recorded box returns this value, which the handler must pass back unchanged.
    m_boxes->defaultAnswer = boxAnswer;
    QCOMPARE(Send(context, type, fields), answer);
    QVERIFY(context.dialogCreated);  // made on the first message, hidden
    QVERIFY(context.progressDialog);
    QVERIFY(!context.progressDialog->isVisible());
    // The context keeps the record's fields from index 0, template included, exactly as they were
    // sent.
    QCOMPARE(context.fields, fields);
    // messageType holds the kind alone, with the flag bits masked off.
    QCOMPARE(context.messageType, int(type & 0xFF000000u));
    // An empty caption in the row means no box may have been shown.
    if (caption.isEmpty()) {
        QVERIFY(m_boxes->boxes.isEmpty());
        return;
    }
    QCOMPARE(m_boxes->boxes.size(), 1);
    const wintest::ShownBox& box = m_boxes->boxes.first();
    QCOMPARE(box.caption, caption);
    QCOMPARE(box.text, text);
    QCOMPARE(box.type, boxType);
    // The box is owned by the progress window, which exists even while it is hidden.
    QCOMPARE(box.owner.data(), static_cast<QWidget*>(context.progressDialog));
}

void TestSetrovaExternalUi::errorWithoutFormat()
{
    // Run once without and once with a caption announced through COMMONDATA, to see which caption
    // the box takes.
    for (const bool announced : {false, true}) {
        InstallUiContext context;
        m_boxes->boxes.clear();
        if (announced)
            Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("1"), QStringLiteral("Scanner Setup")});
        const MSIHANDLE record = MakeRecord({QStringLiteral("Cannot write [1]"), QStringLiteral("C:\\x")});
        // The handler's three steps are called one by one, so the record can be closed after the
        // message is begun and before it is dispatched.
        BeginUiMessage(context, INSTALLMESSAGE_ERROR, record);
        MsiCloseHandle(record);  // the record can no longer be formatted
        // With the record already closed, formatting fails and the box shows the raw template
        // "Cannot write [1]" instead of the path.
        DispatchUiMessage(context);
        QCOMPARE(PumpUiMessages(context), winplat::IDOK);
        QCOMPARE(m_boxes->boxes.size(), 1);
        QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("Cannot write [1]"));
        // A caption announced by COMMONDATA field 1 = "1" takes the place of the kind's own
        // caption.
        QCOMPARE(m_boxes->boxes.first().caption, announced ? QStringLiteral("Scanner Setup") : QStringLiteral("Install error"));
    }
    // Without a record: the string itself.
    InstallUiContext context;
    m_boxes->boxes.clear();
    // Record handle 0: there is nothing to format, so the text falls back to the kind's own
    // string, which for this kind is also its caption.
    ExternalUiHandler(&context, INSTALLMESSAGE_OUTOFDISKSPACE, 0);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("No disk space"));
}

void TestSetrovaExternalUi::userMessages_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<QString>("finalText");
    // USER records are sent here without an empty template: field 0 holds the value and field 1
    // the name.
    QTest::newRow("final text") << QStringList{"The scanner is ready.", "FinalDlgResult"} << false << "The scanner is ready.";
    // Only the exact value "1" under the exact name RebootNeed sets rebootNeeded; "0", "yes" and a
    // name in other case leave it false.
    QTest::newRow("reboot 1") << QStringList{"1", "RebootNeed"} << true << "";
    QTest::newRow("reboot 0") << QStringList{"0", "RebootNeed"} << false << "";
    QTest::newRow("reboot yes") << QStringList{"yes", "RebootNeed"} << false << "";
    QTest::newRow("case differs") << QStringList{"1", "rebootneed"} << false << "";
    // A single field has no name at index 1, so the message changes nothing and finalText stays
    // empty.
    QTest::newRow("one field") << QStringList{"FinalDlgResult"} << false << "";
}

void TestSetrovaExternalUi::userMessages()
{
    QFETCH(QStringList, fields);
    QFETCH(bool, reboot);
    QFETCH(QString, finalText);
    InstallUiContext context;
    QCOMPARE(Send(context, INSTALLMESSAGE_USER, fields), 1);
    QCOMPARE(context.rebootNeeded, reboot);
    QCOMPARE(context.finalText, finalText);
}

void TestSetrovaExternalUi::filesInUse_data()
{
    QTest::addColumn<int>("pageResult");
    QTest::addColumn<bool>("reboot");
    QTest::newRow("retry") << 4 << false;
    // The page result is returned to the engine as it is; only Continue, value 1, also marks a
    // reboot as needed.
    QTest::newRow("continue") << 1 << true;
    QTest::newRow("cancel") << 2 << false;
}

void TestSetrovaExternalUi::filesInUse()
{
    QFETCH(int, pageResult);
    QFETCH(bool, reboot);
    InstallUiContext context;
    // Gives the context the caption that the files-in-use page is then shown with.
    BeginExecuteProgress(1, QStringLiteral("Scanner Setup"), context);
    m_pages->results.insert(QStringLiteral("FilesInUse"), pageResult);
    const QStringList fields = {QString(), QStringLiteral("scantest"), QStringLiteral("Scanner test")};
    QCOMPARE(Send(context, INSTALLMESSAGE_FILESINUSE, fields), pageResult);
    QCOMPARE(context.rebootNeeded, reboot);
    // The page receives the record's fields unchanged, template included.
    QCOMPARE(m_pages->filesInUseFields, fields);
    QCOMPARE(m_pages->captions.first(), QStringLiteral("Scanner Setup"));
}

void TestSetrovaExternalUi::actionStart()
{
    InstallUiContext context;
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("InstallFiles"), QStringLiteral("Copying new files"),
                                               QStringLiteral("File: [1]")});
    // Field 2, the action's description, is shown with "..." appended.
    QCOMPARE(context.progressDialog->ActionStatic()->text(), QStringLiteral("Copying new files..."));
    // An action without a description leaves the previous text in place.
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("Quiet"), QString(), QString()});
    QCOMPARE(context.progressDialog->ActionStatic()->text(), QStringLiteral("Copying new files..."));
    // ScheduleReboot is acted on only when the record has template plus three fields.
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("ScheduleReboot")});  // too few fields
    QVERIFY(!context.rebootScheduled);
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("ScheduleReboot"), QString(), QString()});
    QVERIFY(context.rebootScheduled);
    QPointer<CProgressDlg> dialog = context.progressDialog;
    // This action name makes the handler delete the progress window and clear the context's
    // pointer to it; the QPointer confirms the delete.
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("DestroyProgressDlg"),
                                               QStringLiteral("DestroyProgressDlg"), QStringLiteral("DestroyProgressDlg")});
    QVERIFY(!context.progressDialog);
    QVERIFY(dialog.isNull());
    // Created once per run: later messages do without it.
    QCOMPARE(Progress(context, {QStringLiteral("0"), QStringLiteral("100"), QStringLiteral("0"), QStringLiteral("0")}), 1);
    QVERIFY(!context.progressDialog);
}

// A reset record has kind "0" in field 1, the total in field 2, the direction in field 3 and the
// script flag in field 4.
void TestSetrovaExternalUi::masterReset_data()
{
    QTest::addColumn<QString>("direction");
    QTest::addColumn<bool>("scriptBefore");
    QTest::addColumn<int>("rangeHigh");
    QTest::addColumn<int>("position");
    // Forward rows expect the range 0..1000 and backward rows the range 0..0, each with or without
    // an earlier script reset.
    QTest::newRow("forward") << "0" << false << 1000 << 1000;
    QTest::newRow("forward after script") << "0" << true << 1000 << 1000;
    QTest::newRow("backward") << "1" << false << 0 << 0;
    QTest::newRow("backward after script") << "1" << true << 0 << 0;
}

void TestSetrovaExternalUi::masterReset()
{
    QFETCH(QString, direction);
    QFETCH(bool, scriptBefore);
    QFETCH(int, rangeHigh);
    QFETCH(int, position);
    InstallUiContext context;
    // A reset whose field 4 is "1" sets scriptInProgress.
    if (scriptBefore)
        Progress(context, {QStringLiteral("0"), QStringLiteral("8"), QStringLiteral("0"), QStringLiteral("1")});
    QVERIFY(context.scriptInProgress == scriptBefore);
    // The second reset always clears scriptInProgress and sets progressCurrent back to 0,
    // whichever flag came before.
    Progress(context, {QStringLiteral("0"), QStringLiteral("1000"), direction, QStringLiteral("0")});
    CProgressDlg* dialog = context.progressDialog;
    QCOMPARE(context.progressTotal, 1000);
    QCOMPARE(context.forward, direction == QLatin1String("0"));
    QCOMPARE(dialog->RangeLow(), 0);
    QCOMPARE(dialog->RangeHigh(), rangeHigh);
    QCOMPARE(dialog->Position(), position);
    QCOMPARE(context.progressCurrent, 0);
    QVERIFY(!context.scriptInProgress);
    // Kind-2 reports add to progressCurrent: 250 plus the leading digits of "100x", 100, gives
    // 350; only a forward bar moves with them.
    Progress(context, {QStringLiteral("2"), QStringLiteral("250")});
    Progress(context, {QStringLiteral("2"), QStringLiteral("100x")});  // leading digits
    QCOMPARE(context.progressCurrent, 350);
    QCOMPARE(dialog->Position(), direction == QLatin1String("0") ? 350 : 0);
    if (rangeHigh == 0) {
        QCOMPARE(dialog->ProgressBar()->maximum(), 1);  // an empty bar, not Qt's running one
        QCOMPARE(dialog->ProgressBar()->value(), 0);
    }
}

// Reports that come before any reset are ignored, and so is a reset that lacks its direction and
// script fields.
void TestSetrovaExternalUi::reportBeforeReset()
{
    InstallUiContext context;
    Progress(context, {QStringLiteral("2"), QStringLiteral("40")});
    QCOMPARE(context.progressCurrent, 0);
    QCOMPARE(context.progressDialog->Position(), 0);
    Progress(context, {QStringLiteral("0"), QStringLiteral("100")});  // a reset with too few fields
    QCOMPARE(context.progressTotal, 0);
}

void TestSetrovaExternalUi::actionDataSteps()
{
    InstallUiContext context;
    const QStringList data = {QStringLiteral("[1]"), QStringLiteral("file.dll")};
    // Reset to 100 with the script flag, the condition under which ACTIONDATA stepping works.
    Progress(context, {QStringLiteral("0"), QStringLiteral("100"), QStringLiteral("0"), QStringLiteral("1")});
    Progress(context, {QStringLiteral("2"), QStringLiteral("0")});
    CProgressDlg* dialog = context.progressDialog;
    QCOMPARE(dialog->Position(), 0);
    // Kind 1 with step 5 and field 3 "1" turns stepping on: every ACTIONDATA then adds 5, so two
    // of them give position 10.
    Progress(context, {QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("1")});
    QVERIFY(context.actionDataStep);
    Send(context, INSTALLMESSAGE_ACTIONDATA, data);
    Send(context, INSTALLMESSAGE_ACTIONDATA, data);
    QCOMPARE(dialog->Position(), 10);
    // field 3 "0" stops the stepping.
    Progress(context, {QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("0")});
    Send(context, INSTALLMESSAGE_ACTIONDATA, data);
    QCOMPARE(dialog->Position(), 10);
    // An action start stops it too.
    Progress(context, {QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("1")});
    // Any ACTIONSTART switches stepping off, so the ACTIONDATA that follows leaves the position at
    // 10.
    Send(context, INSTALLMESSAGE_ACTIONSTART, {QString(), QStringLiteral("A"), QString(), QString()});
    Send(context, INSTALLMESSAGE_ACTIONDATA, data);
    QCOMPARE(dialog->Position(), 10);
    // Without the script flag nothing steps.
    Progress(context, {QStringLiteral("0"), QStringLiteral("100"), QStringLiteral("0"), QStringLiteral("0")});
    Progress(context, {QStringLiteral("2"), QStringLiteral("20")});
    Progress(context, {QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("1")});
    Send(context, INSTALLMESSAGE_ACTIONDATA, data);
    QCOMPARE(dialog->Position(), 20);
}

void TestSetrovaExternalUi::commonData()
{
    InstallUiContext context;
    // Field 1 selects what is set: "0" sets the language id from field 2, "1" the caption, "2"
    // whether the window may be closed.
    Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("0"), QStringLiteral("1049")});
    QCOMPARE(int(context.languageId), 1049);
    Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("1"), QStringLiteral("Halvaron")});
    QCOMPARE(context.commonCaption, QStringLiteral("Halvaron"));
    // Without field 2 the message is ignored and the caption stays as before.
    Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("1")});  // too few fields
    QCOMPARE(context.commonCaption, QStringLiteral("Halvaron"));
    CProgressDlg* dialog = context.progressDialog;
    dialog->show();
    // "2" with "0" removes the close button while the window stays shown.
    Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("2"), QStringLiteral("0")});
    QVERIFY(dialog->CloseRemoved());
    QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(dialog->isVisible());
    // With the close command removed, closing asks no question.
    dialog->close();
    QVERIFY(m_boxes->boxes.isEmpty());  // no close command, no question
    Send(context, INSTALLMESSAGE_COMMONDATA, {QString(), QStringLiteral("2"), QStringLiteral("1")});
    QVERIFY(!dialog->CloseRemoved());
    QVERIFY(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(dialog->isVisible());
    // Answering No to the question keeps the install running; the one recorded box proves that the
    // question is asked again.
    m_boxes->defaultAnswer = winplat::IDNO;
    dialog->close();
    QCOMPARE(m_boxes->boxes.size(), 1);  // the close command is back
}

void TestSetrovaExternalUi::progressWindow_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("icon");
    // Modes 1 to 5 each have a header title and an icon; any other mode has neither.
    QTest::newRow("install") << 1 << "Install" << true;
    QTest::newRow("repair") << 2 << "Repair" << true;
    QTest::newRow("modify") << 3 << "Modify" << true;
    QTest::newRow("remove") << 4 << "Remove" << true;
    QTest::newRow("update") << 5 << "Update" << true;
    QTest::newRow("unknown") << 6 << "" << false;
}

void TestSetrovaExternalUi::progressWindow()
{
    QFETCH(int, mode);
    QFETCH(QString, title);
    QFETCH(bool, icon);
    InstallUiContext context;
    // The first message of any kind creates the window hidden, with "Please wait..." as its action
    // text.
    Send(context, INSTALLMESSAGE_INFO, {QStringLiteral("hello")});
    QVERIFY(!context.progressDialog->isVisible());
    QCOMPARE(context.progressDialog->ActionStatic()->text(), QStringLiteral("Please wait..."));
    BeginExecuteProgress(mode, QStringLiteral("Kestrum Scanner Driver Setup"), context);
    QVERIFY(!context.progressDialog->isVisible());  // shown by the next message
    Send(context, INSTALLMESSAGE_INFO, {QStringLiteral("hello")});
    CProgressDlg* dialog = context.progressDialog;
    QVERIFY(dialog->isVisible());
    QVERIFY(context.progressShown);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Kestrum Scanner Driver Setup"));
    QCOMPARE(dialog->HeaderStatic()->text(), title);
    // GetModeTitle returns the same text that is shown in the header.
    QCOMPARE(dialog->GetModeTitle(), title);
    QCOMPARE(dialog->IconStatic() != nullptr && !dialog->IconStatic()->pixmap().isNull(), icon);
    QCOMPARE(dialog->HeaderStatic()->font().pixelSize(), 24);
    QCOMPARE(dialog->HeaderStatic()->font().weight(), QFont::Bold);
    // Once a mode is set, later SetMode calls leave it unchanged.
    dialog->SetMode(2);  // only the first mode counts
    QCOMPARE(dialog->Mode(), mode);
    // SetActionText appends "..." just as ACTIONSTART descriptions do.
    dialog->SetActionText(QStringLiteral("Copying"));
    QCOMPARE(dialog->ActionStatic()->text(), QStringLiteral("Copying..."));
    // SendDestroyProgressDlg through the installer reaches the handler.
    const QString path = m_sandbox->packagePath(QStringLiteral("p.msi"));
    // A real package is built and opened so that the destroy request goes through the installer
    // and comes back as a message to the handler.
    QVERIFY(TestPackage::standard().build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    // Zero means success; the context is passed as the handler's context pointer, so the engine's
    // messages land in this context.
    QCOMPARE(MsiSetExternalUIRecord(&ExternalUiHandler, 0x7FFF, &context, nullptr), 0u);
    QPointer<CProgressDlg> watched = dialog;
    SendDestroyProgressDlg(context, handle);
    // The window is deleted and the context no longer shows progress.
    QVERIFY(watched.isNull());
    QVERIFY(!context.progressDialog);
    QVERIFY(!context.showProgress);
    // Unregistered before the handle is closed, so no later message reaches this context once it
    // is gone.
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(handle);
}

void TestSetrovaExternalUi::closeAsks()
{
    InstallUiContext context;
    BeginExecuteProgress(1, QStringLiteral("Setup"), context);
    Send(context, INSTALLMESSAGE_INFO, {QStringLiteral("x")});
    CProgressDlg* dialog = context.progressDialog;
    // Answers are taken in order: No for the first close, Yes for the Escape press that follows.
    m_boxes->answers = {winplat::IDNO, winplat::IDYES};
    dialog->close();
    QVERIFY(dialog->isVisible());
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("Are you sure you want to cancel?"));
    // The question has Yes/No buttons, a warning icon and No as the default button.
    QCOMPARE(m_boxes->boxes.first().type, unsigned(winplat::MB_YESNO | winplat::MB_ICONWARNING | winplat::MB_DEFBUTTON2));
    // After a No the run goes on, so progress is still answered with 1.
    QCOMPARE(Progress(context, {QStringLiteral("2"), QStringLiteral("1")}), 1);
    QTest::keyClick(dialog, Qt::Key_Escape);  // asks the same way
    QVERIFY(dialog->isVisible());
    // Yes marks the window cancelled but leaves it shown.
    QVERIFY(dialog->Cancelled());
    // Not answered at once: the next PROGRESS message carries it.
    QCOMPARE(Send(context, INSTALLMESSAGE_ACTIONDATA, {QStringLiteral("x")}), 1);
    QCOMPARE(Progress(context, {QStringLiteral("2"), QStringLiteral("1")}), 2);
}

void TestSetrovaExternalUi::moveRefused()
{
    InstallUiContext context;
    BeginExecuteProgress(1, QStringLiteral("Setup"), context);
    Send(context, INSTALLMESSAGE_INFO, {QStringLiteral("x")});
    CProgressDlg* dialog = context.progressDialog;
    // Waits until the window is really exposed, so pos() is its placed position.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QPoint place = dialog->pos();
    dialog->move(place + QPoint(80, 40));
    // After the event loop runs, the window is back where it was, so the move is undone.
    QCoreApplication::processEvents();
    QCOMPARE(dialog->pos(), place);
}

void TestSetrovaExternalUi::destroyedWithContext()
{
    // Watches the window from outside the scope in which the context lives.
    QPointer<CProgressDlg> dialog;
    {
        InstallUiContext context;
        BeginExecuteProgress(1, QStringLiteral("Setup"), context);
        Send(context, INSTALLMESSAGE_INFO, {QStringLiteral("x")});
        dialog = context.progressDialog;
        QVERIFY(dialog);
    }
    // The context's destruction deleted the window with it.
    QVERIFY(dialog.isNull());
}

void TestSetrovaExternalUi::executeWithHandler()
{
    // Adds a custom action run late in the execute sequence, at 6500, whose target the handler
    // should receive as a FinalDlgResult user message, with [ProductName] already formatted.
    TestPackage package = TestPackage::standard();
    package.customActions = {{QStringLiteral("Closing"), 1, QStringLiteral("WinMsi"),
                              QStringLiteral("User FinalDlgResult|[ProductName] is ready to scan.")}};
    package.executeSequence = TestPackage::standardExecuteSequence();
    package.executeSequence.append({QStringLiteral("Closing"), 6500, QString()});
    const QString path = m_sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(package.build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    InstallUiContext context;
    QCOMPARE(MsiSetExternalUIRecord(&ExternalUiHandler, 0x7FFF, &context, nullptr), 0u);
    QStringList actionTexts;
    // The highest bar position seen while the action runs.
    int highest = 0;
    BeginExecuteProgress(1, QStringLiteral("Kestrum Scanner Driver Setup"), context);
    // Fires when the progress window is shown, and records its action text at that moment.
    WhenShown<CProgressDlg> seen([&](CProgressDlg* dialog) { actionTexts << dialog->ActionStatic()->text(); });
    // A zero-interval timer samples the window during MsiDoActionW; a positive highest afterwards
    // shows that events ran during the action.
    QTimer sampler;
    sampler.setInterval(0);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (context.progressDialog) {
            highest = qMax(highest, context.progressDialog->Position());
            const QString text = context.progressDialog->ActionStatic()->text();
            // Only changes are appended, so the list holds each distinct text in the order it was
            // shown.
            if (actionTexts.isEmpty() || actionTexts.last() != text)
                actionTexts << text;
        }
    });
    sampler.start();
    QCOMPARE(MsiDoActionW(handle, u"ExecuteAction"), 0u);
    sampler.stop();
    // The window was shown exactly once over the whole run.
    QCOMPARE(seen.fired, 1);
    QVERIFY(highest > 0);
    QVERIFY2(actionTexts.contains(QStringLiteral("Copying new files...")), qPrintable(actionTexts.join(QLatin1Char(';'))));
    // The engine's own COMMONDATA caption message carried the product name.
    QCOMPARE(context.commonCaption, package.productName);
    QCOMPARE(context.finalText, package.productName + QStringLiteral(" is ready to scan."));
    QVERIFY(!context.rebootNeeded);
    SendDestroyProgressDlg(context, handle);
    QVERIFY(!context.progressDialog);
    // A normal run shows no message box at all.
    QVERIFY(m_boxes->boxes.isEmpty());
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(handle);
    // The file was really installed, at its path inside the sandbox.
    QVERIFY(QFile::exists(m_sandbox->hostPath(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll"))));
}

void TestSetrovaExternalUi::closeNoLetsItRun()
{
    const QString path = m_sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(TestPackage::standard().build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    InstallUiContext context;
    QCOMPARE(MsiSetExternalUIRecord(&ExternalUiHandler, 0x7FFF, &context, nullptr), 0u);
    BeginExecuteProgress(1, QStringLiteral("Setup"), context);
    m_boxes->defaultAnswer = winplat::IDNO;
    // Closes the window as soon as it is shown; the recorded No keeps the install running.
    WhenShown<CProgressDlg> close([](CProgressDlg* dialog) { dialog->close(); });
    QCOMPARE(MsiDoActionW(handle, u"ExecuteAction"), 0u);
    QCOMPARE(close.fired, 1);
    QCOMPARE(m_boxes->boxes.size(), 1);
    // With No answered, the run finishes and the file is installed.
    QVERIFY(QFile::exists(m_sandbox->hostPath(QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\HLVAPI.dll"))));
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(handle);
}

void TestSetrovaExternalUi::closeYesRollsBack()
{
    const QString path = m_sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(TestPackage::standard().build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    // A snapshot of the sandbox before the run, to prove the rollback left nothing behind.
    const QStringList before = m_sandbox->entries();
    InstallUiContext context;
    QCOMPARE(MsiSetExternalUIRecord(&ExternalUiHandler, 0x7FFF, &context, nullptr), 0u);
    BeginExecuteProgress(1, QStringLiteral("Setup"), context);
    m_boxes->defaultAnswer = winplat::IDYES;
    WhenShown<CProgressDlg> close([](CProgressDlg* dialog) { dialog->close(); });
    // With Yes, ExecuteAction fails with 1602 instead of 0.
    QCOMPARE(MsiDoActionW(handle, u"ExecuteAction"), 1602u);
    QCOMPARE(close.fired, 1);
    QVERIFY(context.progressDialog->Cancelled());
    QCOMPARE(m_sandbox->entries(), before);  // rolled back
    // The product is not registered after the rollback.
    QCOMPARE(MsiQueryProductStateW(Wide(TestPackage::standard().productCode)), INSTALLSTATE_UNKNOWN);
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(handle);
}

void TestSetrovaExternalUi::escapeWhileUnpackingRollsBack_data()
{
    // The PROGRESS messages of InstallFiles: its own "1|0|0", one before
    // each file is unpacked, and one after each piece of a large file.
    QTest::addColumn<bool>("largeFile"); // one large file alone in the cabinet
    QTest::addColumn<int>("escapeAt");   // the PROGRESS at which Escape is pressed
    // Row 1: PROGRESS 2 is the one just before the first file. Row 2: 1 is InstallFiles' own, 2
    // precedes the file, and 3..6 follow its pieces, so 6 falls after the fourth piece.
    QTest::newRow("before the first file is unpacked") << false << 2;
    QTest::newRow("within one large file, at its fourth piece") << true << 6;
}

void TestSetrovaExternalUi::escapeWhileUnpackingRollsBack()
{
    QFETCH(bool, largeFile);
    QFETCH(int, escapeAt);
    TestPackage package = TestPackage::standard();
    // A single 32 MiB file alone in the cabinet, without shortcuts, so that its unpacking sends
    // several piece messages.
    if (largeFile) {
        package.shortcuts.clear();
        package.files = {TestPackage::largeFile(QStringLiteral("large.bin"), 32 * 1024 * 1024)};
    }
    const QString path = m_sandbox->packagePath(QStringLiteral("p.msi"));
    QVERIFY(package.build(path));
    MSIHANDLE handle = 0;
    QCOMPARE(MsiOpenPackageW(Wide(path), &handle), 0u);
    const QStringList before = m_sandbox->entries();
    InstallUiContext context;
    // The handler's context is the watch, which forwards each message to the real context.
    EscapeWhileUnpacking watch;
    watch.ui = &context;
    watch.escapeAt = escapeAt;
    QCOMPARE(MsiSetExternalUIRecord(&EscapeWhileUnpackingHandler, 0x7FFF, &watch, nullptr), 0u);
    BeginExecuteProgress(1, QStringLiteral("Setup"), context);
    m_boxes->defaultAnswer = winplat::IDYES;
    QCOMPARE(MsiDoActionW(handle, u"ExecuteAction"), 1602u);
    // Escape was seen while the cabinet was unpacked, before any file was
    // placed, and the run is undone whole.
    QVERIFY(watch.escaped);
    // No ACTIONDATA was seen within InstallFiles, so no file had been placed when Escape was
    // pressed.
    QVERIFY(!watch.placed);
    // Exactly one question was asked, the one raised by Escape.
    QCOMPARE(m_boxes->boxes.size(), 1);
    QVERIFY(context.progressDialog->Cancelled());
    QCOMPARE(m_sandbox->entries(), before);
    QCOMPARE(MsiQueryProductStateW(Wide(package.productCode)), INSTALLSTATE_UNKNOWN);
    MsiSetExternalUIRecord(nullptr, 0, nullptr, nullptr);
    MsiCloseHandle(handle);
}

void TestSetrovaExternalUi::filesInUseContinueAsksReboot()
{
    // The whole run: an installed product whose tool is held open; repair
    // with Continue on the files-in-use page ends with the reboot question.
    CarriedPackage carried;
    const TestPackage package = TestPackage::standard();
    QString error;
    // Carry prepares the package in the sandbox and puts the reason for a failure into error.
    QVERIFY2(carried.Carry(package, *m_sandbox, &error), qPrintable(error));
    {
        // The first app installs the product silently and is destroyed at the end of its scope,
        // before the second run starts.
        CSetrovaApp app;
        QCOMPARE(app.InitInstance({QStringLiteral("-silentinstall")}), 0);
    }
    // The control line is a path and a description separated by a tab; the description later
    // reaches the files-in-use page's fields.
    QVERIFY(m_sandbox->writeControl(QStringLiteral("inuse"),
                                    QStringLiteral("C:\\Program Files\\Kestrum\\Scanner\\scantest.exe\tScanner test\n")));
    m_pages->maintenanceChoice = 2;
    // IDOK is the Continue answer, the same value 1 that marks a reboot as needed in filesInUse.
    m_pages->results.insert(QStringLiteral("FilesInUse"), winplat::IDOK);
    // No to the reboot question, so the run only reports that a reboot is needed.
    m_boxes->defaultAnswer = winplat::IDNO;
    CSetrovaApp app;
    // The run ends with 3010 rather than 0 once a reboot is needed.
    QCOMPARE(app.InitInstance({}), 3010);
    QCOMPARE(m_pages->shown, (QStringList{"Maintenance", "FilesInUse", "Finish"}));
    QVERIFY(m_pages->filesInUseFields.contains(QStringLiteral("Scanner test")));
    QCOMPARE(m_pages->finishOutcome, 1);
    QCOMPARE(m_boxes->boxes.size(), 1);
    // The single box asked is the reboot question.
    QVERIFY(m_boxes->boxes.first().text.startsWith(QLatin1String("You should reboot")));
}

QTEST_MAIN(TestSetrovaExternalUi)
#include "tst_setrova_externalui.moc"
