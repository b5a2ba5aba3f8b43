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

    const QList<NewsArticle>& Articles() const { return articles; }

public slots:
    void LoadContent(int count);
    void LoadContent();
    void OnBalanceReceived();

private slots:
    void OnHyperlinkClicked(QUrl link);

private:
    QTextBrowser* newsView = nullptr;
    QList<NewsArticle> articles;
};

#endif // INFOWIDGET_H
