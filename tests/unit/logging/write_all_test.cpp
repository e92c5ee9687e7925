// Writing a whole buffer to a descriptor.
#include "logging/write_all.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

// pread reads from offset 0, whatever the descriptor's position. 1 << 17 = 131072 bytes is enough
// for the 100004 written; a failed read gives an empty string.
std::string read_back(int fd) {
    std::string out(1 << 17, '\0');
    const ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The length form returns the count of bytes written; the string_view form returns whether all
// were written.
TEST(WriteAll, WritesEveryByte) {
    const int fd = memfd_create("write_all", 0);
    ASSERT_GE(fd, 0);
    const std::string text(100000, 'x');
    EXPECT_EQ(write_all(fd, text.data(), text.size()), text.size());
    EXPECT_TRUE(write_all(fd, std::string_view("tail")));
    EXPECT_EQ(read_back(fd), text + "tail");
    close(fd);
}

// Every write to -1 fails: the length form reports 0 bytes, and the bool form is true only for
// empty text, where nothing had to be written.
TEST(WriteAll, AFailedWriteReportsWhatWasWritten) {
    struct Case {
        std::string_view text;
        bool whole;
    };
    const Case cases[] = {{"", true}, {"x", false}, {"some text", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write_all(-1, c.text.data(), c.text.size()), 0u);
        EXPECT_EQ(write_all(-1, c.text), c.whole);
    }
}

}  // namespace
