/*
 * The info dock: it lists the latest news from the core as links, opens an article in its own
 * NewsArticleView when a link is clicked, and receives the agent balance reply to write it into
 * the shell's balance label. LoadContent fills `articles` and the browser together, and the click
 * handler looks the article up by the number in the link's href, so both must come from the same
 * load. Bodies are escaped once at load; only the title is escaped again at the click.
 */
#include "infowidget.h"

#include "common/requestroads.h"

#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "clock.h"
#include "itavcore.h"
#include "newsarticleview.h"
#include "reportstyle.h"
#include "shellservices.h"

InfoWidget::InfoWidget(QWidget* parent) : QDockWidget(parent)
{
    setObjectName(QStringLiteral("InfoWidget"));
    setWindowTitle(QStringLiteral("Инфоблок"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    resize(300, 430);
    setMinimumSize(280, 271);
    setMaximumWidth(348);
    setStyleSheet(ReportStyle::kWindow + QLatin1Char(' ') + ReportStyle::kDock);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto* layout = new QVBoxLayout(central);
    auto* group = new QGroupBox(QStringLiteral("Новости"), central);
    group->setObjectName(QStringLiteral("newsGroupBox"));
    auto* groupLayout = new QVBoxLayout(group);
    // Only the top margin is set; the others stay as the layout gives them.
    groupLayout->setContentsMargins(groupLayout->contentsMargins().left(), 15,
                                    groupLayout->contentsMargins().right(),
                                    groupLayout->contentsMargins().bottom());
    newsView = new QTextBrowser(group);
    newsView->setObjectName(QStringLiteral("newsView"));
    // The browser does not follow links itself; a click only emits anchorClicked, which opens the
    // article view.
    newsView->setOpenLinks(false);
    groupLayout->addWidget(newsView);
    layout->addWidget(group);
    setWidget(central);
    connect(newsView, &QTextBrowser::anchorClicked, this, &InfoWidget::OnHyperlinkClicked);
    LoadContent(kNewsCount);
}

QString InfoWidget::BalanceText(double balance, const QDateTime& updated)
{
    // Two decimals are fixed: a balance of 1234.5 shows as "1234.50"; the angle brackets are
    // literal text.
    return QStringLiteral("Баланс агента: <%1> | Обновлен: <%2>")
        .arg(QString::number(balance, 'f', 2), updated.toString(QStringLiteral("dd.MM.yyyy hh:mm")));
}

void InfoWidget::LoadContent()
{
    LoadContent(kNewsCount);
}

void InfoWidget::LoadContent(int count)
{
    // Cleared before the checks, so a load without shell or core leaves no stale articles for a
    // link to resolve to.
    articles.clear();
    newsView->clear();
    ShellServices* shell = Shell();
    if (!shell || !shell->Core())
        return;
    articles = shell->Core()->GetNews(count);
    const QString picturesFolder = QStringLiteral("%1/images/news/").arg(shell->GetDataPath());
    for (NewsArticle& article : articles) {
        // Texts come from the server: shown as text, never as markup of theirs.
        if (article.ImageVersion > 0) {
            // The picture is taken from the data folder as <ArticleID>.png (article 7:
            // ".../images/news/7.png"), and only when ImageVersion is above 0.
            article.Body = QStringLiteral("<img align=\"center\" src=\"%1%2.png\"><br>")
                               .arg(picturesFolder.toHtmlEscaped())
                               .arg(article.ArticleID)
                + article.Body.toHtmlEscaped();
        } else {
            article.Body = article.Body.toHtmlEscaped();
        }
        // The href carries the article's ID, which OnHyperlinkClicked parses back; the date and
        // escaped title are the link's bold text.
        newsView->append(QStringLiteral("<a style=\"text-decoration: none;font:Tahoma;font-size:16px;color: #252323\" "
                                        "href=\"%1\" text-decoration=\"none\"><b>%2<br>%3</b></a><br>")
                             .arg(article.ID)
                             .arg(article.Created.toString(QStringLiteral("dd.MM.yyyy")),
                                  article.Title.toHtmlEscaped()));
    }
}

QString InfoWidget::NewsHtml() const
{
    return newsView->toHtml();
}

void InfoWidget::OnBalanceReceived()
{
    ShellServices* shell = Shell();
    if (!shell)
        return;
    // The wait box is closed first, whatever the reply turns out to be.
    if (shell->WaitBox().isVisible())
        shell->WaitBox().close();
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    ITavCore* core = shell->Core();
    if (!reply || !core)
        return;
    // Taken before the text is read, so that an empty text can be told apart as a transport
    // failure, already logged, or an empty answer.
    const bool failed = RequestRoads::Failed(reply);
    const QString text = core->ReadResponse(reply);
    if (text.isEmpty()) {
        // A request that failed was told by the transport.
        if (!failed)
            core->LoggingNeeded(
                LogEntryContainer(2, QStringLiteral("Server returned empty response for balance request")));
        return;
    }
    bool read = false;
    const double balance = core->ParseBalance(text, &read);
    if (!read) {
        // An error code or a broken document: the label keeps the last
        // balance read and its time rather than show -1.00 as fresh.
        core->LoggingNeeded(
            LogEntryContainer(2, QStringLiteral("Balance reply could not be read, the balance shown was kept")));
        return;
    }
    // The main window may have no balance label; the reply is then read but not shown.
    if (shell->BalanceLabel())
        shell->BalanceLabel()->setText(BalanceText(balance, Clock::Current().Now()));
}

void InfoWidget::OnHyperlinkClicked(QUrl link)
{
    bool numeric = false;
    // Only a positive decimal number is taken: "12" opens article 12, while "0" or "abc" opens
    // nothing.
    const int id = link.toString().toInt(&numeric, 10);
    if (!numeric || id < 1)
        return;
    ShellServices* shell = Shell();
    QWidget* window = shell ? shell->Window() : nullptr;
    // Parented to the main window when there is one; NewsArticleView deletes itself when closed.
    auto* view = new NewsArticleView(window);
    for (const NewsArticle& article : std::as_const(articles)) {
        if (article.ID == id) {
            // The body was escaped at load and may hold the picture tag, so only the title is
            // escaped here.
            view->ShowArticle(article.Title.toHtmlEscaped(), article.Body);
            break;
        }
    }
    view->setWindowFlags(Qt::Tool);
    view->setWindowTitle(QStringLiteral("Просмотр новости"));
    if (window)
        view->move(window->width() / 2 - view->width() / 2, window->height() / 2 - view->height() / 2);
    view->show();
}

#include "moc_infowidget.cpp"
