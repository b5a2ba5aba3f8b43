#include "core/store/dbmanager.h"
