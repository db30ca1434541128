// The command words and where each one lives. The table is filled here so a reader finds every
// command in one place.
#pragma once

#include "cli/app.h"

namespace edge::cli {}  // namespace edge::cli
