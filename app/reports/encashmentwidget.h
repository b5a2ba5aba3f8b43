#ifndef ENCASHMENTWIDGET_H
#define ENCASHMENTWIDGET_H

#include <QWidget>
#include "common/workinhand.h"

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
    static const QString kClosed;
    static const QString kNoRights;

    explicit EncashmentWidget(QWidget* parent = nullptr);

    QTreeWidget* View() const { return view; }

public slots:
    void OnEncashButtonClicked();
    void OnCloseButtonClicked();
    void OnEncashmentPerformed();
    void OnEncashmentCancelled();

private:
    QTreeWidget* view = nullptr;
    QPushButton* encashButton = nullptr;
    QPushButton* closeButton = nullptr;
    // The encashment holds the self-update while the window is shown.
    WorkInHand workInHand{this};
};

#endif // ENCASHMENTWIDGET_H
