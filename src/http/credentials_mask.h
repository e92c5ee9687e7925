// Header text fit for a log: the credentials of Authorization and
// Proxy-Authorization lines are replaced by a mask (the scheme stays), so
// no password or token ever reaches a log file.
#pragma once

#include <string>
#include <string_view>

std::string header_text_masked(std::string_view text);
