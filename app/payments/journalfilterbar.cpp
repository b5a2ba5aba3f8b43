/*
 * Shows a bar above the journal that names the search phrases and the operator's period in force,
 * with a button whose click is passed on as ClearRequested. Text builds the sentence from those
 * inputs, and Show puts it on the label and hides the bar whenever it is empty.
 */
#include "journalfilterbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

JournalFilterBar::JournalFilterBar(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("journalFilterBar"));
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet(QStringLiteral("#journalFilterBar { background-color: #fff4c2; border: 1px solid #d9b400; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 2, 2);
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("journalFilterLabel"));
    // A phrase comes from the operator's typing: shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Ignored width lets a long text wrap instead of widening the bar and the window around it.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    clearButton = new QPushButton(QStringLiteral("Показать все (Esc)"), this);
    clearButton->setObjectName(QStringLiteral("journalFilterClearButton"));
    clearButton->setToolTip(QStringLiteral("Сбросить поиск и период: показать все платежи за сегодня"));
    layout->addWidget(label, 1);
    layout->addWidget(clearButton);
    connect(clearButton, &QPushButton::clicked, this, &JournalFilterBar::ClearRequested);
    // Hidden until Show is given something in force.
    hide();
}

QString JournalFilterBar::Text(const QStringList& phrases, bool periodSet, const QDateTime& start,
                               const QDateTime& end)
{
    QStringList parts;
    if (!phrases.isEmpty()) {
        // Every phrase typed since the box was emptied narrows the rows (a
        // shorter one typed after a longer one shows nothing again): named
        // are those no other phrase holds.
        QStringList named;
        // With the phrases "ab", "abc" and "AB", both short ones lie inside "abc", so only "abc"
        // is named; a case-insensitive duplicate of a named phrase is skipped too.
        for (const QString& phrase : phrases) {
            const bool held = std::any_of(phrases.cbegin(), phrases.cend(), [&](const QString& other) {
                return other.size() > phrase.size() && other.contains(phrase, Qt::CaseInsensitive);
            });
            if (!held && !named.contains(phrase, Qt::CaseInsensitive))
                named << phrase;
        }
        parts << QStringLiteral("Поиск «%1»: показаны только найденные платежи")
                     .arg(named.join(QStringLiteral("», «")));
    }
    if (periodSet) {
        const QString format = QStringLiteral("dd.MM.yyyy hh:mm");
        // Both ends are shown to the minute, whatever seconds they carry.
        parts << QStringLiteral("Период с %1 по %2").arg(start.toString(format), end.toString(format));
    }
    return parts.join(QStringLiteral("; "));
}

void JournalFilterBar::Show(const QStringList& phrases, bool periodSet, const QDateTime& start,
                            const QDateTime& end)
{
    const QString text = Text(phrases, periodSet, start, end);
    label->setText(text);
    label->setToolTip(text);
    // The tooltip carries the same text; an empty text means nothing is on, so the bar hides.
    setVisible(!text.isEmpty());
}

#include "moc_journalfilterbar.cpp"
