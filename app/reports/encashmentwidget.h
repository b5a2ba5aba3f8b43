#ifndef ENCASHMENTWIDGET_H
#define ENCASHMENTWIDGET_H

#include <QWidget>
#include "common/workinhand.h"

class QKeyEvent;
class QLabel;
class QPushButton;
class QTreeWidget;

// The encashment journal: the closed periods, and the collection of the open
// one (its summary first, then closing it and telling the server).
class EncashmentWidget : public QWidget
{
    Q_OBJECT

public:
    // Operator texts.
    static const QString kNoOpenPeriod;
    static const QString kCloseFailed;
    // The period is closed and its collection notice kept here until the
    // server takes it (kClosedNotKept: it could not be kept on disk).
    static const QString kClosed;
    static const QString kClosedNotKept;
    static const QString kNoRights;
    // The line under the journal while notices wait to be delivered; empty
    // when none waits.
    static QString PendingText(const QList<int>& periods);

    explicit EncashmentWidget(QWidget* parent = nullptr);

    QTreeWidget* View() const { return view; }
    QLabel* PendingLabel() const { return pendingLabel; }

public slots:
    void OnEncashButtonClicked();
    void OnCloseButtonClicked();
    void OnEncashmentPerformed();
    void OnEncashmentCancelled();

protected:
    // Escape closes the journal: it holds nothing of its own.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Shows which periods' notices still wait for the server.
    void ShowPending();

    QTreeWidget* view = nullptr;
    QLabel* pendingLabel = nullptr;
    QPushButton* encashButton = nullptr;
    QPushButton* closeButton = nullptr;
    // The encashment holds the self-update while the window is shown.
    WorkInHand workInHand{this};
};

#endif // ENCASHMENTWIDGET_H
