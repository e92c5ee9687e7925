/*
 * Checks the decisions made before a request is served: which kind of request is admitted, the
 * fixed refusal verdicts, the upload limit, how a request body is taken in, and how a verdict is
 * written into a log entry. Each refusal is compared field by field with an Expected record, since
 * the page sent to the client and the status and filter written to the log can differ. Every
 * verdict checked through expect_verdict must also carry LOG_CACHE_DENIED.
 */
#include "proxy/admission_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "http/filebuf.h"
#include "http/header.h"
#include "proxy/pipeline.h"

namespace {

// What a refusal sends and what the log records, side by side.
struct Expected {
    // The page_ fields are what the refusal page shows, while logged_status, filter and reason are
    // what the log records.
    std::string page;
    int page_status;
    int logged_status;
    std::string page_filter, page_reason, filter, reason;
    bool close;
};

// cache_code is not part of Expected, because every verdict compared here must carry the same
// value.
void expect_verdict(const Verdict& v, const Expected& e, const std::string& name) {
    EXPECT_EQ(v.page, e.page) << name;
    EXPECT_EQ(v.page_status, e.page_status) << name;
    EXPECT_EQ(v.logged_status, e.logged_status) << name;
    EXPECT_EQ(v.page_filter, e.page_filter) << name;
    EXPECT_EQ(v.page_reason, e.page_reason) << name;
    EXPECT_EQ(v.filter, e.filter) << name;
    EXPECT_EQ(v.reason, e.reason) << name;
    EXPECT_EQ(v.close, e.close) << name;
    EXPECT_EQ(v.cache_code, LOG_CACHE_DENIED) << name;
}

// All three permissions, so a CONNECT refusal with ALL can only come from the port check.
constexpr int ALL = PERM_PROXY | PERM_TRANSPARENT | PERM_CONNECT;

struct KindCase {
    const char* name;
    int type;
    int permissions;
    bool port_allowed;
    bool interface;
    KindOutcome outcome;
    Expected refusal;  // read when outcome is refuse
};

TEST(AdmitKind, DecidesEveryKind) {
    // The refusal pages go out with status 200 while the log records 403, except the port refusal,
    // whose page is sent as 404.
    const KindCase cases[] = {
        {"proxy form, permitted",
         HEADER_PROXY_FORM,
         PERM_PROXY,
         true,
         false,
         KindOutcome::admit,
         {}},
        {"proxy form, not permitted",
         HEADER_PROXY_FORM,
         PERM_TRANSPARENT | PERM_CONNECT,
         true,
         false,
         KindOutcome::refuse,
         {"noaccess", 200, 403, "Security", "Proxy", "security", "Proxy", true}},
        {"origin form, permitted",
         HEADER_ORIGIN_FORM,
         PERM_TRANSPARENT,
         true,
         false,
         KindOutcome::transparent,
         {}},
        {"origin form, not permitted",
         HEADER_ORIGIN_FORM,
         PERM_PROXY,
         true,
         false,
         KindOutcome::refuse,
         {"noaccess", 200, 403, "Security", "Transparent", "security", "Transparent", true}},
        {"interface needs no permission",
         HEADER_PROXY_FORM,
         0,
         true,
         true,
         KindOutcome::interface,
         {}},
        {"CONNECT, permitted", HEADER_CONNECT, ALL, true, false, KindOutcome::admit, {}},
        {"CONNECT, not permitted",
         HEADER_CONNECT,
         PERM_PROXY,
         true,
         false,
         KindOutcome::refuse,
         {"noaccess", 200, 403, "Security", "CONNECT Method", "security", "CONNECT Method", true}},
        {"CONNECT outside the port ranges",
         HEADER_CONNECT,
         ALL,
         false,
         false,
         KindOutcome::refuse,
         {"noaccess", 404, 403, "security-restrictions", "CONNECT:25", "security-restrictions",
          "CONNECT:25", true}},
        {"CONNECT permission is checked before the port",
         HEADER_CONNECT,
         0,
         false,
         false,
         KindOutcome::refuse,
         {"noaccess", 200, 403, "Security", "CONNECT Method", "security", "CONNECT Method", true}},
    };
    for (const KindCase& c : cases) {
        // Port 25 is passed to every case, but it only appears, as 'CONNECT:25', when the port
        // check refuses.
        const KindDecision d =
            admit_kind_decide(c.type, c.permissions, c.port_allowed, 25, c.interface);
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        if (c.outcome == KindOutcome::refuse) expect_verdict(d.verdict, c.refusal, c.name);
    }
}

TEST(AdmissionVerdicts, FixedRefusals) {
    expect_verdict(transparent_malformed_verdict(),
                   {"nofile", 404, 403, "Security", "malformatted request", "security",
                    "malformatted request", true},
                   "malformed transparent request");
    // For its own port the request logs 405 and is the only fixed refusal here with close false.
    expect_verdict(transparent_own_port_verdict(3128),
                   {"nofile", 200, 405, "security-restrictions", "request to 3128",
                    "security-restrictions", "request to 3128", false},
                   "transparent request for the proxy's own port");
    // The limit passed in becomes the page reason, while the log gets a fixed reason under another
    // filter.
    expect_verdict(body_too_large_verdict(65536),
                   {"uploadlimit", 413, 413, "Upload Limits", "65536", "security-restrictions",
                    "request body too large", true},
                   "body beyond what may be held");
    expect_verdict(bad_protocol_verdict(),
                   {"badprotocol", 200, 403, "Security", "URL Filtering Policy", "security",
                    "bad protocol", true},
                   "unknown scheme");
    expect_verdict(
        incomplete_body_verdict(),
        {"badrequest", 400, 400, "", "", "security-restrictions", "incomplete request body", true},
        "request body stopped short");
}

TEST(UploadLimit, RefusesOnlyADeclaredBodyOverTheAllowance) {
    // A verdict comes only when a length is declared and exceeds the allowance; a length equal to
    // it passes.
    EXPECT_FALSE(upload_limit_decide(false, 100, 10)) << "no declared length";
    EXPECT_FALSE(upload_limit_decide(true, 0, 0)) << "empty body";
    EXPECT_FALSE(upload_limit_decide(true, 10, 10)) << "exactly the allowance";
    // Trace: 11 against an allowance of 10 is refused, and the page reason shows 10 while
    // logged_size keeps the declared 11.
    std::optional<Verdict> v = upload_limit_decide(true, 11, 10);
    ASSERT_TRUE(v);
    expect_verdict(*v,
                   {"uploadlimit", 200, 403, "Upload Limits", "10", "limit_section", "10", true},
                   "upload");
    EXPECT_EQ(v->logged_size, 11) << "the log records the declared body";
}

TEST(RequestBodyIntake, HoldsWholeOnlyWhatTheBufferOrAVerifiedClientMay) {
    constexpr std::uint64_t buffer = 65536;
    constexpr std::uint64_t huge = 3'000'000'000;  // more than one buffer holds
    // A body is held whole when it fits the upload buffer, or when a verified client has
    // credentials to resend; if that would mean more than FILEBUF_MAX, the answer is refuse, while
    // a body that is too large for the buffer and has no such need is relayed.
    struct Case {
        const char* name;
        std::uint64_t length, upload_buffer;
        bool resend, verified;
        BodyIntake intake;
    };
    const Case cases[] = {
        {"within the upload buffer", buffer, buffer, false, false, BodyIntake::buffer},
        {"beyond it", buffer + 1, buffer, false, false, BodyIntake::relay},
        {"credentials nobody verified", huge, buffer, true, false, BodyIntake::relay},
        {"verified client, no resend", huge, buffer, false, true, BodyIntake::relay},
        {"verified client with credentials", 1 << 20, buffer, true, true, BodyIntake::buffer},
        {"verified client, more than fits", huge, buffer, true, true, BodyIntake::refuse},
        {"upload buffer set beyond what fits", huge, 4'000'000'000, false, false,
         BodyIntake::refuse},
        {"largest that fits", FILEBUF_MAX, 4'000'000'000, false, false, BodyIntake::buffer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(request_body_intake(c.length, c.upload_buffer, c.resend, c.verified), c.intake)
            << c.name;
}

TEST(VerdictRecord, OwnAnswerFieldsAndPageSize) {
    LogEntry entry;
    // Asking for VERDICT_PAGE_SIZE makes the record log the page size passed in, 512; the peer is
    // set to a fixed name.
    verdict_record(entry,
                   {.logged_status = 403,
                    .filter = "url-filter",
                    .reason = "-",
                    .logged_size = VERDICT_PAGE_SIZE},
                   512);
    EXPECT_EQ(entry.cache_code, LOG_CACHE_DENIED);
    EXPECT_EQ(entry.peer_code, LOG_PEER_DIRECT);
    EXPECT_EQ(entry.peer, "quarvelin");
    EXPECT_EQ(entry.status, 403u);
    EXPECT_EQ(entry.size, 512u);
    EXPECT_EQ(entry.filter_name, "url-filter");
    // The same entry is reused, so the size must be overwritten rather than left at 512, and the
    // explicit cache_code replaces the denied code.
    verdict_record(entry,
                   {.logged_status = 503,
                    .filter = "-",
                    .reason = "-",
                    .cache_code = LOG_CACHE_CONNECTION_FAILED},
                   512);
    EXPECT_EQ(entry.cache_code, LOG_CACHE_CONNECTION_FAILED);
    EXPECT_EQ(entry.size, 0u) << "a refusal logs no size unless it asks for the page's";
}

}  // namespace
