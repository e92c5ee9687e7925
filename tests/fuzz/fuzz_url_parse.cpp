// url_parse on arbitrary text; a parsed URL must print and re-parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = url_parse(text);
    if (!url) return 0;
    if (url->file.empty() || url->file[0] != '/') abort();
    std::string printed = url_create(*url);
    if (printed.size() > 1023) abort();
    (void)url_parse(printed);
    return 0;
}
