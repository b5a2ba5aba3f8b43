#ifndef WINPLAT_STRINGTABLE_H
#define WINPLAT_STRINGTABLE_H

#include <QString>

// The installer's string table: texts by number, as its pages, boxes and
// messages load them.
namespace winplat {

// The text of an entry; empty, with the last error set, for a missing one.
QString LoadString(unsigned id);
bool HasString(unsigned id);

// Tests replace or remove entries, and restore the table afterwards.
void SetStringForTesting(unsigned id, const QString& text);
void RemoveStringForTesting(unsigned id);
void ResetStringTableForTesting();

} // namespace winplat

#endif // WINPLAT_STRINGTABLE_H
