#ifndef SETROVA_FILEINUSE_H
#define SETROVA_FILEINUSE_H

#include <QFont>
#include <QList>
#include <QPair>
#include <QStringList>

#include "bitmapdialog.h"

class QLabel;
class QTreeWidget;

// The files-in-use page (template 1025): the applications holding files the
// installer must replace. Retry gives IDRETRY (4), Continue IDOK, a confirmed
// cancel IDCANCEL.
class CFileInUse : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    // fields: the fields of the installer's files-in-use message; the first is
    // skipped, then each pair is a process name and its blocking application.
    CFileInUse(const QString& caption, QWidget* parent, const QStringList& fields);

    const QList<QPair<QString, QString>>& Rows() const { return m_rows; }
    void OnCancel() override;

protected:
    void OnInitDialog() override;

private:
    QTreeWidget* m_list;
    QList<QPair<QString, QString>> m_rows;
    QString m_caption;
    QLabel* m_header;
    QFont m_headerFont;
};

#endif // SETROVA_FILEINUSE_H
