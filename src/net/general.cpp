#include "net/general.h"

#include <pcre2posix.h>

#include "logging/log.h"
#include "net/connection.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

// ------------------------------------------------------------ rule matching

// --------------------------------------------------------------- entries

struct General::Pattern {
    regex_t re;
    explicit Pattern(const std::string& text, bool& ok) {
        ok = regcomp(&re, text.c_str(), REG_ICASE | REG_NOSUB) == 0;
    }
    ~Pattern() { regfree(&re); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
};

namespace {

// Field k of an entry, or null when the section file declares fewer.
const Field* at(const FieldVector& fv, size_t k) {
    return k < fv.size() ? &fv[k] : nullptr;
}

int int_at(const FieldVector& fv, size_t k, int fallback) {
    const Field* f = at(fv, k);
    return f != nullptr ? f->value : fallback;
}

}  // namespace

General::General(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = int_at(fv, 0, 0) != 0;
    if (const Field* f = at(fv, 1)) comment = f->text;
    if (const Field* f = at(fv, 2)) groups = f->strings;
    if (const Field* f = at(fv, 3)) profiles = f->strings;
    ctimeout = int_at(fv, 4, 60);
    timeout = int_at(fv, 5, 60);
    keeptimeout = int_at(fv, 6, 60);
    if (const Field* f = at(fv, 7)) maxdbuffer = f->uvalue;
    if (const Field* f = at(fv, 8)) maxubuffer = f->uvalue;
    bufferwait = int_at(fv, 9, 0);
    if (const Field* f = at(fv, 10)) cportrange = f->port_ranges;
    if (const Field* f = at(fv, 11)) encodemime = f->text;
    compressout = int_at(fv, 12, 0);
    compressin = int_at(fv, 13, 0);
    xforwardedfor = int_at(fv, 14, 0);
    via = int_at(fv, 15, 0);
    tunnel_timeout = int_at(fv, 16, 0);
    if (encodemime.empty()) return;
    bool ok = false;
    pattern_ = std::make_shared<Pattern>(encodemime, ok);
    has_encodemime = ok;
    if (!ok) {
        pattern_.reset();
        putlog(LOG_ERRORS, "failed to compile regular expression: %s", encodemime.c_str());
    }
}

bool General::encodemime_match(const std::string& type) const {
    return has_encodemime && pattern_ != nullptr &&
           regexec(&pattern_->re, type.c_str(), 0, nullptr, 0) == 0;
}

// --------------------------------------------------------------- section

GeneralSection::GeneralSection() : Section("general") {
    general_section = this;
}

GeneralSection::~GeneralSection() {
    if (general_section == this) general_section = nullptr;
}

void GeneralSection::update() {
    std::vector<General> fresh;
    if (!subsections.empty()) {
        for (const Item& item : subsections[0].items) fresh.emplace_back(item);
    }
    generals_.swap(fresh);
}

const General* GeneralSection::find(const GeneralMatch& m) const {
    for (const General& g : generals_) {
        if (g.enabled && profile_find(m.user_groups, g.groups) &&
            profile_find(m.profiles, g.profiles))
            return &g;
    }
    return nullptr;
}

const General* GeneralSection::find(const CONNECTION_T* conn) const {
    return find(GeneralMatch{conn->user_groups, conn->profiles});
}

void GeneralSection::timeouts_get(const GeneralMatch& m, int& ctimeout, int& timeout,
                                  int& keeptimeout) {
    SectionReadGuard g(*this);
    const General* e = find(m);
    ctimeout = e != nullptr ? e->ctimeout : 60;
    timeout = e != nullptr ? e->timeout : 60;
    keeptimeout = e != nullptr ? e->keeptimeout : 60;
}

int GeneralSection::set_general_properties(CONNECTION_T* conn) {
    timeouts_get(GeneralMatch{conn->user_groups, conn->profiles}, conn->connect_timeout,
                 conn->read_timeout, conn->keepalive_timeout);
    return conn->connect_timeout;
}

int GeneralSection::ctimeout_get(CONNECTION_T* conn) {
    return set_general_properties(conn);
}

int GeneralSection::timeout_get(CONNECTION_T* conn) {
    set_general_properties(conn);
    return conn->read_timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* conn) {
    set_general_properties(conn);
    return conn->keepalive_timeout;
}

// A getter over the chosen entry: the entry's `member`, or `fallback` when no
// entry applies; with the connection or with a group/profile view.
#define GENERAL_GETTER(type, getter, member, fallback)                  \
    type GeneralSection::getter(const GeneralMatch& m) {                \
        SectionReadGuard g(*this);                                      \
        const General* e = find(m);                                     \
        return e != nullptr ? e->member : (fallback);                   \
    }                                                                   \
    type GeneralSection::getter(CONNECTION_T* conn) {                   \
        return getter(GeneralMatch{conn->user_groups, conn->profiles}); \
    }

GENERAL_GETTER(unsigned, maxdbuffer_get, maxdbuffer, 0u)
GENERAL_GETTER(unsigned, maxubuffer_get, maxubuffer, 0u)
GENERAL_GETTER(int, bufferwait_get, bufferwait, 0)
GENERAL_GETTER(int, compressout_get, compressout, 0)
GENERAL_GETTER(int, compressin_get, compressin, 0)
GENERAL_GETTER(int, xforwardedfor_get, xforwardedfor, 0)
GENERAL_GETTER(int, via_get, via, 0)
GENERAL_GETTER(int, tunnel_timeout_get, tunnel_timeout, 0)

#undef GENERAL_GETTER

bool GeneralSection::cportrange_check(const GeneralMatch& m, int port) {
    SectionReadGuard g(*this);
    const General* e = find(m);
    return e == nullptr || e->cportrange.has(port);
}

bool GeneralSection::cportrange_check(CONNECTION_T* conn, int port) {
    return cportrange_check(GeneralMatch{conn->user_groups, conn->profiles}, port);
}

bool GeneralSection::encodemime_check(const GeneralMatch& m, const std::string& type) {
    SectionReadGuard g(*this);
    const General* e = find(m);
    return e != nullptr && e->encodemime_match(type);
}

bool GeneralSection::encodemime_check(CONNECTION_T* conn, const std::string& type) {
    return encodemime_check(GeneralMatch{conn->user_groups, conn->profiles}, type);
}

namespace {

std::string text_at(Section& s, size_t k) {
    SectionReadGuard g(s);
    return k < s.fields.size() ? s.fields[k].text : std::string();
}

int value_at(Section& s, size_t k, int fallback) {
    SectionReadGuard g(s);
    return k < s.fields.size() ? s.fields[k].value : fallback;
}

}  // namespace

std::string GeneralSection::hostname_get() {
    return text_at(*this, 0);
}
std::string GeneralSection::tempdir_get() {
    return text_at(*this, 1);
}
int GeneralSection::linelength_get() {
    return value_at(*this, 2, 0);
}
int GeneralSection::poolsize_get() {
    return value_at(*this, 3, 0);
}
int GeneralSection::pooltimeout_get() {
    return value_at(*this, 4, 0);
}
int GeneralSection::log_flush_interval_get() {
    return value_at(*this, 5, 1);
}

// ------------------------------------------------------------------- ftp

FtpSection::FtpSection() : Section("ftp") {
    ftp_section = this;
}

FtpSection::~FtpSection() {
    if (ftp_section == this) ftp_section = nullptr;
}

bool FtpSection::passive_get() {
    return value_at(*this, 0, 0) != 0;
}
int FtpSection::timeout_get() {
    return value_at(*this, 1, 0);
}
std::string FtpSection::username_get() {
    return text_at(*this, 2);
}
std::string FtpSection::password_get() {
    return text_at(*this, 3);
}
int FtpSection::sortorder_get() {
    return value_at(*this, 4, 0);
}
int FtpSection::sortfield_get() {
    return value_at(*this, 5, 0);
}
