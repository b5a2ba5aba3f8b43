/*
 * Builds the files-in-use page from template 1025 and fills its two-column list with the processes
 * that block the installer. The constructor pairs the message fields into m_rows, builds the
 * controls and wires the three buttons. OnInitDialog needs the built list, so it is the one that
 * sets the caption, fonts, headers, rows and column widths. Retry ends the page with IDRETRY and
 * Continue with IDOK, so the caller can show the page again after the user closes the
 * applications.
 */
#include "fileinuse.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1025()
{
    DialogTemplate t;
    t.id = 1025;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1040, ControlKind::DefPushButton, QStringLiteral("Retry"), 176, 268, 70, 14},
        {1, ControlKind::PushButton, QStringLiteral("Continue"), 256, 268, 70, 14},
        {2, ControlKind::PushButton, QStringLiteral("Cancel"), 332, 268, 70, 14},
        {1035, ControlKind::Static, QStringLiteral("File in use"), 61, 11, 320, 32},
        {-1, ControlKind::Static,
         QStringLiteral("The following applications are using files which the installer must update. You can either "
                        "close the applications and click \"Retry\", or click \"Continue\" so that the installer "
                        "continues the installation, and replaces these files when your system restarts."),
         61, 68, 341, 29},
        {1037, ControlKind::ListView, QString(), 61, 99, 342, 113},
    };
    return t;
}

} // namespace

CFileInUse::CFileInUse(const QString& caption, QWidget* parent, const QStringList& fields)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
{
    // Index 0 is skipped and each later pair becomes one row. For example, fields {m, a.exe, App
    // A, b.exe} give (a.exe, App A) and (b.exe, empty): an odd last field gets an empty
    // application.
    for (qsizetype i = 1; i < fields.size(); i += 2)
        m_rows.append({fields.at(i), i + 1 < fields.size() ? fields.at(i + 1) : QString()});
    BuildFromTemplate(this, Template1025());
    m_list = FindControlAs<QTreeWidget>(this, 1037);
    m_header = FindControlAs<QLabel>(this, 1035);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    connect(FindControlAs<QPushButton>(this, 1040), &QPushButton::clicked, this,
            [this] { EndDialog(winplat::IDRETRY); });
    connect(FindControlAs<QPushButton>(this, 1), &QPushButton::clicked, this, [this] { EndDialog(winplat::IDOK); });
    // Cancel takes the dialog's reject path rather than ending with a fixed code like the other
    // two buttons.
    connect(FindControlAs<QPushButton>(this, 2), &QPushButton::clicked, this, &CBitmapDialog::reject);
}

void CFileInUse::OnInitDialog()
{
    setWindowTitle(m_caption);
    CreateCornerIcon(1026);
    // The header uses Tahoma at a 24-pixel character height, weight 700.
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setAllColumnsShowFocus(true);

    m_list->setColumnCount(2);
    m_list->setHeaderLabels({winplat::LoadString(1043), winplat::LoadString(1044)});
    m_list->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    m_list->headerItem()->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
    for (const auto& row : m_rows) {
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, row.first);
        item->setText(1, row.second);
    }

    // Column widths from the list's client area; when more rows are there than
    // the list shows at once, the second column leaves room for the scroll bar.
    const int frame = m_list->frameWidth();
    const int width = m_list->width() - 2 * frame;
    // With no rows, the row height is 0 and so the page count is 0, and no scroll-bar room is
    // taken. When there are rows, qMax keeps the divisor below at 1 or more.
    const int rowHeight = m_rows.isEmpty() ? 0 : qMax(1, m_list->sizeHintForRow(0));
    const int rowsArea = m_list->height() - 2 * frame - m_list->header()->sizeHint().height();
    const int countPerPage = rowHeight > 0 ? qMax(0, rowsArea / rowHeight) : 0;
    // Example: a list 400 pixels wide with a 2-pixel frame gives a width of 396, so column 0 gets
    // 132 and column 1 gets 264. With 10 rows where only 6 fit and a 16-pixel scroll bar, column 1
    // drops to 248.
    int second = width - width / 3;
    if (m_rows.size() > countPerPage)
        second -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_list);
    m_list->setColumnWidth(0, width / 3);
    m_list->setColumnWidth(1, second);
}

void CFileInUse::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_fileinuse.cpp"
