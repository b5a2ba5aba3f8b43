#ifndef KYLRECORDS_H
#define KYLRECORDS_H

// The records the wallet plug-in hands to the main program by value; they
// live with the other shared records.
#include "common/records_wallet.h"

#endif // KYLRECORDS_H
