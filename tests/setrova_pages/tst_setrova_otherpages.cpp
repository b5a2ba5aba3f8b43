/*
 * Runs the maintenance, update, files-in-use and finish wizard pages as shown dialogs and drives
 * them by control id. init and cleanup give each test a fresh question recorder and a filled
 * background image, as in the first-pages suite. The maintenance tests compare each page against
 * an unshown reference page built with both flags off, to check which options are hidden and how
 * far the rest move. The files-in-use tests check how a flat field list becomes two-column rows
 * and how column widths make room for a scroll bar. The finish tests exercise the static text and
 * icon-id helpers directly, then check that the page shows the same values.
 */
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>

#include "dialogtemplate.h"
#include "fileinuse.h"
#include "finishdlg.h"
#include "maintenacedlg.h"
#include "pagelook.h"
#include "recordingservices.h"
#include "services.h"
#include "updateproductdlg.h"

namespace {

void ShowPage(QDialog* page)
{
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page));
}

QRadioButton* Option(QWidget* page, int id)
{
    return FindControlAs<QRadioButton>(page, id);
}

// Clicks at x=5, half height, so the hit stays inside the control whatever its width.
void Click(QWidget* control)
{
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(5, control->height() / 2));
}

} // namespace

class TestSetrovaOtherPages : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void maintenanceLayout_data();
    void maintenanceLayout();
    void maintenanceChoices_data();
    void maintenanceChoices();
    void maintenanceContinueWithNothingTicked();
    void maintenanceOptionsStayExclusive();
    void maintenanceCancelAsks();

    void updatePage();

    void filesInUseRows_data();
    void filesInUseRows();
    void filesInUseColumns_data();
    void filesInUseColumns();
    void filesInUseButtons();

    void finishTexts_data();
    void finishTexts();
    void finishCustomText();
    void finishPage();

private:
    // Tests queue answers here and count the recorded boxes afterwards.
    wintest::RecordingMessageBoxes* m_boxes = nullptr;
};

void TestSetrovaOtherPages::init()
{
    m_boxes = new wintest::RecordingMessageBoxes;
    QImage picture(30, 30, QImage::Format_RGB32);
    picture.fill(QColor(240, 244, 250));
    BackgroundResources::Instance().Set(picture);
}

void TestSetrovaOtherPages::cleanup()
{
    delete m_boxes;
    BackgroundResources::Instance().Clear();
}

void TestSetrovaOtherPages::maintenanceLayout_data()
{
    QTest::addColumn<bool>("hideAddRemove");
    QTest::addColumn<bool>("removeOnly");
    QTest::addColumn<QList<int>>("visible");
    QTest::addColumn<int>("ticked");
    QTest::addColumn<int>("shift");
    // hideAddRemove hides 1029 and 1030 and moves everything else up 100 px. removeOnly hides 1031
    // and 1032. The first ticked option is 1029 only when both flags are off; otherwise it is 1031
    // or 1033.
    QTest::newRow("several features") << false << false << QList<int>{1029, 1030, 1031, 1032, 1033, 1043} << 1029 << 0;
    QTest::newRow("one feature") << true << false << QList<int>{1031, 1032, 1033, 1043} << 1031 << 100;
    QTest::newRow("simple install") << false << true << QList<int>{1029, 1030, 1033, 1043} << 1033 << 0;
    QTest::newRow("both flags") << true << true << QList<int>{1033, 1043} << 1033 << 100;
}

void TestSetrovaOtherPages::maintenanceLayout()
{
    QFETCH(bool, hideAddRemove);
    QFETCH(bool, removeOnly);
    QFETCH(QList<int>, visible);
    QFETCH(int, ticked);
    QFETCH(int, shift);
    // Never shown, so the check assumes control geometry is fixed at construction rather than by a
    // layout at show time.
    CMaintenaceDlg reference(QStringLiteral("Setup"), false, false);
    CMaintenaceDlg page(QStringLiteral("Setup"), hideAddRemove, removeOnly);
    ShowPage(&page);
    QCOMPARE(page.windowTitle(), QStringLiteral("Setup"));
    for (int id : {1029, 1030, 1031, 1032, 1033, 1043}) {
        QWidget* control = FindControl(&page, id);
        QCOMPARE(control->isVisible(), visible.contains(id));
        const QWidget* before = FindControl(&reference, id);
        // 1029 and 1030 are only hidden and never moved. For the "one feature" row, 1031 must sit
        // exactly 100 px above its reference position.
        const int expectedShift = (id == 1029 || id == 1030) ? 0 : shift;
        QCOMPARE(control->geometry(), before->geometry().translated(0, -expectedShift));
    }
    // Every option, visible or not, uses a 12 px bold face of the named family.
    for (int id : {1029, 1031, 1033}) {
        QCOMPARE(Option(&page, id)->isChecked(), id == ticked);
        QCOMPARE(Option(&page, id)->font().families().value(0), QStringLiteral("Tahoma"));
        QCOMPARE(Option(&page, id)->font().pixelSize(), 12);
        QCOMPARE(Option(&page, id)->font().weight(), QFont::Bold);
    }
    QCOMPARE(FindControl(&page, 1028)->palette().color(QPalette::WindowText), QColor(42, 93, 198));
    QCOMPARE(qobject_cast<QLabel*>(FindControl(&page, 1028))->text(),
             QStringLiteral("Change installed componets state "));
    // The page's icon must carry a pixmap.
    QVERIFY(!page.IconStatic()->pixmap().isNull());
}

void TestSetrovaOtherPages::maintenanceChoices_data()
{
    QTest::addColumn<bool>("removeOnly");
    QTest::addColumn<int>("option");
    QTest::addColumn<int>("choice");
    // Choice codes: Add/Remove gives 3, Repair 2, Remove all 4. removeOnly leaves the Add/Remove
    // mapping unchanged.
    QTest::newRow("Add/Remove") << false << 1029 << 3;
    QTest::newRow("Repair") << false << 1031 << 2;
    QTest::newRow("Remove all") << false << 1033 << 4;
    QTest::newRow("simple install, Add/Remove") << true << 1029 << 3;
}

void TestSetrovaOtherPages::maintenanceChoices()
{
    QFETCH(bool, removeOnly);
    QFETCH(int, option);
    QFETCH(int, choice);
    CMaintenaceDlg page(QStringLiteral("Setup"), false, removeOnly);
    ShowPage(&page);
    Click(Option(&page, option));
    QTest::mouseClick(FindControl(&page, 1), Qt::LeftButton);
    QCOMPARE(page.result(), int(winplat::IDOK));
    QCOMPARE(page.Choice(), choice);
}

void TestSetrovaOtherPages::maintenanceContinueWithNothingTicked()
{
    CMaintenaceDlg page(QStringLiteral("Setup"), false, false);
    ShowPage(&page);
    // Forces all options off, which clicking alone cannot do, to reach the empty-selection case.
    for (int id : {1029, 1031, 1033})
        Option(&page, id)->setChecked(false);
    QTest::mouseClick(FindControl(&page, 1), Qt::LeftButton);
    // Next with nothing ticked is refused: the page stays open, the result stays 0 and no choice
    // is stored.
    QVERIFY(page.isVisible());
    QCOMPARE(page.result(), 0);
    QCOMPARE(page.Choice(), 0);
}

void TestSetrovaOtherPages::maintenanceOptionsStayExclusive()
{
    CMaintenaceDlg page(QStringLiteral("Setup"), false, false);
    ShowPage(&page);
    // Clicking 1031 twice in a row checks that clicking the ticked option keeps it ticked and the
    // others clear.
    for (int id : {1033, 1029, 1031, 1031, 1033}) {
        Click(Option(&page, id));
        for (int other : {1029, 1031, 1033})
            QCOMPARE(Option(&page, other)->isChecked(), other == id);
    }
}

void TestSetrovaOtherPages::maintenanceCancelAsks()
{
    CMaintenaceDlg page(QStringLiteral("Setup"), false, false);
    ShowPage(&page);
    // Answers are consumed in order. The first Escape is refused by No, the second is confirmed by
    // Yes, and cancelling never sets a choice.
    m_boxes->answers = {winplat::IDNO, winplat::IDYES};
    QTest::keyClick(&page, Qt::Key_Escape);
    QVERIFY(page.isVisible());
    QTest::keyClick(&page, Qt::Key_Escape);
    QCOMPARE(page.result(), int(winplat::IDCANCEL));
    QCOMPARE(m_boxes->boxes.size(), 2);
    QCOMPARE(page.Choice(), 0);
}

void TestSetrovaOtherPages::updatePage()
{
    // The target version contains %s to prove it is inserted verbatim.
    CUpdateProductDlg page(QStringLiteral("Halvaron Driver Setup"), QStringLiteral("1.0.0"), QStringLiteral("2.1%s"));
    ShowPage(&page);
    QCOMPARE(qobject_cast<QLabel*>(FindControl(&page, 1044))->text(),
             QStringLiteral("Product will be update from version 1.0.0 to version 2.1%s"));
    QCOMPARE(FindControl(&page, 1045)->font().pixelSize(), 24);
    QCOMPARE(FindControl(&page, 1045)->palette().color(QPalette::WindowText), QColor(42, 93, 198));
    m_boxes->answers = {winplat::IDNO};
    QTest::keyClick(&page, Qt::Key_Escape);
    QVERIFY(page.isVisible());
    QCOMPARE(m_boxes->boxes.size(), 1);
    QTest::keyClick(&page, Qt::Key_Return);
    QCOMPARE(page.result(), int(winplat::IDOK));
}

void TestSetrovaOtherPages::filesInUseRows_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("rows");  // process, application, ...
    // The first field is skipped and the rest are read as process and application pairs. A
    // trailing process without a partner gets an empty application, so five fields give two rows
    // and four fields also give two.
    QTest::newRow("odd list: pairs complete")
        << QStringList{"0", "a.exe", "App A", "b.exe", "App B"} << QStringList{"a.exe", "App A", "b.exe", "App B"};
    QTest::newRow("even list: last row unpaired")
        << QStringList{"0", "a.exe", "App A", "b.exe"} << QStringList{"a.exe", "App A", "b.exe", ""};
    QTest::newRow("only the skipped field") << QStringList{"0"} << QStringList{};
}

void TestSetrovaOtherPages::filesInUseRows()
{
    QFETCH(QStringList, fields);
    QFETCH(QStringList, rows);
    CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
    ShowPage(&page);
    auto* list = FindControlAs<QTreeWidget>(&page, 1037);
    // rows holds both cells of each row flattened, so the row count is half its size.
    QCOMPARE(list->topLevelItemCount(), rows.size() / 2);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QCOMPARE(list->topLevelItem(i)->text(0), rows.at(2 * i));
        QCOMPARE(list->topLevelItem(i)->text(1), rows.at(2 * i + 1));
    }
    QCOMPARE(list->headerItem()->text(0), QStringLiteral("Process Name"));
    QCOMPARE(list->headerItem()->text(1), QStringLiteral("Blocking Application"));
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(FindControl(&page, 1035)->palette().color(QPalette::WindowText), QColor(42, 93, 198));
}

void TestSetrovaOtherPages::filesInUseColumns_data()
{
    QTest::addColumn<int>("rowCount");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("few rows") << 2 << false;
    QTest::newRow("more rows than fit") << 40 << true;
}

void TestSetrovaOtherPages::filesInUseColumns()
{
    QFETCH(int, rowCount);
    QFETCH(bool, scrolls);
    QStringList fields{QStringLiteral("0")};
    for (int i = 0; i < rowCount; ++i)
        fields << QStringLiteral("proc%1.exe").arg(i) << QStringLiteral("Application %1").arg(i);
    CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
    ShowPage(&page);
    auto* list = FindControlAs<QTreeWidget>(&page, 1037);
    // Column 0 gets a third of the inner width, rounded down, and column 1 the rest, less the
    // scroll bar width when it shows. For example, w = 301 gives 100 and 201, or 201 minus arrow.
    const int w = list->width() - 2 * list->frameWidth();
    // The scroll bar extent is asked of the page's style for this list, which is the same width
    // the page must subtract.
    const int arrow = page.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    QCOMPARE(list->columnWidth(0), w / 3);
    QCOMPARE(list->columnWidth(1), w - w / 3 - (scrolls ? arrow : 0));
    QCOMPARE(list->verticalScrollBar()->isVisible(), scrolls);
    // Both columns fit beside the scroll bar: no horizontal scrolling.
    QVERIFY(list->columnWidth(0) + list->columnWidth(1) <= list->viewport()->width());
}

void TestSetrovaOtherPages::filesInUseButtons()
{
    const QStringList fields{"0", "a.exe", "App A"};
    {
        CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
        ShowPage(&page);
        QTest::mouseClick(FindControl(&page, 1040), Qt::LeftButton);
        QCOMPARE(page.result(), int(winplat::IDRETRY));
    }
    {
        CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
        ShowPage(&page);
        QTest::keyClick(&page, Qt::Key_Return);  // Retry is the default button
        QCOMPARE(page.result(), int(winplat::IDRETRY));
    }
    {
        CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
        ShowPage(&page);
        QTest::mouseClick(FindControl(&page, 1), Qt::LeftButton);
        QCOMPARE(page.result(), int(winplat::IDOK));
    }
    {
        CFileInUse page(QStringLiteral("Setup"), nullptr, fields);
        ShowPage(&page);
        // No keeps the page open on the first Cancel click; Yes closes it on the second.
        m_boxes->answers = {winplat::IDNO, winplat::IDYES};
        QTest::mouseClick(FindControl(&page, 2), Qt::LeftButton);
        QVERIFY(page.isVisible());
        QTest::mouseClick(FindControl(&page, 2), Qt::LeftButton);
        QCOMPARE(page.result(), int(winplat::IDCANCEL));
        QCOMPARE(m_boxes->boxes.size(), 2);
    }
}

void TestSetrovaOtherPages::finishTexts_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("text");
    // Operations 1 to 5 index names. Outcomes 1 to 3 pick the succeeded, cancelled and interrupted
    // phrasings, and any other operation or outcome gives an empty string.
    const char* names[] = {"install", "repair", "modify", "remove", "update"};
    for (int op = 1; op <= 5; ++op) {
        const QString name = QLatin1String(names[op - 1]);
        QTest::addRow("%s succeeded", names[op - 1]) << op << 1 << QStringLiteral("Kit %1 successfully").arg(name);
        QTest::addRow("%s cancelled", names[op - 1]) << op << 2 << QStringLiteral("Kit %1 cancel by user").arg(name);
        QTest::addRow("%s interrupted", names[op - 1]) << op << 3 << QStringLiteral("Kit %1 was interrupted").arg(name);
    }
    QTest::newRow("unknown operation") << 6 << 1 << QString();
    QTest::newRow("unknown outcome") << 1 << 4 << QString();
    QTest::newRow("no operation") << 0 << 2 << QString();
}

void TestSetrovaOtherPages::finishTexts()
{
    QFETCH(int, operation);
    QFETCH(int, outcome);
    QFETCH(QString, text);
    QCOMPARE(CFinishDlg::ResultText(QStringLiteral("Kit"), operation, outcome, QString()), text);
    // A custom text counts only after a succeeded run.
    if (outcome != 1)
        QCOMPARE(CFinishDlg::ResultText(QStringLiteral("Kit"), operation, outcome, QStringLiteral("custom")), text);
}

void TestSetrovaOtherPages::finishCustomText()
{
    // Each %s in a custom text becomes the product name and every other percent sequence is left
    // as it is. A product named "%s%d" is not expanded a second time.
    QCOMPARE(CFinishDlg::ResultText(QStringLiteral("Kit"), 1, 1, QStringLiteral("%s: %d files, 100% done, %s again")),
             QStringLiteral("Kit: %d files, 100% done, Kit again"));
    QCOMPARE(CFinishDlg::ResultText(QStringLiteral("%s%d"), 4, 1, QStringLiteral("Removed %s")),
             QStringLiteral("Removed %s%d"));
    // A percent sign in the product name passes through the standard text unchanged.
    QCOMPARE(CFinishDlg::ResultText(QStringLiteral("100% Kit"), 4, 2, QString()),
             QStringLiteral("100% Kit remove cancel by user"));
}

void TestSetrovaOtherPages::finishPage()
{
    // Outcome 9 is outside the known set. It must show no icon pixmap and map to icon id 0, while
    // the known outcomes map to 1019 plus the outcome, so 1 gives 1020.
    for (int outcome : {1, 2, 3, 9}) {
        CFinishDlg page(QStringLiteral("Kit Setup"), QStringLiteral("Kit"), 4, outcome, QString());
        ShowPage(&page);
        QCOMPARE(page.windowTitle(), QStringLiteral("Kit Setup"));
        auto* result = FindControlAs<QLabel>(&page, 1026);
        QCOMPARE(result->text(), CFinishDlg::ResultText(QStringLiteral("Kit"), 4, outcome, QString()));
        QVERIFY(result->alignment() & Qt::AlignHCenter);
        QLabel* icon = page.IconStatic();
        QVERIFY(icon);
        // The 64x64 icon is centred horizontally at y = 120, whatever the outcome.
        QCOMPARE(icon->geometry(), QRect(page.width() / 2 - 32, 120, 64, 64));
        QCOMPARE(icon->pixmap().isNull(), outcome == 9);
        QCOMPARE(CFinishDlg::OutcomeIconId(outcome), outcome == 9 ? 0 : 1019 + outcome);
        // Escape ends the page at once, without a question.
        QTest::keyClick(&page, Qt::Key_Escape);
        QCOMPARE(page.result(), int(winplat::IDCANCEL));
    }
    QVERIFY(m_boxes->boxes.isEmpty());
    CFinishDlg page(QStringLiteral("Kit Setup"), QStringLiteral("Kit"), 1, 1, QString());
    ShowPage(&page);
    // The button with id 1027 closes the page with IDOK.
    QTest::mouseClick(FindControl(&page, 1027), Qt::LeftButton);
    QCOMPARE(page.result(), int(winplat::IDOK));
    // Enter finishes too, from the keyboard alone.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        CFinishDlg byKey(QStringLiteral("Kit Setup"), QStringLiteral("Kit"), 1, 1, QString());
        ShowPage(&byKey);
        QTest::keyClick(&byKey, key);
        QCOMPARE(byKey.result(), int(winplat::IDOK));
    }
}

QTEST_MAIN(TestSetrovaOtherPages)
#include "tst_setrova_otherpages.moc"
