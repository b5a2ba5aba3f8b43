#ifndef INFOWIDGET_H
#define INFOWIDGET_H

#include <QDockWidget>
#include <QList>
#include <QUrl>

#include "common/records_info.h"

class QTextBrowser;

// The news and balance dock: the latest news as links, and the receiver of
// the agent balance reply, which it writes into the main window's balance
// label.
class InfoWidget : public QDockWidget
{
    Q_OBJECT

public:
    static constexpr int kNewsCount = 50;

    explicit InfoWidget(QWidget* parent = nullptr);

    // "Баланс агента: <BALANCE> | Обновлен: <dd.MM.yyyy hh:mm>".
    static QString BalanceText(double balance, const QDateTime& updated);

    // The articles listed, newest first; their bodies ready to show (escaped,
    // the picture at the head when there is one).
    const QList<NewsArticle>& Articles() const { return articles; }
    QString NewsHtml() const;

public slots:
    void LoadContent(int count);
    void LoadContent();
    void OnBalanceReceived();

private slots:
    // Opens the article a news link names, in a view of its own.
    void OnHyperlinkClicked(QUrl link);

private:
    QTextBrowser* newsView = nullptr;
    QList<NewsArticle> articles;
};

#endif // INFOWIDGET_H
