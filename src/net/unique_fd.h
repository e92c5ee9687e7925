// UniqueFd lives with the runtime base, below every layer that opens files.
#pragma once

#include "runtime/unique_fd.h"
