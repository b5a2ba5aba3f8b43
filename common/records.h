#pragma once

// Every record type that crosses the plug-in interfaces.
#include "common/logentry.h"
#include "common/records_dictionary.h"
#include "common/records_encashment.h"
#include "common/records_exchange.h"
#include "common/records_import.h"
#include "common/records_info.h"
#include "common/records_payments.h"
#include "common/records_providers.h"
#include "common/records_taxes.h"
#include "common/records_users.h"
#include "common/metatypes.h"
