#ifndef NEWSARTICLEVIEW_H
#define NEWSARTICLEVIEW_H

#include <QWidget>

class QPushButton;
class QTextEdit;

// One news article in a small window of its own: its title, then its body
// (with the article's picture at the head, when it has one).
class NewsArticleView : public QWidget
{
    Q_OBJECT

public:
    explicit NewsArticleView(QWidget* parent = nullptr);

    // Title and body are shown as rich text: the caller escapes what came
    // from the server.
    void ShowArticle(const QString& title, const QString& body);
    QString Html() const;

private slots:
    void OnCloseButtonClicked();

private:
    QTextEdit* articleBodyBox = nullptr;
    QPushButton* closeButton = nullptr;
};

#endif // NEWSARTICLEVIEW_H
