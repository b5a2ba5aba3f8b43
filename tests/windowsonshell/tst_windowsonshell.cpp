// The sign-in window and the first-run wizard's pages need no main window:
// each runs on the fake shell over the real core, and what it tells the
// operator lands in the shell's dialogs service.
#include <QTest>
#include <QThreadPool>
#include <QSignalSpy>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "authorizationwidget.h"
#include "paymentstation.h"
#include "processingsettingspage.h"
#include "usersettingspage.h"

using namespace roadtest;

namespace {

// This operator already exists on a started station. The sign-in test expects it in the list, and
// the user page sets its password.
const QString kAdministrator = QStringLiteral("Администратор");

void Click(QWidget* window, const char* button)
{
    // QVERIFY in a void helper records the failure and returns only from Click, so the calling
    // test goes on with no click made.
    auto* found = window->findChild<QPushButton*>(QLatin1String(button));
    QVERIFY(found);
    QTest::mouseClick(found, Qt::LeftButton);
}

// A station whose operators are the administrator and "kassir" (password
// "secret").
bool StartWithCashier(PaymentStation& station, QString* error)
{
    // A failed Start keeps its own error text; only a failed AddUser gets the message set below.
    if (!station.Start(error))
        return false;
    if (station.core->AddUser(User(0, QStringLiteral("kassir"), QStringLiteral("secret"), QString(), QString(), QString(),
                                   QString(), 1, QString(), false)))
        return true;
    *error = QStringLiteral("the operator was not added");
    return false;
}

} // namespace

class TestWindowsOnShell : public QObject
{
    Q_OBJECT

private slots:
    // Cancelled while its password is checked, the sign-in reports the
    // cancel only: the right password checked after it signs nobody in.
    void signInCancelledWhileChecked()
    {
        PaymentStation station;
        QString error;
        QVERIFY2(StartWithCashier(station, &error), qPrintable(error));
        // The window is built after the cashier is added, so its user box already lists both
        // operators.
        AuthorizationWidget signIn(false, &station.shell);
        auto* users = signIn.findChild<QComboBox*>(QStringLiteral("userNameBox"));
        users->setCurrentIndex(users->findText(QStringLiteral("kassir")));
        signIn.findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(QStringLiteral("secret"));
        // The spies are attached before any click, so signals emitted synchronously by the click
        // are counted.
        QSignalSpy signedIn(&signIn, &AuthorizationWidget::OnUserAuthorized);
        QSignalSpy cancelled(&signIn, &AuthorizationWidget::OnAuthorizationCancelled);
        Click(&signIn, "loginButton");
        // The check runs off the window's thread, so it is still in progress right after the click
        // returns.
        QVERIFY(signIn.IsChecking());
        Click(&signIn, "cancelButton");
        // The cancel is reported synchronously, before the worker ends.
        QCOMPARE(cancelled.size(), 1);
        // signedIn and the user are read only after the worker has finished, so a result arriving
        // after the cancel would show up in them.
        QTRY_VERIFY_WITH_TIMEOUT(!signIn.IsChecking(), 60000);
        QCOMPARE(signedIn.size(), 0);
        QCOMPARE(signIn.AuthorizedUser().user.Name, QString());
        // No dialog appears at all, although the password was right.
        QCOMPARE(station.shell.dialogs.Texts(), QStringList());
    }

    void signIn_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("right password") << QStringLiteral("kassir") << QStringLiteral("secret") << true
                                        << QStringList();
        QTest::newRow("wrong password") << QStringLiteral("kassir") << QStringLiteral("guess") << false
                                        << QStringList{QStringLiteral("Пароль указан неверно")};
        // keyClicks with an empty string types nothing, so the refusal comes without any worker
        // check; that is why IsChecking is expected false.
        QTest::newRow("empty password") << QStringLiteral("kassir") << QString() << false
                                        << QStringList{QStringLiteral("Использование пустого пароля запрещено")};
    }

    void signIn()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, authorized);
        QFETCH(QStringList, messages);

        PaymentStation station;
        QString error;
        QVERIFY2(StartWithCashier(station, &error), qPrintable(error));

        AuthorizationWidget signIn(false, &station.shell);
        auto* users = signIn.findChild<QComboBox*>(QStringLiteral("userNameBox"));
        QVERIFY(users);
        QVERIFY(users->findText(kAdministrator) >= 0);
        // Every row names "kassir", so findText never returns -1 here.
        users->setCurrentIndex(users->findText(user));
        QTest::keyClicks(signIn.findChild<QLineEdit*>(QStringLiteral("passwordBox")), password);
        QSignalSpy signedIn(&signIn, &AuthorizationWidget::OnUserAuthorized);
        Click(&signIn, "loginButton");
        // The password is checked on a worker, the window answering
        // meanwhile; a second press then takes nothing more.
        QCOMPARE(signIn.IsChecking(), !password.isEmpty());
        if (signIn.IsChecking())
            Click(&signIn, "loginButton");
        QTRY_VERIFY_WITH_TIMEOUT(!signIn.IsChecking(), 60000);

        QCOMPARE(station.shell.dialogs.Texts(), messages);
        // For the right password the signal fires exactly once despite the second press.
        QCOMPARE(signedIn.size(), authorized ? 1 : 0);
        QCOMPARE(signIn.AuthorizedUser().user.Name, authorized ? user : QString());
        if (authorized) {
            QCOMPARE(signIn.AuthorizedUser().role.ID, 1);
            QVERIFY(!signIn.AuthorizedUser().permissions.isEmpty());
        }
    }

    // The server groups offered on the first page are the shell's.
    void processingPageListsTheShellsGroups()
    {
        PaymentStation station;
        // The names are set before the page is built, and the combo shows them in the same order.
        station.shell.serverGroupNames = {QStringLiteral("Основной"), QStringLiteral("Резервный")};
        ProcessingSettingsPage page;
        auto* groups = page.findChild<QComboBox*>(QStringLiteral("processingUrlBox"));
        QVERIFY(groups);
        QCOMPARE(groups->count(), 2);
        QCOMPARE(groups->itemText(1), QStringLiteral("Резервный"));
    }

    // The last page sets the administrator's password through the shell's core.
    void userPageSetsThePassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("message");
        QTest::newRow("set") << QStringLiteral("n3w") << QStringLiteral("n3w") << QStringLiteral("Пароль успешно изменен");
        QTest::newRow("mismatch") << QStringLiteral("n3w") << QStringLiteral("other")
                                  << QStringLiteral("Введенные пароли не совпадают");
    }

    void userPageSetsThePassword()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(QString, message);

        PaymentStation station;
        QString error;
        // Only the administrator is needed here, so the cashier is not added.
        QVERIFY2(station.Start(&error), qPrintable(error));
        UserSettingsPage page;
        QTest::keyClicks(page.findChild<QLineEdit*>(QStringLiteral("passwordBox")), password);
        QTest::keyClicks(page.findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox")), confirmation);
        Click(&page, "changePasswordButton");
        // The new password is hashed on a worker thread.
        QTRY_VERIFY_WITH_TIMEOUT(!page.IsStoring(), 60000);
        QCOMPARE(station.shell.dialogs.Texts(), QStringList{message});
        // The new password becomes valid only when both fields matched.
        QCOMPARE(station.core->PasswordValid(kAdministrator, password), password == confirmation);
    }

    // While its new password is hashed the page shows it is busy and takes
    // no second press; gone meanwhile (its wizard closed and deleted), it
    // changes nothing.
    void userPageHashesOffTheWindowsThread_data()
    {
        QTest::addColumn<bool>("gone");
        QTest::newRow("waited for") << false;
        QTest::newRow("gone") << true;
    }

    void userPageHashesOffTheWindowsThread()
    {
        QFETCH(bool, gone);
        PaymentStation station;
        QString error;
        QVERIFY2(station.Start(&error), qPrintable(error));
        // The administrator starts with an empty password; the "gone" row expects it to still be
        // valid at the end.
        QVERIFY(station.core->PasswordValid(kAdministrator, QString()));
        auto page = std::make_unique<UserSettingsPage>();
        // The page is shown so that its cursor shape can be checked.
        page->show();
        page->findChild<QLineEdit*>(QStringLiteral("passwordBox"))->setText(QStringLiteral("n3w"));
        page->findChild<QLineEdit*>(QStringLiteral("confirmPasswordBox"))->setText(QStringLiteral("n3w"));
        auto* change = page->findChild<QPushButton*>(QStringLiteral("changePasswordButton"));
        change->click();
        QVERIFY(page->IsStoring());
        QVERIFY(!change->isEnabled());
        QCOMPARE(page->cursor().shape(), Qt::BusyCursor);
        // Calling the slot directly bypasses the disabled button, simulating a second press while
        // the hash is running.
        QVERIFY(QMetaObject::invokeMethod(page.get(), "OnChangePasswordButtonClicked"));
        if (gone)
            page.reset();
        // Waits for the global pool's workers, so the hashing has ended before anything is
        // checked.
        QThreadPool::globalInstance()->waitForDone();
        // With the page gone the condition holds at once; otherwise it waits for the page to leave
        // its storing state.
        QTRY_VERIFY_WITH_TIMEOUT(!page || !page->IsStoring(), 60000);
        // Posted events are delivered so the worker's result reaches the page, or is dropped when
        // the page no longer exists.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        QCOMPARE(station.shell.dialogs.Texts(),
                 gone ? QStringList() : QStringList{QStringLiteral("Пароль успешно изменен")});
        QCOMPARE(station.core->PasswordValid(kAdministrator, QStringLiteral("n3w")), !gone);
        QCOMPARE(station.core->PasswordValid(kAdministrator, QString()), gone);
        // `change` is a child of the page, so it is used only while the page still exists.
        if (page) {
            QVERIFY(page->IsCompleted());
            QVERIFY(change->isEnabled());
        }
    }
};

QTEST_MAIN(TestWindowsOnShell)
#include "tst_windowsonshell.moc"
