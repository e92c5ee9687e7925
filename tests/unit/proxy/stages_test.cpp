/*
 * Checks the stage callback registry, the URL-command page table, the response block reader list
 * and the object cache returned when no cache is configured. The plain callbacks append their
 * names to one shared vector, which the fixture clears before each test, so each test can compare
 * the exact order of calls. Connections are passed as null throughout, which works because the
 * callbacks shown never touch them.
 */
#include "proxy/stages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/object_cache.h"

namespace {

// Records which callbacks ran, in order (callbacks are plain functions).
std::vector<std::string> calls;

// Returns POLICY_CONTINUE, so the registry moves on to the next callback of the same stage.
int continues(CONNECTION_T*) {
    calls.push_back("continue");
    return POLICY_CONTINUE;
}
// Returns POLICY_ANSWERED, which the first test expects to end the run of its stage.
int answers(CONNECTION_T*) {
    calls.push_back("answer");
    return POLICY_ANSWERED;
}
// Registered only under Stage::end; its absence from calls shows that Run touches just the stage
// it is given.
int other_stage(CONNECTION_T*) {
    calls.push_back("other");
    return POLICY_ANSWERED;
}

class StagesTest : public ::testing::Test {
  protected:
    // calls is global, so it must be emptied here or one test's records would carry into the next.
    void SetUp() override { calls.clear(); }
};

TEST_F(StagesTest, CallbacksRunInOrderUntilOneAnswers) {
    StageCallbacks reg;
    EXPECT_EQ(reg.Run(Stage::limits, nullptr), POLICY_CONTINUE);  // empty: the request goes on
    ASSERT_EQ(reg.Add(Stage::limits, continues), 1);
    ASSERT_EQ(reg.Add(Stage::end, other_stage), 1);
    ASSERT_EQ(reg.Add(Stage::limits, answers), 1);
    ASSERT_EQ(reg.Add(Stage::limits, continues), 0);  // once per stage
    // The second continues was refused, so the run records continue and then answer.
    EXPECT_EQ(reg.Run(Stage::limits, nullptr), POLICY_ANSWERED);
    EXPECT_EQ(calls, (std::vector<std::string>{"continue", "answer"}));
}

TEST_F(StagesTest, UrlCommandWithoutPageHasNoEffect) {
    UrlCommandPages pages;
    EXPECT_FALSE(pages.Show("cache", nullptr));
    // Show is called with a null body here, so this page records plain "page".
    pages.Add("cache", [](CONNECTION_T*, Filebuf* body) {
        calls.push_back(body == nullptr ? "page" : "page with body");
    });
    EXPECT_TRUE(pages.Show("cache", nullptr));
    // Only a name with a registered page counts; an unknown command returns false and records
    // nothing.
    EXPECT_FALSE(pages.Show("filter", nullptr));
    EXPECT_EQ(calls, (std::vector<std::string>{"page"}));
}

// Read by the reader's want-predicate; the test flips it to decide whether blocks are delivered.
bool wanted = false;

TEST_F(StagesTest, BlocksGoOnlyToReadersThatWantThem) {
    ResponseBlockReaders readers;
    EXPECT_FALSE(readers.Wanted());  // none: bodies may be spliced
    readers.Add([](CONNECTION_T*, const char* bytes, int len) { calls.emplace_back(bytes, len); },
                [] { return wanted; });
    wanted = false;
    EXPECT_FALSE(readers.Wanted());
    // Wanted is false at this point, so this block is dropped and never reaches calls.
    readers.Read(nullptr, "early", 5);
    wanted = true;
    EXPECT_TRUE(readers.Wanted());
    readers.Read(nullptr, "block", 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"block"}));
}

TEST_F(StagesTest, WithoutACacheNothingIsCachedAndIcpMisses) {
    ObjectCache& cache = object_cache();
    EXPECT_EQ(cache.Lookup(nullptr), POLICY_CONTINUE);
    EXPECT_FALSE(cache.Exists("http://example.com/"));
    // With no cache behind it, SendBody reports -1 and the ICP port is 0.
    EXPECT_EQ(cache.SendBody(nullptr), -1);
    EXPECT_EQ(cache.Icp().port, 0);
}

}  // namespace
