// Reading an entry's fields by position, declared or not.
#include "config/entry_fields.h"

#include <gtest/gtest.h>

namespace ef = entry_fields;

namespace {

// Two declared fields: a switched-on flag "7" and a list "a,b".
FieldVector two_fields() {
    FieldVector fv;
    Field on;
    on.type = FIELD_INT;
    on.parse("7");
    fv.push_back(on);
    Field list;
    list.type = FIELD_STRING_LIST;
    list.parse("a,b");
    fv.push_back(list);
    return fv;
}

struct Case {
    size_t position;
    bool declared;
    std::string text;
    bool flag;   // with fallback true
    int number;  // with fallback -1
    size_t strings;
};

TEST(EntryFields, DeclaredAndUndeclaredPositions) {
    const FieldVector fv = two_fields();
    const Case cases[] = {
        {0, true, "7", true, 7, 0},
        {1, true, "a,b", false, 0, 2},
        {2, false, "", true, -1, 0},
        {SIZE_MAX, false, "", true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(ef::at(fv, c.position) != nullptr, c.declared);
        EXPECT_EQ(ef::text(fv, c.position), c.text);
        EXPECT_EQ(ef::flag(fv, c.position, true), c.flag);
        EXPECT_EQ(ef::number(fv, c.position, -1), c.number);
        EXPECT_EQ(ef::strings(fv, c.position).size(), c.strings);
        // The stand-in of an undeclared position is an empty field.
        EXPECT_EQ(ef::field(fv, c.position).text, c.text);
    }
}

}  // namespace
