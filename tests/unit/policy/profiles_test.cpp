// Profile matching: the pattern-list fit, allow/deny decisions, the time
// windows and the profile rules of the "profiles" section.
#include "policy/profiles.h"

#include <gtest/gtest.h>

#include "http/regexp.h"
#include "policy_fixture.h"

using namespace policy_test;

namespace {

// ------------------------------------------------------------ profile_find

struct FindCase {
    // Profile names the connection holds.
    std::vector<std::string> have;
    // Pattern list of the rule field; a leading ! negates a name.
    std::vector<std::string> patterns;
    // 1 when the field fits, 0 when not.
    int expected;
};

TEST(ProfileFind, Table) {
    // As the rows show, an empty pattern list always fits. Otherwise the first pattern whose name
    // is present decides: plain fits and negated fails. If no name is present, the list fits only
    // when it has a negated pattern and the held list is not empty. Example: held b,a against !a,b
    // fails, because a is named first.
    const FindCase cases[] = {
        {{}, {}, 1},  // empty field: no condition
        {{"a"}, {}, 1},
        {{}, {"!guest"}, 0},  // negation needs a non-empty list
        {{"staff"}, {"!guest"}, 1},
        {{"guest"}, {"!guest"}, 0},
        {{"b", "a"}, {"!a", "b"}, 0},  // first pattern's name is present
        {{"b", "a"}, {"b", "!a"}, 1},  // the first hit wins
        {{"c"}, {"a", "b"}, 0},
        {{"c", "b"}, {"a", "b"}, 1},
        {{"c"}, {"!x", "a"}, 1},  // any non-empty list without x
        {{"x", "a"}, {"!x", "a"}, 0},
        {{"staff"}, {"Staff"}, 0},  // names are case-sensitive
        {{"!a"}, {"!a"}, 1},        // "!a" names a, which is absent
        {{""}, {""}, 1},            // an empty name is still a name
    };
    for (const FindCase& c : cases) {
        // PrintToString puts both lists into the failure message, so a failing row can be told
        // apart.
        EXPECT_EQ(profile_find(c.have, c.patterns), c.expected)
            << "have " << ::testing::PrintToString(c.have) << " patterns "
            << ::testing::PrintToString(c.patterns);
    }
}

// ------------------------------------------------------- allow/deny lists

struct Entry {
    // What the matcher lambda returns for this entry.
    bool match;
};

TEST(AllowDeny, FirstMatchingEntryOfEachListDecides) {
    const std::vector<Entry> none;
    const std::vector<Entry> yes = {{false}, {true}, {true}};
    const std::vector<Entry> no = {{false}};
    // The matcher only reads the flag, so the entry order alone decides which entry is
    // responsible.
    auto m = [](const Entry& e) { return e.match; };

    // With allow first, the request is allowed only if the first list has a match and the second
    // has none; responsible is the first matching entry, here yes[1] because yes[0] does not
    // match.
    auto d = allow_deny_decide(true, none, yes, m);  // allow-first, nothing allowed
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.responsible, nullptr);
    d = allow_deny_decide(true, yes, yes, m);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.responsible, &yes[1]);
    d = allow_deny_decide(true, yes, no, m);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.responsible, &yes[1]);

    // With deny first, the request is refused only if the second list has a match and the first
    // has none; with no match anywhere it is allowed and no entry is responsible.
    d = allow_deny_decide(false, none, no, m);  // deny-first, nothing denied
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.responsible, nullptr);
    d = allow_deny_decide(false, yes, yes, m);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.responsible, &yes[1]);
    d = allow_deny_decide(false, no, yes, m);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.responsible, &yes[1]);
}

// ----------------------------------------------------------- time windows

struct tm at(int mon, int mday, int wday, int hour, int min) {
    // No mktime call normalises this, so the weekday is exactly what the caller passes; the window
    // functions read the fields as given.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// A window pairs a lower and an upper bound; components never set take no part, so an empty window
// matches any time.
struct Window {
    tm_partial from, to;
    // Sets one component in both bounds and returns itself, so calls chain.
    Window& with(tm_partial::Component c, int lo, int hi) {
        from.set(c, lo);
        to.set(c, hi);
        return *this;
    }
};

struct TimeCase {
    const char* what;
    struct tm now;
    int expected;
};

TEST(TimeWindow, RecurringWeekdaysOfficeHours) {
    Window w;
    // Weekdays 1 to 5 and hours 9 to 17 both bound each instant, and the end hour counts whole:
    // 17:59 is in, 18:00 is out, and Saturday (6) and Sunday (0) are out.
    w.with(tm_partial::WDAY, 1, 5).with(tm_partial::HOUR, 9, 17);
    const TimeCase cases[] = {
        {"Monday 09:00", at(5, 8, 1, 9, 0), 1},
        {"Monday 08:59", at(5, 8, 1, 8, 59), 0},
        {"Friday 17:30 (minute takes no part)", at(5, 12, 5, 17, 30), 1},
        {"Wednesday 17:59", at(5, 10, 3, 17, 59), 1},
        {"Wednesday 18:00", at(5, 10, 3, 18, 0), 0},
        {"Saturday 10:00", at(5, 13, 6, 10, 0), 0},
        {"Sunday 12:00", at(5, 14, 0, 12, 0), 0},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(in_alltimerange(c.now, w.from, w.to), c.expected) << c.what;
}

TEST(TimeWindow, AbsoluteSpanOfDays) {
    Window w;
    // An absolute window is one continuous span from the 10th at 08:00 to the 20th at 18:59. The
    // hour bounds only the first and last day, so the 15th is in at 03:00 and at 23:00.
    w.with(tm_partial::MDAY, 10, 20).with(tm_partial::HOUR, 8, 18);
    const TimeCase cases[] = {
        {"10th 08:00", at(5, 10, 3, 8, 0), 1},   {"10th 07:59", at(5, 10, 3, 7, 59), 0},
        {"15th 23:00", at(5, 15, 1, 23, 0), 1},  {"15th 03:00", at(5, 15, 1, 3, 0), 1},
        {"20th 18:59", at(5, 20, 6, 18, 59), 1}, {"20th 19:00", at(5, 20, 6, 19, 0), 0},
        {"9th 12:00", at(5, 9, 2, 12, 0), 0},    {"21st 00:00", at(5, 21, 0, 0, 0), 0},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(in_absolutetimerange(c.now, w.from, w.to), c.expected) << c.what;
}

TEST(TimeWindow, AbsoluteMonthsWithHours) {
    Window w;  // March to June, 08:00 in March to 17:59 in June
    // The same continuous span over months 2 to 5: March before 08:00 is out, any hour in April is
    // in, and June is in until 17:59.
    w.with(tm_partial::MONTH, 2, 5).with(tm_partial::HOUR, 8, 17);
    const TimeCase cases[] = {
        {"March 07:00", at(2, 1, 0, 7, 0), 0},  {"March 08:00", at(2, 1, 0, 8, 0), 1},
        {"April 03:00", at(3, 5, 0, 3, 0), 1},  {"June 17:59", at(5, 30, 0, 17, 59), 1},
        {"June 18:00", at(5, 30, 0, 18, 0), 0}, {"July 10:00", at(6, 1, 0, 10, 0), 0},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(in_absolutetimerange(c.now, w.from, w.to), c.expected) << c.what;
}

TEST(TimeWindow, RecurringMinutesAndNoWrap) {
    Window hm;
    // Hour and minute bound together give 09:15 to 17:45 as one span each day, so 12:00 is in even
    // though its minute lies outside 15 to 45.
    hm.with(tm_partial::HOUR, 9, 17).with(tm_partial::MINUTE, 15, 45);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 9, 14), hm.from, hm.to), 0);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 9, 15), hm.from, hm.to), 1);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 12, 0), hm.from, hm.to), 1);  // between the bound hours
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 17, 45), hm.from, hm.to), 1);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 17, 46), hm.from, hm.to), 0);
    Window m;
    // With only the minute bound, each hour matches from :15 to :45.
    m.with(tm_partial::MINUTE, 15, 45);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 12, 10), m.from, m.to), 0);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 12, 20), m.from, m.to), 1);
    Window wrap;
    // A lower bound above the upper one does not wrap past midnight, so 23:00 and 01:00 both fail.
    wrap.with(tm_partial::HOUR, 22, 2);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 23, 0), wrap.from, wrap.to), 0);
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 1, 0), wrap.from, wrap.to), 0);
    Window none;  // no component takes part
    EXPECT_EQ(in_alltimerange(at(0, 1, 1, 1, 0), none.from, none.to), 1);
    EXPECT_EQ(in_absolutetimerange(at(0, 1, 1, 1, 0), none.from, none.to), 1);
}

// ------------------------------------------------------------ the section

class ProfileSectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The schema is loaded before the section is built and given rules, since entry() reads
        // its templates.
        schema_load();
        section = std::make_unique<ProfileSection>();
        conn.client_ip = "127.0.0.1";
    }
    // Replaces every rule of the section with this XML.
    void rules(const std::string& xml) { section_values(*section, xml); }
    // One rule with these fields set, the rest at their defaults.
    std::string rule(const std::map<std::string, std::string>& values) {
        return entry(*section, 0, values);
    }
    // Profiles stay on conn between runs, so a caller clears them first when it wants a fresh
    // result.
    StringList run(const struct tm& now = at(5, 10, 3, 12, 0)) {
        section->profiles_update(&conn, now);
        return conn.profiles;
    }

    std::unique_ptr<ProfileSection> section;
    CONNECTION_T conn;
};

TEST_F(ProfileSectionTest, EmptyRuleAppliesToEveryRequest) {
    rules(rule({{"add_profiles", "all"}}));
    // A rule without conditions applies even when the connection has no request header.
    EXPECT_EQ(run(), StringList("all"));  // no request header at all
    HeaderPtr r = request_for("http", "example.org", 80, "/");
    conn.request_header = std::move(r);
    conn.profiles.clear();
    EXPECT_EQ(run(), StringList("all"));
    // Profiles already held are not added twice.
    EXPECT_EQ(run(), StringList("all")) << "a second evaluation adds no duplicate";
    conn.request_header = nullptr;
}

TEST_F(ProfileSectionTest, RulesBuildOnEachOtherInOneEvaluation) {
    // Rules run in order, and each sees what the earlier ones added: rule one finds no staff yet,
    // rule two adds staff, rule three then adds c, and rule four fails because c is present.
    rules(rule({{"profiles", "staff"}, {"add_profiles", "b"}}) + rule({{"add_profiles", "staff"}}) +
          rule({{"profiles", "staff"}, {"add_profiles", "c"}}) +
          rule({{"profiles", "!c"}, {"add_profiles", "never"}}));
    EXPECT_EQ(run(), StringList("staff,c")) << "order decides; the first rule saw no staff yet";
    EXPECT_EQ(conn.log_entry.profiles, "staff,c");
}

TEST_F(ProfileSectionTest, AddAndRemoveSameNameLeavesItAbsentAndLogs) {
    // Adding runs before removing within a rule, so x is added then removed, leaving y; every
    // added and every removed name is logged, even gone, which was never held.
    rules(rule({{"log", "true"}, {"add_profiles", "x,y"}, {"remove_profiles", "x,gone"}}));
    LogCapture log(LOG_PROFILES);
    EXPECT_EQ(run(), StringList("y"));
    EXPECT_EQ(log.lines_with("Added Profile: x").size(), 1u);
    EXPECT_EQ(log.lines_with("Added Profile: y").size(), 1u);
    EXPECT_EQ(log.lines_with("Removed Profile: x").size(), 1u);
    EXPECT_EQ(log.lines_with("Removed Profile: gone").size(), 1u) << "absent names are logged too";
}

TEST_F(ProfileSectionTest, RemovalDropsEveryOccurrenceAndSilentWithoutLog) {
    // Every copy of the removed name goes, and a rule without log writes no profile lines.
    rules(rule({{"remove_profiles", "dup"}}));
    conn.profiles = StringList("dup,keep,dup");
    LogCapture log(LOG_PROFILES);
    EXPECT_EQ(run(), StringList("keep"));
    EXPECT_TRUE(log.lines_with("Profile:").empty());
}

TEST_F(ProfileSectionTest, RequestConditions) {
    rules(rule({{"protocol", "^https?$"},
                {"host", "EXAMPLE\\.org"},
                {"file", "^/news"},
                {"ports", "80,8000-8100"},
                {"add_profiles", "news"}}));
    struct {
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        bool applies;
    } cases[] = {
        {"http", "www.example.org", 80, "/news/today", true},  // patterns ignore case
        {"http", "www.example.org", 8050, "/news", true},
        {"http", "www.example.org", 443, "/news", false},  // port outside
        {"ftp", "www.example.org", 80, "/news", false},
        {"http", "www.example.com", 80, "/news", false},
        {"http", "www.example.org", 80, "/sport/news", false},
    };
    for (const auto& c : cases) {
        HeaderPtr r = request_for(c.scheme, c.host, c.port, c.path);
        conn.request_header = std::move(r);
        conn.profiles.clear();
        EXPECT_EQ(run().has("news"), c.applies)
            << c.scheme << "://" << c.host << ":" << c.port << c.path;
    }
    conn.request_header = nullptr;
    conn.profiles.clear();
    // Without a request header there is no host to match, so the rule fails.
    EXPECT_TRUE(run().empty()) << "host patterns need a request header";
}

TEST_F(ProfileSectionTest, PortsHoldWithoutRequestHeader) {
    // A port condition alone does not fail for lack of a request header.
    rules(rule({{"ports", "443"}, {"add_profiles", "p"}}));
    EXPECT_EQ(run(), StringList("p"));
}

TEST_F(ProfileSectionTest, ResponseMimeAppliesOnlyOnceTheResponseExists) {
    rules(rule({{"response_mime", "^image/"}, {"add_profiles", "img"}}) +
          rule({{"response_headers", "x-secret: 1"}, {"add_profiles", "secret"}}));
    HeaderPtr r = request_for("http", "example.org", 80, "/a.png");
    conn.request_header = std::move(r);
    // Before any response exists neither response rule applies.
    EXPECT_TRUE(run().empty());
    HeaderPtr resp = header_new();
    resp->type = HEADER_RESPONSE;
    // The header rule matches the raw response ignoring case, so x-secret matches X-Secret.
    resp->raw = "HTTP/1.1 200 OK\r\nX-Secret: 1\r\n\r\n";
    conn.response_header = std::move(resp);
    EXPECT_EQ(run(), StringList("secret")) << "no Content-Type: the mime pattern fails";
    // The mime pattern ignores case; secret stays from the last run and is not repeated.
    conn.response_header->content_type = "IMAGE/png";
    EXPECT_EQ(run(), StringList("secret,img"));
    conn.request_header = nullptr;
    conn.response_header = nullptr;
}

TEST_F(ProfileSectionTest, RequestHeaderTextAndUrlCommandsAndGroups) {
    // The header text is matched ignoring case against the raw request, whose User-Agent is
    // tester.
    rules(rule({{"request_headers", "user-agent: TESTER"}, {"add_profiles", "ua"}}) +
          rule({{"url_commands", "bypass,score"}, {"add_profiles", "cmd"}}) +
          rule({{"groups", "CN=web"}, {"add_profiles", "web"}}));
    HeaderPtr r = request_for("http", "example.org", 80, "/");
    conn.request_header = std::move(r);
    EXPECT_EQ(run(), StringList("ua"));
    // The command rule applies when the connection holds any command it lists; score is listed,
    // template is not.
    conn.url_commands = {{"template", "blocked"}, {"score", std::nullopt}};
    conn.user_groups = StringList("CN=web,OU=x");
    conn.profiles.clear();
    EXPECT_EQ(run(), StringList("ua,cmd,web"));
    // Command names are compared exactly, so Score does not match score, while the group still
    // does.
    conn.url_commands = {{"Score", std::nullopt}};
    conn.profiles.clear();
    EXPECT_EQ(run(), StringList("ua,web")) << "command names are compared exactly";
    conn.request_header = nullptr;
}

TEST_F(ProfileSectionTest, PatternThatDoesNotCompileSetsNoCondition) {
    LogCapture log(LOG_ERRORS);
    // A host pattern that fails to compile is reported once at load and leaves the rule with no
    // host condition.
    rules(rule({{"host", "(unclosed"}, {"add_profiles", "any"}}));
    EXPECT_EQ(log.lines_with("failed to compile regular expression: (unclosed").size(), 1u);
    HeaderPtr r = request_for("http", "elsewhere.example", 80, "/");
    conn.request_header = std::move(r);
    EXPECT_EQ(run(), StringList("any"));
    conn.request_header = nullptr;
}

TEST_F(ProfileSectionTest, DisabledRuleAndTimeWindowsFromTheConfiguration) {
    // The disabled rule never adds. Office covers weekdays 1 to 5, hours 9 to 17, recurring. Span
    // runs from the 10th at 08:00 to the 20th at 18:59. Inactive always applies.
    rules(rule({{"enabled", "false"}, {"add_profiles", "off"}}) +
          rule({{"day_of_week", "1,5"},
                {"hour", "9,17"},
                {"recurring", "true"},
                {"add_profiles", "office"}}) +
          rule({{"day_of_month", "10,20"}, {"hour", "8,18"}, {"add_profiles", "span"}}) +
          rule({{"add_profiles", "inactive"}}));
    // Friday the 12th at 17:30 is inside both windows.
    EXPECT_EQ(run(at(5, 12, 5, 17, 30)), StringList("office,span,inactive"));
    conn.profiles.clear();
    EXPECT_EQ(run(at(5, 13, 6, 10, 0)), StringList("span,inactive")) << "Saturday";
    conn.profiles.clear();
    EXPECT_EQ(run(at(5, 15, 1, 23, 0)), StringList("span,inactive")) << "the 15th at 23:00";
    conn.profiles.clear();
    // The 21st is past the span, but Monday at 10:00 is office time.
    EXPECT_EQ(run(at(5, 21, 1, 10, 0)), StringList("office,inactive"));
}

TEST_F(ProfileSectionTest, ClockIsReadForEachEvaluation) {
    rules(rule({{"hour", "9,9"}, {"recurring", "true"}, {"add_profiles", "nine"}}));
    time_t fixed = 0;
    // profiles_update without a time reads this clock, which follows fixed by reference.
    section->clock = [&fixed] { return fixed; };
    struct tm probe {};
    // The local offset is not known, so hour steps through the first day are tried until one falls
    // at a local hour of 9; the ASSERT stops the test if none does.
    for (fixed = 0; fixed < 86400; fixed += 3600) {  // find 09:xx local time
        localtime_r(&fixed, &probe);
        if (probe.tm_hour == 9) break;
    }
    ASSERT_EQ(probe.tm_hour, 9);
    section->profiles_update(&conn);
    EXPECT_EQ(conn.profiles, StringList("nine"));
    conn.profiles.clear();
    // One hour later it is 10 local time, outside the rule.
    fixed += 3600;
    section->profiles_update(&conn);
    EXPECT_TRUE(conn.profiles.empty());
}

TEST_F(ProfileSectionTest, LogStringIsCutAt2045) {
    // No rules, so the run only rebuilds the log string from the profiles already held.
    rules("");
    conn.profiles.clear();
    for (int i = 0; i < 400; ++i) conn.profiles.push_back("profile" + std::to_string(i));
    run();
    // 400 joined names exceed PROFILES_LOG_MAX, and the string is cut to exactly that length,
    // keeping its start.
    EXPECT_EQ(conn.log_entry.profiles.size(), PROFILES_LOG_MAX);
    EXPECT_EQ(conn.log_entry.profiles.substr(0, 18), "profile0,profile1,");
    conn.profiles = StringList("a,b");
    // A later run replaces the log string and does not append to it.
    run();
    EXPECT_EQ(conn.log_entry.profiles, "a,b");
}

TEST_F(ProfileSectionTest, ItemMatchSearchesNamesAndValues) {
    rules(rule({{"host", "example\\.org"}, {"add_profiles", "x"}}));
    // The guard is held for the rest of the test while its items are read.
    SectionReadGuard g(*section);
    const Item& item = section->subsections[0].items.front();
    RegexPtr host = reg_compile("^host$", REG_COMPILE_ICASE);
    RegexPtr example = reg_compile("EXAMPLE", REG_COMPILE_ICASE);
    RegexPtr other = reg_compile("nowhere", REG_COMPILE_ICASE);
    // A null pattern matches anything, so two nulls match any item.
    EXPECT_EQ(item.match(nullptr, nullptr), 1);
    EXPECT_EQ(item.match(host.get(), example.get()), 1);
    EXPECT_EQ(item.match(nullptr, example.get()), 1);
    EXPECT_EQ(item.match(host.get(), other.get()), 0);
    RegexPtr add = reg_compile("add_profiles", REG_COMPILE_ICASE);
    // The name and value must match in one field: add_profiles holds x, not example.
    EXPECT_EQ(item.match(add.get(), example.get()), 0) << "name and value must belong to one field";
}

// --------------------------------------------------------- pages

TEST(ProfilePages, ValuesFromTheRequestAreEscaped) {
    CONNECTION_T conn;
    // The host, path, profile, user and user-agent values all carry markup characters, so the test
    // can tell escaped output from raw.
    HeaderPtr r = request_for("http", "a<b>.example", 80, "/x?\"y\"");
    conn.request_header = std::move(r);
    conn.profiles = StringList("<script>,staff");
    conn.log_user = "bob&co";
    conn.variables["CLIENT[user-agent]"] = "<img src=x>";
    std::string p = profiles_page(conn);
    EXPECT_NE(p.find("Active profiles for a&lt;b&gt;.example/x?&quot;y&quot;"), std::string::npos)
        << p;
    EXPECT_NE(p.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(p.find("<script>"), std::string::npos);
    // The user's & becomes &amp;, and the DN slot shows _NA_ because conn sets none.
    EXPECT_NE(p.find("LDAP profiles for bob&amp;co LDAP DN: <B>_NA_</B>"), std::string::npos) << p;
    std::string v = variables_page(conn);
    EXPECT_NE(v.find("Variables for a&lt;b&gt;.example"), std::string::npos);
    // The variables page also turns the space into &nbsp;.
    EXPECT_NE(v.find("&lt;img&nbsp;src=x&gt;"), std::string::npos) << v;
    EXPECT_EQ(v.find("<img"), std::string::npos);
    conn.request_header = nullptr;
}

}  // namespace
