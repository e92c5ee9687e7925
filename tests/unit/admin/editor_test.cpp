// The generic section editor: reading forms per field type, the actions on
// entries, the search, and the escaping of shown values.
#include "admin/editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/section.h"

namespace {

// The schema both sections are built from. "demo" has one global field of each type at positions 0
// to 15, a three-field "rule" template, an enabled subsection "allow" and a subsection "hidden"
// marked not enabled. "other" has a one-field template. The "colours" list holds red, green and
// blue in that order. The select-many mask and the range indexes checked below count positions in
// that order.
constexpr char kSchema[] = R"(<?xml version="1.0"?>
<section>
  <demo>
    <comment>Demo</comment>
    <desc>Every field type</desc>
    <select>
      <colours>
        <red><comment>Red</comment></red>
        <green><value>TRUE</value></green>
        <blue><desc>sky</desc></blue>
      </colours>
    </select>
    <global>
      <i n="0"><comment>I</comment><value>-3</value><type>INT</type><desc/></i>
      <u n="1"><comment>U</comment><value>7</value><type>UINT</type><desc/></u>
      <b n="2"><comment>B</comment><value>true</value><type>BOOL</type><desc/></b>
      <s n="3"><comment>S</comment><value>hello</value><type>STRING</type><desc/></s>
      <one n="4"><comment>One</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></one>
      <many n="5"><comment>Many</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></many>
      <list n="6"><comment>List</comment><value>a,b</value><type>STRING_LIST</type><desc/></list>
      <ips n="7"><comment>IPs</comment><value/><type>IP_RANGE_LIST</type><desc/></ips>
      <ports n="8"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/></ports>
      <pair n="9"><comment>Pair</comment><value>colours</value><type>STRING_RANGE</type><desc/></pair>
      <hours n="10"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
      <size n="11"><comment>Size</comment><value>1K</value><type>FILE_SIZE</type><desc/></size>
      <text n="12"><comment>Text</comment><value/><type>MULTILINE_STRING</type><desc/></text>
      <big n="13"><comment>Big</comment><value>1G</value><type>LONG_FILE_SIZE</type><desc/></big>
      <d n="14"><comment>D</comment><value>0.5</value><type>DOUBLE</type><desc/></d>
      <opt n="15"><comment>Opt</comment><value>5</value><type>INT</type><optional>true</optional><desc/></opt>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>On</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <host n="1"><comment>Host</comment><value/><type>STRING</type><desc/></host>
        <port n="2"><comment>Port</comment><value/><type>PORT_RANGE_LIST</type><desc/></port>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>allowed</desc></allow>
      <hidden><comment>Hidden</comment><template>rule</template><desc>off</desc><enabled>no</enabled></hidden>
    </subsection>
  </demo>
  <other>
    <comment>Other</comment>
    <desc>Second section</desc>
    <global/>
    <template>
      <rule>
        <host n="0"><comment>Host</comment><value/><type>STRING</type><desc/></host>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>allowed</desc></allow>
    </subsection>
  </other>
</section>
)";

// A Section that counts its update() calls, so a test can check that section_action ran update
// even after an action that failed.
class TestSection : public Section {
  public:
    // Built from the name of a schema section; the fixture uses "demo" and "other".
    explicit TestSection(const char* n) : Section(n) {}
    void update() override { ++updates; }
    // Starts at zero for each instance, and the fixture builds fresh sections for every test, so
    // counts never carry over.
    int updates = 0;
};

// Every global field of "demo" at a valid value; a parameter appended
// after it replaces the one of the same name.
constexpr char kGlobalsOk[] =
    "action=global&F0=1&F1=2&F2=true&F3=s&F4=red&F6=l&F9=red&F9_2=red&F10=1&F10_2=2&F11=1&F13=1&"
    "F14=1";

// Parses a query string the way a posted form arrives, so %XX and '+' are decoded. For example
// "F3=%3Cb%3E+x" is stored as "<b> x".
CGIMap form(const std::string& text) {
    CGIMap cgi;
    cgi.parse(text);
    return cgi;
}

// Fixture giving each test a freshly parsed schema and two new sections, plus helpers for the
// "allow" entries of "demo".
class Editor : public ::testing::Test {
  protected:
    // The schema is parsed first and both sections are built after it. If parsing fails, the
    // ASSERT ends the test and prints the parser's message.
    void SetUp() override {
        std::string error;
        sectionxml = xml_parse(kSchema, error);
        ASSERT_NE(sectionxml, nullptr) << error;
        demo = std::make_unique<TestSection>("demo");
        other = std::make_unique<TestSection>("other");
    }
    // Releases both sections at the end of each test, so no entries or updates leak into the next
    // one.
    void TearDown() override {
        demo.reset();
        other.reset();
    }
    // Dereferences without a check, so it relies on "allow" existing in the demo schema.
    Subsection& allow() { return *demo->subsection_get("allow"); }
    // Collects field 1, the template's host, of each entry in list order, so one vector comparison
    // checks both the contents and the order after an action.
    std::vector<std::string> hosts() {
        std::vector<std::string> out;
        for (const Item& i : allow().items) out.push_back(i.fields[1].text);
        return out;
    }
    // Posts an add to "allow" with enabled true. The host goes into the query undecoded, so a
    // percent-encoded host is stored decoded. An ASSERT failure here only leaves this helper, not
    // the calling test.
    void add(const std::string& host) {
        ASSERT_TRUE(
            section_action(*demo, form("subsection=allow&action=add&F0=true&F1=" + host)).empty());
    }
    std::unique_ptr<TestSection> demo, other;
};

// Each case reads one field from a form and compares the text it would save. A missing boolean
// reads as "false", select-many choices join with commas, and both parts of a range join as
// "first,second".
TEST_F(Editor, ReadsEveryFieldType) {
    const struct {
        int pos;
        const char* form;
        const char* text;  // the saved text
    } cases[] = {
        {0, "F0=-12", "-12"},
        {1, "F1=42", "42"},
        {2, "F2=true", "true"},
        {2, "F2=false", "false"},
        {2, "", "false"},  // no radio chosen
        {3, "F3=%3Cb%3E+x", "<b> x"},
        {4, "F4=blue", "blue"},
        {5, "F5_red=on&F5_blue=on", "red,blue"},
        {5, "", ""},
        {6, "F6=x,,y", "x,,y"},
        {7, "F7=10.0.0.0-10.255.255.255", "10.0.0.0-10.255.255.255"},
        {8, "F8=80,8000-8100", "80,8000-8100"},
        {9, "F9=red&F9_2=blue", "red,blue"},
        {10, "F10=5&F10_2=3", "5,3"},
        {11, "F11=10K", "10K"},
        {12, "F12=line1%0Aline2", "line1\nline2"},
        {13, "F13=5G", "5G"},
        {14, "F14=2.5", "2.5"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so every case starts from the schema's value and demo itself is never
        // changed.
        Field f = demo->fields[c.pos];
        EXPECT_NO_THROW(field_read(f, form(c.form), c.pos)) << c.form;
        EXPECT_EQ(f.text, c.text) << c.form;
    }
    // The select-many value is a bit mask over the colour list: red is bit 0 and blue is bit 2, so
    // red plus blue gives 1 + 4 = 5, which is 0b101.
    Field many = demo->fields[5];
    field_read(many, form("F5_red=on&F5_blue=on"), 5);
    EXPECT_EQ(many.value, 0b101);
    Field none = demo->fields[5];
    field_read(none, form(""), 5);
    EXPECT_EQ(none.value, 0);
    // A LONG_FILE_SIZE is held in lvalue: 5G = 5 × 1024³ = 5368709120, which does not fit in 32
    // bits.
    Field big = demo->fields[13];
    field_read(big, form("F13=5G"), 13);
    EXPECT_EQ(big.lvalue, 5368709120ull);
}

// Each bad value is appended after kGlobalsOk, so it replaces one valid parameter and is the only
// field that can fail. The error must read "<comment> must be <nature>" for that field.
TEST_F(Editor, RejectsBadValuesWithTheFieldsNature) {
    const struct {
        int pos;
        const char* form;
    } bad[] = {
        {0, "F0=12abc"}, {7, "F7=300.1.1.1"}, {8, "F8=70000"},           {10, "F10=5&F10_2=24"},
        {11, "F11=10T"}, {14, "F14=x"},       {9, "F9=red&F9_2=purple"},
    };
    for (const auto& c : bad) {
        // fields_read gets a copy, so demo's own fields stay as they were for the next case.
        FieldVector copy = demo->fields;
        const Messages errors = fields_read(copy, form(std::string(kGlobalsOk) + "&" + c.form));
        ASSERT_EQ(errors.size(), 1u) << c.form;
        EXPECT_EQ(errors[0],
                  demo->fields[c.pos].comment + " must be " + demo->fields[c.pos].nature())
            << c.form;
    }
}

// A refused value yields one error: the usual "must be" message with the savable text appended.
// The field keeps its previous text. Accepted cases show that valid multi-byte UTF-8, CR, LF, tab
// and XML markup characters all get through.
TEST_F(Editor, RefusesValuesAConfigurationFileCannotHold) {
    const std::string savable =
        " of characters a configuration file can hold (UTF-8 text without control characters)";
    const struct {
        int pos;
        const char* form;
        bool refused;
    } cases[] = {
        {3, "F3=%FF%FE", true},  // not UTF-8
        {3, "F3=%01", true},     // control bytes
        {3, "F3=a%1B%5B0m", true},
        {3, "F3=a%00b", true},      // NUL: once kept as "a"
        {3, "F3=%C0%AE", true},     // overlong
        {3, "F3=%ED%A0%80", true},  // surrogate
        {3, "F3=%EF%BF%BE", true},  // U+FFFE
        {6, "F6=a,%07", true},
        {9, "F9=red&F9_2=%01", true},  // the second member of a couple too
        {3, "F3=caf%C3%A9+%F0%9F%98%80", false},
        {3, "F3=a%0Db%0D%0Ac%09d", false},  // CR, LF and tab are XML characters
        {3, "F3=%3C%2Fs%3E%26", false},
    };
    // Uses section_action rather than fields_read, so the check covers the whole global form and
    // what the section keeps afterwards.
    for (const auto& c : cases) {
        FieldVector before = demo->fields;
        const Messages errors = section_action(*demo, form(std::string(kGlobalsOk) + "&" + c.form));
        if (!c.refused) {
            EXPECT_TRUE(errors.empty()) << c.form;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.form;
        const Field& f = before[c.pos];
        EXPECT_EQ(errors[0], f.comment + " must be " + f.nature() + savable) << c.form;
        EXPECT_EQ(demo->fields[c.pos].text, f.text) << c.form;  // nothing taken
    }
}

// Only the exact answers "true", "false" and "TRUE" are taken. Anything else, including "True" or
// a value with markup appended, is refused with the boolean's message.
TEST_F(Editor, BooleanTakesOnlyTheTwoAnswers) {
    const struct {
        const char* form;
        const char* text;  // nullptr: refused
    } cases[] = {
        {"F2=true", "true"},
        {"F2=false", "false"},
        {"", "false"},
        {"F2=TRUE", "TRUE"},
        {"F2=true%3C%2Fenabled%3E", nullptr},
        {"F2=yes", nullptr},
        {"F2=True", nullptr},
    };
    for (const auto& c : cases) {
        FieldVector copy = demo->fields;
        // "F2=" with an empty value replaces the "F2=true" of kGlobalsOk. So in the case with no
        // form text, the radio has no answer and reads as "false".
        const Messages errors = fields_read(copy, form(std::string(kGlobalsOk) + "&F2=&" + c.form));
        if (c.text) {
            EXPECT_TRUE(errors.empty()) << c.form;
            EXPECT_EQ(copy[2].text, c.text) << c.form;
        } else {
            EXPECT_EQ(errors, Messages{"B must be true or false"}) << c.form;
        }
    }
}

// The F15_active checkbox decides whether an optional field is active. When it is left unchecked,
// the typed value 11 is not taken and the text stays "9".
TEST_F(Editor, OptionalFieldUncheckedKeepsItsTextInactive) {
    Field f = demo->fields[15];
    field_read(f, form("F15=9&F15_active=on"), 15);
    EXPECT_TRUE(f.active);
    EXPECT_EQ(f.text, "9");
    field_read(f, form("F15=11"), 15);
    EXPECT_FALSE(f.active);
    EXPECT_EQ(f.text, "9");
}

// The error names the field by its template comment, "Port", plus its nature. The entry is not
// added, but update still runs exactly once.
TEST_F(Editor, AddWithBadPortChangesNothing) {
    const Messages errors =
        section_action(*demo, form("subsection=allow&action=add&F0=true&F1=h&F2=70000"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Port must be a port range list (see manual)");
    EXPECT_TRUE(allow().items.empty());
    EXPECT_EQ(demo->updates, 1);  // update runs after an action with errors too
}

// Order and id rules of entry actions. Up on the first entry and down on the last do nothing. A
// one-step shift swaps neighbours and keeps the id. A move to the top gives a new id. A clone goes
// before the original, which keeps its id. A bad edit or a delete works by id.
TEST_F(Editor, EntryActions) {
    for (const char* h : {"a", "b", "c"}) add(h);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b", "c"}));
    const int id_a = allow().items.front().id;
    const int id_c = allow().items.back().id;
    const std::string prefix = "subsection=allow&id=";

    section_action(*demo, form(prefix + std::to_string(id_a) + "&action=shift&direction=up"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b", "c"}));  // up on the first: nothing
    section_action(*demo, form(prefix + std::to_string(id_c) + "&action=shift&direction=down"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b", "c"}));
    section_action(*demo, form(prefix + std::to_string(id_a) + "&action=shift&direction=down"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(std::next(allow().items.begin())->id, id_a);  // a swap keeps the id

    section_action(*demo, form(prefix + std::to_string(id_c) + "&action=shift&direction=top"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_NE(allow().items.front().id, id_c);  // a move to an end takes a new id

    const int first = allow().items.front().id;
    section_action(*demo, form(prefix + std::to_string(first) + "&action=clone"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"c", "c", "b", "a"}));
    EXPECT_EQ(std::next(allow().items.begin())->id, first);  // the copy goes before the original

    // The original is now second, after its clone, so the edit shows at index 1.
    section_action(*demo, form(prefix + std::to_string(first) + "&action=edit&F0=true&F1=edited"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"c", "edited", "b", "a"}));
    // The bad port fails the whole edit, so the host "x" is not taken either.
    const Messages bad = section_action(
        *demo, form(prefix + std::to_string(first) + "&action=edit&F0=true&F1=x&F2=0"));
    EXPECT_EQ(bad.size(), 1u);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"c", "edited", "b", "a"}));

    section_action(*demo, form(prefix + std::to_string(first) + "&action=delete"));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(Editor, ForeignOrMissingIdsAndDisabledSubsections) {
    add("a");
    // The only field of other's template is the host, so "F0=x" gives an entry whose id demo does
    // not know.
    ASSERT_TRUE(section_action(*other, form("subsection=allow&action=add&F0=x")).empty());
    const int foreign = other->subsection_get("allow")->items.front().id;
    EXPECT_EQ(
        section_action(*demo, form("subsection=allow&action=delete&id=" + std::to_string(foreign))),
        (Messages{"Entry ID doesn't exist"}));
    // An entry action without an id neither acts nor blanks the globals.
    const std::string before = demo->fields[3].text;
    // Without an id, the action returns no errors and changes neither the entries nor the global
    // text.
    EXPECT_TRUE(section_action(*demo, form("subsection=allow&action=delete")).empty());
    EXPECT_EQ(demo->fields[3].text, before);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a"}));
    // A disabled subsection takes nothing.
    section_action(*demo, form("subsection=hidden&action=add&F0=true&F1=z"));
    // "hidden" is marked not enabled in the schema, so the add leaves it empty.
    EXPECT_TRUE(demo->subsection_get("hidden")->items.empty());
}

// The global form is applied all or nothing. A bad F0 rejects the whole form, so a valid "changed"
// for F3 is dropped as well.
TEST_F(Editor, GlobalFormReplacesGlobalsOnlyWhenAllFit) {
    EXPECT_TRUE(section_action(*demo, form(kGlobalsOk)).empty());
    EXPECT_EQ(demo->fields[3].text, "s");
    EXPECT_EQ(section_action(*demo, form(std::string(kGlobalsOk) + "&F3=changed&F0=bad")).size(),
              1u);
    EXPECT_EQ(demo->fields[3].text, "s");
}

// Sets every global to a value that is not the default, records the texts, saves into a document
// with a "quarvelin" root, and resets the globals. The ASSERT proves the reset changed something
// the load must restore. After the load, texts, masks, indexes, sizes, the active flag and the
// entry must all match.
TEST_F(Editor, EveryFieldTypeRoundTripsThroughSaveAndLoad) {
    const std::string edited =
        std::string(kGlobalsOk) +
        "&F0=-12&F1=42&F2=false&F3=%3Cx%3E+%26&F4=blue&F5_red=on&F5_blue=on&F6=x,,y"
        "&F7=10.0.0.1-10.0.0.9&F8=80,8000-8100&F9=blue&F9_2=red&F10=5&F10_2=3&F11=10K"
        "&F12=a%0Ab&F13=5G&F14=2.5&F15=9&F15_active=on";
    ASSERT_TRUE(section_action(*demo, form(edited)).empty());
    add("www.example.com");
    std::vector<std::string> texts;
    for (const Field& f : demo->fields) texts.push_back(f.text);

    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    doc->InsertEndChild(doc->NewElement("quarvelin"));
    demo->save(*doc);
    // Change everything again, then load the saved document back.
    ASSERT_TRUE(section_action(*demo, form(kGlobalsOk)).empty());
    ASSERT_NE(demo->fields[0].text, texts[0]);
    demo->load(*doc, 1);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(demo->fields[i].text, texts[i]) << "F" << i;
    EXPECT_EQ(demo->fields[5].value, 0b101);
    // F9=blue&F9_2=red is stored as indexes into the colour list: blue is 2 and red is 0.
    EXPECT_EQ(demo->fields[9].value, 2);
    EXPECT_EQ(demo->fields[9].value2, 0);
    EXPECT_EQ(demo->fields[10].value, 5);
    EXPECT_EQ(demo->fields[13].lvalue, 5368709120ull);
    EXPECT_TRUE(demo->fields[15].active);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"www.example.com"}));
}

// by_host searches for "example" with "^host$" as its first argument, and only the first entry's
// host contains it. An empty search is inactive and matches every entry.
TEST_F(Editor, SearchAndEscapedDisplay) {
    add("www.example.com");
    add("%3Cscript%3Ealert(1)%3C/script%3E");
    EntrySearch by_host("^host$", "example");
    EXPECT_TRUE(by_host.matches(allow().items.front()));
    EXPECT_FALSE(by_host.matches(allow().items.back()));
    EntrySearch none("", "");
    EXPECT_FALSE(none.active());
    EXPECT_TRUE(none.matches(allow().items.back()));

    std::string page;
    // The rendered page must show the scripted host as &lt; and &gt; text, never as a tag, and
    // must leave out the disabled "hidden" subsection.
    section_interface(page, *demo, {}, none);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("Hidden"), std::string::npos);  // disabled subsection not shown

    std::string searched;
    // With a search, only matching entries are listed, so the second host is absent.
    section_interface(searched, *demo, {}, by_host);
    EXPECT_NE(searched.find("www.example.com"), std::string::npos);
    EXPECT_EQ(searched.find("alert"), std::string::npos);

    std::string dialog;
    // The dialog for an existing id fills the input with the escaped host and sets the form's
    // action to "edit".
    section_dialog(dialog, *demo,
                   form("subsection=allow&id=" + std::to_string(allow().items.back().id)), {});
    EXPECT_NE(dialog.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
    EXPECT_NE(dialog.find("name=\"action\" value=\"edit\""), std::string::npos);
}

}  // namespace
