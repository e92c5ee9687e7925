// http_header_list_parse on arbitrary text, plus the block-length helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/framing.h"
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
    // The framing read from the parsed lines: a length is what every
    // Content-Length line says; chunked needs chunked as the last coding.
    for (bool request : {true, false}) {
        FramingInput in = framing_input(h);
        in.request = request;
        const Framing f = framing_decide(in, REQUEST_LENGTH_MAX);
        if (f.kind == BodyFraming::length) {
            if (!in.transfer_encoding.empty()) abort();
            for (std::string_view v : in.content_length)
                if (content_length_parse(v, REQUEST_LENGTH_MAX) != f.length) abort();
        }
        if (f.kind == BodyFraming::chunked && in.transfer_encoding.empty()) abort();
        if (request && f.kind == BodyFraming::until_close) abort();
    }
    if (header_length(text, size) > size) abort();
    std::string buf(text);
    buf.push_back('\0');
    (void)detect_end_of_headers(buf.data(), size);
    (void)header_type(buf.data(), size);
    return 0;
}
