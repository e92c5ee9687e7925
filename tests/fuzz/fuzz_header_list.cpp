// http_header_list_parse on arbitrary text, plus the block-length helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HEADER h;
    http_header_list_parse(&h, text);
    for (const HTTP_HEADER& e : h.headers) {
        if (e.name.size() + 1 + e.value.size() > HEADER_LINE_MAX) abort();
        if (e.name.find_first_of("\r\n:") != std::string::npos) abort();
        if (e.value.find_first_of("\r\n") != std::string::npos) abort();
    }
    if (header_length(text, size) > size) abort();
    std::string buf(text);
    buf.push_back('\0');
    (void)detect_end_of_headers(buf.data(), size);
    (void)header_type(buf.data(), size);
    return 0;
}
