#ifndef RECORDINGSERVICES_H
#define RECORDINGSERVICES_H

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "services.h"

namespace wintest {

struct ShownBox
{
    QPointer<QWidget> owner;
    bool hadOwner = false;
    QString text;
    QString caption;
    unsigned type = 0;
};

// Records every message box and answers it: from answers in order while any
// are left, then with defaultAnswer. Installs itself for its lifetime.
class RecordingMessageBoxes : public winplat::MessageBoxService
{
public:
    RecordingMessageBoxes();
    ~RecordingMessageBoxes() override;
    int Show(QWidget* owner, const QString& text, const QString& caption, unsigned type) override;

    QStringList Texts() const;

    QList<ShownBox> boxes;
    QList<int> answers;
    int defaultAnswer = winplat::IDOK;
    std::function<void(const ShownBox&)> onShow;

private:
    winplat::MessageBoxService* m_previous;
};

// Records folder browser calls and answers with answer (empty: cancelled).
class RecordingFolderBrowser : public winplat::FolderBrowserService
{
public:
    RecordingFolderBrowser();
    ~RecordingFolderBrowser() override;
    QString Browse(QWidget* owner, const QString& title, const QString& startFolder) override;

    QStringList titles;
    QStringList startFolders;
    QString answer;

private:
    winplat::FolderBrowserService* m_previous;
};

} // namespace wintest

#endif // RECORDINGSERVICES_H
