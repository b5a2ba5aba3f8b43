#ifndef KYLACCOUNTSWIDGET_H
#define KYLACCOUNTSWIDGET_H

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "kylrecords.h"
#include "walletshell.h"

class QGridLayout;
class QNetworkReply;
class QGroupBox;
class QTextBrowser;
class QVBoxLayout;

// The accounts page of the wallet cabinet: the session's accounts as a table
// with their amounts and turnovers; the "<<" link of a row moves that
// account's waiting funds into its available balance (one transfer at a
// time: a press while one is on its way sends nothing and says so).
class KylAccountsWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kTransferTitle;
    static const QString kTransferQuestion;
    static const QString kTransferFailed;
    static const QString kTransferOnItsWay;
    // "Ответ сервера на перевод не получен: ..." (a transfer sent whose
    // answer did not come or cannot be read, or was given up).
    static const QString kTransferMayBeMade;

    explicit KylAccountsWidget(QWidget* parent = nullptr);
    ~KylAccountsWidget() override;

    // Rebuilds the table from the session's accounts.
    void ShowAccounts();
    // The page's HTML for a list of accounts; every text from the server is
    // escaped.
    static QString AccountsHtml(const QList<Account>& accounts);
    // The cabinet ends: a transfer on its way is given up, and the customer
    // is told it may have been made when it had left.
    void EndSession();

    struct Ui
    {
        QVBoxLayout* verticalLayout_4 = nullptr;
        QGroupBox* accountsGroupBox = nullptr;
        QGridLayout* gridLayout = nullptr;
        QTextBrowser* accountsView = nullptr;
    };

signals:
    void SessionClosed();
    // A transfer has had its outcome (whatever it is): the accounts and the
    // balance are asked afresh.
    void BalanceChanged();

private slots:
    void OnTrasferWaitLinkClicked(QUrl link);

private:
    // `accountId`: the account the request asked to move.
    void OnTransferWaitResponseReceived(QNetworkReply* reply, int accountId);

    Ui* ui = nullptr;
    walletui::WalletAsker requests{this, QStringLiteral("KylAccountsWidget")};
};

#endif // KYLACCOUNTSWIDGET_H
