/*
 * Builds the maintenance page from template 1023 with three options, Add/Remove, Repair and Remove
 * all, each with a label describing it. The constructor turns off Qt's auto-exclusion and sends
 * every click through Tick. OnInitDialog picks the starting option and hides or moves options
 * according to the two flags. OnOK turns the ticked option into the choice code in m_choice, which
 * the runner reads after the page ends.
 */
#include "maintenacedlg.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"

namespace {

DialogTemplate Template1023()
{
    DialogTemplate t;
    t.id = 1023;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1028, ControlKind::Static, QStringLiteral("Change installed componets state "), 61, 11, 320, 32},
        {1029, ControlKind::AutoRadioButton, QStringLiteral("Add/Remove componets"), 76, 78, 314, 10},
        {1030, ControlKind::Static, QStringLiteral("Add new or remove existing components"), 89, 92, 245, 21},
        {1031, ControlKind::AutoRadioButton, QStringLiteral("Repair"), 76, 116, 308, 10},
        {1032, ControlKind::Static, QStringLiteral("Repair existing componets"), 89, 130, 297, 24},
        {1033, ControlKind::AutoRadioButton, QStringLiteral("Remove all"), 76, 154, 309, 10},
        {1043, ControlKind::Static, QStringLiteral("Remove all existing components"), 89, 168, 304, 34},
        {1, ControlKind::DefPushButton, QStringLiteral("Continue"), 332, 268, 70, 14},
    };
    return t;
}

// How far the Repair and Remove blocks move up when Add/Remove is hidden.
constexpr int kGapPixels = 100;

} // namespace

CMaintenaceDlg::CMaintenaceDlg(const QString& caption, bool hideAddRemove, bool removeOnly, QWidget* parent)
    : CBitmapDialog(parent)
    , CConnerIconMixDlg(this)
    , m_caption(caption)
    , m_hideAddRemove(hideAddRemove)
    , m_removeOnly(removeOnly)
{
    BuildFromTemplate(this, Template1023());
    m_header = FindControlAs<QLabel>(this, 1028);
    m_addRemove = FindControlAs<QRadioButton>(this, 1029);
    m_repair = FindControlAs<QRadioButton>(this, 1031);
    m_remove = FindControlAs<QRadioButton>(this, 1033);
    m_addRemoveText = FindControlAs<QLabel>(this, 1030);
    m_repairText = FindControlAs<QLabel>(this, 1032);
    m_removeText = FindControlAs<QLabel>(this, 1043);
    for (QRadioButton* option : {m_addRemove, m_repair, m_remove}) {
        // The page keeps exactly one option ticked itself, as the options'
        // clicks say; the program can still clear them all.
        option->setAutoExclusive(false);
        connect(option, &QRadioButton::clicked, this, [this, option] { Tick(option); });
    }
    connect(FindControlAs<QPushButton>(this, 1), &QPushButton::clicked, this, &CBitmapDialog::accept);
}

void CMaintenaceDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    CreateCornerIcon(1024);
    SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
    // All three options share one 12-pixel bold font derived from the Add/Remove button, which is
    // then set on the other two.
    SetHeaderFont(m_optionFont, QStringLiteral("Tahoma"), m_addRemove, -12, 700);
    m_repair->setFont(m_optionFont);
    m_remove->setFont(m_optionFont);

    if (m_hideAddRemove) {
        m_addRemove->hide();
        m_addRemoveText->hide();
        m_repair->setChecked(true);
        // Only y changes: Repair and Remove, with their labels, rise by kGapPixels into the space
        // Add/Remove left.
        for (QWidget* control : {static_cast<QWidget*>(m_remove), static_cast<QWidget*>(m_removeText),
                                 static_cast<QWidget*>(m_repair), static_cast<QWidget*>(m_repairText)})
            control->move(control->x(), control->y() - kGapPixels);
    } else {
        m_addRemove->setChecked(true);
    }
    // This runs after the first flag, so it overrides that flag's tick. With both flags set,
    // Repair has already moved up and is then hidden, leaving Remove all as the only visible and
    // ticked option.
    if (m_removeOnly) {
        m_remove->setChecked(true);
        m_addRemove->setChecked(false);
        m_repair->setChecked(false);
        m_repairText->hide();
        m_repair->hide();
    }
}

void CMaintenaceDlg::Tick(QRadioButton* option)
{
    // Unticks every other option, so exactly one stays ticked after any click.
    for (QRadioButton* other : {m_addRemove, m_repair, m_remove})
        other->setChecked(other == option);
}

void CMaintenaceDlg::OnOK()
{
    // Later checks win: if several are ticked, Remove beats Repair and Repair beats Add/Remove.
    // With none ticked, the choice stays 0 and the page stays open.
    m_choice = 0;
    if (m_addRemove->isChecked())
        m_choice = 3;
    if (m_repair->isChecked())
        m_choice = 2;
    if (m_remove->isChecked())
        m_choice = 4;
    if (m_choice != 0)
        EndDialog(winplat::IDOK);
}

void CMaintenaceDlg::OnCancel()
{
    SharedOnCancel(this, this);
}

#include "moc_maintenacedlg.cpp"
