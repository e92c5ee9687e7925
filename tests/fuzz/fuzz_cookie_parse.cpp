// Cookie values: any text parses, and the normal form is a fixed point (its
// parse builds the same text again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CookieHeader cookie(text);
    const std::string built = cookie.Build();
    if (built.find_first_of("\r\n") != std::string::npos &&
        text.find_first_of("\r\n") == std::string::npos)
        abort();
    if (CookieHeader(built).Build() != built) abort();
    cookie_log_text(text);
    return 0;
}
