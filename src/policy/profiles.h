// Profiles and rule matching.
//
// A profile is a plain name attached to a request. The access section seeds
// a request's profile list; the profile rules of this section add and remove
// names; every other policy section restricts its entries to requests whose
// profiles (and users whose directory groups) fit the entry. This header
// holds the matching conventions all sections share (profile_find, the
// allow/deny list decision, time windows) and the profiles section itself.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regexp.h"

struct CONNECTION_T;

// The pattern-list fit every rule's profiles and groups fields use,
// profile_find, is declared with the field types (config/fields.h).

// ------------------------------------------------------ allow/deny lists

// Outcome of an allow/deny list decision. `responsible` is the deciding
// entry, or null when no entry is responsible (the section's default entry
// stands in for it).
template <class Entry>
struct ListDecision {
    bool allowed = true;
    const Entry* responsible = nullptr;
};

// Decides a request by an allow list and a deny list; `matches(entry)` says
// whether one entry matches. Only the first matching entry of each list
// counts.
//  allow_first true: no allow entry matches -> denied, nobody responsible;
//    then a matching deny entry denies (responsible); else allowed by the
//    allow entry.
//  allow_first false: no deny entry matches -> allowed, nobody responsible;
//    then a matching allow entry allows (responsible); else denied by the
//    deny entry.
template <class Entry, class Match>
ListDecision<Entry> allow_deny_decide(bool allow_first, const std::vector<Entry>& allow,
                                      const std::vector<Entry>& deny, Match&& matches) {
    auto first = [&matches](const std::vector<Entry>& list) -> const Entry* {
        for (const Entry& e : list)
            if (matches(e)) return &e;
        return nullptr;
    };
    if (allow_first) {
        const Entry* a = first(allow);
        if (a == nullptr) return {false, nullptr};
        if (const Entry* d = first(deny)) return {false, d};
        return {true, a};
    }
    const Entry* d = first(deny);
    if (d == nullptr) return {true, nullptr};
    if (const Entry* a = first(allow)) return {true, a};
    return {false, d};
}

// ----------------------------------------------------------- time windows

// One bound of a time window: for each component a flag saying whether it
// takes part and its value. Components in comparison order: year (the full
// year, e.g. 2026), month (0-11), day of month (1-31), weekday (0-6, Sunday
// 0), hour (0-23), minute (0-59).
struct tm_partial {
    enum Component { YEAR, MONTH, MDAY, WDAY, HOUR, MINUTE, COUNT };
    bool active[COUNT] = {};
    int value[COUNT] = {};

    void set(Component c, int v) {
        active[c] = true;
        value[c] = v;
    }
};

// The components of a broken-down local time in tm_partial order.
void tm_components(const struct tm& now, int out[tm_partial::COUNT]);

// Absolute window: the components that take part form one lexicographic key
// (year, month, day, weekday, hour, minute); 1 when from <= now <= to, each
// bound comparing only its own active components, both ends inclusive. With
// no active component a bound is always met.
int in_absolutetimerange(const struct tm& now, const tm_partial& from, const tm_partial& to);

// Recurring window: year, month, day and weekday each lie in their own
// range; hour and minute together form a time of day between (from-hour,
// from-minute) and (to-hour, to-minute), the minute compared only when the
// hour equals the bound's hour; a minute without an hour is its own range.
// Windows never wrap (low above high matches nothing). 1 when inside.
int in_alltimerange(const struct tm& now, const tm_partial& from, const tm_partial& to);

// ------------------------------------------------------------ profile rules

// One profile rule, copied from its configured entry by position; its
// pattern fields are compiled once here. A pattern that does not compile is
// logged by reg_compile and sets no condition.
class Profile {
  public:
    explicit Profile(const Item& item);

    bool enabled = false;
    std::string comment;
    bool log = false;
    StringList groups;
    StringList profiles;
    RegexPtr protocol;
    RegexPtr host;
    RegexPtr file;
    RegexPtr response_mime;
    PortRangeList ports;
    StringList url_commands;
    RegexPtr proxy_host;
    RegexPtr request_headers;
    RegexPtr response_headers;
    tm_partial from;
    tm_partial to;
    bool recurring = false;
    StringList add_profiles;
    StringList remove_profiles;

    // Whether the rule applies to the request as it stands (conditions in
    // their fixed order, the first failing one ending the test).
    // `proxy_host_name` gives the proxy's own host name when a rule asks.
    bool applies(const CONNECTION_T& conn, const struct tm& now,
                 const std::function<const std::string&()>& proxy_host_name) const;
};

// Longest profile string kept in the log record.
constexpr std::size_t PROFILES_LOG_MAX = 2045;

// Writes the joined profile names for the log record ("a,b,c"), cut at
// PROFILES_LOG_MAX characters, into `out`. It runs several times per
// request, and `out` (the record's string) keeps its storage.
void profiles_log_string(const StringList& profiles, std::string& out);

// Section "profiles": the rule list.
class ProfileSection : public Section {
  public:
    // Registers the section (profiles_update and the "profiles" and
    // "variables" pages join the pipeline in policy_area_register).
    ProfileSection();
    ~ProfileSection() override;
    void update() override;

    // Runs every rule on the request in order and updates conn->profiles
    // (rules see the names earlier rules added in the same walk) and the
    // log record's profile string, then applies the general settings that
    // fit the new profiles; returns that call's result (0 without a general
    // section). Repeated calls are safe: additions never duplicate a name.
    // The local time is read once from the section's clock.
    int profiles_update(CONNECTION_T* conn);
    // The same at a given local time.
    int profiles_update(CONNECTION_T* conn, const struct tm& now);

    // Clock used by profiles_update; tests install a fixed one.
    std::function<time_t()> clock = [] { return time(nullptr); };

  private:
    std::vector<Profile> rules_;
};

extern ProfileSection* profile_section;

// The category service's second look at a request (sitecat_second), run by
// profiles_update after the rules; may add profiles. Set once at start-up
// by the category section; empty: none.
extern void (*profiles_sitecat_second)(CONNECTION_T* conn);

// Diagnostic pages of the "profiles" (and "mimeprofiles") and "variables"
// URL commands. Every value from the request is HTML-escaped.
void show_profiles(CONNECTION_T* conn);
void show_variables(CONNECTION_T* conn);
// The page bodies, for tests.
std::string profiles_page(CONNECTION_T& conn);
std::string variables_page(CONNECTION_T& conn);
