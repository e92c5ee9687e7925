/*
 * Turns the facts that the admission steps gathered into decisions and refusal verdicts, doing no
 * I/O. admit_kind_decide picks an outcome by request kind, and request_body_intake picks how a
 * body is read. The other functions each build one fixed Verdict that the caller hands to refuse.
 */
#include "proxy/admission_rules.h"

#include <string>

#include "http/filebuf.h"
#include "http/header.h"

namespace {

// The block pages of admission go out as plain 200 pages (browsers show
// them as they are) and close the client side; the log records a 403.
Verdict security_refusal(const char* page, std::string reason) {
    return {.page = page,
            .page_filter = "Security",
            .page_reason = reason,
            .filter = "security",
            .reason = reason,
            .close = true};
}

}  // namespace

KindDecision admit_kind_decide(int request_type, int permissions, bool connect_port_allowed,
                               int port, bool interface_request) {
    if (request_type == HEADER_CONNECT) {
        // CONNECT is checked before the interface test, so a CONNECT request never gets the
        // interface outcome.
        if (!(permissions & PERM_CONNECT))
            return {KindOutcome::refuse, security_refusal("noaccess", "CONNECT Method")};
        // Unlike a permission refusal, a refused port gets a 404 page under the restrictions
        // filter; port 25 gives the reason "CONNECT:25".
        if (!connect_port_allowed) {
            const std::string reason = "CONNECT:" + std::to_string(port);
            return {KindOutcome::refuse,
                    {.page = "noaccess",
                     .page_status = 404,
                     .page_filter = "security-restrictions",
                     .page_reason = reason,
                     .filter = "security-restrictions",
                     .reason = reason,
                     .close = true}};
        }
        return {KindOutcome::admit, {}};
    }
    // Tested before any permission bit, so an interface request passes even with no proxy or
    // transparent permission.
    if (interface_request) return {KindOutcome::interface, {}};
    const bool transparent = request_type == HEADER_ORIGIN_FORM;
    // An origin-form request needs PERM_TRANSPARENT; every other kind needs PERM_PROXY.
    if (!(permissions & (transparent ? PERM_TRANSPARENT : PERM_PROXY)))
        return {KindOutcome::refuse,
                security_refusal("noaccess", transparent ? "Transparent" : "Proxy")};
    return {transparent ? KindOutcome::transparent : KindOutcome::admit, {}};
}

Verdict transparent_malformed_verdict() {
    Verdict verdict = security_refusal("nofile", "malformatted request");
    verdict.page_status = 404;
    return verdict;
}

// No close flag and no log filter are set here, so the client connection may stay open while the
// log records 405.
Verdict transparent_own_port_verdict(int port) {
    const std::string reason = "request to " + std::to_string(port);
    return {.page = "nofile",
            .logged_status = 405,
            .page_filter = "security-restrictions",
            .page_reason = reason,
            .reason = reason};
}

std::optional<Verdict> upload_limit_decide(bool has_length, std::uint64_t content_length,
                                           std::uint64_t upload_allowance) {
    // A missing or zero length is never refused. With an allowance of 1000 and a length of 1500,
    // the verdict's reason is "1000" and its logged size is 1500.
    if (!has_length || content_length == 0 || upload_allowance >= content_length)
        return std::nullopt;
    const std::string limit = std::to_string(upload_allowance);
    return Verdict{.page = "uploadlimit",
                   .page_filter = "Upload Limits",
                   .page_reason = limit,
                   .filter = "limit_section",
                   .reason = limit,
                   .close = true,
                   .logged_size = static_cast<std::int64_t>(content_length)};
}

BodyIntake request_body_intake(std::uint64_t length, std::uint64_t upload_buffer, bool resend,
                               bool verified) {
    // With a 64 KiB buffer, an unverified 100 KiB body is relayed. A verified resend is held
    // whole, so it is refused when it exceeds FILEBUF_MAX. A body within the buffer that is still
    // larger than FILEBUF_MAX is also refused.
    if (length > upload_buffer && !(resend && verified)) return BodyIntake::relay;
    return length <= FILEBUF_MAX ? BodyIntake::buffer : BodyIntake::refuse;
}

Verdict body_too_large_verdict(std::uint64_t limit) {
    const std::string text = std::to_string(limit);
    // The page shows the numeric limit, while the log carries fixed reason text and the page's own
    // size.
    return {.page = "uploadlimit",
            .page_status = 413,
            .logged_status = 413,
            .page_filter = "Upload Limits",
            .page_reason = text,
            .reason = "request body too large",
            .close = true,
            .logged_size = VERDICT_PAGE_SIZE};
}

Verdict bad_protocol_verdict() {
    return {.page = "badprotocol",
            .page_filter = "Security",
            .page_reason = "URL Filtering Policy",
            .filter = "security",
            .reason = "bad protocol",
            .close = true};
}

Verdict incomplete_body_verdict() {
    return {.page = "badrequest",
            .page_status = 400,
            .logged_status = 400,
            .reason = "incomplete request body",
            .close = true};
}
