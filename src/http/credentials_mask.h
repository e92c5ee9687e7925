// Header text fit for a log: the credentials of Authorization and
// Proxy-Authorization lines are replaced by a mask (the scheme stays), so
// no password or token ever reaches a log file.
#pragma once

#include <string>
#include <string_view>

#include "logging/log.h"

std::string header_text_masked(std::string_view text);

// True when putlog writes a LOG_DEBUG | LOG_HEADER line: debug lines need the
// debug bit and one of their other bits in the level mask. A masked copy of
// a header text is made for such lines only, so callers test this first
// (the copy is an allocation and a pass over every line).
inline bool header_debug_logged() { return (loglevel & LOG_DEBUG) && (loglevel & LOG_HEADER); }
