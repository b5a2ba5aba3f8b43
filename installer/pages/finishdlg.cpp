/*
 * Builds the finish page from template 1019 and shows the outcome of the operation that ran. The
 * text and icon are chosen by the static ResultText and OutcomeIconId from the operation and
 * outcome given to the constructor. OnInitDialog applies them and adds the icon label, which the
 * template does not contain.
 */
#include "finishdlg.h"

#include <QLabel>
#include <QPushButton>

#include "dialogtemplate.h"
#include "pagelook.h"
#include "services.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1019()
{
    DialogTemplate t;
    t.id = 1019;
    t.width = 410;
    t.height = 290;
    t.controls = {
        {1026, ControlKind::StaticCentered, QString(), 9, 139, 392, 8},
        // The page's one button is its default: Enter finishes, as on Windows.
        {1027, ControlKind::DefPushButton, QStringLiteral("Finish"), 169, 160, 70, 14},
    };
    return t;
}

// String ids by operation (1 install .. 5 update) and outcome (1 .. 3).
unsigned ResultStringId(int operation, int outcome)
{
    // Rows are operations 1 to 5 and columns are outcomes 1 to 3. For example, operation 4
    // (remove) with outcome 2 gives table[3][1], which is string 1036. Any value out of range
    // gives 0.
    static const unsigned table[5][3] = {
        {1031, 1035, 1039},  // install
        {1033, 1037, 1041},  // repair
        {1034, 1038, 1042},  // modify
        {1032, 1036, 1040},  // remove
        {1053, 1055, 1054},  // update
    };
    if (operation < 1 || operation > 5 || outcome < 1 || outcome > 3)
        return 0;
    return table[operation - 1][outcome - 1];
}

} // namespace

CFinishDlg::CFinishDlg(const QString& caption, const QString& productName, int operation, int outcome,
                       const QString& customText, QWidget* parent)
    : CBitmapDialog(parent)
    , m_caption(caption)
    , m_productName(productName)
    , m_operation(operation)
    , m_outcome(outcome)
    , m_customText(customText)
{
    BuildFromTemplate(this, Template1019());
    m_result = FindControlAs<QLabel>(this, 1026);
    connect(FindControlAs<QPushButton>(this, 1027), &QPushButton::clicked, this,
            [this] { EndDialog(winplat::IDOK); });
}

QString CFinishDlg::ResultText(const QString& productName, int operation, int outcome, const QString& customText)
{
    if (outcome == Succeeded && !customText.isEmpty()) {
        // This is a plain replacement, not FormatText, so any "%d" or "%%" in the custom text
        // stays as written.
        QString text = customText;
        return text.replace(QStringLiteral("%s"), productName);
    }
    const unsigned id = ResultStringId(operation, outcome);
    // An id of 0 yields empty text instead of a string lookup.
    return id ? FormatText(winplat::LoadString(id), {productName}) : QString();
}

int CFinishDlg::OutcomeIconId(int outcome)
{
    switch (outcome) {
    case Succeeded: return 1020;
    case Cancelled: return 1021;
    case Interrupted: return 1022;
    default: return 0;
    }
}

void CFinishDlg::OnInitDialog()
{
    setWindowTitle(m_caption);
    m_result->setText(ResultText(m_productName, m_operation, m_outcome, m_customText));
    const int iconId = OutcomeIconId(m_outcome);
    if (iconId)
        m_icon = LoadInstallerIcon(iconId, 64);
    const int w = width();
    m_iconStatic = new QLabel(this);
    m_iconStatic->setProperty("controlId", -1);
    m_iconStatic->setObjectName(QStringLiteral("outcomeIcon"));
    // A QRect built from two points includes both corners, so the label is 64 by 64 and centred.
    // On a page 600 wide it spans x 268 to 331 and y 120 to 183.
    m_iconStatic->setGeometry(QRect(QPoint(w / 2 - 32, 120), QPoint(w / 2 + 31, 183)));
    if (!m_icon.isNull())
        m_iconStatic->setPixmap(m_icon);
    m_iconStatic->show();
    BringWindowToFront(this);
}

#include "moc_finishdlg.cpp"
