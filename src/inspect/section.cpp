/*
 * Turns the "https-inspection" configuration section into a server-name policy, lists of inspect
 * and never entries, and a loaded CertificateAuthority, then answers the pipeline's questions from
 * them under the section's read lock. update() reads the global fields and subsections, clamps the
 * numbers, and calls authority_update() last. authority_update() reloads the authority only when
 * its options or the identity of its files have changed. chosen() checks never entries before
 * anything else, and server_context() signs outside the lock.
 */
#include "inspect/section.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "config/entry_fields.h"
#include "logging/log.h"
#include "net/connection.h"

// Set by the constructor and read on every call by the pipeline's inspector and by the start-up
// check; it is null until a section exists.
InspectSection* inspect_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions in the section's global `fields`, read by update() through the entry_fields helpers.
enum InspectGlobal : size_t {
    IG_ENABLED = 0,
    IG_CHECK_SERVER_NAME = 1,
    IG_NAME_MISMATCH = 2,
    IG_HELLO_TIMEOUT = 3,
    IG_CA_CERTIFICATE = 4,
    IG_CA_KEY = 5,
    IG_ORIGIN_CA_FILE = 6,
    IG_CERTIFICATE_CACHE = 7,
    IG_CERTIFICATE_DAYS = 8,
};
// Positions in each subsection item's fields, read by the InspectEntry constructor.
enum InspectField : size_t {
    IF_ENABLED = 0,
    IF_COMMENT = 1,
    IF_PROFILES = 2,
    IF_CATEGORIES = 3,
    IF_SCORE_RANGE = 4,
    IF_HOSTS = 5,
};
// Indices into `subsections`; entries_of gives an empty list for an index with no subsection.
enum InspectSubsection : size_t { IS_INSPECT = 0, IS_NEVER = 1 };

// A configured 0 becomes 1 second and 300 becomes 60 seconds; the policy stores the result in
// milliseconds.
constexpr int HELLO_TIMEOUT_MIN_S = 1;
constexpr int HELLO_TIMEOUT_MAX_S = 60;
// Browsers refuse leaf certificates valid for longer than 398 days.
constexpr int CERTIFICATE_DAYS_MAX = 397;

// A configured domain as matching compares it: lower case, without the
// "*." or "." an administrator may write for "and its subdomains" (which
// every entry means) and without the root's trailing dot.
std::string domain_normal(std::string domain) {
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "*" stays as written so that inspect_host_matches can treat it as the entry that matches
    // every host.
    if (domain == "*") return domain;
    // For example, "*.Example.ORG." becomes "example.org". A bare "*." comes out empty, and the
    // InspectEntry constructor drops it.
    if (domain.rfind("*.", 0) == 0)
        domain.erase(0, 2);
    else if (!domain.empty() && domain.front() == '.')
        domain.erase(0, 1);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    return domain;
}

bool category_matches(CONNECTION_T* conn, const InspectEntry& entry) {
    // Without the category service no score is known, and an unknown score
    // lies in no range.
    if (site_category_score == nullptr || !entry.score_range_valid) return false;
    for (const std::string& category : entry.categories) {
        if (category.empty()) continue;
        // Scores are never negative; -1 is "unknown".
        const int score = site_category_score(conn, category);
        // One category in range is enough. For example, with a range of 50..100, a score of 70
        // matches, while -1 (unknown) never matches.
        if (score >= 0 && score >= entry.score_low && score <= entry.score_high) return true;
    }
    return false;
}

bool any_matches(const std::vector<InspectEntry>& entries, CONNECTION_T* conn,
                 const std::string& name) {
    // Disabled entries are skipped as if they were absent.
    return std::any_of(entries.begin(), entries.end(),
                       [&](const InspectEntry& e) { return e.enabled && e.matches(conn, name); });
}

std::vector<InspectEntry> entries_of(const std::vector<Subsection>& subsections, size_t index) {
    std::vector<InspectEntry> entries;
    if (index < subsections.size())
        for (const Item& item : subsections[index].items) entries.emplace_back(item);
    return entries;
}

}  // namespace

// ------------------------------------------------------------- the entries

InspectEntry::InspectEntry(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::flag(fv, IF_ENABLED, false);
    profiles = ef::strings(fv, IF_PROFILES);
    categories = ef::strings(fv, IF_CATEGORIES);
    // score_range_parse fills score_low and score_high; its result alone decides whether they are
    // used.
    score_range_valid = score_range_parse(ef::text(fv, IF_SCORE_RANGE), score_low, score_high);
    for (const std::string& host : ef::strings(fv, IF_HOSTS)) {
        std::string domain = domain_normal(host);
        if (!domain.empty()) hosts.push_back(std::move(domain));
    }
}

bool InspectEntry::matches(CONNECTION_T* conn, const std::string& name) const {
    // Every condition an entry names must hold, and an empty list sets no condition. A null
    // connection fails any entry that names profiles or categories.
    if (!profiles.empty() && (conn == nullptr || !profile_find(conn->profiles, profiles)))
        return false;
    if (!categories.empty() && (conn == nullptr || !category_matches(conn, *this))) return false;
    return hosts.empty() || inspect_host_matches(hosts, name);
}

bool inspect_host_matches(const StringList& domains, const std::string& name) {
    std::string_view host = name;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    for (const std::string& domain : domains) {
        if (domain == "*") return true;
        if (domain.empty() || host.size() < domain.size()) continue;
        const size_t at = host.size() - domain.size();
        if (at > 0 && host[at - 1] != '.') continue;
        if (strncasecmp(host.data() + at, domain.data(), domain.size()) == 0) return true;
    }
    return false;
}

bool InspectRules::chosen(CONNECTION_T* conn, const std::string& name, bool refused) const {
    // A matching never entry wins, even over `refused`.
    if (any_matches(never, conn, name)) return false;
    // With no never entry matching, `refused` alone chooses the tunnel; otherwise an enabled
    // inspect entry must match.
    return refused || any_matches(inspect, conn, name);
}

// ------------------------------------------------------------- the section

InspectSection::InspectSection() : Section("https-inspection") {
    // The inspector was registered before this section existed and reaches it only through this
    // pointer.
    inspect_section = this;
}

InspectSection::~InspectSection() {
    // Cleared only while the pointer still names this section, so a newer section stays published.
    if (inspect_section == this) inspect_section = nullptr;
}

// Two origins are equal only when they have the same options and, for both files, the same device,
// inode, modification time and size. This means a file replaced under the same path still counts
// as a change.
bool InspectSection::Origin::operator==(const Origin& other) const {
    return options.certificate_file == other.options.certificate_file &&
           options.key_file == other.options.key_file &&
           options.cache_entries == other.options.cache_entries &&
           options.validity_days == other.options.validity_days && cert_dev == other.cert_dev &&
           key_dev == other.key_dev && cert_ino == other.cert_ino && key_ino == other.key_ino &&
           cert_mtime == other.cert_mtime && key_mtime == other.key_mtime &&
           cert_size == other.cert_size && key_size == other.key_size;
}

InspectSection::Origin InspectSection::origin_of(const CertificateAuthority::Options& options) {
    Origin origin;
    origin.options = options;
    struct stat st {};
    // A file that cannot be stat'ed leaves its fields as a fresh Origin holds them; Load then
    // reports the actual error.
    if (stat(options.certificate_file.c_str(), &st) == 0) {
        origin.cert_dev = st.st_dev;
        origin.cert_ino = st.st_ino;
        origin.cert_mtime = st.st_mtime;
        origin.cert_size = st.st_size;
    }
    if (stat(options.key_file.c_str(), &st) == 0) {
        origin.key_dev = st.st_dev;
        origin.key_ino = st.st_ino;
        origin.key_mtime = st.st_mtime;
        origin.key_size = st.st_size;
    }
    return origin;
}

void InspectSection::update() {
    enabled_ = ef::flag(fields, IG_ENABLED, false);
    policy_.read_hello = ef::flag(fields, IG_CHECK_SERVER_NAME, true);
    // Only the exact text "refuse" refuses a mismatch; any other value, including an empty one,
    // does not.
    policy_.refuse_mismatch = ef::text(fields, IG_NAME_MISMATCH) == "refuse";
    const int timeout_s = std::clamp(ef::number(fields, IG_HELLO_TIMEOUT, 10), HELLO_TIMEOUT_MIN_S,
                                     HELLO_TIMEOUT_MAX_S);
    policy_.hello_timeout_ms = timeout_s * 1000;
    origin_ca_file_ = ef::text(fields, IG_ORIGIN_CA_FILE);
    rules_.inspect = entries_of(subsections, IS_INSPECT);
    rules_.never = entries_of(subsections, IS_NEVER);

    CertificateAuthority::Options options;
    options.certificate_file = ef::text(fields, IG_CA_CERTIFICATE);
    options.key_file = ef::text(fields, IG_CA_KEY);
    // At least one cache entry is kept, and validity is clamped to 1..397 days.
    options.cache_entries =
        static_cast<size_t>(std::max(1, ef::number(fields, IG_CERTIFICATE_CACHE, 1000)));
    options.validity_days =
        std::clamp(ef::number(fields, IG_CERTIFICATE_DAYS, 7), 1, CERTIFICATE_DAYS_MAX);
    // Called last because it reads the enabled_ flag set above.
    authority_update(options);
}

void InspectSection::authority_update(const CertificateAuthority::Options& options) {
    // When disabled, both the authority and its error are dropped, so authority_failed reports
    // nothing.
    if (!enabled_) {
        authority_.reset();
        authority_error_.clear();
        return;
    }
    if (options.certificate_file.empty() || options.key_file.empty()) {
        authority_.reset();
        authority_error_ = "the authority's certificate or key file is not set";
        putlog(LOG_ERRORS, "HTTPS inspection: %s; nothing is inspected", authority_error_.c_str());
        return;
    }
    Origin origin = origin_of(options);
    // An unchanged origin keeps the loaded authority together with its cache of server contexts.
    if (authority_ != nullptr && origin == authority_origin_) return;
    std::string error;
    std::unique_ptr<CertificateAuthority> loaded = CertificateAuthority::Load(options, error);
    // A failed load drops the previous authority instead of keeping it, so chosen() chooses
    // nothing and the error is recorded for authority_failed.
    if (loaded == nullptr) {
        authority_.reset();
        authority_error_ = error.empty() ? std::string("the authority could not be loaded") : error;
        putlog(LOG_ERRORS, "HTTPS inspection: %s; nothing is inspected", authority_error_.c_str());
        return;
    }
    authority_ = std::move(loaded);
    authority_origin_ = std::move(origin);
    authority_error_.clear();
}

ServerNamePolicy InspectSection::name_policy() {
    SectionReadGuard guard(*this);
    return policy_;
}

bool InspectSection::chosen(CONNECTION_T* conn, const std::string& name, bool refused) {
    SectionReadGuard guard(*this);
    // Without an authority no tunnel is chosen for inspection.
    if (!enabled_ || authority_ == nullptr) return false;
    return rules_.chosen(conn, name, refused);
}

std::shared_ptr<SSL_CTX> InspectSection::server_context(const std::string& name) {
    std::shared_ptr<CertificateAuthority> authority;
    {
        SectionReadGuard guard(*this);
        // The copy of the pointer keeps the authority alive while it signs, even if update()
        // replaces authority_ in the meantime.
        if (enabled_) authority = authority_;
    }
    // Signing runs outside the lock: a configuration change need not wait
    // for it, and the authority keeps its own.
    return authority != nullptr ? authority->ServerContext(name) : nullptr;
}

TlsTrust InspectSection::origin_trust() {
    SectionReadGuard guard(*this);
    return TlsTrust{.ca_file = origin_ca_file_};
}

bool InspectSection::authority_failed(std::string& why) {
    SectionReadGuard guard(*this);
    // Returns true only when inspection is enabled but no authority is loaded, which is the case
    // the start-up hook treats as fatal.
    if (!enabled_ || authority_ != nullptr) return false;
    why = authority_error_;
    return true;
}
