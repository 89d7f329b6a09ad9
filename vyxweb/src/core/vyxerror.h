#pragma once
// The server's exception with its own log level and HTTP status (defined in `common`).

#include "common/vyxerror.h"
