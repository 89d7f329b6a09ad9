#pragma once
// The computer's name and local address live in common; this header keeps the core's include path.

#include "common/netinfo.h"
