#pragma once

#include <QString>

class QWidget;

namespace guitest {

// Types a text into a widget key by key, as the operator would, in any
// alphabet (each character a key press and release carrying it).
void Type(QWidget* widget, const QString& text);

} // namespace guitest
