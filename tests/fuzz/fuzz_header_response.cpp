// http_header_parse_response on arbitrary text: a parsed response has a
// positive code and serialises back into a header block that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HeaderPtr h = http_header_parse_response(text);
    if (!h) return 0;
    if (h->type != HEADER_RESPONSE || h->code < 1 || !h->raw) abort();
    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    ctx.client_request_type = HEADER_ORIGIN_FORM;
    std::string out;
    header_serialise(out, *h, ctx, HEADER_KIND_TO_CLIENT);
    if (out.compare(0, 9, "HTTP/1.1 ") != 0) abort();
    // The status line we write is always short and well formed.
    HeaderPtr again = http_header_parse_response(out);
    if (!again || again->code != h->code) abort();
    return 0;
}
