// The decisions of request admission and the verdicts they give, apart from
// any I/O: the admission steps gather the facts, call these, and hand a
// refusal to `refuse`. Kept pure so that every refusal's page, statuses,
// filter and reason can be checked in a table.
#pragma once

#include <cstdint>
#include <optional>

#include "proxy/verdict.h"

// What admission does with a request of a given kind.
enum class KindOutcome {
    admit,        // go on with the next step
    interface,    // the web interface answers it
    transparent,  // go on with the origin-form steps (Host header, own port)
    refuse,       // answer with the decision's verdict
};

struct KindDecision {
    KindOutcome outcome = KindOutcome::admit;
    Verdict verdict;  // meaningful for KindOutcome::refuse
};

// Admission by request kind (HEADER_CONNECT, HEADER_ORIGIN_FORM or a
// proxy-form request): the permission the kind needs, the General section's
// CONNECT port ranges, and interface requests (which need no permission).
KindDecision admit_kind_decide(int request_type, int permissions, bool connect_port_allowed, int port,
                               bool interface_request);

// An origin-form request whose Host header is missing or unreadable, or that
// was sent without the transparent-host permission.
Verdict transparent_malformed_verdict();
// An origin-form request for the proxy's own listening port (a loop).
Verdict transparent_own_port_verdict(int port);

// The upload limit: a refusal when the request declares a body longer than
// what the request may still upload.
std::optional<Verdict> upload_limit_decide(bool has_length, std::uint64_t content_length,
                                           std::uint64_t upload_allowance);

// A chunked request body longer than the upload buffer (`limit` bytes),
// which is the most a chunked body may be held in memory.
Verdict chunked_body_too_large_verdict(unsigned limit);

// A request for a scheme no protocol handler serves.
Verdict bad_protocol_verdict();

// A request whose body stopped short of its framing (the client closed or
// fell silent, or the chunked framing broke off): never passed on.
Verdict incomplete_body_verdict();
