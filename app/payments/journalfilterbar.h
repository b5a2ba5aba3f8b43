#ifndef JOURNALFILTERBAR_H
#define JOURNALFILTERBAR_H

#include <QDateTime>
#include <QFrame>
#include <QStringList>

class QLabel;
class QPushButton;

// The line above the journal's rows that says they are not all the rows:
// a search hides the payments without its phrase, a period of the
// operator's shows another day than today. It names what is on and offers
// one key (Escape in the journal, or its button) to clear it; hidden when
// nothing is on.
class JournalFilterBar : public QFrame
{
    Q_OBJECT

public:
    explicit JournalFilterBar(QWidget* parent = nullptr);

    // What the journal shows now: the phrases of its search (none: no
    // search) and, when the operator set it, the period.
    void Show(const QStringList& phrases, bool periodSet, const QDateTime& start, const QDateTime& end);
    // The text the bar says for that; empty when nothing is on.
    static QString Text(const QStringList& phrases, bool periodSet, const QDateTime& start, const QDateTime& end);

    QLabel* Label() const { return label; }
    QPushButton* ClearButton() const { return clearButton; }

signals:
    void ClearRequested();

private:
    QLabel* label = nullptr;
    QPushButton* clearButton = nullptr;
};

#endif // JOURNALFILTERBAR_H
