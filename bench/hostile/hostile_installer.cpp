// The installer readers' worst accepted inputs.

#include "hostile.h"

namespace hostile {

void AddInstallerReaders()
{
}

} // namespace hostile
