// http_header_parse_request on arbitrary text: the limits must hold and a
// parsed request must serialise for each kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HeaderPtr h = http_header_parse_request(text);
    if (!h) return 0;
    if (h->type != HEADER_CONNECT && h->type != HEADER_PROXY_FORM && h->type != HEADER_ORIGIN_FORM) abort();
    if (!h->method || h->method->size() > HEADER_METHOD_MAX) abort();
    if (!h->file || h->file->size() > HEADER_URL_MAX) abort();
    if (h->username && h->username->size() > HEADER_CREDENTIAL_MAX) abort();
    if (h->password && h->password->size() > HEADER_CREDENTIAL_MAX) abort();
    for (const HTTP_HEADER& e : h->headers) {
        if (e.name.size() + 1 + e.value.size() > HEADER_LINE_MAX) abort();
    }
    for (int kind : {HEADER_KIND_TO_SERVER, HEADER_KIND_TO_PROXY, HEADER_KIND_TO_CLIENT}) {
        int keep = 1;
        HeaderSendContext ctx;
        ctx.keepalive_client = &keep;
        ctx.request_proxy_authorization = &h->proxy_authorization;
        std::string out;
        header_serialise(out, *h, ctx, kind);
        if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) abort();
    }
    HeaderPtr copy = http_header_dup(h.get());
    if (copy->headers.size() != h->headers.size()) abort();
    return 0;
}
