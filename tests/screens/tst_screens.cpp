// Every top-level window of the workstation on the screen the offscreen
// platform plays (KESTRUM_TEST_SCREEN, "1024x768" by default): the sign-in,
// the first-run wizard, the main window's workspace, the payment window, the
// settings, the report, the encashment and its summary, the import, a news
// article and the wallet's windows. Each fits the screen whole, with room for
// its frame, and never below what its layout needs; a window whose content
// would use more room (tables, the report, the wallet cabinet) takes a good
// part of a large screen; the settings window shows every tab caption whole.
#include <QTest>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTabBar>
#include <QTableView>

#include <functional>
#include <memory>

#include "applicationsettingswindow.h"
#include "encashmentdetailswidget.h"
#include "encashmentwidget.h"
#include "firstrunfixture.h"
#include "firstrunwizard.h"
#include "authorizationwidget.h"
#include "kylagreementwidget.h"
#include "kylauthwindow.h"
#include "kylmainwindow.h"
#include "kylpaymentwindow.h"
#include "kyltpindialog.h"
#include "newsarticleview.h"
#include "itavcore.h"
#include "owedsaleswindow.h"
#include "paymentsimportwidget.h"
#include "paymentstablewidget.h"
#include "paymentwindow.h"
#include "statisticswidget.h"
#include "windowfit.h"

using namespace firstrun;

namespace {

const QString kPassword = QStringLiteral("screens admin 1");

QSize ScreenSize()
{
    const QList<QByteArray> parts = qgetenv("KESTRUM_TEST_SCREEN").split('x');
    const int width = parts.value(0).toInt();
    const int height = parts.value(1).toInt();
    return width > 0 && height > 0 ? QSize(width, height) : QSize(1024, 768);
}

} // namespace

class ScreensTest : public QObject
{
    Q_OBJECT

    Environment env;
    QStringList checked;

    // The checks of one top-level window, shown as the program shows it.
    // `grows`: its content would use a larger screen's room.
    void Check(QWidget* window, const QString& name, bool grows)
    {
        QVERIFY2(window, qPrintable(name));
        if (!window->isVisible())
            window->show();
        QCoreApplication::processEvents();
        const QSize room = WindowFit::Room(window->screen());
        const QSize size = window->size();
        const QString what = QStringLiteral("%1: %2x%3 on a room of %4x%5 (layout needs %6x%7)")
                                 .arg(name)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(room.width())
                                 .arg(room.height())
                                 .arg(window->minimumSizeHint().width())
                                 .arg(window->minimumSizeHint().height());
        qInfo("%s", qPrintable(what));
        // A maximized window takes the screen's available area, frame included.
        const QSize bound = window->isMaximized() ? window->screen()->availableGeometry().size() : room;
        QVERIFY2(size.width() <= bound.width() && size.height() <= bound.height(), qPrintable(what));
        QVERIFY2(window->minimumSize().width() <= room.width() && window->minimumSize().height() <= room.height(),
                 qPrintable(what));
        // Nothing squeezed below what the layout needs (buttons off the window).
        const QSize needs = window->minimumSizeHint();
        QVERIFY2(!needs.isValid() || (size.width() >= needs.width() && size.height() >= needs.height()),
                 qPrintable(what));
        if (grows && room.width() > 1400) {
            QVERIFY2(size.width() >= room.width() * 0.7 && size.height() >= room.height() * 0.7, qPrintable(what));
        }
        checked << name;
    }

    // The window, its frame allowance included, lies whole inside the
    // screen's available area; `centred`: in its middle.
    void CheckPlace(QWidget* window, const QString& name, bool centred)
    {
        const QRect area = window->screen()->availableGeometry();
        QRect outer = window->frameGeometry();
        if (outer.size() == window->size())
            outer.setSize(window->size() + QSize(WindowFit::kFrameWidth, WindowFit::kFrameHeight));
        const QString what = QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                 .arg(name)
                                 .arg(outer.x())
                                 .arg(outer.y())
                                 .arg(outer.width())
                                 .arg(outer.height())
                                 .arg(area.width())
                                 .arg(area.height());
        QVERIFY2(area.contains(outer), qPrintable(what));
        if (centred) {
            const QPoint offset = outer.center() - area.center();
            QVERIFY2(qAbs(offset.x()) <= 2 && qAbs(offset.y()) <= 2, qPrintable(what));
        }
    }

    // A window the main window's tool bar (or its key) opens: it takes the
    // keyboard, and opens over the middle of the main window.
    void CheckOpened(QWidget* window, const QString& name)
    {
        QVERIFY2(QTest::qWaitForWindowActive(window), qPrintable(name));
        QCOMPARE(QApplication::activeWindow(), window);
        CheckPlace(window, name, true);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->size(), ScreenSize());
        QString error;
        QVERIFY2(env.Prepare(QStringLiteral(TAVCORE_PLUGIN_PATH), &error), qPrintable(error));
    }

    void everyWindowFits()
    {
        Station station(env);
        station.reference = DayReference(false);
        QVERIFY(station.WriteSettings());
        QString error;
        QVERIFY2(station.StartPeer(&error), qPrintable(error));
        auto window = station.Start();
        QVERIFY(window->GetAuthorizationWidget());
        Check(window->GetAuthorizationWidget(), QStringLiteral("sign-in"), false);
        // The sign-in opens in the middle of the screen.
        CheckPlace(window->GetAuthorizationWidget(), QStringLiteral("sign-in"), true);

        // The first run's wizard, on each of its pages.
        bool walked = false;
        station.dialogs.exec = [&](QDialog* dialog) -> int {
            auto* wizard = qobject_cast<FirstRunWizard*>(dialog);
            if (!wizard)
                return QDialog::Rejected;
            Check(wizard, QStringLiteral("first-run wizard"), false);
            walked = WalkWizard(wizard, QStringLiteral("4242"), Environment::kRegistrationCode, kPassword);
            return wizard->result();
        };
        QVERIFY(SignIn(window.get(), QString()));
        QVERIFY(walked);
        QVERIFY(WaitFor([&]() { return window->WorkspaceReady(); }));
        station.dialogs.exec = nullptr;
        station.dialogs.Clear();

        // The workspace: the main window opens maximized; its docks and grid
        // must fit the screen.
        window->showMaximized();
        Check(window.get(), QStringLiteral("main window"), true);
        // The journal between the providers tree and the information block:
        // each row's id, amount, state and status in sight without scrolling
        // sideways (a vertical scroll bar's room spared), each of these
        // columns wide enough for its caption.
        {
            auto* journal = window->findChild<PaymentsTableWidget*>();
            QVERIFY(journal);
            QTreeView* view = journal->View();
            QHeaderView* header = view->header();
            const int room = view->viewport()->width() - view->verticalScrollBar()->sizeHint().width();
            QStringList shown;
            for (int section = 0; section < header->count(); ++section)
                shown << QStringLiteral("%1@%2+%3").arg(section).arg(header->sectionViewportPosition(section)).arg(header->sectionSize(section));
            const QString layout = QStringLiteral("journal %1 px: %2").arg(room).arg(shown.join(' '));
            qInfo("%s", qPrintable(layout));
            for (int section : {0, 4, 6, 7}) {
                const int start = header->sectionViewportPosition(section);
                QVERIFY2(start >= 0 && start + header->sectionSize(section) <= room, qPrintable(layout));
                const QString caption = view->model()->headerData(section, Qt::Horizontal).toString();
                QVERIFY2(header->sectionSize(section) >= header->fontMetrics().horizontalAdvance(caption), qPrintable(layout));
            }
            // An amount and a date-time are read whole.
            QVERIFY2(header->sectionSize(4) >= view->fontMetrics().horizontalAdvance(QStringLiteral("150000.00")) + 8,
                     qPrintable(layout));
        }

        // A start that lists owed sales: the journal's button for them shows
        // and their list opens; the main window still fits the screen.
        {
            auto* journal = window->findChild<PaymentsTableWidget*>();
            const QDateTime now = QDateTime::currentDateTime();
            Payment owed(-1, 0, 1, QString(), 15000000, 14980000,
                         QStringLiteral("9031234567&#x9;Иванов Иван Иванович, г. Москва, ул. Льва Толстого, д. 16, кв. 128"),
                         100, 100, now, now, false);
            owed.FiscalSale = SaleState::Owed;
            QVERIFY(window->core->AddPaymentToEncashmentPeriod(owed) > 0);
            journal->ShowOwedSalesIfAny();
            QVERIFY(journal->OwedSalesButton()->isVisible());
            QVERIFY(journal->OwedSales()->isVisible());
            QCoreApplication::processEvents();
            window->showMaximized();
            Check(window.get(), QStringLiteral("main window with owed sales"), true);
            QVERIFY2(window->minimumSizeHint().width() <= WindowFit::Room(window->screen()).width(),
                     qPrintable(QStringLiteral("needs %1").arg(window->minimumSizeHint().width())));
            Check(journal->OwedSales(), QStringLiteral("owed sales"), false);
            // Its ID and amount read whole, in sight without scrolling
            // sideways, however long the details.
            {
                QTreeWidget* view = journal->OwedSales()->View();
                QHeaderView* header = view->header();
                QStringList shown;
                for (int section = 0; section < header->count(); ++section)
                    shown << QStringLiteral("%1@%2+%3").arg(section).arg(header->sectionViewportPosition(section)).arg(header->sectionSize(section));
                const QString layout =
                    QStringLiteral("owed sales %1 px: %2").arg(view->viewport()->width()).arg(shown.join(' '));
                qInfo("%s", qPrintable(layout));
                for (int section : {int(OwedSalesWindow::IdColumn), int(OwedSalesWindow::AmountColumn)}) {
                    const int start = header->sectionViewportPosition(section);
                    QVERIFY2(start >= 0 && start + header->sectionSize(section) <= view->viewport()->width(), qPrintable(layout));
                    for (int row = 0; row < view->topLevelItemCount(); ++row)
                        QVERIFY2(header->sectionSize(section)
                                     >= view->fontMetrics().horizontalAdvance(view->topLevelItem(row)->text(section)) + 6,
                                 qPrintable(layout));
                }
            }
            journal->OwedSales()->close();
            // The status column reads a status whole, as the style draws it
            // (its text margins a side, the text elided where it is wider).
            QTreeView* view = journal->View();
            const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
            const int room = view->header()->sectionSize(7) - 2 * margin;
            const QString status = QStringLiteral("Обрабатывается");
            QCOMPARE(view->fontMetrics().elidedText(status, Qt::ElideRight, room), status);
        }

        window->ShowPaymentWindow(1);
        Check(window->paymentWindow, QStringLiteral("payment window"), false);
        CheckOpened(window->paymentWindow, QStringLiteral("payment window"));
        window->paymentWindow->close();

        // F6 opens the settings with the keyboard in them.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_F6);
        auto* settings = window->findChild<ApplicationSettingsWindow*>();
        Check(settings, QStringLiteral("settings"), false);
        CheckOpened(settings, QStringLiteral("settings"));
        // Every tab caption whole, "Консоль" the last, without scroll arrows.
        QTabBar* tabs = settings->tabBar();
        QVERIFY2(tabs->width() >= tabs->sizeHint().width(),
                 qPrintable(QStringLiteral("tab bar %1 of %2").arg(tabs->width()).arg(tabs->sizeHint().width())));
        // The users tab: the line saying what the form edits has a place of
        // its own, over none of the fields; the role box is what a click on
        // it reaches.
        {
            settings->setCurrentWidget(settings->usersManagementTab);
            QCoreApplication::processEvents();
            const SettingsForm& f = settings->Form();
            QVERIFY(f.userEditModeLabel->isVisible());
            QVERIFY2(f.userEditModeLabel->text().startsWith(QStringLiteral("Новый пользователь")),
                     qPrintable(f.userEditModeLabel->text()));
            const auto global = [](QWidget* widget) {
                return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
            };
            const QRect label = global(f.userEditModeLabel);
            for (QWidget* field : std::initializer_list<QWidget*>{f.loginBox, f.passwordBox, f.positionLabel,
                                                                  f.positionBox, f.roleLabel, f.userRoleBox,
                                                                  f.clearUserDataButton})
                QVERIFY2(!label.intersects(global(field)), qPrintable(field->objectName()));
            QWidget* tab = settings->usersManagementTab;
            const QPoint roleCentre = f.userRoleBox->mapTo(tab, f.userRoleBox->rect().center());
            QCOMPARE(tab->childAt(roleCentre), static_cast<QWidget*>(f.userRoleBox));
            Check(settings, QStringLiteral("settings, users tab"), false);
        }
        // Escape closes the window, wherever the cursor is.
        {
            settings->setAttribute(Qt::WA_DeleteOnClose, false);
            settings->activateWindow();
            settings->Form().loginBox->setFocus();
            QTest::keyClick(settings->Form().loginBox, Qt::Key_Escape);
            QVERIFY(!settings->isVisible());
        }
        delete settings;

        window->OnShowStatisticsToolButtonClicked();
        auto* report = window->findChild<StatisticsWidget*>();
        Check(report, QStringLiteral("report"), true);
        CheckOpened(report, QStringLiteral("report"));
        // The report's rows have the window's height: a dozen of them at
        // 1024x768 (the heading and the totals stand side by side over them).
        {
            report->findChild<QPushButton*>(QStringLiteral("createReportButton"))->click();
            QTRY_VERIFY(!report->IsLoading());
            QCoreApplication::processEvents();
            QTableView* rows = report->ReportView();
            const int rowHeight = rows->verticalHeader()->defaultSectionSize();
            const int shown = rows->viewport()->height() / qMax(1, rowHeight);
            qInfo("report: %d rows in sight (%d px a row)", shown, rowHeight);
            QVERIFY2(shown >= 12, qPrintable(QString::number(shown)));
            // Escape closes it.
            QTest::keyClick(report, Qt::Key_Escape);
            QVERIFY(!report->isVisible());
        }
        delete report;

        window->OnEncashToolButtonClicked();
        auto* encashments = window->findChild<EncashmentWidget*>();
        Check(encashments, QStringLiteral("encashment"), true);
        CheckOpened(encashments, QStringLiteral("encashment"));
        QTest::keyClick(encashments, Qt::Key_Escape);
        QVERIFY(!encashments->isVisible());
        delete encashments;
        // The summary of a period, as "Инкассировать" opens it.
        auto* summary = new EncashmentDetailsWidget(Encashment(1, QDateTime::currentDateTime().addDays(-1), QDateTime(), 0, 0),
                                                    window.get());
        summary->setWindowFlags(Qt::Window);
        Check(summary, QStringLiteral("encashment summary"), false);
        CheckPlace(summary, QStringLiteral("encashment summary"), true);
        delete summary;

        window->OnImportPaymentsToolButtonClicked();
        auto* import = window->findChild<PaymentsImportWidget*>();
        Check(import, QStringLiteral("import"), true);
        CheckOpened(import, QStringLiteral("import"));
        delete import;

        auto* news = new NewsArticleView(window.get());
        news->setWindowFlags(Qt::Tool);
        news->ShowArticle(QStringLiteral("Новость"), QStringLiteral("Текст новости"));
        Check(news, QStringLiteral("news article"), false);
        delete news;

        // The wallet's windows.
        auto* walletAuth = new KylAuthWindow(window.get());
        walletAuth->StartAuthorization();
        Check(walletAuth, QStringLiteral("wallet sign-in"), false);
        delete walletAuth;
        auto cabinet = std::make_unique<KylMainWindow>();
        Check(cabinet.get(), QStringLiteral("wallet cabinet"), true);
        cabinet.reset();
        auto* walletPayment = new KylPaymentWindow(window.get());
        Check(walletPayment, QStringLiteral("wallet payment"), false);
        delete walletPayment;
        auto* code = new KylTpinDialog(window.get());
        Check(code, QStringLiteral("wallet code"), false);
        delete code;
        auto* agreement = new KylAgreementWidget(window.get());
        Check(agreement, QStringLiteral("wallet agreement"), false);
        delete agreement;

        QCOMPARE(checked.size(), 18);
    }
};

int main(int argc, char** argv)
{
    // The offscreen platform's screen of the size asked for.
    const QSize screen = ScreenSize();
    const QString config = QDir::temp().filePath(
        QStringLiteral("kestrum-screen-%1.json").arg(QCoreApplication::applicationPid()));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    file.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": %1, "
                              "\"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                   .arg(screen.width())
                   .arg(screen.height())
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    int result = 0;
    {
        QApplication app(argc, argv);
        ScreensTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    QFile::remove(config);
    return result;
}

#include "tst_screens.moc"
