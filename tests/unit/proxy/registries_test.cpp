#include "proxy/registries.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Records which callbacks ran, in order; callbacks are plain functions, so
// the record is a file-level variable reset by each test.
std::vector<std::string> calls;

int p_one_a(CONNECTION_T*, Filebuf*) {
    calls.push_back("a");
    return 1;
}
int p_one_b(CONNECTION_T*, Filebuf*) {
    calls.push_back("b");
    return 1;
}
int p_zero(CONNECTION_T*, Filebuf*) {
    calls.push_back("z");
    return 0;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { calls.clear(); }
};

struct StageCase {
    int stage;
    bool stops;
};

class StageTest : public ::testing::TestWithParam<StageCase> {
  protected:
    void SetUp() override { calls.clear(); }
};

TEST_P(StageTest, FirstResultOneStopsOnlyOnStoppingStages) {
    Processors reg;
    const int stage = GetParam().stage;
    ASSERT_EQ(reg.Add(p_zero, stage), 1);
    ASSERT_EQ(reg.Add(p_one_a, stage), 1);
    ASSERT_EQ(reg.Add(p_one_b, stage), 1);
    EXPECT_EQ(reg.Execute(stage, nullptr, nullptr), 1);
    std::vector<std::string> expected{"z", "a"};
    if (!GetParam().stops) expected.push_back("b");
    EXPECT_EQ(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    AllStages, StageTest,
    ::testing::Values(StageCase{STAGE_REQCHECK, true}, StageCase{STAGE_REQMOD, true},
                      StageCase{STAGE_RESPCHECK, true}, StageCase{STAGE_RESPMOD, false},
                      StageCase{STAGE_BUFFCHECK, true}, StageCase{STAGE_REQHEADER, false},
                      StageCase{STAGE_RESPHEADER, false}, StageCase{STAGE_AUTH, true}));

TEST_F(RegistryTest, ExecuteRunsOnlyTheRequestedStageAndReturnsLastResult) {
    Processors reg;
    reg.Add(p_one_a, STAGE_REQCHECK);
    reg.Add(p_zero, STAGE_RESPMOD);
    EXPECT_EQ(reg.Execute(STAGE_RESPMOD, nullptr, nullptr), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"z"});
}

TEST_F(RegistryTest, EmptyStageReturnsZero) {
    Processors reg;
    reg.Add(p_one_a, STAGE_REQCHECK);
    EXPECT_EQ(reg.Execute(STAGE_RESPCHECK, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(reg.Has(STAGE_REQCHECK));
    EXPECT_FALSE(reg.Has(STAGE_RESPCHECK));
    reg.Remove(p_one_a);
    EXPECT_FALSE(reg.Has(STAGE_REQCHECK));
}

TEST_F(RegistryTest, DuplicateAddUnderAnyStageIsRefused) {
    Processors reg;
    EXPECT_EQ(reg.Add(p_one_a, STAGE_REQCHECK), 1);
    EXPECT_EQ(reg.Add(p_one_a, STAGE_REQCHECK), 0);
    EXPECT_EQ(reg.Add(p_one_a, STAGE_RESPCHECK), 0);
    EXPECT_EQ(reg.Execute(STAGE_RESPCHECK, nullptr, nullptr), 0);
    EXPECT_EQ(reg.Execute(STAGE_REQCHECK, nullptr, nullptr), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
}

TEST_F(RegistryTest, RemoveDropsTheEntryOnce) {
    Processors reg;
    reg.Add(p_one_a, STAGE_REQCHECK);
    EXPECT_EQ(reg.Remove(p_one_a), 1);
    EXPECT_EQ(reg.Remove(p_one_a), 0);
    EXPECT_EQ(reg.Execute(STAGE_REQCHECK, nullptr, nullptr), 0);
    EXPECT_EQ(reg.Add(p_one_a, STAGE_REQCHECK), 1);
}

int h_zero(void*, void*) {
    calls.push_back("h0");
    return 0;
}
int h_one(void*, void*) {
    calls.push_back("h1");
    return 1;
}
int h_late(void*, void*) {
    calls.push_back("late");
    return 0;
}

TEST_F(RegistryTest, HooksStopAtFirstOneOnEveryEvent) {
    Hooks reg;
    EXPECT_EQ(reg.Add(h_zero, EVENT_POSTRESPONSE), 1);
    EXPECT_EQ(reg.Add(h_one, EVENT_POSTRESPONSE), 1);
    EXPECT_EQ(reg.Add(h_late, EVENT_POSTRESPONSE), 1);
    EXPECT_EQ(reg.Add(h_one, EVENT_CONFIGURED), 0);
    EXPECT_EQ(reg.Execute(EVENT_POSTRESPONSE, nullptr, nullptr), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"h0", "h1"}));
    EXPECT_EQ(reg.Execute(EVENT_CONFIGURED, nullptr, nullptr), 0);
    EXPECT_EQ(reg.Remove(h_one), 1);
    EXPECT_EQ(reg.Remove(h_one), 0);
}

int proto_a(CONNECTION_T*) {
    calls.push_back("pa");
    return 7;
}
int proto_b(CONNECTION_T*) {
    calls.push_back("pb");
    return 0;
}

TEST_F(RegistryTest, ProtocolsMatchSchemeExactlyAndFirstWins) {
    Protocols reg;
    EXPECT_EQ(reg.Add(proto_a, "gopher"), 1);
    EXPECT_EQ(reg.Add(proto_b, "gopher"), 1);
    EXPECT_EQ(reg.Add(proto_a, "wais"), 0);
    EXPECT_EQ(reg.Execute("gopher", nullptr), 7);
    EXPECT_EQ(calls, std::vector<std::string>{"pa"});
    EXPECT_EQ(reg.Execute("Gopher", nullptr), -1);
    EXPECT_EQ(reg.Execute("http", nullptr), -1);
    EXPECT_EQ(reg.Execute("", nullptr), -1);
}

}  // namespace

namespace {

const void* base_of(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

TEST_F(RegistryTest, RemoveLibraryDropsOnlyThatLibrarysCallbacks) {
    Processors p;
    Hooks h;
    Protocols r;
    p.Add(p_one_a, STAGE_REQCHECK);
    p.Add(p_zero, STAGE_RESPMOD);
    h.Add(h_one, EVENT_PRERESPONSE);
    r.Add(proto_a, "gopher");
    // An object elsewhere (the C library) owns none of them.
    const void* libc = base_of(reinterpret_cast<const void*>(&std::strlen));
    const void* self = base_of(reinterpret_cast<const void*>(&p_one_a));
    ASSERT_NE(self, nullptr);
    ASSERT_NE(libc, self);
    EXPECT_EQ(p.RemoveLibrary(libc), 0);
    EXPECT_EQ(p.RemoveLibrary(self), 2);
    EXPECT_EQ(h.RemoveLibrary(self), 1);
    EXPECT_EQ(r.RemoveLibrary(self), 1);
    EXPECT_EQ(p.Execute(STAGE_REQCHECK, nullptr, nullptr), 0);
    EXPECT_EQ(r.Execute("gopher", nullptr), -1);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
