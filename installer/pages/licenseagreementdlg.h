#ifndef SETROVA_LICENSEAGREEMENTDLG_H
#define SETROVA_LICENSEAGREEMENTDLG_H

#include <QByteArray>
#include <QFont>

#include "bitmapdialog.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTextEdit;

// The licence page (template 1000): the package's licence text, read-only, an
// accept box and Next, enabled only while the box is ticked.
class CLicenseAgreementDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    // The licence bytes are the session's; they are read, never changed.
    CLicenseAgreementDlg(const QString& caption, const QByteArray& licence, QWidget* parent = nullptr);

    void OnCancel() override;
    QTextEdit* RichEdit() const { return m_richEdit; }

protected:
    void OnInitDialog() override;

private:
    void OnAcceptClicked();

    QString m_caption;
    QByteArray m_licence;
    QTextEdit* m_richEdit;
    QCheckBox* m_accept;
    QPushButton* m_next;
    QLabel* m_header;
    QFont m_headerFont;
};

#endif // SETROVA_LICENSEAGREEMENTDLG_H
