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
KindDecision admit_kind_decide(int request_type, int permissions, bool connect_port_allowed,
                               int port, bool interface_request);

// An origin-form request whose Host header is missing or unreadable, or that
// was sent without the transparent-host permission.
Verdict transparent_malformed_verdict();
// An origin-form request for the proxy's own listening port (a loop).
Verdict transparent_own_port_verdict(int port);

// The upload limit: a refusal when the request declares a body longer than
// what the request may still upload.
std::optional<Verdict> upload_limit_decide(bool has_length, std::uint64_t content_length,
                                           std::uint64_t upload_allowance);

// How a request body of `length` (> 0) declared bytes is taken in.
enum class BodyIntake {
    buffer,  // read whole before the request goes on
    relay,   // relayed to the server while it is read, never held whole
    refuse,  // would be read whole but is more than a buffer holds: 413
};

// A body within the upload buffer (`upload_buffer` bytes) is read whole. So
// is a longer one that may have to be sent twice (`resend`: credentials for
// the origin or an upstream proxy), but only for a client whose credentials
// the proxy verified for this request (`verified`): anybody else could make
// the proxy hold whatever it uploads. A body read whole must fit one buffer.
BodyIntake request_body_intake(std::uint64_t length, std::uint64_t upload_buffer, bool resend,
                               bool verified);

// A request body longer than `limit` bytes, the most it may be held in
// memory: the upload buffer for a chunked body, the largest buffer for one
// that would be read whole.
Verdict body_too_large_verdict(std::uint64_t limit);

// A request for a scheme no protocol handler serves.
Verdict bad_protocol_verdict();

// A request whose body stopped short of its framing (the client closed or
// fell silent, or the chunked framing broke off): never passed on.
Verdict incomplete_body_verdict();
