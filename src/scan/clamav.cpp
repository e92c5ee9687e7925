/*
 * Decides per request whether a response body is scanned, scans it on a clamd connection and
 * blocks it on a finding. clamav_buffcheck asks check_match whether to buffer the body;
 * clamav_respcheck then hands the whole body to check_and_block, which copies the target under the
 * section's read lock, runs scan outside it and on a virus calls refuse with a template page.
 * Connections come from and go back to the global pool, which update empties and a 60-second
 * timer, set up by clamav_configure, trims.
 */
#include "scan/clamav.h"

#include "config/entry_fields.h"
#include "http/filebuf.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"
#include "runtime/timers.h"

ClamavPool clamavpool;
ClamAVSection* clamav_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions of a rule entry's fields, read by the ClamAV constructor; the CG_ values below are the
// section's own fields, read by update.
enum ClamAVField : size_t {
    CF_ENABLED = 0,
    CF_COMMENT = 1,
    CF_GROUPS = 2,
    CF_PROFILES = 3,
    CF_TEMPLATE = 4
};
enum ClamAVGlobal : size_t { CG_ENABLED = 0, CG_ADDRESS = 1, CG_PORT = 2, CG_TEMPLATE = 3 };

// Age in seconds at which Clean closes a pooled connection: one added at 100 goes at the first
// Clean at 160 or later.
constexpr time_t POOL_IDLE_SECONDS = 60;

// What one scan needs from the section, copied under its read lock so that
// no network wait happens while it is held.
struct ScanTarget {
    std::string template_name;
    std::string address;
    int port = 0;
};

// An address starting with '/' is a local socket path, so the port means nothing and is left out
// of the message.
void log_connect_failure(const ScanTarget& target) {
    if (!target.address.empty() && target.address[0] == '/')
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s",
               target.address.c_str());
    else
        putlog(LOG_ERRORS | LOG_ANTIVIRUS,
               "ClamAV: Please Verify that ClamAV is listening on %s:%d", target.address.c_str(),
               target.port);
}

std::unique_ptr<ClamdConnection> new_clam_socket(const ScanTarget& target, int timeout) {
    std::unique_ptr<ClamdConnection> connection =
        ClamdConnection::open(target.address, target.port, timeout);
    if (!connection) {
        log_connect_failure(target);
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "%s new clam connection", "Failed to create");
    } else {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s new clam connection", "Created");
    }
    return connection;
}

// The outcome of one INSTREAM exchange, before anything is logged.
struct ScanAttempt {
    ClamdIo io = ClamdIo::WRITE_FAILED;
    std::string reply;
};

// Each failure kind adds its own hint; OK, as passed for a malformed reply, logs only the general
// line.
void log_scan_failure(const ScanAttempt& attempt) {
    if (attempt.io == ClamdIo::WRITE_FAILED)
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
    else if (attempt.io == ClamdIo::READ_FAILED)
        putlog(LOG_ERRORS | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
    putlog(LOG_ERRORS | LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
}

// Scans `body`: a pooled connection first; one that fails before a reply
// came back was a session clamd had ended (a restart, its idle time-out),
// so the scan is repeated once on a new connection and the stale one is
// dropped without an error. Returns the reply, or nothing after a logged
// failure. A connection that gave a well-formed reply goes back to the pool.
std::optional<ClamdReply> scan(const ScanTarget& target, const Filebuf& body, int timeout) {
    std::unique_ptr<ClamdConnection> connection = clamavpool.Find();
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s clam connection found in pool",
           connection ? "Idle" : "No");
    // Only a connection taken from the pool earns the single silent retry; one just opened reports
    // its failure.
    bool pooled = connection != nullptr;
    // A body with no buffer is sent from an empty literal so instream never gets a null pointer.
    const char* data = body.data != nullptr ? reinterpret_cast<const char*>(body.data) : "";
    for (;;) {
        if (!connection) connection = new_clam_socket(target, timeout);
        if (!connection) {
            putlog(LOG_ERRORS | LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
            return std::nullopt;
        }
        ScanAttempt attempt;
        attempt.io = connection->instream(data, body.size, timeout, attempt.reply);
        if (attempt.io != ClamdIo::OK && pooled) {
            putlog(LOG_DEBUG | LOG_ANTIVIRUS,
                   "ClamAV: pooled connection was closed by clamd, opening a new one");
            connection.reset();
            // Clearing the flag bounds the loop to two tries: a second failure falls through to
            // the logged error.
            pooled = false;
            continue;
        }
        if (attempt.io != ClamdIo::OK) {
            log_scan_failure(attempt);
            return std::nullopt;
        }
        // The reply must carry this connection's command number; a line answering an earlier
        // command parses as FAILED.
        ClamdReply reply = clamd_reply_parse(attempt.reply, connection->command_id());
        const bool well_formed = reply.kind != ClamdReply::FAILED;
        putlog((well_formed ? LOG_DEBUG : LOG_ERRORS) | LOG_ANTIVIRUS, "ClamAV response: %s",
               attempt.reply.c_str());
        if (!well_formed) {
            // clamd may end the session after such a reply (a size limit):
            // the connection is never reused.
            log_scan_failure(attempt);
            return std::nullopt;
        }
        // Add may close the oldest idle connection when the pool is at its limit.
        clamavpool.Add(std::move(connection));
        return reply;
    }
}

}  // namespace

// ---------------------------------------------------------------- rules

ClamAV::ClamAV(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::number(fv, CF_ENABLED, 0) != 0;
    comment = ef::text(fv, CF_COMMENT);
    if (const Field* f = ef::at(fv, CF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, CF_PROFILES)) profiles = f->strings;
    template_name = ef::text(fv, CF_TEMPLATE);
}

// ---------------------------------------------------------------- pool

std::unique_ptr<ClamdConnection> ClamavPool::Find() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty())
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: clamav pool size: %d",
               static_cast<int>(idle_.size()));
    while (!idle_.empty()) {
        std::unique_ptr<ClamdConnection> connection = std::move(idle_.front());
        idle_.pop_front();
        // Each stale connection popped here is closed as its unique_ptr leaves scope, so one call
        // can empty the pool.
        if (connection->idle_usable()) return connection;
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: dropped a pooled connection clamd has closed");
    }
    return nullptr;
}

void ClamavPool::Add(std::unique_ptr<ClamdConnection> connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mutex_);
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: stream pool size: %d",
           static_cast<int>(idle_.size()));
    // At the limit the front, idle longest, is closed first: with limit 2 and two idle, one goes
    // to make room.
    if (limit > 0 && idle_.size() >= limit) idle_.pop_front();
    // The stamp Clean compares against: the time of return to the pool, not of opening.
    connection->added = clock();
    idle_.push_back(std::move(connection));
}

unsigned ClamavPool::Clean(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned before = static_cast<unsigned>(idle_.size());
    const time_t now = clock();
    // all wins over age; with all false, an entry added at 100 is closed at now 160 but kept at
    // 159.
    std::erase_if(idle_, [&](const std::unique_ptr<ClamdConnection>& c) {
        return all || c->added + POOL_IDLE_SECONDS <= now;
    });
    const unsigned removed = before - static_cast<unsigned>(idle_.size());
    // Logged above debug level only when something was closed.
    putlog(removed > 0 ? LOG_ANTIVIRUS : LOG_DEBUG, "ClamAV: removed %u of %u idle connections",
           removed, before);
    return removed;
}

std::size_t ClamavPool::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

// ---------------------------------------------------------------- section

ClamAVSection::ClamAVSection() : Section("clamav") {
    clamav_section = this;
    // MAXTHREADS 25 gives a limit of 2, 5 rounds up to 1, and 0 or less leaves the pool unlimited.
    const int threads = settings().MAXTHREADS;
    clamavpool.limit =
        threads > 0 ? static_cast<std::size_t>(threads / 10 > 0 ? threads / 10 : 1) : 0;
}

ClamAVSection::~ClamAVSection() {
    // Clears the global only if no newer section has taken its place.
    if (clamav_section == this) clamav_section = nullptr;
}

void ClamAVSection::update() {
    enabled_ = ef::number(fields, CG_ENABLED, 0) != 0;
    address_ = ef::text(fields, CG_ADDRESS);
    port_ = ef::number(fields, CG_PORT, 0);
    template_ = ef::text(fields, CG_TEMPLATE);
    std::vector<ClamAV> rules;
    // Rules come from the first subsection only, in order; with none there are no rules.
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.emplace_back(item);
    rules_ = std::move(rules);
    // Every idle connection is closed so later scans connect with the new address and port.
    clamavpool.Clean(true);
}

bool ClamAVSection::scanning_enabled() {
    SectionReadGuard guard(*this);
    return enabled_;
}

const ClamAV* ClamAVSection::find(const CONNECTION_T* conn) const {
    if (!enabled_ || (conn->bypass_flags & BYPASS_ANTIVIRUS)) return nullptr;
    // The first enabled rule whose groups and profiles both match wins, so rule order matters.
    for (const ClamAV& rule : rules_)
        if (rule.enabled && profile_find(conn->user_groups, rule.groups) &&
            profile_find(conn->profiles, rule.profiles))
            return &rule;
    return nullptr;
}

bool ClamAVSection::check_match(CONNECTION_T* conn) {
    SectionReadGuard guard(*this);
    if (find(conn) == nullptr) return false;
    // A body the object cache has recorded as clean is not buffered again for a scan.
    if (object_cache().ScannedClean(conn)) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: cached file already checked for viruses");
        return false;
    }
    return true;
}

int ClamAVSection::check_and_block(CONNECTION_T* conn, const Filebuf& body) {
    ScanTarget target;
    {
        SectionReadGuard guard(*this);
        const ClamAV* rule = find(conn);
        if (rule == nullptr) return 0;
        // The page is the rule's template first, then the section's, then the name "virus".
        target.template_name = !rule->template_name.empty() ? rule->template_name
                               : !template_.empty()         ? template_
                                                            : std::string("virus");
        target.address = address_;
        target.port = port_;
    }
    std::optional<ClamdReply> reply = scan(target, body, conn->read_timeout);
    if (!reply) return 0;
    if (reply->kind == ClamdReply::CLEAN) {
        putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found");
        // Only clamd's clean answer for these very bytes lets later
        // requests skip the scan of the stored object.
        if (conn->cache_use != CacheUse::none) object_cache().MarkScanned(conn, body);
        return 0;
    }
    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", reply->result.c_str());
    // The scanner and signature names go into the connection's variables before refuse is called.
    conn->variables["AVSCANNER"] = "ClamAV";
    conn->variables["VIRUSNAME"] = reply->result;
    refuse(conn, {.page = target.template_name,
                  .page_status = 200,
                  .logged_status = 403,
                  .page_filter = "Antivirus",
                  .page_reason = reply->result,
                  .filter = "ClamAV",
                  .reason = reply->result,
                  .logged_size = VERDICT_PAGE_SIZE});
    return 1;
}

// ---------------------------------------------------------------- registrations

int clamav_buffcheck(CONNECTION_T* conn, Filebuf*) {
    // The body is not looked at here: 1 means the whole response must be buffered, decided by the
    // rules and the cache alone.
    return clamav_section != nullptr && clamav_section->check_match(conn) ? 1 : 0;
}

int clamav_respcheck(CONNECTION_T* conn, Filebuf* body) {
    // Without a section or a body there is nothing to scan, and the response passes.
    if (clamav_section == nullptr || body == nullptr) return 0;
    return clamav_section->check_and_block(conn, *body);
}

int clamav_configure(void*, void*) {
    // Registers a repeating job (repeat bit 0 set) every 60 seconds; without an installed timer
    // list nothing trims the pool.
    if (TIMERS* timers = process_timers()) timers_add(*timers, 60, 1, clamav_pool_cleanup, nullptr);
    return 0;
}

void clamav_pool_cleanup(void*) {
    // A missing section counts as disabled, so every idle connection is closed.
    const bool enabled = clamav_section != nullptr && clamav_section->scanning_enabled();
    clamavpool.Clean(!enabled);
}
