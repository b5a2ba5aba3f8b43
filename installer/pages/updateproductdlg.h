/*
 * Declares the update page, which holds its caption, both versions and the formatted message from
 * construction onwards. Message() can therefore be read before or after the page is shown, and
 * OnInitDialog only puts the stored values on screen.
 */
#ifndef SETROVA_UPDATEPRODUCTDLG_H
#define SETROVA_UPDATEPRODUCTDLG_H

#include <QFont>

#include "bitmapdialog.h"

class QLabel;

// The update page (template 1027): the installed and the new version, and Next.
class CUpdateProductDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CUpdateProductDlg(const QString& caption, const QString& installedVersion, const QString& newVersion,
                      QWidget* parent = nullptr);

    QString Message() const { return m_message; }
    void OnCancel() override;

protected:
    void OnInitDialog() override;

private:
    QString m_caption;
    QString m_newVersion;
    QString m_installedVersion;
    QFont m_headerFont;
    // Formatted once in the constructor from the versions passed in. It is shown by OnInitDialog
    // and returned by Message().
    QString m_message;
    // The header label found in the template by its id; OnInitDialog gives it m_headerFont.
    QLabel* m_header;
};

#endif // SETROVA_UPDATEPRODUCTDLG_H
