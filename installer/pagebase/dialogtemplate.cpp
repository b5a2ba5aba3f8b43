/*
 * Turns dialog templates into Qt widgets. The dialog font's metrics give a base width and height,
 * DialogUnits scales template coordinates by them with half-away-from-zero rounding, and
 * CreateControl maps each ControlKind to a widget, tags it with its id in "controlId", names it
 * and places it. ControlId and FindControl read that tag back at any depth. BuildFromTemplate ties
 * these together: font first, then the fixed client size, then the controls in template order.
 */
#include "dialogtemplate.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTextEdit>
#include <QTreeWidget>

#include "backgroundtabctrl.h"

namespace {

const char kIdProperty[] = "controlId";

// MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    // The 64-bit product cannot overflow for int inputs. Example: 7 * 6 / 4 is 10.5, and (42 + 2)
    // / 4 gives 11; for -42, (-42 - 2) / 4 gives -11.
    return int(product >= 0 ? (product + half) / c : (product - half) / c);
}

} // namespace

int ControlId(const QWidget* control)
{
    const QVariant id = control ? control->property(kIdProperty) : QVariant();
    // A null control and one without the property both get -1, the same as plain labels.
    return id.isValid() ? id.toInt() : -1;
}

QWidget* FindControl(const QWidget* parent, int id)
{
    if (!parent)
        return nullptr;
    // findChildren searches every depth; when two controls share an id, the first it returns wins.
    const QList<QWidget*> children = parent->findChildren<QWidget*>();
    for (QWidget* child : children) {
        const QVariant value = child->property(kIdProperty);
        if (value.isValid() && value.toInt() == id)
            return child;
    }
    return nullptr;
}

int DialogUnits::X(int units) const
{
    // Example with baseX 6: 37 units is 222 / 4 = 55.5, rounded to 56 pixels.
    return MulDiv(units, baseX, 4);
}

int DialogUnits::Y(int units) const
{
    return MulDiv(units, baseY, 8);
}

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const
{
    return QRect(X(x), Y(y), X(width), Y(height));
}

DialogUnits DialogUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogUnits units;
    // The average width of the 52 letters, width / 52, rounded: a width of 338 gives 13, then (13
    // + 1) / 2 = 7.
    units.baseX = (width / 26 + 1) / 2;
    units.baseY = metrics.height();
    return units;
}

QWidget* CreateControl(QWidget* parent, const ControlTemplate& c, const QRect& pixels)
{
    QWidget* widget = nullptr;
    switch (c.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* button = new QPushButton(c.text, parent);
        // Auto-default off, so focus never makes a plain push button the default; only
        // DefPushButton is.
        button->setAutoDefault(false);
        button->setDefault(c.kind == ControlKind::DefPushButton);
        widget = button;
        break;
    }
    case ControlKind::AutoCheckBox: widget = new QCheckBox(c.text, parent); break;
    case ControlKind::AutoRadioButton: {
        auto* radio = new QRadioButton(c.text, parent);
        widget = radio;
        break;
    }
    case ControlKind::Static:
    case ControlKind::StaticCentered:
    case ControlKind::HeaderStatic: {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        label->setText(c.text);
        label->setWordWrap(true);
        label->setAlignment(c.kind == ControlKind::StaticCentered ? Qt::AlignHCenter | Qt::AlignTop
                            : c.kind == ControlKind::HeaderStatic ? Qt::AlignLeft | Qt::AlignVCenter
                                                                  : Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case ControlKind::RichEdit: {
        auto* edit = new QTextEdit(parent);
        edit->setReadOnly(true);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setLineWrapMode(QTextEdit::WidgetWidth);
        widget = edit;
        break;
    }
    case ControlKind::ListView: {
        auto* list = new QTreeWidget(parent);
        list->setRootIsDecorated(false);
        list->setUniformRowHeights(true);
        list->setSortingEnabled(false);
        list->header()->setSectionsClickable(false);
        list->header()->setStretchLastSection(false);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        widget = list;
        break;
    }
    case ControlKind::TabControl: widget = new CBackgroundTabCtrl(parent); break;
    case ControlKind::Edit: widget = new QLineEdit(c.text, parent); break;
    case ControlKind::TreeView: {
        auto* tree = new QTreeWidget(parent);
        tree->setHeaderHidden(true);
        widget = tree;
        break;
    }
    case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setTextVisible(false);
        widget = bar;
        break;
    }
    case ControlKind::GroupBox: widget = new QGroupBox(c.text, parent); break;
    }
    // Each ControlKind has a case above, so widget is set here.
    widget->setProperty(kIdProperty, c.id);
    // Names are "label" for id -1 and "control" followed by the id otherwise, such as
    // "control1046".
    widget->setObjectName(c.id == -1 ? QStringLiteral("label") : QStringLiteral("control%1").arg(c.id));
    widget->setGeometry(pixels);
    widget->setEnabled(!c.disabled);
    widget->setVisible(!c.hidden);
    return widget;
}

DialogUnits BuildFromTemplate(QDialog* dialog, const DialogTemplate& t)
{
    QFont font(t.fontFace, t.pointSize);
    dialog->setFont(font);
    // The units come from the font the dialog actually holds after setFont.
    const DialogUnits units = DialogUnitsOf(dialog->font());
    // A fixed size: the page cannot be resized, and its size follows the font.
    dialog->setFixedSize(units.X(t.width), units.Y(t.height));
    for (const ControlTemplate& c : t.controls)
        CreateControl(dialog, c, units.ToPixels(c.x, c.y, c.width, c.height));
    return units;
}
