#include "recordingservices.h"

namespace wintest {

RecordingMessageBoxes::RecordingMessageBoxes()
    : m_previous(winplat::SetMessageBoxService(this))
{
}

RecordingMessageBoxes::~RecordingMessageBoxes()
{
    winplat::SetMessageBoxService(m_previous);
}

int RecordingMessageBoxes::Show(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    ShownBox box;
    box.owner = owner;
    box.hadOwner = owner != nullptr;
    box.text = text;
    box.caption = caption;
    box.type = type;
    boxes.append(box);
    if (onShow)
        onShow(box);
    return answers.isEmpty() ? defaultAnswer : answers.takeFirst();
}

QStringList RecordingMessageBoxes::Texts() const
{
    QStringList texts;
    for (const ShownBox& b : boxes)
        texts.append(b.text);
    return texts;
}

RecordingFolderBrowser::RecordingFolderBrowser()
    : m_previous(winplat::SetFolderBrowserService(this))
{
}

RecordingFolderBrowser::~RecordingFolderBrowser()
{
    winplat::SetFolderBrowserService(m_previous);
}

QString RecordingFolderBrowser::Browse(QWidget*, const QString& title, const QString& startFolder)
{
    titles.append(title);
    startFolders.append(startFolder);
    return answer;
}

} // namespace wintest
