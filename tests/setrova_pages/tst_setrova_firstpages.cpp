/*
 * Runs the licence agreement, setup type and welcome wizard pages as real shown dialogs. Controls
 * are found by numeric id and driven with simulated clicks and keys, and the tests check the
 * texts, fonts, colours and result codes that follow. Before each test, init installs a recorder
 * that captures every question box and replies from a scripted answer list, and sets a small
 * background image. Cleanup deletes the recorder and clears the image, so no test sees another
 * test's questions. The data-driven tests pair a _data function with columns read back by QFETCH.
 */
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "dialogtemplate.h"
#include "licenseagreementdlg.h"
#include "pagelook.h"
#include "recordingservices.h"
#include "services.h"
#include "setuptypedlg.h"
#include "simpleinstallwelcomedlg.h"

namespace {

// Reads a fixture from the directory named by the RTF_FIXTURES build macro. A missing or
// unreadable file yields an empty array, not a failure, so such a row quietly becomes an
// empty-input case.
QByteArray Fixture(const char* name)
{
    QFile f(QStringLiteral(RTF_FIXTURES "/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failing QVERIFY only returns from this helper. The calling test goes on and reports its own
// later failures.
void ShowPage(QDialog* page)
{
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page));
}

} // namespace

class TestSetrovaFirstPages : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void licenceAcceptTogglesNext();
    void licenceShowsText_data();
    void licenceShowsText();
    void licenceCancelAsks();
    void setupType_data();
    void setupType();
    void setupTypeEscapeNo();
    void setupTypeFonts();
    void welcomeText_data();
    void welcomeText();

private:
    // Created fresh in init and deleted in cleanup. Tests fill answers before triggering a
    // question and inspect boxes afterwards.
    wintest::RecordingMessageBoxes* m_boxes = nullptr;
};

void TestSetrovaFirstPages::init()
{
    m_boxes = new wintest::RecordingMessageBoxes;
    // Set before any page in the test is built, and cleared in cleanup, so every test starts from
    // the same 40x40 image.
    BackgroundResources::Instance().Set(QImage(QSize(40, 40), QImage::Format_RGB32));
}

void TestSetrovaFirstPages::cleanup()
{
    delete m_boxes;
    BackgroundResources::Instance().Clear();
}

void TestSetrovaFirstPages::licenceAcceptTogglesNext()
{
    CLicenseAgreementDlg page(QStringLiteral("Halvaron Driver Setup"), Fixture("nested.rtf"));
    ShowPage(&page);
    QCOMPARE(page.windowTitle(), QStringLiteral("Halvaron Driver Setup"));
    auto* accept = FindControlAs<QCheckBox>(&page, 1001);
    auto* next = FindControlAs<QPushButton>(&page, 1);
    QVERIFY(accept && next);
    QVERIFY(!accept->isChecked());
    // Next (id 1) starts disabled yet default, so the Return below must not accept.
    QVERIFY(!next->isEnabled());
    QVERIFY(next->isDefault());

    // Enter with the box cleared does nothing.
    QTest::keyClick(&page, Qt::Key_Return);
    QVERIFY(page.isVisible());
    // Result 0 means the dialog has not been closed with any code yet.
    QCOMPARE(page.result(), 0);

    // Each click flips the box. The on, off, on, off, on sequence checks that Next follows both
    // directions and ends enabled, so the final Return accepts.
    for (bool ticked : {true, false, true, false, true}) {
        // The point at x=5, half height lies inside the box whatever its width.
        QTest::mouseClick(accept, Qt::LeftButton, {}, QPoint(5, accept->height() / 2));
        QCOMPARE(accept->isChecked(), ticked);
        QCOMPARE(next->isEnabled(), ticked);
    }
    QTest::keyClick(&page, Qt::Key_Return);
    QVERIFY(!page.isVisible());
    QCOMPARE(page.result(), int(winplat::IDOK));
    // Accepting asks no question.
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSetrovaFirstPages::licenceShowsText_data()
{
    QTest::addColumn<QByteArray>("licence");
    QTest::addColumn<QString>("text");
    // The expected plain text shows each fixture's decoded result: the code-page fixture must come
    // out as Cyrillic, non-RTF and empty input give no text, and a truncated file keeps what was
    // parsed before the cut.
    QTest::newRow("cyrillic") << Fixture("cyrillic_1251.rtf")
                              << QStringLiteral("Лицензионное соглашение\nПользователь и end");
    QTest::newRow("not RTF") << Fixture("not_rtf.txt") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("truncated") << Fixture("truncated.rtf") << QStringLiteral("First paragraph\nSecond При");
}

void TestSetrovaFirstPages::licenceShowsText()
{
    QFETCH(QByteArray, licence);
    QFETCH(QString, text);
    // Copy kept to prove at the end that the dialog leaves the caller's bytes unchanged.
    const QByteArray before = licence;
    CLicenseAgreementDlg page(QStringLiteral("Setup"), licence);
    ShowPage(&page);
    QTextEdit* edit = page.RichEdit();
    QCOMPARE(edit->toPlainText(), text);
    QVERIFY(edit->isReadOnly());
    QCOMPARE(edit->lineWrapMode(), QTextEdit::WidgetWidth);
    QCOMPARE(licence, before);
    // Whatever the text, the user can accept and go on.
    QTest::mouseClick(FindControl(&page, 1001), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(FindControl(&page, 1), Qt::LeftButton);
    QCOMPARE(page.result(), int(winplat::IDOK));
}

void TestSetrovaFirstPages::licenceCancelAsks()
{
    CLicenseAgreementDlg page(QStringLiteral("Setup"), QByteArray());
    ShowPage(&page);
    // The scripted Yes answers the cancel question, so one Escape closes the page with IDCANCEL.
    m_boxes->answers = {winplat::IDYES};
    QTest::keyClick(&page, Qt::Key_Escape);
    QCOMPARE(m_boxes->Texts(), QStringList{QStringLiteral("Are you sure you want to cancel?")});
    QCOMPARE(page.result(), int(winplat::IDCANCEL));
}

void TestSetrovaFirstPages::setupType_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("type");
    // Each button closes the page at once. Id 1003 yields setup type 0 and id 1004 yields 1.
    QTest::newRow("Install now") << 1003 << 0;
    QTest::newRow("Custom") << 1004 << 1;
}

void TestSetrovaFirstPages::setupType()
{
    QFETCH(int, button);
    QFETCH(int, type);
    CSetupTypeDlg page(QStringLiteral("Setup"));
    ShowPage(&page);
    QTest::mouseClick(FindControl(&page, button), Qt::LeftButton);
    QCOMPARE(page.result(), int(winplat::IDOK));
    QCOMPARE(page.SetupType(), type);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSetrovaFirstPages::setupTypeEscapeNo()
{
    CSetupTypeDlg page(QStringLiteral("Setup"));
    ShowPage(&page);
    m_boxes->answers = {winplat::IDNO};
    QTest::keyClick(&page, Qt::Key_Escape);
    QCOMPARE(m_boxes->boxes.size(), 1);
    // The box type is masked to its default-button bits, which must select the second button.
    QCOMPARE(m_boxes->boxes.first().type & winplat::MB_DEFMASK, unsigned(winplat::MB_DEFBUTTON2));
    QVERIFY(page.isVisible());
    // Answering No keeps the page open with no type chosen.
    QCOMPARE(page.SetupType(), int(CSetupTypeDlg::NoType));
    // Enter takes the default button, "Install now".
    QTest::keyClick(&page, Qt::Key_Return);
    QCOMPARE(page.SetupType(), 0);
}

void TestSetrovaFirstPages::setupTypeFonts()
{
    CSetupTypeDlg page(QStringLiteral("Setup"));
    ShowPage(&page);
    QWidget* installNow = FindControl(&page, 1003);
    QWidget* custom = FindControl(&page, 1004);
    QCOMPARE(installNow->font().pixelSize(), 16);
    QCOMPARE(installNow->font().weight(), QFont::Medium);
    QCOMPARE(custom->font().pixelSize(), 14);
    QCOMPARE(custom->font().weight(), QFont::Normal);
    // Only size and weight differ from the dialog; the family still follows the dialog font.
    QCOMPARE(installNow->font().families(), page.font().families());
    QCOMPARE(FindControl(&page, 1002)->font().pixelSize(), 24);
}

void TestSetrovaFirstPages::welcomeText_data()
{
    QTest::addColumn<QString>("product");
    QTest::newRow("plain") << "Halvaron Driver";
    // Percent signs check that the product name is inserted verbatim and never used as a format
    // string.
    QTest::newRow("percent signs") << "100% %s %d Driver";
}

void TestSetrovaFirstPages::welcomeText()
{
    QFETCH(QString, product);
    CSimpleInstallWelcomeDlg page(QStringLiteral("Setup"), product);
    ShowPage(&page);
    auto* text = FindControlAs<QLabel>(&page, 1049);
    const QString expected = QStringLiteral("This wizard will install ") + product
                             + QStringLiteral(".\n\nClick Next to continue.");
    QCOMPARE(text->text(), expected);
    // Plain text format keeps a product name from being read as rich text.
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QCOMPARE(FindControl(&page, 1002)->palette().color(QPalette::WindowText), QColor(42, 93, 198));
    QTest::mouseClick(FindControl(&page, 1), Qt::LeftButton);
    QCOMPARE(page.result(), int(winplat::IDOK));
}

QTEST_MAIN(TestSetrovaFirstPages)
#include "tst_setrova_firstpages.moc"
