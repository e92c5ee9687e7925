// The shipped section file and configuration: they load with the real
// configuration model, save back byte for byte, and every section declares
// the fields, in position order and type, that the program reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/section.h"

namespace {

// Root of every shipped file path below; QV_SOURCE_DIR must be defined when this file is compiled,
// and the tests read the files in the source tree under it.
const std::string kSourceDir = QV_SOURCE_DIR;

// Reads the whole file in binary mode so the bytes compare exactly as stored; a file that cannot
// be opened yields an empty string rather than an error, so the caller's comparison is what fails.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Splits on any run of whitespace, so empty or blank text gives no words; that is how an empty
// type string expects a section with zero global fields.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Expected field types of one subsection's item template, matched to the schema by position.
struct SubsectionLayout {
    const char* name;
    const char* types;  // field type names by position, blank-separated
};

// Expected layout of one section; subsections are listed in the order the schema declares them,
// and the tests pair them by index.
struct SectionLayout {
    const char* name;
    // Type names of the section-level fields by position; an empty string, as for network and
    // profiles, means the section has no global fields.
    const char* global_types;
    std::vector<SubsectionLayout> subsections;
};

// The layout the program's sections read by position. A change here means
// the code that reads the section must change too.
const std::vector<SectionLayout> kLayout = {
    {"access",
     "BOOL BOOL IP_RANGE_LIST",
     {
         {"allow",
          "BOOL STRING BOOL STRING_LIST STRING_LIST IP_RANGE_LIST BOOL STRING STRING "
          "STRING_SELECT_MANY STRING_SELECT_MANY STRING STRING STRING_LIST"},
         {"deny",
          "BOOL STRING BOOL STRING_LIST STRING_LIST IP_RANGE_LIST BOOL STRING STRING "
          "STRING_SELECT_MANY STRING_SELECT_MANY STRING STRING STRING_LIST"},
     }},
    {"url-filtering",
     "BOOL BOOL STRING",
     {
         {"allow", "BOOL STRING STRING_LIST STRING_LIST STRING STRING IP_RANGE_LIST STRING"},
         {"deny", "BOOL STRING STRING_LIST STRING_LIST STRING STRING IP_RANGE_LIST STRING"},
     }},
    {"prefetch",
     "BOOL INT INT INT",
     {
         {"rule", "BOOL STRING STRING_LIST STRING STRING STRING UINT INT"},
     }},
    {"cache",
     "BOOL BOOL FILE_SIZE FILE_SIZE FILE_SIZE FILE_SIZE INT INT INT STRING_SELECT_ONE UINT UINT",
     {
         {"store", "BOOL STRING STRING_LIST STRING LONG_FILE_SIZE FILE_SIZE BOOL"},
         {"refresh", "BOOL STRING STRING_LIST BOOL UINT UINT UINT UINT"},
     }},
    {"general",
     "STRING STRING INT INT INT INT",
     {
         {"entry",
          "BOOL STRING STRING_LIST STRING_LIST INT INT INT FILE_SIZE FILE_SIZE INT PORT_RANGE_LIST "
          "STRING BOOL STRING_SELECT_ONE BOOL BOOL INT"},
     }},
    {"dnsbl", "BOOL STRING STRING IP_RANGE_LIST", {}},
    {"network",
     "",
     {
         {"listen", "BOOL STRING INT STRING"},
         {"interface", "BOOL STRING STRING_LIST STRING_LIST STRING"},
     }},
    {"header-filtering",
     "BOOL BOOL",
     {
         {"allow", "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING_SELECT_MANY"},
         {"deny", "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING_SELECT_MANY"},
         {"insert", "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING_SELECT_MANY"},
     }},
    {"templates",
     "STRING",
     {
         {"template",
          "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING INT STRING_SELECT_ONE BOOL"},
     }},
    {"cookies-filtering",
     "BOOL BOOL",
     {
         {"allow",
          "BOOL STRING STRING_LIST STRING_LIST INT_RANGE INT_RANGE INT_RANGE INT_RANGE INT_RANGE "
          "INT_RANGE STRING STRING STRING_SELECT_ONE BOOL"},
         {"deny",
          "BOOL STRING STRING_LIST STRING_LIST INT_RANGE INT_RANGE INT_RANGE INT_RANGE INT_RANGE "
          "INT_RANGE STRING STRING STRING_SELECT_ONE BOOL"},
     }},
    {"ldap",
     "BOOL STRING STRING",
     {
         {"directory",
          "BOOL STRING STRING STRING INT BOOL INT INT STRING STRING STRING STRING STRING STRING "
          "STRING_LIST STRING_LIST"},
     }},
    {"Sitecat",
     "BOOL STRING STRING",
     {
         {"rule",
          "BOOL STRING BOOL STRING_LIST STRING_LIST STRING_LIST STRING STRING_LIST STRING_LIST"},
     }},
    {"external",
     "BOOL",
     {
         {"rule",
          "BOOL STRING STRING_LIST STRING_LIST STRING STRING_SELECT_ONE STRING_SELECT_MANY BOOL "
          "STRING_SELECT_MANY"},
     }},
    {"ftp", "BOOL INT STRING STRING INT INT", {}},
    {"profiles",
     "",
     {
         {"rule",
          "BOOL STRING BOOL STRING_LIST STRING_LIST STRING STRING STRING STRING PORT_RANGE_LIST "
          "STRING_LIST STRING STRING STRING INT_RANGE INT_RANGE INT_RANGE INT_RANGE INT_RANGE BOOL "
          "STRING_LIST STRING_LIST"},
     }},
    {"mime-filtering",
     "BOOL BOOL STRING",
     {
         {"allow", "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING STRING"},
         {"deny", "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING STRING"},
     }},
    {"redirect",
     "BOOL",
     {
         {"redirect",
          "BOOL STRING STRING_LIST STRING_LIST STRING STRING INT BOOL STRING_SELECT_MANY "
          "STRING_SELECT_ONE"},
     }},
    {"keywords-filtering",
     "BOOL INT STRING",
     {
         {"keyword", "BOOL STRING STRING_LIST STRING_LIST STRING STRING INT"},
     }},
    {"forward",
     "BOOL BOOL UINT",
     {
         {"peer",
          "BOOL STRING STRING_LIST STRING_LIST STRING STRING STRING STRING INT STRING_SELECT_ONE "
          "INT STRING_SELECT_ONE STRING_SELECT_MANY BOOL"},
     }},
    {"limits",
     "BOOL",
     {
         {"limit",
          "BOOL STRING STRING_LIST STRING_LIST BOOL STRING INT_RANGE INT_RANGE INT_RANGE INT_RANGE "
          "INT_RANGE LONG_FILE_SIZE LONG_FILE_SIZE UINT LONG_FILE_SIZE BOOL STRING_SELECT_MANY"},
     }},
    {"clamav",
     "BOOL STRING INT STRING",
     {
         {"rule", "BOOL STRING STRING_LIST STRING_LIST STRING"},
     }},
    {"urlblacklist",
     "BOOL STRING_SELECT_ONE STRING STRING UINT UINT",
     {
         {"allow", "BOOL STRING STRING_LIST STRING_LIST STRING_LIST"},
         {"deny", "BOOL STRING STRING_LIST STRING_LIST STRING_LIST"},
     }},
    {"https-inspection",
     "BOOL BOOL STRING INT STRING STRING STRING INT INT",
     {
         {"inspect", "BOOL STRING STRING_LIST STRING_LIST STRING STRING_LIST"},
         {"never", "BOOL STRING STRING_LIST STRING_LIST STRING STRING_LIST"},
     }},
};

// Installs the shipped section file as the current schema for one test and
// constructs one schema-only section per declared section.
class ShippedConfig : public ::testing::Test {
  protected:
    // The global schema is swapped out before the sections are built, because each
    // SchemaOnlySection is constructed from whatever schema is installed at that moment. If
    // loading fails, the ASSERT ends SetUp before any section exists; TearDown still runs and
    // restores the previous schema.
    void SetUp() override {
        std::string error;
        previous_schema_ = std::move(sectionxml);
        sectionxml = xml_load_file(kSourceDir + "/etc/section.xml", error);
        ASSERT_TRUE(sectionxml) << error;
        // Sections are built in kLayout order, so sections_[s] always pairs with kLayout[s] in the
        // tests below.
        for (const auto& layout : kLayout)
            sections_.push_back(std::make_unique<SchemaOnlySection>(layout.name));
    }
    // The sections are destroyed while this test's schema is still installed, and only then is the
    // previous schema put back, so later tests see the schema they had before.
    void TearDown() override {
        sections_.clear();
        sectionxml = std::move(previous_schema_);
    }

    // One section per kLayout entry, at the same index.
    std::vector<std::unique_ptr<SchemaOnlySection>> sections_;
    // Schema that was installed before SetUp, held until TearDown moves it back.
    std::unique_ptr<tinyxml2::XMLDocument> previous_schema_;
};

// The count is checked with ASSERT first, so the loop never indexes past the end of fields; an
// ASSERT inside a void helper only returns from the helper, so the calling test carries on with
// its next section. Example: "BOOL INT" expects exactly two fields, the first of BOOL type and the
// second of INT type.
void expect_types(const FieldVector& fields, const char* expected, const std::string& where) {
    const std::vector<std::string> names = split_words(expected);
    ASSERT_EQ(fields.size(), names.size()) << where << ": field count";
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(fields[i].type, Field::type_get(names[i]))
            << where << ": field " << i << " (" << fields[i].name << ") must be " << names[i];
}

// The number of sections in the file, the number of layout entries and the literal 23 must all
// agree. Adding a section therefore needs a new kLayout entry, a new count here, and code that
// reads it.
TEST_F(ShippedConfig, EverySectionHasItsLayout) {
    const tinyxml2::XMLElement* root = sectionxml->FirstChildElement("section");
    ASSERT_NE(root, nullptr);
    int declared = 0;
    // Counts every direct child element of the root, whatever its element name.
    for (const auto* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) ++declared;
    EXPECT_EQ(declared, static_cast<int>(kLayout.size()))
        << "sections declared in the section file";
    EXPECT_EQ(kLayout.size(), 23u);

    for (size_t s = 0; s < kLayout.size(); ++s) {
        const SectionLayout& layout = kLayout[s];
        Section& section = *sections_[s];
        expect_types(section.fields, layout.global_types, std::string(layout.name) + " global");
        // ASSERT rather than EXPECT, because the loop below indexes section.subsections by k and
        // would run past the end on a count mismatch.
        ASSERT_EQ(section.subsections.size(), layout.subsections.size()) << layout.name;
        for (size_t k = 0; k < layout.subsections.size(); ++k) {
            const Subsection& sub = section.subsections[k];
            const std::string where = std::string(layout.name) + "/" + layout.subsections[k].name;
            EXPECT_EQ(sub.name, layout.subsections[k].name) << where;
            expect_types(sub.templ, layout.subsections[k].types, where);
        }
    }
}

// Each section needs a non-empty comment and description. Each field needs a comment, help text of
// at least 20 characters, and at least one schema option when it is a single- or multi-select
// field.
TEST_F(ShippedConfig, EveryFieldIsDocumented) {
    auto check = [](const FieldVector& fields, const std::string& where) {
        for (const Field& f : fields) {
            EXPECT_FALSE(f.comment.empty()) << where << "/" << f.name;
            EXPECT_GE(f.desc.size(), 20u) << where << "/" << f.name << ": help text too short";
            if (f.type == FIELD_STRING_SELECT_ONE || f.type == FIELD_STRING_SELECT_MANY) {
                EXPECT_FALSE(f.schema_options.empty()) << where << "/" << f.name << ": no options";
            }
        }
    };
    for (const auto& section : sections_) {
        EXPECT_FALSE(section->comment.empty()) << section->name;
        EXPECT_FALSE(section->desc.empty()) << section->name;
        check(section->fields, section->name);
        for (const Subsection& sub : section->subsections)
            check(sub.templ, section->name + "/" + sub.name);
    }
}

// Loading and then saving must reproduce the shipped file exactly, so any change to formatting,
// ordering or escaping in the saver or in the file shows up here.
TEST_F(ShippedConfig, LoadsAndSavesByteForByte) {
    const std::string shipped = kSourceDir + "/etc/quarvelin.xml";
    ASSERT_TRUE(config_load(1, shipped));

    // mkdtemp rewrites the trailing XXXXXX in place, so the array must be writable; afterwards
    // dir_template holds the created directory's path.
    char dir_template[] = "/tmp/qv_shipped_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string saved = std::string(dir_template) + "/quarvelin.xml";
    ASSERT_TRUE(config_save(saved));
    const std::string original = read_file(shipped);
    const std::string copy = read_file(saved);
    // The copy is removed before the comparison, so a mismatch does not leave files in the
    // temporary directory.
    unlink(saved.c_str());
    rmdir(dir_template);
    EXPECT_EQ(copy, original);
}

TEST_F(ShippedConfig, ShippedValuesAreWhatTheProxyStartsWith) {
    ASSERT_TRUE(config_load(1, kSourceDir + "/etc/quarvelin.xml"));
    // Linear search by name; an unknown name throws ConfigError, which gtest reports as a failure
    // of this test.
    auto section = [&](const std::string& name) -> Section& {
        for (auto& s : sections_)
            if (s->name == name) return *s;
        throw ConfigError();
    };

    // One listener on the loopback address.
    const Subsection* listen = section("network").subsection_get("listen");
    ASSERT_NE(listen, nullptr);
    ASSERT_EQ(listen->items.size(), 1u);
    // Indexes follow the listen layout above: 0 is the BOOL switch, 2 the INT port and 3 the
    // STRING address.
    const FieldVector& l = listen->items.front().fields;
    EXPECT_EQ(l[0].value, 1);
    EXPECT_EQ(l[2].value, 8080);
    EXPECT_EQ(l[3].text, "127.0.0.1");

    // Only loopback clients are admitted, with interface, proxy and CONNECT
    // permissions (bits 1, 2 and 16), and nothing is bypassed.
    Section& access = section("access");
    // Index 0 is the allow subsection and index 1 deny, in kLayout order.
    ASSERT_EQ(access.subsections.size(), 2u);
    ASSERT_EQ(access.subsections[0].items.size(), 1u);
    EXPECT_TRUE(access.subsections[1].items.empty());
    // Per the allow layout, 5 is the IP_RANGE_LIST, 6 a BOOL, and 9 and 10 are STRING_SELECT_MANY
    // fields whose value holds the selected options as a bit mask.
    const FieldVector& a = access.subsections[0].items.front().fields;
    EXPECT_EQ(a[0].value, 1);
    EXPECT_TRUE(a[5].ip_ranges.has("127.0.0.1"));
    EXPECT_FALSE(a[5].ip_ranges.has("10.0.0.1"));
    EXPECT_EQ(a[6].value, 0);
    EXPECT_EQ(a[9].value, 1 | 2 | 16);
    EXPECT_EQ(a[10].value, 0);

    // Every section with an on/off switch at position 0 is off.
    for (const auto& s : sections_) {
        // Access is skipped because it is meant to be on, and sections with no global fields have
        // no position 0 to check. Only a first field named "enabled" counts as the switch.
        if (s->name == "access" || s->fields.empty()) continue;
        const Field& first = s->fields[0];
        if (first.name == "enabled") {
            EXPECT_EQ(first.value, 0) << s->name;
        }
    }
}

}  // namespace
