// The wallet readers' worst accepted inputs.

#include "hostile.h"

namespace hostile {

void AddWalletReaders()
{
}

} // namespace hostile
