/*
 * Qt Test cases for the dialog page base and the helpers around it. They cover how a template
 * given in dialog units becomes widget geometry, and how a background picture is placed at the
 * page's bottom-right corner and lends its top-left colour to the page. They also check which
 * controls get a white, header-coloured or default look, the confirmed cancel, the corner icon and
 * header font, disk-size and message formatting, and the tab control. The picture lives in the
 * BackgroundResources singleton, and the string table and module file name are process-wide too,
 * so cleanup resets all three after every test function.
 */
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include "backgroundtabctrl.h"
#include "bitmapdialog.h"
#include "dialogtemplate.h"
#include "lasterror.h"
#include "pagelook.h"
#include "recordingservices.h"
#include "resources.h"
#include "services.h"
#include "stringtable.h"

namespace {

// Pages are expected to use this colour wherever no control is drawn, including the area around
// the picture, so a test can't tell the page background from the picture's first pixel, only from
// kPicture.
const QColor kBackground(250, 240, 200);  // the picture's top-left pixel
const QColor kPicture(10, 120, 60);       // the rest of the picture

// Only the pixel at (0, 0) differs, so tests can find exactly where the picture's origin landed.
// RGB32 has no alpha, so pixelColor comparisons are exact.
QImage TestPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kPicture);
    image.setPixelColor(0, 0, kBackground);
    return image;
}

// A page with the shared cancel, a plain label, a labelled control and a header.
class TestPage : public CBitmapDialog, public CConnerIconMixDlg
{
public:
    // The header has id 1002, the plain label -1 and the labelled control 1049, and the tests look
    // them up by those ids. The window title matters because the cancel question uses it as its
    // caption.
    TestPage()
        : CConnerIconMixDlg(this)
    {
        DialogTemplate t;
        t.width = 410;
        t.height = 290;
        t.controls = {{1002, ControlKind::Static, QStringLiteral("Header"), 61, 11, 320, 32},
                      {-1, ControlKind::Static, QStringLiteral("plain"), 61, 60, 100, 20},
                      {1049, ControlKind::Static, QStringLiteral("with id"), 61, 90, 100, 20}};
        BuildFromTemplate(this, t);
        setWindowTitle(QStringLiteral("Demo Setup"));
    }
    // Routes Escape and the close button through SharedOnCancel, which asks with a Yes/No box
    // before ending the page; a bare CBitmapDialog skips the question.
    void OnCancel() override { SharedOnCancel(this, this); }

protected:
    // Runs on EnsureInitialised or show, not in the constructor. It gives the page the 64x64 icon
    // at (11, 11) and makes the header 24 pixels high and bold, since the negative height becomes
    // a pixel size.
    void OnInitDialog() override
    {
        CreateCornerIcon(1004);
        SetHeaderFont(headerFont, QStringLiteral("Tahoma"), GetDlgItem(1002), -24, 700);
    }

public:
    // The font object SetHeaderFont fills in, passed by reference and kept as long as the page.
    QFont headerFont;
};

QColor PixelAt(QWidget* widget, int x, int y)
{
    return widget->grab().toImage().pixelColor(x, y);
}

// Scans every pixel and stops at the first match. An exact colour shows up on only some pixels of
// drawn text, so a single sample point would be unreliable.
bool HasColour(const QImage& image, const QColor& colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

} // namespace

class TestSetrovaPageBase : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void templateInDialogUnits();
    void pictureBottomRight_data();
    void pictureBottomRight();
    void pageColours();
    void withoutPictureDefaultDrawing();
    void pictureFromResource();
    void formatDiskSize_data();
    void formatDiskSize();
    void escapeAsksBeforeCancel();
    void cornerIcon();
    void headerFont();
    void reportSessionError();
    void formatText();
    void tabControl();
};

// QtTest calls this after every test function. It drops any loaded picture so later tests see
// default drawing, restores unit strings removed by formatDiskSize, and forgets the program path
// set by pictureFromResource.
void TestSetrovaPageBase::cleanup()
{
    BackgroundResources::Instance().Clear();
    winplat::ResetStringTableForTesting();
    winplat::SetModuleFileNameForTesting(QString());
}

// BuildFromTemplate measures the dialog font into DialogUnits, sizes the dialog and places each
// control through X() and Y(), and tags each control with its id for FindControl and ControlId.
void TestSetrovaPageBase::templateInDialogUnits()
{
    QDialog dialog;
    DialogTemplate t;
    t.width = 410;
    t.height = 290;
    t.controls = {{7, ControlKind::PushButton, QStringLiteral("B"), 332, 268, 70, 14},
                  {-1, ControlKind::Static, QStringLiteral("L"), 61, 54, 320, 8}};
    const DialogUnits units = BuildFromTemplate(&dialog, t);
    QVERIFY(units.baseX > 0 && units.baseY > 0);
    QCOMPARE(dialog.font().family().isEmpty(), false);
    QCOMPARE(dialog.size(), QSize(units.X(410), units.Y(290)));
    QWidget* button = FindControl(&dialog, 7);
    QVERIFY(button);
    QCOMPARE(ControlId(button), 7);
    QCOMPARE(button->geometry(), QRect(units.X(332), units.Y(268), units.X(70), units.Y(14)));
    // Id -1 is still a stored id: the control is found and reports -1 back.
    QCOMPARE(ControlId(FindControl(&dialog, -1)), -1);
    // An id no control has yields null rather than some other control.
    QVERIFY(!FindControl(&dialog, 8));
    // Dialog units round as Windows does (half away from zero).
    DialogUnits u{7, 13};
    QCOMPARE(u.X(2), 4);   // 3.5
    QCOMPARE(u.Y(3), 5);   // 4.875
    // -3.5 becomes -4: rounding is symmetric about zero, not towards +infinity.
    QCOMPARE(u.X(-2), -4);
}

// Each row puts the 60x40 picture in a page that either contains it, is smaller both ways, or is
// only too narrow.
void TestSetrovaPageBase::pictureBottomRight_data()
{
    QTest::addColumn<QSize>("page");
    QTest::newRow("larger than the picture") << QSize(300, 200);
    QTest::newRow("smaller than the picture") << QSize(30, 20);
    QTest::newRow("narrower only") << QSize(30, 200);
}

void TestSetrovaPageBase::pictureBottomRight()
{
    QFETCH(QSize, page);
    BackgroundResources::Instance().Set(TestPicture(60, 40));
    CBitmapDialog dialog;
    dialog.setFixedSize(page);
    const QImage shot = dialog.grab().toImage();
    // The picture's bottom-right meets the page's, but its origin is clamped at 0. For 300x200 it
    // starts at (240, 160); for 30x200 at (0, 160); for 30x20 at (0, 0), so the top-left stays
    // visible and the right and bottom are cut.
    const int left = qMax(0, page.width() - 60);
    const int top = qMax(0, page.height() - 40);
    // The picture's own top-left pixel sits at (left, top); the rest of it to the right and below.
    QCOMPARE(shot.pixelColor(left, top), kBackground);
    QCOMPARE(shot.pixelColor(left + 1, top), kPicture);
    QCOMPARE(shot.pixelColor(page.width() - 1, page.height() - 1), kPicture);
    // Just left of the picture is page background. It has the same colour as the picture's corner
    // pixel, which is why only kPicture pixels prove the picture's extent.
    if (left > 0)
        QCOMPARE(shot.pixelColor(left - 1, page.height() - 1), kBackground);
    if (top > 0)
        QCOMPARE(shot.pixelColor(page.width() - 1, top - 1), kBackground);
    // Holds in every row: (0, 0) is either outside the picture or the picture's own top-left
    // pixel.
    QCOMPARE(shot.pixelColor(0, 0), kBackground);
}

void TestSetrovaPageBase::pageColours()
{
    BackgroundResources::Instance().Set(TestPicture(20, 20));
    TestPage page;
    // Runs OnInitDialog without showing the page, so the header font and colours exist before the
    // grab.
    page.EnsureInitialised();
    const QImage shot = page.grab().toImage();
    QWidget* plain = FindControl(&page, -1);
    QWidget* withId = page.GetDlgItem(1049);
    QWidget* header = page.GetDlgItem(1002);
    // Background: the picture's top-left colour, where no control is.
    QCOMPARE(shot.pixelColor(page.width() / 2, page.height() - 30), kBackground);
    // A control with an id stands on white; a plain label keeps the default colours.
    const QRect idRect = withId->geometry();
    // QRect::right() and bottom() are the last pixels inside the rect, so the -1 samples a point
    // inside the control, clear of its edge.
    QCOMPARE(shot.pixelColor(idRect.right() - 1, idRect.bottom() - 1), QColor(Qt::white));
    const QRect plainRect = plain->geometry();
    QCOMPARE(shot.pixelColor(plainRect.right() - 1, plainRect.bottom() - 1),
             QApplication::palette().color(QPalette::Window));
    QCOMPARE(plain->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::WindowText));
    // The header is drawn in the header colour.
    QCOMPARE(header->palette().color(QPalette::WindowText), QColor(42, 93, 198));
    // The palette alone could be set without being used; this checks the header really paints in
    // that colour.
    QVERIFY(HasColour(header->grab().toImage(), QColor(42, 93, 198)));
    // A control with an id only gets the white background; its text colour stays the application
    // default.
    QCOMPARE(withId->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::WindowText));
}

// Without a picture every special look is dropped: the page uses the palette's Window colour, the
// header keeps the default text colour, and controls with ids don't fill a white box.
void TestSetrovaPageBase::withoutPictureDefaultDrawing()
{
    TestPage page;
    page.EnsureInitialised();
    const QImage shot = page.grab().toImage();
    QCOMPARE(shot.pixelColor(page.width() / 2, page.height() - 30), QApplication::palette().color(QPalette::Window));
    QWidget* header = page.GetDlgItem(1002);
    QCOMPARE(header->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::WindowText));
    QVERIFY(!page.GetDlgItem(1049)->autoFillBackground());
}

// The resource calls read and write resources in whatever file is set as the module file name.
// Before any resource is added, Load(1028) must fail.
void TestSetrovaPageBase::pictureFromResource()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("Setrova"));
    QFile f(program);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("program bytes");
    f.close();
    winplat::SetModuleFileNameForTesting(program);
    QVERIFY(!BackgroundResources::Instance().Load(1028));

    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        TestPicture(33, 21).save(&buffer, "PNG");
    }
    // Adds a real PNG under 1028 and non-image bytes under 1029, so both the good and the
    // undecodable paths are read from the same file.
    winplat::ResourceUpdate* update = winplat::BeginUpdateResource(program, false);
    QVERIFY(winplat::UpdateResource(update, QStringLiteral("PNG"), 1028, 0, png));
    QVERIFY(winplat::UpdateResource(update, QStringLiteral("PNG"), 1029, 0, QByteArray("not a picture")));
    QVERIFY(winplat::EndUpdateResource(update, false));

    QVERIFY(BackgroundResources::Instance().Load(1028));
    // The loaded size is the PNG's own 33x21, and its corner pixel is kept exactly.
    QCOMPARE(BackgroundResources::Instance().m_pictureWidth, 33);
    QCOMPARE(BackgroundResources::Instance().m_pictureHeight, 21);
    QCOMPARE(BackgroundResources::Instance().m_backgroundPicture.Image().pixelColor(0, 0), kBackground);

    // A failed load also drops the picture loaded before it: HasPicture turns false and the width
    // goes back to 0.
    QVERIFY(!BackgroundResources::Instance().Load(1029));
    QVERIFY(!BackgroundResources::Instance().HasPicture());
    QCOMPARE(BackgroundResources::Instance().m_pictureWidth, 0);
}

// Bytes are cut to whole KB (1023 B is 0 KB). Below 20480 the value stays in that unit; from 20480
// it moves up one unit. So 20480 KB is 20 MB and 20971520 KB (20480 MB) is 20 GB. The threshold
// uses the magnitude: -30000 KB becomes -29 MB, because -30000 / 1024 = -29.3 is cut towards zero.
void TestSetrovaPageBase::formatDiskSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("unit");
    QTest::newRow("1023 B") << qint64(1023) << 0 << "KB";
    QTest::newRow("20479 KB") << qint64(20479) * 1024 << 20479 << "KB";
    QTest::newRow("20480 KB") << qint64(20480) * 1024 << 20 << "MB";
    QTest::newRow("20971519 KB") << qint64(20971519) * 1024 << 20479 << "MB";
    QTest::newRow("20971520 KB") << qint64(20971520) * 1024 << 20 << "GB";
    QTest::newRow("-30000 KB") << qint64(-30000) * 1024 << -29 << "MB";
    QTest::newRow("-1023 B") << qint64(-1023) << 0 << "KB";
}

void TestSetrovaPageBase::formatDiskSize()
{
    QFETCH(qint64, bytes);
    QFETCH(int, value);
    QFETCH(QString, unit);
    QString shown;
    QCOMPARE(FormatDiskSize(bytes, shown), value);
    QCOMPARE(shown, unit);
    // A missing unit text leaves the caller's text as it was.
    winplat::RemoveStringForTesting(1010);
    winplat::RemoveStringForTesting(1011);
    winplat::RemoveStringForTesting(1012);
    QString kept = QStringLiteral("old");
    QCOMPARE(FormatDiskSize(bytes, kept), value);
    QCOMPARE(kept, QStringLiteral("old"));
}

// RecordingMessageBoxes notes each box and answers from the answers list instead of showing it. No
// keeps the page up with result 0, and Yes ends it.
void TestSetrovaPageBase::escapeAsksBeforeCancel()
{
    wintest::RecordingMessageBoxes boxes;
    boxes.answers = {winplat::IDNO};
    TestPage page;
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTest::keyClick(&page, Qt::Key_Escape);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Are you sure you want to cancel?"));
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Demo Setup"));
    // Yes/No with a warning icon and the second button, No, as the default, so Enter alone doesn't
    // cancel.
    QCOMPARE(boxes.boxes.first().type,
             unsigned(winplat::MB_YESNO | winplat::MB_ICONWARNING | winplat::MB_DEFBUTTON2));
    QCOMPARE(boxes.boxes.first().owner.data(), static_cast<QWidget*>(&page));
    QVERIFY(page.isVisible());
    QCOMPARE(page.result(), 0);

    // The close button asks as well; Yes ends the page with IDCANCEL.
    boxes.answers = {winplat::IDYES};
    // close() takes the same path as Escape, so a second box is recorded before the page hides.
    page.close();
    QCOMPARE(boxes.boxes.size(), 2);
    QVERIFY(!page.isVisible());
    QCOMPARE(page.result(), int(winplat::IDCANCEL));

    // Without the shared cancel, Escape ends a page at once.
    CBitmapDialog plain;
    plain.show();
    QTest::keyClick(&plain, Qt::Key_Escape);
    QCOMPARE(boxes.boxes.size(), 2);
    QCOMPARE(plain.result(), int(winplat::IDCANCEL));
}

void TestSetrovaPageBase::cornerIcon()
{
    TestPage page;
    page.EnsureInitialised();
    QLabel* icon = page.IconStatic();
    QVERIFY(icon);
    // Placed and sized by CreateCornerIcon in OnInitDialog. Id -1 means it can't be fetched by id,
    // only through IconStatic.
    QCOMPARE(icon->geometry(), QRect(11, 11, 64, 64));
    QCOMPARE(ControlId(icon), -1);
    QVERIFY(!icon->pixmap().isNull());
    QCOMPARE(icon->pixmap().size(), QSize(64, 64));
    page.CreateCornerIcon(4242);  // no such icon: the static stays, empty
    QVERIFY(icon->pixmap().isNull());
    // Every icon id listed must load; QVERIFY2 prints the id that failed.
    for (int id : {900, 1001, 1004, 1007, 1009, 1012, 1015, 1016, 1017, 1018, 1020, 1021, 1022, 1024, 1026})
        QVERIFY2(!LoadInstallerIcon(id).isNull(), qPrintable(QString::number(id)));
}

void TestSetrovaPageBase::headerFont()
{
    TestPage page;
    page.EnsureInitialised();
    QWidget* header = page.GetDlgItem(1002);
    // A negative height becomes a pixel size (-24 gives 24), and weight 700 gives QFont::Bold.
    QCOMPARE(header->font().pixelSize(), 24);
    QCOMPARE(header->font().weight(), QFont::Bold);
    QCOMPARE(header->font().families().value(0), QStringLiteral("Tahoma"));
    QLabel other;
    const QStringList families = other.font().families();
    QFont kept;
    // An empty face name leaves the label's families as they were; only the size (16) and weight
    // (500, which is Medium) change.
    SetHeaderFont(kept, QString(), &other, -16, 500);
    QCOMPARE(other.font().pixelSize(), 16);
    QCOMPARE(other.font().weight(), QFont::Medium);
    QCOMPARE(other.font().families(), families);
    SetHeaderFont(kept, QString(40, QLatin1Char('F')), &other, -12, 700);
    // A 40-character face name is cut to its first 31 characters.
    QCOMPARE(other.font().families().value(0).size(), 31);
}

// The error number and description go into a fixed sentence, with a trailing space after the
// description. An empty description reads "none". A description containing % or %s is copied as
// is, not used as a format.
void TestSetrovaPageBase::reportSessionError()
{
    wintest::RecordingMessageBoxes boxes;
    QWidget page;
    ReportSessionError(&page, QStringLiteral("Halvaron Driver"), 1603, QString());
    ReportSessionError(&page, QStringLiteral("Halvaron Driver"), 2, QStringLiteral("100% %s done"));
    QCOMPARE(boxes.Texts(),
             (QStringList{QStringLiteral("Error during perform operation. Error number: 1603. Error description: none "),
                          QStringLiteral("Error during perform operation. Error number: 2. Error description: 100% %s done ")}));
    QCOMPARE(boxes.boxes.first().caption, QStringLiteral("Halvaron Driver"));
    QCOMPARE(boxes.boxes.first().type, unsigned(winplat::MB_ICONERROR));
    QVERIFY(boxes.boxes.first().owner == &page);
}

void TestSetrovaPageBase::formatText()
{
    // Each %s or %d takes the next argument in order. Argument text isn't scanned again, so its
    // own % and %d survive.
    QCOMPARE(FormatText(QStringLiteral("%s install successfully"), {QStringLiteral("50% %d")}),
             QStringLiteral("50% %d install successfully"));
    // %% gives one %, and a conversion other than %s or %d, such as %x, is left as written.
    QCOMPARE(FormatText(QStringLiteral("%d of %s, 100%%, %x"), {QStringLiteral("3"), QStringLiteral("b")}),
             QStringLiteral("3 of b, 100%, %x"));
    // A placeholder with no argument left becomes empty text.
    QCOMPARE(FormatText(QStringLiteral("%s and %s"), {QStringLiteral("one")}), QStringLiteral("one and "));
}

void TestSetrovaPageBase::tabControl()
{
    CBackgroundTabCtrl tabs;
    tabs.addTab(QStringLiteral("Components"));
    tabs.addTab(QStringLiteral("Install folder"));
    tabs.addTab(QStringLiteral("Menu \"Start\""));
    tabs.setCurrentIndex(1);
    // The selected tab centres its text vertically, and the others sit at the bottom.
    QCOMPARE(tabs.TextAlignment(1), Qt::AlignHCenter | Qt::AlignVCenter);
    QCOMPARE(tabs.TextAlignment(0), Qt::AlignHCenter | Qt::AlignBottom);
    QCOMPARE(tabs.TextAlignment(2), Qt::AlignHCenter | Qt::AlignBottom);
    tabs.resize(tabs.sizeHint());
    const QImage shot = tabs.grab().toImage();
    const QRect first = tabs.tabRect(0);
    // With no brush set, an unselected tab is painted white near its bottom-left corner.
    QCOMPARE(shot.pixelColor(first.left() + 1, first.bottom() - 1), QColor(Qt::white));
    tabs.SetBackgroundBrush(QColor(1, 2, 3));
    // SetBackgroundBrush takes over the tab's fill, checked near the top of the same unselected
    // tab.
    QCOMPARE(tabs.grab().toImage().pixelColor(first.left() + 1, first.top() + 3), QColor(1, 2, 3));
}

// QTEST_MAIN builds a QApplication, which the widget tests need. The moc include is required
// because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestSetrovaPageBase)
#include "tst_setrova_pagebase.moc"
