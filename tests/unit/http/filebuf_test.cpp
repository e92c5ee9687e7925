#include "http/filebuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"

namespace {

std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    logbuffer_walk(&log_buffer, [&](const std::string& l) { lines.push_back(l); });
    return lines;
}

bool logged(const std::string& text) {
    for (const auto& l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

std::string content(const Filebuf& b) {
    return std::string(b.view());
}

std::string sample(size_t n) {
    std::string s;
    unsigned x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>(i % 3 ? 'a' + (x >> 16) % 26 : (x >> 8) & 255);
    }
    return s;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(Filebuf, GrowsInSteps) {
    Filebuf b;
    EXPECT_EQ(b.data, nullptr);
    b.Add("x", 1);
    EXPECT_EQ(b.capacity, 65536u);
    char* storage = b.data;
    std::string block(65535, 'y');
    b.Add(block);
    EXPECT_EQ(b.size, 65536u);
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(b.capacity, 65536u);
    b.Add("z", 1);
    EXPECT_EQ(b.capacity, 131072u);
    EXPECT_EQ(b.data[0], 'x');
    EXPECT_EQ(b.data[65536], 'z');
}

TEST(Filebuf, ShrinkKeepsBytesWithinOneStep) {
    Filebuf b;
    b.Add("text", 5);  // with its terminator
    b.Resize(4);
    EXPECT_EQ(b.size, 4u);
    EXPECT_STREQ(b.data, "text");

    Filebuf big;
    big.Resize(200000);
    EXPECT_EQ(big.capacity, 262144u);
    big.Resize(196608);  // 65536 below the capacity: kept
    EXPECT_EQ(big.capacity, 262144u);
    big.Resize(100000);  // more than one step below: reallocated, rounded up
    EXPECT_EQ(big.capacity, 131072u);
}

TEST(Filebuf, ResizeZeroAndTrimAllKeepStorage) {
    Filebuf b;
    b.Resize(300000);
    b.Resize(0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_NE(b.data, nullptr);
    Filebuf t;
    t.Add("abcdef");
    t.Trim(2);
    EXPECT_EQ(content(t), "cdef");
    t.Trim(4);
    EXPECT_EQ(t.size, 0u);
    EXPECT_NE(t.data, nullptr);
}

TEST(FilebufDeathTest, TrimBeyondSizeIsFatal) {
    Filebuf t;
    t.Add("abc");
    // The fatal path ends the process through the orderly exit.
    EXPECT_EXIT(
        t.Trim(4), [](int) { return true; }, "");
}

TEST(Filebuf, Replace) {
    struct Case {
        const char* in;
        int start, end;
        const char* text;
        const char* out;
    };
    const Case cases[] = {
        {"hello world", 6, 11, "there", "hello there"},
        {"hello world", 0, 5, "hi", "hi world"},
        {"hello world", 5, 5, ",", "hello, world"},
        {"hello world", 0, 11, "", ""},
        {"abc", 1, 2, "XYZXYZ", "aXYZXYZc"},
    };
    for (const auto& c : cases) {
        Filebuf b;
        b.Add(c.in);
        b.Replace(c.start, c.end, c.text);
        EXPECT_EQ(content(b), c.out) << c.in;
    }
}

TEST(Filebuf, ReplaceLongerAtEndOfCapacity) {
    Filebuf b;
    b.Resize(65530);
    std::memset(b.data, 'a', b.size);
    b.data[65529] = 'T';
    b.Replace(65520, 65521, "0123456789");  // grows past the first step
    ASSERT_EQ(b.size, 65539u);
    EXPECT_EQ(std::string(b.data + 65520, 19), std::string("0123456789") + "aaaaaaaaT");
    EXPECT_EQ(b.data[65539], 0);  // nothing written beyond the new size
}

TEST(Filebuf, AddfCutsAt16383) {
    Filebuf b;
    std::string big(20000, 'q');
    b.Addf("%s", big.c_str());
    EXPECT_EQ(b.size, 16383u);
    b.Addf("%d-%s", 42, "x");
    EXPECT_EQ(content(b).substr(16383), "42-x");
}

TEST(Filebuf, ShortenSwapDup) {
    Filebuf b;
    b.Add("abc");
    EXPECT_EQ(b.Shorten(), 3u);
    EXPECT_EQ(b.capacity, 3u);
    auto d = b.Dup();
    EXPECT_EQ(content(*d), "abc");
    EXPECT_EQ(d->capacity, 3u);
    Filebuf other;
    other.Add("other");
    b.Swap(&other);
    EXPECT_EQ(content(b), "other");
    EXPECT_EQ(other.data, nullptr);
    EXPECT_EQ(other.size, 0u);
    b.Swap(nullptr);
    EXPECT_EQ(b.data, nullptr);
}

TEST(Filebuf, DupOfEmptyLogs) {
    logbuffer_clear(&log_buffer);
    Filebuf b;
    auto d = b.Dup();
    EXPECT_EQ(d->size, 0u);
    EXPECT_EQ(d->data, nullptr);
    EXPECT_TRUE(logged("duplicated a 0 size Filebuf"));
}

TEST(Filebuf, ToStack) {
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"one", {"one"}},
        {std::string("x\0y\nz", 5), {"x", "z"}},
    };
    for (const auto& c : cases) {
        Filebuf b;
        b.Add(c.in);
        EXPECT_EQ(b.to_stack().value(), c.lines);
    }
    Filebuf none;
    EXPECT_FALSE(none.to_stack().has_value());
    Filebuf empty;
    empty.Add("x");
    empty.Resize(0);
    EXPECT_EQ(empty.to_stack().value(), std::vector<std::string>{""});
}

TEST(Filebuf, ReadAndSave) {
    char dir[] = "/tmp/qvfilebufXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    std::string data = sample(200000);
    Filebuf b;
    b.Add(data);
    EXPECT_EQ(b.Save(path.c_str()), 200000);
    Filebuf r;
    r.Add("pre");
    EXPECT_EQ(r.Read(path.c_str()), 200000);
    EXPECT_EQ(content(r), "pre" + data);
    // An existing file is not truncated before writing.
    Filebuf s;
    s.Add("XY");
    EXPECT_EQ(s.Save(path.c_str()), 2);
    Filebuf again;
    again.Read(path.c_str());
    EXPECT_EQ(again.size, 200000u);
    EXPECT_EQ(content(again).substr(0, 3), "XY" + data.substr(2, 1));
    EXPECT_EQ(again.Read((path + "-missing").c_str()), -1);
    EXPECT_EQ(again.size, 200000u);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Filebuf, GzipRoundTrip) {
    for (size_t n : {0ul, 1ul, 100ul, 8192ul, 300000ul}) {
        std::string data = sample(n);
        Filebuf b;
        b.Add(data);
        ASSERT_EQ(b.Compress(1), 1);
        std::string z = content(b);
        ASSERT_GE(z.size(), 18u);
        EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
        EXPECT_EQ(le32(z, z.size() - 8),
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
        EXPECT_EQ(le32(z, z.size() - 4), n);
        EXPECT_EQ(b.capacity, b.size);
        ASSERT_EQ(b.Uncompress(1), 1) << n;
        EXPECT_EQ(content(b), data);
    }
}

TEST(Filebuf, DeflateRoundTripAndZlibInterop) {
    std::string data = sample(50000);
    Filebuf b;
    b.Add(data);
    ASSERT_EQ(b.Compress(0), 1);
    // A raw deflate stream that zlib's own raw inflater reads back.
    std::string out(data.size(), '\0');
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(b.data);
    z.avail_in = b.size;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    EXPECT_EQ(out, data);
    ASSERT_EQ(b.Uncompress(0), 1);
    EXPECT_EQ(content(b), data);
}

TEST(Filebuf, UncompressFailuresLeaveContent) {
    logbuffer_clear(&log_buffer);
    Filebuf small;
    small.Add(std::string(17, 'x'));
    EXPECT_EQ(small.Uncompress(1), 0);
    EXPECT_TRUE(log_lines().empty());

    // gzip member with FNAME: the 10-byte header assumption makes it fail.
    std::string member("\x1f\x8b\x08\x08\0\0\0\0\0\x03name.txt\0", 19);
    Filebuf plain;
    plain.Add(sample(1000));
    plain.Compress(0);
    member += content(plain) + std::string(8, '\0');
    Filebuf named;
    named.Add(member);
    EXPECT_EQ(named.Uncompress(1), 0);
    EXPECT_EQ(content(named), member);
    EXPECT_TRUE(logged("zlib: data error"));

    logbuffer_clear(&log_buffer);
    Filebuf truncated;
    truncated.Add(sample(5000));
    truncated.Compress(0);
    truncated.Resize(static_cast<int>(truncated.size / 2));
    std::string before = content(truncated);
    EXPECT_EQ(truncated.Uncompress(0), 0);
    EXPECT_EQ(content(truncated), before);
    EXPECT_TRUE(logged("zlib: unknown error 0"));
}

TEST(Filebuf, UncompressStopsABomb) {
    Filebuf b;
    b.Resize(4 * 1024 * 1024);  // zeros compress about 1000:1
    ASSERT_EQ(b.Compress(1), 1);
    std::string packed = content(b);
    EXPECT_EQ(b.Uncompress(1, 1024 * 1024), 0);
    EXPECT_EQ(content(b), packed);
    EXPECT_EQ(b.Uncompress(1, 4 * 1024 * 1024), 1);
    EXPECT_EQ(b.size, 4u * 1024 * 1024);
}

TEST(Filebuf, EncodeChoosesByAcceptEncoding) {
    struct Case {
        const char* accept;
        bool forced;
        int compressout;
        const char* coding;
    };
    const Case cases[] = {
        {"deflate, gzip", false, 1, "gzip"}, {"DEFLATE", false, 1, "deflate"},
        {"br, identity", false, 1, nullptr}, {nullptr, false, 1, nullptr},
        {"gzip", true, 1, nullptr},          {"gzip", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        Filebuf b;
        b.Add("hello hello hello");
        const char* got = b.Encode(c.accept, c.forced, c.compressout);
        EXPECT_STREQ(got, c.coding) << (c.accept ? c.accept : "null");
        if (!got) {
            EXPECT_EQ(content(b), "hello hello hello");
            continue;
        }
        EXPECT_EQ(b.Decode(got), 1);
        EXPECT_EQ(content(b), "hello hello hello");
    }
}

TEST(Filebuf, DecodeUnknownCoding) {
    logbuffer_clear(&log_buffer);
    Filebuf b;
    b.Add("data");
    EXPECT_EQ(b.Decode("br"), 0);
    EXPECT_EQ(content(b), "data");
    EXPECT_TRUE(logged("unhandled content encoding: br"));
    EXPECT_EQ(b.Decode("gzip"), 0);
    EXPECT_TRUE(logged("failed to decompress gzip encoded content"));
}

TEST(Filebuf, XGzipDecodesAndNoAcceptEncodingEncodesNothing) {
    Filebuf b;
    b.Add("body body body");
    b.Compress(1);
    EXPECT_EQ(b.Decode("x-gzip"), 1);
    EXPECT_EQ(content(b), "body body body");
    // Without an Accept-Encoding nothing is encoded.
    EXPECT_EQ(b.Encode("", false, 1), nullptr);
    EXPECT_EQ(content(b), "body body body");
}

}  // namespace
