#ifndef SETROVA_DIALOGTEMPLATE_H
#define SETROVA_DIALOGTEMPLATE_H

#include <QList>
#include <QRect>
#include <QWidget>
#include <QString>

class QDialog;
class QFont;

// The installer's dialog templates: controls placed in dialog units of the
// dialog font ("MS Shell Dlg" 8 pt), turned into pixels by that font's
// metrics as Windows does. Every control carries its id in the property
// "controlId" (-1 for plain labels), so pages and tests find it by number.
enum class ControlKind {
    PushButton,
    DefPushButton,
    AutoCheckBox,
    AutoRadioButton,
    Static,          // left-aligned text, wrapping
    StaticCentered,  // centred text
    HeaderStatic,    // text vertically centred
    RichEdit,        // read-only rich text with a vertical scroll bar
    ListView,        // report view with column headers
    TabControl,
    Edit,
    TreeView,
    ProgressBar,
    GroupBox,
};

struct ControlTemplate
{
    int id = -1;
    ControlKind kind = ControlKind::Static;
    QString text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool disabled = false;
    bool hidden = false;
};

struct DialogTemplate
{
    int id = 0;
    int width = 0;   // client area, dialog units
    int height = 0;
    QList<ControlTemplate> controls;
    QString fontFace = QStringLiteral("MS Shell Dlg");
    int pointSize = 8;
};

// The id of a control ("controlId"), -1 when it has none.
int ControlId(const QWidget* control);
// The child of parent (at any depth) with that id, or null.
QWidget* FindControl(const QWidget* parent, int id);
template <typename T>
T* FindControlAs(const QWidget* parent, int id)
{
    return qobject_cast<T*>(FindControl(parent, id));
}

// Dialog units of a font: x in quarters of the average character width,
// y in eighths of the character height.
struct DialogUnits
{
    int baseX = 0;
    int baseY = 0;
    QRect ToPixels(int x, int y, int width, int height) const;
    int X(int units) const;
    int Y(int units) const;
};
DialogUnits DialogUnitsOf(const QFont& font);

// Gives dialog its font and client size and creates the template's controls
// on it. Returns the units used.
DialogUnits BuildFromTemplate(QDialog* dialog, const DialogTemplate& dialogTemplate);
// Creates one control on parent, placed in pixels.
QWidget* CreateControl(QWidget* parent, const ControlTemplate& control, const QRect& pixels);

#endif // SETROVA_DIALOGTEMPLATE_H
