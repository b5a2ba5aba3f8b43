/*
 * Shows the session's features as checkable rows and turns each tick change into a feature
 * selection in the installer session. FillList builds the rows from session->features, keeping in
 * each the feature's pointer and its check state; OnItemChanged compares the new check state with
 * the kept one, applies the transition and refreshes the space texts, the description and the
 * Install button. m_filling keeps the list's own changes from being taken as the user's, and
 * session errors are shown by ShowSessionError instead of leaving the handlers.
 */
#include "componentpanel.h"

#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "dialogtemplate.h"
#include "installersession.h"
#include "msiexception.h"
#include "pagelook.h"
#include "stringtable.h"

namespace {

DialogTemplate Template1006()
{
    DialogTemplate t;
    // The constructor looks up controls 1007 to 1011 by these ids; the static with id -1 is never
    // looked up.
    t.id = 1006;
    t.width = 393;
    t.height = 254;
    t.controls = {
        {1007, ControlKind::HeaderStatic, QStringLiteral("Components"), 61, 11, 328, 24},
        {-1, ControlKind::Static, QStringLiteral("Select componets to install"), 61, 40, 328, 8},
        {1008, ControlKind::ListView, QString(), 61, 53, 328, 65},
        {1009, ControlKind::Static, QString(), 61, 124, 328, 21},
        {1010, ControlKind::Static, QString(), 61, 162, 325, 8},
        {1011, ControlKind::Static, QString(), 61, 172, 328, 8},
    };
    return t;
}

// The item data: the feature record, and the check state last seen.
constexpr int kRecordRole = Qt::UserRole;
// The record role holds the raw FeatureInfo pointer taken from session->features, not a copy.
constexpr int kSeenCheckRole = Qt::UserRole + 1;

bool Ticked(const QTreeWidgetItem* item)
{
    return item->checkState(0) == Qt::Checked;
}

} // namespace

CComponentPanel::CComponentPanel(InstallerSession* session, QWidget* installButton, QWidget* parent)
    : CPanelDialog(Template1006(), parent)
    , CConnerIconMixDlg(this)
    , m_session(session)
    , m_installButton(installButton)
{
    m_header = FindControlAs<QLabel>(this, 1007);
    m_featureList = FindControlAs<QTreeWidget>(this, 1008);
    m_description = FindControlAs<QLabel>(this, 1009);
    m_spaceRequired = FindControlAs<QLabel>(this, 1010);
    m_spaceAvailable = FindControlAs<QLabel>(this, 1011);
    m_featureList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_featureList->setHeaderHidden(true);
    m_featureList->setColumnCount(1);
    m_featureList->setHeaderLabels({winplat::LoadString(1003)});
    // The one column is as wide as the list whenever the list is laid out, so
    // whole feature titles show (a width taken before the first layout is the
    // widget's default, far too narrow).
    m_featureList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(m_featureList, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { OnItemChanged(item); });
    connect(m_featureList, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { OnCurrentItemChanged(item); });
}

FeatureInfo* CComponentPanel::Record(const QTreeWidgetItem* item)
{
    // A null item, or one without a record, gives a null pointer.
    return item ? static_cast<FeatureInfo*>(item->data(0, kRecordRole).value<void*>()) : nullptr;
}

void CComponentPanel::OnInitDialog()
{
    try {
        CreateCornerIcon(1007);
        SetHeaderFont(m_headerFont, QStringLiteral("Tahoma"), m_header, -24, 700);
        FillList();
        UpdateDiskSpaceTexts();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CComponentPanel::FillList()
{
    // Set while rows are added, so the itemChanged raised by setCheckState and setData is ignored.
    m_filling = true;
    m_featureList->clear();
    for (const auto& feature : m_session->features) {
        auto* item = new QTreeWidgetItem(QStringList(feature->title));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // A feature is ticked when it is requested local or already installed local.
        const bool ticked =
            feature->requestedState == FeatureInfo::Local || feature->installedState == FeatureInfo::Local;
        item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
        item->setData(0, kSeenCheckRole, ticked);
        item->setData(0, kRecordRole, QVariant::fromValue(static_cast<void*>(feature.get())));
        m_featureList->addTopLevelItem(item);
    }
    m_filling = false;
    // The boxes set by the fill make no installer call; they only decide
    // whether "Install" can be pressed.
    UpdateInstallButton();
}

void CComponentPanel::UpdateDiskSpaceTexts()
{
    // Zero remaining space counts as not enough; only the required-space text takes the warning
    // colour.
    m_notEnoughSpace = m_session->spaceRemaining <= 0;
    m_spaceRequired->setText(DiskSpaceText(1013, m_session->spaceRequired));
    m_spaceAvailable->setText(DiskSpaceText(1009, m_session->spaceAvailable));
    SetWarningColour(m_spaceRequired, m_notEnoughSpace);
}

void CComponentPanel::OnShowWindow(bool show)
{
    Q_UNUSED(show);
    try {
        UpdateDiskSpaceTexts();
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CComponentPanel::OnItemChanged(QTreeWidgetItem* item)
{
    if (m_filling)
        return;
    const bool ticked = Ticked(item);
    const bool seen = item->data(0, kSeenCheckRole).toBool();
    if (ticked == seen)
        return;  // another change of the item (its text or data)
    // The kept state is updated under m_filling, since setData raises itemChanged again.
    m_filling = true;
    item->setData(0, kSeenCheckRole, ticked);
    m_filling = false;
    try {
        if (FeatureInfo* feature = Record(item)) {
            ApplyTransition(feature, ticked);
            UpdateDiskSpaceTexts();
        }
        UpdateInstallButton();
        // The description is refreshed only when the changed row is the one selected.
        if (item == m_featureList->currentItem())
            ShowDescription(item);
    } catch (const CMsiException& e) {
        ShowSessionError(this, m_session, e);
    }
}

void CComponentPanel::OnCurrentItemChanged(QTreeWidgetItem* item)
{
    // Ignored while filling, and for the null item given when the list is cleared.
    if (m_filling || !item)
        return;
    ShowDescription(item);
}

void CComponentPanel::ApplyTransition(FeatureInfo* feature, bool ticked)
{
    // Ticking a feature not installed selects it and marks it requested Local; ticking an
    // installed one that was marked Absent selects it again and marks it Other. With installed
    // Local and requested Absent, only the second branch runs.
    if (ticked) {
        if (feature->installedState == FeatureInfo::Absent) {
            m_session->SelectFeatureLocal(feature);
            feature->requestedState = FeatureInfo::Local;
        }
        if (feature->requestedState == FeatureInfo::Absent && feature->installedState == FeatureInfo::Local) {
            m_session->SelectFeatureLocal(feature);
            feature->requestedState = FeatureInfo::Other;
        }
    } else {
        // Unticking is the mirror: an installed feature is deselected and marked Absent, and one
        // only requested for install is deselected and marked Other.
        if (feature->installedState == FeatureInfo::Local) {
            m_session->DeselectFeature(feature);
            feature->requestedState = FeatureInfo::Absent;
        }
        if (feature->requestedState == FeatureInfo::Local && feature->installedState == FeatureInfo::Absent) {
            m_session->DeselectFeature(feature);
            feature->requestedState = FeatureInfo::Other;
        }
    }
}

void CComponentPanel::UpdateInstallButton()
{
    if (!m_installButton)
        return;
    bool anyTicked = false;
    // Stops at the first ticked row; with no rows, or none ticked, Install is disabled.
    for (int i = 0; i < m_featureList->topLevelItemCount() && !anyTicked; ++i)
        anyTicked = Ticked(m_featureList->topLevelItem(i));
    m_installButton->setEnabled(anyTicked);
}

void CComponentPanel::ShowDescription(QTreeWidgetItem* item)
{
    const FeatureInfo* feature = Record(item);
    if (!feature)
        return;
    // The feature's own cost follows its description as a disk-space text.
    m_description->setText(feature->description + DiskSpaceText(1008, feature->cost));
}

#include "moc_componentpanel.cpp"
