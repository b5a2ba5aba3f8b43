// The core readers' worst accepted inputs.

#include "hostile.h"

namespace hostile {

void AddCoreReaders()
{
}

} // namespace hostile
