/*
 * A small window showing one news article as read-only rich text under its title, with a close
 * button; closing it deletes the window. ShowArticle sets the whole HTML at once, so a later call
 * replaces the article shown, and Html reads back what the text edit holds.
 */
#include "newsarticleview.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "reportstyle.h"
#include "windowfit.h"

NewsArticleView::NewsArticleView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("NewsArticleView"));
    resize(499, 367);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setStyleSheet(ReportStyle::kWindow);
    // A closed view has nothing left to show.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    articleBodyBox = new QTextEdit(this);
    articleBodyBox->setObjectName(QStringLiteral("articleBodyBox"));
    articleBodyBox->setReadOnly(true);
    articleBodyBox->setAcceptRichText(true);
    layout->addWidget(articleBodyBox);
    auto* row = new QHBoxLayout();
    row->addStretch();
    closeButton = new QPushButton(QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(85, 31);
    row->addWidget(closeButton);
    layout->addLayout(row);
    connect(closeButton, &QPushButton::clicked, this, &NewsArticleView::OnCloseButtonClicked);
    // Fitted around the same size it was resized to above.
    WindowFit::Fit(this, QSize(499, 367));
}

void NewsArticleView::ShowArticle(const QString& title, const QString& body)
{
    // The title goes into the heading as given and the body follows unchanged, both read as HTML.
    articleBodyBox->setHtml(QStringLiteral("<h2>%1</h2><br>").arg(title) + body);
}

QString NewsArticleView::Html() const
{
    return articleBodyBox->toHtml();
}

void NewsArticleView::OnCloseButtonClicked()
{
    close();
}

#include "moc_newsarticleview.cpp"
