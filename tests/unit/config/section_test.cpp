// The configuration model: schema reading, field types, loading and saving.
#include "config/section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "logging/log.h"

namespace {

// A small section file: "demo" uses every field type, "other" is a second
// section for whole-document tests.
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
      <b n="2"><comment>B</comment><value>True</value><type>BOOL</type><desc/></b>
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
      <off n="16"><comment>Off</comment><value>1</value><type>INT</type><desc/><enabled>no</enabled></off>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>On</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <host n="1"><comment>Host</comment><value/><type>STRING</type><desc/></host>
        <port n="2"><comment>Port</comment><value/><type>PORT_RANGE_LIST</type><desc/></port>
        <hour n="3"><comment>Hour</comment><value>0,23</value><type>INT_RANGE</type><optional>true</optional><desc/></hour>
      </rule>
    </template>
    <subsection>
      <allow><comment>Allow</comment><template>rule</template><desc>allowed</desc></allow>
      <deny><comment>Deny</comment><template>rule</template><desc>denied</desc></deny>
      <bare><comment>Bare</comment><template>undeclared</template><desc>no fields</desc></bare>
    </subsection>
  </demo>
  <other>
    <comment>Other</comment>
    <desc>Second section</desc>
    <global>
      <n n="0"><comment>N</comment><value>1</value><type>INT</type><desc/></n>
    </global>
  </other>
</section>
)";

// Counts update() calls, which the tests use to see whether a load reached this section. Sections
// are built from the global sectionxml, so it is set first, both in SetUp and in SchemaErrors.
class TestSection : public Section {
  public:
    explicit TestSection(const char* n) : Section(n) {}
    void update() override { ++updates; }
    int updates = 0;
};

// Positions of the demo section's global fields.
enum { I, U, B, S, ONE, MANY, LIST, IPS, PORTS, PAIR, HOURS, SIZE, TEXT, BIG, D, OPT, OFF };

// On a parse error the failure is recorded with the message and null is returned, so the test goes
// on.
std::unique_ptr<tinyxml2::XMLDocument> parse(const std::string& text) {
    std::string error;
    auto doc = xml_parse(text, error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
}

// A temporary file removed at the end of the test.
struct TempFile {
    std::string path;
    // mkstemp fills in the XXXXXX and creates the file. Its descriptor is closed at once, and the
    // content is written by path in binary mode, so newlines stay as given.
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/qvconfigXXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) close(fd);
        std::ofstream(path, std::ios::binary) << content;
    }
    // The file is removed when the test scope ends, even after a failed assertion.
    ~TempFile() { std::remove(path.c_str()); }
    // The bytes are read back in binary mode, so byte-for-byte comparisons see exactly what was
    // saved.
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Searches every line of the global log buffer; SetUp clears the buffer, so only this test's
// messages count.
bool logged(const std::string& needle) {
    bool found = false;
    logbuffer_walk(&log_buffer, [&](const std::string& line) {
        found = found || line.find(needle) != std::string::npos;
    });
    return found;
}

// The demo section's element with every global field at a valid value; an
// override replaces the element of the field it names, `entries` follow.
std::string demo_xml(const std::map<std::string, std::string>& overrides,
                     const std::string& entries = "") {
    // Each field of the demo schema gets a valid element, in schema order. opt is given as
    // inactive.
    static const std::pair<const char*, const char*> defaults[] = {
        {"i", "<i>-3</i>"},
        {"u", "<u>7</u>"},
        {"b", "<b>true</b>"},
        {"s", "<s>hello</s>"},
        {"one", "<one>green</one>"},
        {"many", "<many>green</many>"},
        {"list", "<list>a,b</list>"},
        {"ips", "<ips/>"},
        {"ports", "<ports/>"},
        {"pair", "<pair>green,green</pair>"},
        {"hours", "<hours>0,23</hours>"},
        {"size", "<size>1K</size>"},
        {"text", "<text/>"},
        {"big", "<big>1G</big>"},
        {"d", "<d>0.5</d>"},
        {"opt", "<opt active=\"false\"/>"},
        {"off", "<off>1</off>"},
    };
    // An override replaces a field's element wholesale, and an empty override drops it. For
    // example, {{"i", "<i>1</i>"}} yields "<demo><i>1</i><u>7</u>...<off>1</off></demo>".
    std::string out = "<demo>";
    for (const auto& [field, element] : defaults) {
        auto it = overrides.find(field);
        out += it != overrides.end() ? it->second : element;
    }
    return out + entries + "</demo>";
}

class ConfigModel : public ::testing::Test {
  protected:
    // The schema must be parsed before the sections are constructed. The log is cleared last, so
    // no construction messages linger.
    void SetUp() override {
        sectionxml = parse(kSchema);
        demo = std::make_unique<TestSection>("demo");
        other = std::make_unique<TestSection>("other");
        logbuffer_clear(&log_buffer);
    }
    // The sections are released before the schema. The loaded global document is reset under
    // documentlock, the mutex held whenever it is read or built.
    void TearDown() override {
        demo.reset();
        other.reset();
        sectionxml.reset();
        std::lock_guard<std::mutex> lock(documentlock);
        document.reset();
    }
    // clear 1 replaces existing entries, while 0 appends to them, as
    // ClearReplacesEntriesAppendAddsThem shows.
    bool load(const std::string& xml, int clear = 1) {
        return config_load_document(clear, parse(xml));
    }

    std::unique_ptr<TestSection> demo;
    std::unique_ptr<TestSection> other;
};

// ------------------------------------------------------------------ schema

TEST_F(ConfigModel, SchemaBuildsFieldsWithDefaults) {
    // Seventeen fields in the order of the enum above, one per position 0 to 16.
    ASSERT_EQ(demo->fields.size(), 17u);
    const FieldVector& f = demo->fields;
    EXPECT_EQ(demo->comment, "Demo");
    EXPECT_EQ(f[I].value, -3);
    EXPECT_EQ(f[U].uvalue, 7u);
    EXPECT_EQ(f[B].value, 1);
    EXPECT_EQ(f[B].text, "true");
    EXPECT_EQ(f[S].text, "hello");
    // The value of a single choice is the option's index. green, the second option, has value TRUE
    // in the schema and so is chosen: index 1.
    EXPECT_EQ(f[ONE].value, 1);  // green is chosen by default
    EXPECT_EQ(f[ONE].text, "green");
    // The value of a multiple choice is a bit mask over option positions: red 1, green 2, blue 4.
    // green alone gives 2.
    EXPECT_EQ(f[MANY].value, 2);
    EXPECT_EQ(f[ONE].options[0].comment, "Red");
    // blue has no comment element, so its name stands in as the comment.
    EXPECT_EQ(f[ONE].options[2].comment, "blue");
    EXPECT_EQ(f[LIST].strings.size(), 2u);
    EXPECT_EQ(f[HOURS].min, 0);
    EXPECT_EQ(f[HOURS].max, 23);
    // Size suffixes are powers of 1024: 1K is 1024 and 1G is 1024³, which is 1073741824.
    EXPECT_EQ(f[SIZE].uvalue, 1024u);
    EXPECT_EQ(f[BIG].lvalue, 1073741824u);
    EXPECT_TRUE(f[OPT].optional);
    EXPECT_FALSE(f[OFF].enabled);
    // A string field is 80 wide, a single choice 0 and an integer 20.
    EXPECT_EQ(f[S].width, 80);
    EXPECT_EQ(f[ONE].width, 0);
    EXPECT_EQ(f[I].width, 20);
    ASSERT_EQ(demo->subsections.size(), 3u);
    // allow uses the four-field rule template; bare names a template not declared, so its template
    // is empty.
    EXPECT_EQ(demo->subsections[0].templ.size(), 4u);
    EXPECT_TRUE(demo->subsections[2].templ.empty());
    // Section::map is ordered by name, so "demo" comes before "other".
    EXPECT_EQ(Section::map.begin()->first, "demo");
    EXPECT_EQ(Section::map.at("other"), other.get());
}

TEST_F(ConfigModel, NatureTexts) {
    const FieldVector& f = demo->fields;
    // The option names are joined with commas in schema order.
    EXPECT_EQ(f[ONE].nature(), "a string among these values : red,green,blue");
    EXPECT_EQ(f[MANY].nature(), "a list of strings among these values : red,green,blue");
    EXPECT_EQ(f[PAIR].nature(), "a couple of strings among these values : red,green,blue");
    EXPECT_EQ(f[HOURS].nature(), "a couple of integers between 0 and 23 inclusive");
    EXPECT_EQ(f[PORTS].nature(), "a port range list (see manual)");
    EXPECT_EQ(f[BIG].nature(), "a file size (for example 120, 10K, 1M)");
    // Type names are matched case-sensitively, and an unknown name gives -1.
    EXPECT_EQ(Field::type_get("DOUBLE"), FIELD_DOUBLE);
    EXPECT_EQ(Field::type_get("double"), -1);
}

// Each malformed definition makes construction throw ConfigError and leaves no "d" in
// Section::map. A schema lacking the section altogether also throws. There is no fixture here, so
// sectionxml is set and reset by hand.
TEST(SchemaErrors, AreReportedAsConfigError) {
    const char* bad[] = {
        // field position out of order
        "<d><comment>c</comment><desc>d</desc><global><x "
        "n=\"1\"><comment>c</comment><value/><type>INT</type><desc/></x></global></d>",
        // unknown type
        "<d><comment>c</comment><desc>d</desc><global><x "
        "n=\"0\"><comment>c</comment><value/><type>NUMBER</type><desc/></x></global></d>",
        // field without a label
        "<d><comment>c</comment><desc>d</desc><global><x "
        "n=\"0\"><value/><type>INT</type><desc/></x></global></d>",
        // section without a description
        "<d><comment>c</comment><global/></d>",
        // section without globals
        "<d><comment>c</comment><desc>d</desc></d>",
        // empty enabled element
        "<d><comment>c</comment><desc>d</desc><enabled/><global/></d>",
        // subsection without its template
        "<d><comment>c</comment><desc>d</desc><global/><subsection><s><comment>c</comment><desc>d</"
        "desc></s></subsection></d>",
    };
    for (const char* section : bad) {
        sectionxml = parse(std::string("<section>") + section + "</section>");
        EXPECT_THROW(TestSection("d"), ConfigError) << section;
        EXPECT_EQ(Section::map.count("d"), 0u);
    }
    sectionxml = parse("<section/>");
    EXPECT_THROW(TestSection("d"), ConfigError);
    sectionxml.reset();
}

// ------------------------------------------------------------- field types

struct ParseCase {
    int position;
    const char* text;
    bool ok;
};

// Each case parses a copy of the schema field, so cases do not affect one another. The text is
// stored even when the parse throws. INT accepts empty text, while BOOL accepts only all-lower or
// all-upper spellings. Choice fields accept unknown names, but PAIR needs two known ones. HOURS
// checks the 0 to 23 range but not the order of its two numbers.
TEST_F(ConfigModel, FieldTypesAcceptAndReject) {
    const ParseCase cases[] = {
        {I, "-12", true},
        {I, "12abc", false},
        {I, "", true},
        {U, "12", true},
        {U, "x", false},
        {B, "true", true},
        {B, "TRUE", true},
        {B, "false", true},
        {B, "FALSE", true},
        {B, "True", false},
        {B, "", false},
        {B, "1", false},
        {S, "anything <&>", true},
        {TEXT, "two\nlines", true},
        {ONE, "nothing", true},
        {MANY, "red,nothing", true},
        {LIST, "a,,b", true},
        {IPS, "10.0.0.1-10.0.0.9,1.2.3.4", true},
        {IPS, "10.0.0.256", false},
        {PORTS, "80,443,8000-8100", true},
        {PORTS, "70000", false},
        {PORTS, "0", false},
        {PAIR, "RED,Blue", true},
        {PAIR, "red", false},
        {PAIR, "red,black", false},
        {HOURS, "5,3", true},
        {HOURS, "5,24", false},
        {HOURS, "-1,3", false},
        {HOURS, "5", false},
        {SIZE, "10 kbit", true},
        {SIZE, "10 T", false},
        {BIG, "5G", true},
        {BIG, "x", false},
        {D, "2.25", true},
        {D, "2.25.1", false},
    };
    for (const ParseCase& c : cases) {
        Field f = demo->fields[c.position];
        bool ok = true;
        try {
            f.parse(c.text);
        } catch (const ConfigError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << f.name << " '" << c.text << "'";
        EXPECT_EQ(f.text, c.text);
    }
}

// Case matters for a single choice. "Blue" matches no option, so the index stays 2 but no option
// remains selected. For the multiple choice, "red,blue,nothing" gives 1+4=5, and a later "blue"
// replaces it with 4. PAIR matches case-insensitively, so "blue,RED" gives indices 2 and 0. HOURS
// keeps 5,3 as given.
TEST_F(ConfigModel, ChoiceFieldValues) {
    Field one = demo->fields[ONE];
    one.parse("blue");
    EXPECT_EQ(one.value, 2);
    EXPECT_TRUE(one.options[2].selected);
    EXPECT_FALSE(one.options[1].selected);
    one.parse("Blue");  // case-sensitive: no option, index kept
    EXPECT_EQ(one.value, 2);
    EXPECT_FALSE(one.options[2].selected);

    Field many = demo->fields[MANY];
    many.parse("red,blue,nothing");
    EXPECT_EQ(many.value, 5);
    many.parse("blue");
    EXPECT_EQ(many.value, 4);
    EXPECT_FALSE(many.options[0].selected);

    Field pair = demo->fields[PAIR];
    pair.parse("blue,RED");
    EXPECT_EQ(pair.value, 2);
    EXPECT_EQ(pair.value2, 0);

    Field hours = demo->fields[HOURS];
    hours.parse("5,3");
    EXPECT_EQ(hours.value, 5);
    EXPECT_EQ(hours.value2, 3);
}

// ----------------------------------------------------------------- loading

TEST_F(ConfigModel, LoadsGlobalsAndEntries) {
    // A full load with seven overrides and three entries. The inactive opt keeps its text "x", but
    // its value stays 5. off is disabled in the schema and so is not read. The entries keep
    // document order; "TRUE" counts as active, and deny's missing optional hour is inactive and
    // empty. Each item gets a distinct id that item_get finds, while an unknown id throws.
    ASSERT_TRUE(load(
        "<quarvelin>" +
        demo_xml(
            {{"i", "<i>42</i>"},
             {"b", "<b>false</b>"},
             {"one", "<one>blue</one>"},
             {"many", "<many>red,blue</many>"},
             {"ports", "<ports>443</ports>"},
             {"opt", "<opt active=\"false\">x</opt>"},
             {"off", "<off>7</off>"}},
            R"(<allow><enabled>true</enabled><host>a</host><port>80</port><hour active="true">8,17</hour></allow>
        <deny><enabled>true</enabled><host>b</host><port/></deny>
        <allow><enabled>false</enabled><host>c</host><port/><hour active="TRUE">1,2</hour></allow>)") +
        "<other><n>9</n></other></quarvelin>"));
    const FieldVector& f = demo->fields;
    EXPECT_EQ(f[I].value, 42);
    EXPECT_EQ(f[B].value, 0);
    EXPECT_EQ(f[ONE].value, 2);
    EXPECT_EQ(f[MANY].value, 5);
    EXPECT_TRUE(f[PORTS].port_ranges.has(443));
    EXPECT_FALSE(f[PORTS].port_ranges.has(80));
    EXPECT_FALSE(f[OPT].active);
    EXPECT_EQ(f[OPT].text, "x");  // inactive: kept, not parsed
    EXPECT_EQ(f[OPT].value, 5);
    EXPECT_EQ(f[OFF].value, 1);  // disabled: not loaded
    EXPECT_EQ(f[OFF].text, "1");
    const ItemList& allow = demo->subsections[0].items;
    ASSERT_EQ(allow.size(), 2u);
    EXPECT_EQ(allow.front().fields[1].text, "a");
    EXPECT_EQ(allow.front().fields[3].value2, 17);
    EXPECT_TRUE(allow.back().fields[3].active);
    EXPECT_NE(allow.front().id, allow.back().id);
    const Item& deny = demo->subsections[1].items.front();
    EXPECT_FALSE(deny.fields[3].active);  // optional element missing
    EXPECT_EQ(deny.fields[3].text, "");
    EXPECT_EQ(demo->item_get(deny.id)[1].text, "b");
    EXPECT_EQ(demo->item_iterator_get(deny.id).subsection, &demo->subsections[1]);
    EXPECT_THROW(demo->item_get(-5), ConfigError);
    EXPECT_EQ(other->fields[0].value, 9);
    // One successful load calls update once and sets the sync time.
    EXPECT_EQ(demo->updates, 1);
    EXPECT_NE(documentsynctime, 0);
}

// Appending with clear 0 adds a second copy and leaves the first item, with its id, at the front;
// clear 1 then leaves a single entry.
TEST_F(ConfigModel, ClearReplacesEntriesAppendAddsThem) {
    std::string doc =
        "<quarvelin>" + demo_xml({}, "<allow><enabled>true</enabled></allow>") + "</quarvelin>";
    ASSERT_TRUE(load(doc));
    int first_id = demo->subsections[0].items.front().id;
    ASSERT_TRUE(load(doc, 0));
    ASSERT_EQ(demo->subsections[0].items.size(), 2u);
    EXPECT_EQ(demo->subsections[0].items.front().id, first_id);
    ASSERT_TRUE(load(doc, 1));
    EXPECT_EQ(demo->subsections[0].items.size(), 1u);
}

// A document without demo leaves demo's values alone and does not call its update. Loading the
// section directly from a document that lacks it throws.
TEST_F(ConfigModel, MissingSectionKeepsValuesOthersLoad) {
    ASSERT_TRUE(load("<quarvelin><other><n>4</n></other></quarvelin>"));
    EXPECT_EQ(demo->fields[I].value, -3);
    EXPECT_EQ(demo->updates, 0);
    EXPECT_EQ(other->fields[0].value, 4);
    SectionValues v;
    auto doc = parse("<quarvelin/>");
    EXPECT_THROW(demo->load(*doc, 1), ConfigError);
}

// When an optional global is missing from a later document, its earlier value and active state are
// kept. Taking and releasing the write lock afterwards checks that no path of the load left it
// held.
TEST_F(ConfigModel, MissingOptionalGlobalKeepsItsValueAndSectionStaysUsable) {
    ASSERT_TRUE(
        load("<quarvelin>" + demo_xml({{"opt", "<opt active=\"true\">8</opt>"}}) + "</quarvelin>"));
    EXPECT_EQ(demo->fields[OPT].value, 8);
    ASSERT_TRUE(load("<quarvelin>" + demo_xml({{"opt", ""}, {"i", "<i>1</i>"}}) + "</quarvelin>"));
    EXPECT_EQ(demo->fields[OPT].value, 8);
    EXPECT_TRUE(demo->fields[OPT].active);
    EXPECT_EQ(demo->fields[I].value, 1);
    demo->write_lock();  // the lock was released on every path
    demo->unlock();
}

struct FlawCase {
    const char* field;    // global field replaced, or empty
    const char* element;  // its element, or an entry appended
    const char* message;
};

// Each flawed document fails as a whole. The flaw is logged with its section and element. demo's
// values and entries stay as they were, and so does other's value, even though other comes first
// in the document and is valid. The sync time is set to 1 so any change to it shows. updates stays
// at 1 from the first load.
TEST_F(ConfigModel, FlawedValueLeavesRunningConfigurationInForce) {
    ASSERT_TRUE(load("<quarvelin>" +
                     demo_xml({{"i", "<i>5</i>"}}, "<allow><enabled>true</enabled></allow>") +
                     "<other><n>2</n></other></quarvelin>"));
    time_t synced = documentsynctime = 1;
    const FlawCase cases[] = {
        {"i", "<i>x</i>",
         "section demo, element demo: i must be an integer, but it is given value x"},
        {"b", "<b>True</b>", "b must be true or false, but it is given value True"},
        {"b", "", "b must be true or false, but it is given value "},  // missing: empty is no BOOL
        {"ports", "<ports>70000</ports>",
         "ports must be a port range list (see manual), but it is given value 70000"},
        {"hours", "<hours>5,24</hours>",
         "hours must be a couple of integers between 0 and 23 inclusive, but it is given value "
         "5,24"},
        {"pair", "<pair>red,black</pair>",
         "pair must be a couple of strings among these values : red,green,blue"},
        {"opt", "<opt active=\"maybe\">1</opt>",
         "opt active must be true or false, but it is given value maybe"},
        {"", "<deny><enabled>yes</enabled></deny>",
         "section demo, element deny: enabled must be true or false"},
        {"", "<allow><enabled>true</enabled><port>1-x</port></allow>",
         "element allow: port must be a port range list (see manual), but it is given value 1-x"},
    };
    for (const FlawCase& c : cases) {
        logbuffer_clear(&log_buffer);
        std::string demo_el = *c.field ? demo_xml({{c.field, c.element}}) : demo_xml({}, c.element);
        EXPECT_FALSE(load("<quarvelin><other><n>3</n></other>" + demo_el + "</quarvelin>"))
            << c.element;
        EXPECT_TRUE(logged(std::string("flawed XML file, section demo, element ") + "") &&
                    logged(c.message))
            << c.message;
        EXPECT_EQ(demo->fields[I].value, 5);
        EXPECT_EQ(demo->subsections[0].items.size(), 1u);
        EXPECT_EQ(other->fields[0].value, 2);  // the valid section did not take over either
        EXPECT_EQ(documentsynctime, synced);
    }
    EXPECT_EQ(demo->updates, 1);
}

// Only sections accepted by the predicate are loaded, and the report names which ones loaded or
// were flawed. A partial load leaves the sync time untouched.
TEST_F(ConfigModel, ChosenSectionsLoadAloneAndAFlawInOneOfThemChangesNothing) {
    ASSERT_TRUE(load("<quarvelin>" + demo_xml({{"i", "<i>5</i>"}}) +
                     "<other><n>2</n></other></quarvelin>"));
    documentsynctime = 1;
    auto only_other = [](const std::string& name) { return name == "other"; };
    SectionLoadReport report;
    ASSERT_TRUE(config_load_document_sections(1,
                                              parse("<quarvelin>" + demo_xml({{"i", "<i>6</i>"}}) +
                                                    "<other><n>3</n></other></quarvelin>"),
                                              only_other, report));
    EXPECT_EQ(demo->fields[I].value, 5);
    EXPECT_EQ(other->fields[0].value, 3);
    EXPECT_EQ(report.loaded, std::vector<std::string>{"other"});
    EXPECT_TRUE(report.flawed.empty());
    EXPECT_EQ(documentsynctime, 1);

    // A flaw in a section not chosen does not matter; one in a chosen
    // section stops every chosen section, valid or not.
    SectionLoadReport ignored;
    EXPECT_TRUE(config_load_document_sections(1,
                                              parse("<quarvelin>" + demo_xml({{"i", "<i>x</i>"}}) +
                                                    "<other><n>4</n></other></quarvelin>"),
                                              only_other, ignored));
    EXPECT_EQ(other->fields[0].value, 4);
    SectionLoadReport flawed;
    // When every section is chosen, demo's flaw is reported, and other, though valid, stays at 4
    // from the previous call.
    EXPECT_FALSE(config_load_document_sections(
        1,
        parse("<quarvelin>" + demo_xml({{"i", "<i>x</i>"}}) +
              "<other><n>7</n></other></quarvelin>"),
        [](const std::string&) { return true; }, flawed));
    EXPECT_EQ(flawed.flawed, std::vector<std::string>{"demo"});
    EXPECT_TRUE(flawed.loaded.empty());
    EXPECT_EQ(other->fields[0].value, 4);
    EXPECT_EQ(demo->fields[I].value, 5);
}

// Both a file that does not parse and one that does not exist return false and reach no section.
// The parse failure is logged together with the path.
TEST_F(ConfigModel, UnreadableFilesChangeNothing) {
    TempFile notxml("this is not <xml");
    EXPECT_FALSE(config_load(1, notxml.path));
    EXPECT_TRUE(logged("flawed XML file " + notxml.path));
    EXPECT_FALSE(config_load(1, "/nonexistent/quarvelin.xml"));
    EXPECT_EQ(demo->updates, 0);
}

// ------------------------------------------------------------------ saving

// Written in the XML library's own print format, so a save right after the
// load must reproduce it byte for byte; "foreign" belongs to no section.
constexpr char kConfig[] = R"(<?xml version="1.0"?>
<quarvelin>
    <other>
        <n>9</n>
    </other>
    <foreign keep="yes">
        <x>1</x>
    </foreign>
    <demo>
        <i>-1</i>
        <u>4294967295</u>
        <b>TRUE</b>
        <s>a &lt;tag&gt; &amp; more</s>
        <one>Blue</one>
        <many>red,,blue</many>
        <list>a, b</list>
        <ips>10.0.0.1-,-1.2.3.4</ips>
        <ports>80,8080-80</ports>
        <pair>BLUE,red</pair>
        <hours>5,3</hours>
        <size>10 kbit</size>
        <text>line one
line two</text>
        <big>5G</big>
        <d>1e3</d>
        <opt active="false">junk</opt>
        <off>1</off>
        <allow>
            <enabled>true</enabled>
            <host>h2</host>
            <port/>
            <hour active="true">1,2</hour>
        </allow>
        <allow>
            <enabled>false</enabled>
            <host>h1</host>
            <port>443</port>
            <hour active="false"/>
        </allow>
        <deny>
            <enabled>true</enabled>
            <host/>
            <port/>
            <hour active="false"/>
        </deny>
        <bare/>
    </demo>
</quarvelin>
)";

// Loading and saving again reproduces the file exactly. This includes the foreign element, section
// order, values kept as written such as "Blue" and "5,3", the inactive opt's "junk", and the
// entries in order.
TEST_F(ConfigModel, SaveRightAfterLoadIsByteStable) {
    TempFile in(kConfig);
    ASSERT_TRUE(config_load(1, in.path));
    TempFile out("");
    ASSERT_TRUE(config_save(out.path));
    EXPECT_EQ(out.read(), kConfig);
}

// Building keeps the loaded document's elements in order, including the unknown zzz, and appends
// the missing demo from current values; one is written as its default, green. documentlock is held
// while building and reading the document.
TEST_F(ConfigModel, SaveAppendsMissingSectionsInNameOrder) {
    ASSERT_TRUE(load("<quarvelin><zzz/><other><n>1</n></other></quarvelin>"));
    std::lock_guard<std::mutex> lock(documentlock);
    config_xml_build();
    const tinyxml2::XMLElement* root = document->RootElement();
    std::vector<std::string> names;
    for (auto* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        names.push_back(e->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"zzz", "other", "demo"}));
    EXPECT_STREQ(root->FirstChildElement("demo")->FirstChildElement("one")->GetText(), "green");
}

// With no document loaded, saving creates one. The inactive optional is written with
// active="false" and its value 5, and the result loads again.
TEST_F(ConfigModel, SaveWithoutLoadedDocumentCreatesOne) {
    TempFile out("");
    ASSERT_TRUE(config_save(out.path));
    std::string saved = out.read();
    EXPECT_NE(saved.find("<quarvelin>"), std::string::npos);
    EXPECT_NE(saved.find("<opt active=\"false\">5</opt>"), std::string::npos);
    // What was saved loads again.
    EXPECT_TRUE(config_load(1, out.path));
}

// Each text is set directly on the field after a fresh load, so the document exists. The saved
// file must contain no raw carriage return, and a reload must give back the exact text.
TEST_F(ConfigModel, SavedTextsComeBackExactlyAfterAReload) {
    // A carriage return is written as a reference: raw, any parser would
    // read it back as a line feed.
    const std::string texts[] = {
        "a\rb", "a\r\nb", "\r", "tab\there\nline", "<&>\"'", "caf\xC3\xA9 \xF0\x9F\x98\x80"};
    for (const std::string& text : texts) {
        ASSERT_TRUE(load("<quarvelin>" + demo_xml({}) + "</quarvelin>"));
        demo->fields[S].text = text;
        TempFile out("");
        ASSERT_TRUE(config_save(out.path));
        EXPECT_EQ(out.read().find('\r'), std::string::npos);
        ASSERT_TRUE(config_load(1, out.path));
        EXPECT_EQ(demo->fields[S].text, text);
    }
}

// Valid means well-formed UTF-8 made only of XML characters. Control characters other than tab,
// line feed and carriage return are rejected, as are overlong forms, surrogates, U+FFFE, U+FFFF,
// anything above U+10FFFF and stray continuation bytes.
TEST(XmlText, ValidIsWhatXmlCanHold) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain <&> text", true},
        {"\t\n\r", true},
        {"caf\xC3\xA9", true},            // U+00E9
        {"\xEF\xBF\xBD", true},           // U+FFFD
        {"\xF0\x9F\x98\x80", true},       // U+1F600
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {std::string("a\0b", 3), false},  // NUL
        {"\x01", false},
        {"a\x1B[0m", false},          // escape
        {"\x7F", true},               // DEL is an XML character
        {"\xFF\xFE", false},          // no UTF-8 at all
        {"\xC3", false},              // cut short
        {"\xC3(", false},             // bad continuation
        {"\xC0\xAE", false},          // overlong "."
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xEF\xBF\xBE", false},      // U+FFFE
        {"\xEF\xBF\xBF", false},      // U+FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // a lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(xml_text_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

// A path of the form host:port is handled as a URL; here the load fails, and the log names the
// path.
TEST_F(ConfigModel, UrlPathGoesToUrlLoader) {
    EXPECT_FALSE(config_load(1, "master:8080"));
    EXPECT_TRUE(logged("master:8080"));
}

}  // namespace

// Non-empty text is needed on both sides of a colon, so a file path without a colon is not a URL.
TEST(ConfigPath, AMasterHasAColonWithTextOnBothSides) {
    EXPECT_TRUE(config_path_is_url("master.example:8080"));
    EXPECT_TRUE(config_path_is_url("http://master.example/quarvelin.xml"));
    EXPECT_FALSE(config_path_is_url("/etc/quarvelin/quarvelin.xml"));
    EXPECT_FALSE(config_path_is_url(":8080"));
    EXPECT_FALSE(config_path_is_url("quarvelin.xml:"));
    EXPECT_FALSE(config_path_is_url(""));
}
