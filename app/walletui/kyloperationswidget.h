#ifndef KYLOPERATIONSWIDGET_H
#define KYLOPERATIONSWIDGET_H

#include <QList>
#include <QString>
#include <QWidget>

#include "kylrecords.h"
#include "walletshell.h"

class QGridLayout;
class QNetworkReply;
class QGroupBox;
class QHBoxLayout;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

// The operations page of the wallet cabinet: one page of the server's
// operations report as a table, with five buttons asking for report pages
// 0 to 4.
class KylOperationsWidget : public QWidget
{
    Q_OBJECT

public:
    // The service shown for every operation that brought money in.
    static constexpr int kIncomingService = 996;
    static const QString kSendFailed;
    static const QString kNoData;
    // A history naming an account the customer does not hold (not shown).
    static const QString kNotTheCustomers;

    explicit KylOperationsWidget(QWidget* parent = nullptr);
    ~KylOperationsWidget() override;

    // Rebuilds the table from a report page.
    void ShowReport(QList<Operation> operations);
    // The text of an operation's state code.
    static QString StatusName(int state);
    // The number of the session's account with that id; the id itself when
    // the session has none.
    static QString AccountNumber(int accountId);
    // The page's HTML for a report page; every text from the server or the
    // services database is escaped.
    static QString ReportHtml(const QList<Operation>& operations);

    struct Ui
    {
        QVBoxLayout* verticalLayout = nullptr;
        QGroupBox* operationsGroupBox = nullptr;
        QGridLayout* gridLayout = nullptr;
        QTextBrowser* operationsView = nullptr;
        QHBoxLayout* horizontalLayout = nullptr;
        QPushButton* firstPageButton = nullptr;
        QPushButton* secondPageButton = nullptr;
        QPushButton* thirdPageButton = nullptr;
        QPushButton* fourthPageButton = nullptr;
        QPushButton* fifthPageButton = nullptr;
    };

    // The history the page asked for is no longer wanted (the cabinet asks
    // it afresh): its reply, when it comes, shows nothing.
    void GiveUpReport();

signals:
    void SessionClosed();
    // A page of the history was asked for: an earlier history request of
    // the cabinet's is no longer wanted.
    void ReportAsked();

private slots:
    void OnFirstPageReportButtonClicked();
    void OnSecondPageReportButtonClicked();
    void OnThirdPageReportButtonClicked();
    void OnFourthPageReportButtonClicked();
    void OnFifthPageReportButtonClicked();

private:
    void RequestPage(int page);
    void OnGetReportResponseReceived(QNetworkReply* reply);

    Ui* ui = nullptr;
    walletui::WalletAsker requests{this, QStringLiteral("KylOperationsWidget")};
};

#endif // KYLOPERATIONSWIDGET_H
