#ifndef SETROVA_SIMPLEINSTALLWELCOMEDLG_H
#define SETROVA_SIMPLEINSTALLWELCOMEDLG_H

#include <QFont>

#include "bitmapdialog.h"

class QLabel;
class QPushButton;

// The welcome page of a simple install (template 1048): what will be
// installed, and Next.
class CSimpleInstallWelcomeDlg : public CBitmapDialog, public CConnerIconMixDlg
{
    Q_OBJECT

public:
    CSimpleInstallWelcomeDlg(const QString& caption, const QString& productName, QWidget* parent = nullptr);

    QString WelcomeText() const { return m_welcomeText; }
    void OnCancel() override;

protected:
    void OnInitDialog() override;

private:
    QString m_caption;
    QString m_welcomeText;
    QPushButton* m_next;
    QLabel* m_header;
    QFont m_headerFont;
    QLabel* m_text;
};

#endif // SETROVA_SIMPLEINSTALLWELCOMEDLG_H
