// The config readers' worst accepted inputs.

#include "hostile.h"

namespace hostile {

void AddConfigReaders()
{
}

} // namespace hostile
