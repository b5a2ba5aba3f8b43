// The import readers' worst accepted inputs.

#include "hostile.h"

namespace hostile {

void AddImportReaders()
{
}

} // namespace hostile
