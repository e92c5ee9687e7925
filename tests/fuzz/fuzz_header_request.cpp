// The request path on arbitrary text: a head the scanner finds complete and
// the check accepts must parse, keep the limits, get exactly one framing, and
// serialise into a request that reads back the same way: same method, target
// and framing, with nothing a second parser could read differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/framing.h"
#include "http/header.h"

namespace {

// The framing a request leaves with, as the serialiser writes it.
int framing_of(const HEADER& h) {
    return h.chunked ? -1 : (h.flags & HEADER_HAS_LENGTH) ? 1 : 0;
}

// Reads serialised text back through the same path; aborts when it is not
// taken whole or differs from `h`.
void read_back(const std::string& out, const HEADER& h, int kind) {
    HeadScanner scanner;
    if (scanner.scan(out) != HeadScan::complete || scanner.start() != 0 ||
        scanner.end() != out.size())
        abort();
    const HeadCheck check = request_head_check(out);
    if (check.problem) abort();
    HeaderPtr again = http_header_parse_request(out);
    if (!again || request_framing_apply(*again, check.framing)) abort();
    if (framing_of(*again) != framing_of(h) || again->content_length != h.content_length) abort();
    // A CONNECT leaves as "CONNECT", whatever case it came in.
    if (h.type != HEADER_CONNECT && again->method != h.method) abort();
    if (again->file != h.file) abort();
    // To an upstream proxy the request keeps its form and its target.
    if (kind == HEADER_KIND_TO_PROXY &&
        (again->type != h.type || again->host != h.host || again->port != h.port))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The lenient parser takes anything without crashing and keeps its cuts.
    if (HeaderPtr loose = http_header_parse_request(text)) {
        if (!loose->method || loose->method->size() > HEADER_METHOD_MAX) abort();
        if (!loose->file || loose->file->size() > HEADER_URL_MAX) abort();
        if (loose->username && loose->username->size() > HEADER_CREDENTIAL_MAX) abort();
        if (loose->password && loose->password->size() > HEADER_CREDENTIAL_MAX) abort();
    }
    // The proxy takes only what the scanner and the check accept.
    HeadScanner scanner;
    if (scanner.scan(text) != HeadScan::complete) return 0;
    const std::string_view head = text.substr(scanner.start(), scanner.end() - scanner.start());
    if (head.size() > HEADER_BLOCK_MAX) abort();
    const HeadCheck check = request_head_check(head);
    if (check.problem) return 0;
    HeaderPtr h = http_header_parse_request(head);
    if (!h) abort();
    if (h->type != HEADER_CONNECT && h->type != HEADER_PROXY_FORM && h->type != HEADER_ORIGIN_FORM)
        abort();
    for (const HTTP_HEADER& e : h->headers) {
        if (e.name.size() + 1 + e.value.size() > HEADER_LINE_MAX) abort();
    }
    if (request_framing_apply(*h, check.framing)) return 0;
    if (h->chunked && (h->flags & HEADER_HAS_LENGTH)) abort();
    for (int kind : {HEADER_KIND_TO_SERVER, HEADER_KIND_TO_PROXY}) {
        // A CONNECT never goes to an origin in origin form, and an
        // origin-form request gets its URL from its Host field (admission)
        // before it can go to an upstream proxy.
        if (kind == HEADER_KIND_TO_SERVER && h->type == HEADER_CONNECT) continue;
        if (kind == HEADER_KIND_TO_PROXY && h->type == HEADER_ORIGIN_FORM) continue;
        int keep = 1;
        HeaderSendContext ctx;
        ctx.keepalive_client = &keep;
        ctx.request_proxy_authorization = &h->proxy_authorization;
        std::string out;
        header_serialise(out, *h, ctx, kind);
        read_back(out, *h, kind);
    }
    HeaderPtr copy = http_header_dup(h.get());
    if (copy->headers.size() != h->headers.size()) abort();
    return 0;
}
