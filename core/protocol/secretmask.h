#pragma once

#include <QString>
#include <QStringList>

// Hides the contents of secret elements in texts bound for a log: request
// and reply dumps and every line of the core's log pass through it.
//
// The contents of an element named in MaskedElements() (any case, with or
// without attributes) up to the first closing tag of the same name are
// replaced by a fixed mask; an element left unclosed or empty is left as it
// is. The work is linear in the text, however many elements are unclosed.
namespace SecretMask {

// The element names whose contents never reach a log, in lower case. To
// hide another element, add its name here.
const QStringList& MaskedElements();

// What replaces the contents of a masked element.
QString Mask();

QString Apply(const QString& text);

} // namespace SecretMask
