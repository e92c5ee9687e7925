/*
 * A growable byte buffer that owns its storage, plus the operations the proxy runs on content held
 * in memory: appending, splicing, trimming, file reads and writes, line splitting, and gzip or
 * raw-deflate coding. Every size change goes through resize_storage, which rounds capacity up to a
 * multiple of FILEBUF_STEP and keeps storage that is within one step of the new size; Resize also
 * zeroes the bytes it adds. Compress and Uncompress build their result in a separate Filebuf and
 * Swap it in only on success.
 */
#include "http/filebuf.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/netutil.h"
#include "runtime/mem.h"
#include "runtime/settings.h"

namespace {

// Output chunk of each zlib call; it lives on the stack and is appended to the result after every
// call.
constexpr unsigned WINDOW = 8192;
constexpr uint32_t GZIP_HEADER_LEN = 10;
constexpr uint32_t GZIP_TRAILER_LEN = 8;
constexpr unsigned char GZIP_HEADER[GZIP_HEADER_LEN] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Reallocates p to n bytes (n > 0); new storage is left uninitialised.
// Allocation failure is fatal: no caller can continue without its buffer.
char* grow(char* p, uint32_t n, const char* function) {
    void* q = std::realloc(p, n);
    if (!q) {
        putlog(LOG_ERRORS, "[system: realloc:%d:%s], in %s, unable to reallocate %u memory", errno,
               strerror(errno), function, n);
        fatal_allocation(n, __FILE__, __LINE__, function);
    }
    return static_cast<char*>(q);
}

// Least significant byte first, as the gzip trailer needs: 0x12345678 is written 78 56 34 12.
void put_le32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void zlib_error(int code) {
    switch (code) {
        case Z_NEED_DICT:
            putlog(LOG_ERRORS, "zlib: dictionary error");
            break;
        case Z_BUF_ERROR:
            putlog(LOG_ERRORS, "zlib: buffer error");
            break;
        case Z_MEM_ERROR:
            putlog(LOG_ERRORS, "zlib: memory error");
            break;
        case Z_DATA_ERROR:
            putlog(LOG_ERRORS, "zlib: data error");
            break;
        case Z_STREAM_ERROR:
            putlog(LOG_ERRORS, "zlib: stream error");
            break;
        default:
            putlog(LOG_ERRORS, "zlib: unknown error %d", code);
            break;
    }
}

Filebuf::~Filebuf() {
    release();
}

// Takes over the pointer and leaves other empty, so only one destructor frees the storage.
Filebuf::Filebuf(Filebuf&& other) noexcept
    : size(other.size), capacity(other.capacity), data(other.data) {
    other.size = other.capacity = 0;
    other.data = nullptr;
}

Filebuf& Filebuf::operator=(Filebuf&& other) noexcept {
    // Swap frees this buffer's own storage first and leaves other empty rather than holding the
    // old content.
    if (this != &other) Swap(&other);
    return *this;
}

void Filebuf::release() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
}

void Filebuf::Resize(int n) {
    const uint32_t old_size = size;
    resize_storage(n);
    if (size > old_size) std::memset(data + old_size, 0, size - old_size);
}

// Storage is not cleared: the bytes past `size` are never read, and callers
// that grow the content either overwrite the new bytes (Add, Replace) or go
// through Resize, which zeroes exactly the bytes it adds.
void Filebuf::resize_storage(int n) {
    // The limit leaves room for the round-up below, so want + FILEBUF_STEP - 1 cannot wrap a
    // uint32_t.
    QV_CHECK(n >= 0 && static_cast<uint64_t>(n) + FILEBUF_STEP <= UINT32_MAX);
    uint32_t want = static_cast<uint32_t>(n);
    // Capacity 131072 and want 70000 differ by 61072, within one step, so only size changes; want
    // 10000 differs by more and the storage shrinks to 65536.
    if (data && capacity >= want && capacity - want <= FILEBUF_STEP) {
        size = want;
        return;
    }
    // Zero keeps whatever storage is there; only Shorten and release give it back.
    if (want == 0) {
        size = 0;
        return;
    }
    // Rounds up to the next multiple of the step, so 70000 becomes 131072; the mask works because
    // FILEBUF_STEP is a power of two.
    uint32_t cap = (want + FILEBUF_STEP - 1) & ~(FILEBUF_STEP - 1);
    data = grow(data, cap, "Resize");
    capacity = cap;
    size = want;
}

void Filebuf::Add(const void* src, unsigned len) {
    if (len == 0) return;
    QV_CHECK(static_cast<uint64_t>(size) + len <= INT32_MAX);
    // The offset is taken before resizing because the storage may move; the check keeps the sum
    // within the int that resize_storage takes.
    uint32_t at = size;
    resize_storage(static_cast<int>(size + len));
    std::memcpy(data + at, src, len);
}

void Filebuf::Addf(const char* fmt, ...) {
    char work[FILEBUF_ADDF_MAX];  // vsnprintf terminates what it writes
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length it would have written, so a longer result was cut and only
    // FILEBUF_ADDF_MAX - 1 bytes are taken; zero or an error appends nothing.
    int n = vsnprintf(work, sizeof(work), fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    Add(work, static_cast<unsigned>(n < FILEBUF_ADDF_MAX ? n : FILEBUF_ADDF_MAX - 1));
}

void Filebuf::Replace(int start, int end, const char* text) {
    QV_CHECK(start >= 0 && start <= end && static_cast<uint32_t>(end) <= size && text);
    size_t len = strlen(text);
    QV_CHECK(len + size <= INT32_MAX);
    int oldlen = end - start;
    int newlen = static_cast<int>(len);
    uint32_t tail = size - static_cast<uint32_t>(end);
    // Growing resizes before moving the tail right, so there is room; shrinking moves the tail
    // left before cutting the size. Example: size 10 with [2,4) replaced by "abcde" grows to 13
    // and moves 6 tail bytes from 4 to 7.
    if (newlen > oldlen) {
        resize_storage(static_cast<int>(size) + (newlen - oldlen));
        std::memmove(data + start + newlen, data + end, tail);
    } else if (newlen < oldlen) {
        std::memmove(data + start + newlen, data + end, tail);
        Resize(static_cast<int>(size) - (oldlen - newlen));
    }
    if (len) std::memcpy(data + start, text, len);
}

void Filebuf::Trim(int n) {
    QV_CHECK(n >= 0 && static_cast<uint32_t>(n) <= size);
    if (n == 0) return;
    std::memmove(data, data + n, size - n);
    Resize(static_cast<int>(size) - n);
}

uint32_t Filebuf::Shorten() {
    if (!data) return 0;
    if (size == 0) {
        // realloc to 0 bytes is not portable: give the storage back entirely.
        release();
        return 0;
    }
    if (capacity != size) {
        data = grow(data, size, "Shorten");
        capacity = size;
    }
    return capacity;
}

void Filebuf::Swap(Filebuf* other) {
    release();
    if (!other) return;
    size = other->size;
    capacity = other->capacity;
    data = other->data;
    other->size = other->capacity = 0;
    other->data = nullptr;
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (size == 0) {
        putlog(LOG_ERRORS, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->data = grow(nullptr, size, "Dup");
    std::memcpy(copy->data, data, size);
    copy->size = copy->capacity = size;
    return copy;
}

long Filebuf::Read(const char* path) {
    UniqueFd fd = s_open(path, O_RDONLY | O_CLOEXEC);
    if (!fd.valid()) return -1;
    // Reads in chunks of BLOCKSIZE bytes, or 8192 when that setting is not positive.
    const uint32_t block =
        settings().BLOCKSIZE > 0 ? static_cast<uint32_t>(settings().BLOCKSIZE) : 8192;
    long total = 0;
    // A buffer holds at most 2 GiB; a larger file is read up to that.
    while (size <= INT32_MAX - block - FILEBUF_STEP) {
        uint32_t at = size;
        resize_storage(static_cast<int>(at + block));
        ssize_t n;
        // Interrupted reads are retried. Each pass reserves a full block, then Resize cuts the
        // size back to what read returned.
        do n = read(fd.get(), data + at, block);
        while (n < 0 && errno == EINTR);
        Resize(static_cast<int>(at + (n > 0 ? n : 0)));
        // End of file and read errors both stop the loop; after an error the bytes read so far are
        // returned, not -1.
        if (n <= 0) break;
        total += n;
    }
    return total;
}

long Filebuf::Save(int fd) const {
    if (size == 0) return 0;
    return write(fd, data, size);
}

long Filebuf::Save(const char* path) const {
    UniqueFd fd = s_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (!fd.valid()) return -1;
    return Save(fd.get());
}

std::optional<std::vector<std::string>> Filebuf::to_stack() const {
    if (!data) return std::nullopt;
    std::vector<std::string> lines;
    uint32_t start = 0;
    for (uint32_t i = 0; i < size; i++) {
        if (data[i] != '\n') continue;
        // strnlen cuts a line at an embedded NUL: "a\0b\nc" gives "a" and "c".
        lines.emplace_back(data + start, strnlen(data + start, i - start));
        start = i + 1;
    }
    // Text after the last line feed forms a final line. "a\nb\n" gives two lines, not three, and
    // storage holding no bytes gives one empty line.
    if (start < size || size == 0)
        lines.emplace_back(data + start, strnlen(data + start, size - start));
    return lines;
}

namespace {

// Appends the bytes a zlib call produced in window.
void take_window(Filebuf& out, const unsigned char* window, const z_stream& z) {
    out.Add(window, WINDOW - z.avail_out);
}

}  // namespace

int Filebuf::Compress(int gzip) {
    z_stream z{};
    // Negative window bits make deflate write a raw stream with no zlib header or check value; the
    // gzip framing is added by hand around it.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    if (data) Shorten();
    Filebuf out;
    if (gzip) out.Add(GZIP_HEADER, GZIP_HEADER_LEN);
    z.next_in = reinterpret_cast<Bytef*>(data);
    z.avail_in = size;
    int rc;
    do {
        unsigned char window[WINDOW];
        z.next_out = window;
        z.avail_out = WINDOW;
        // The whole input is offered at once. Deflate runs without flushing while input remains,
        // then Z_FINISH repeats until the stream ends.
        rc = deflate(&z, z.avail_in ? Z_NO_FLUSH : Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        take_window(out, window, z);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    // On failure out is discarded with its storage, so the content stays as it was.
    if (rc != Z_STREAM_END) {
        zlib_error(rc);
        return 0;
    }
    if (gzip) {
        unsigned char trailer[GZIP_TRAILER_LEN];
        // The trailer holds the CRC-32 of the uncompressed content and its byte count, each as
        // four little-endian bytes.
        put_le32(trailer, static_cast<uint32_t>(crc32(0, reinterpret_cast<Bytef*>(data), size)));
        put_le32(trailer + 4, size);
        out.Add(trailer, GZIP_TRAILER_LEN);
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

namespace {

// Inflates z's input into out. Z_STREAM_END on success; a zlib error code;
// 0 when the input ends before the stream does; Z_MEM_ERROR when the output
// would pass limit.
int inflate_all(z_stream& z, Filebuf& out, uint32_t limit) {
    for (;;) {
        unsigned char window[WINDOW];
        z.next_out = window;
        z.avail_out = WINDOW;
        // With no input left, Z_SYNC_FLUSH asks inflate for whatever output it still holds.
        int rc = inflate(&z, z.avail_in ? Z_NO_FLUSH : Z_SYNC_FLUSH);
        unsigned produced = WINDOW - z.avail_out;
        if (rc == Z_BUF_ERROR && produced == 0) return 0;  // no progress possible: input ended
        if (rc != Z_OK && rc != Z_STREAM_END) return rc;
        // Subtracting from limit instead of adding to out.size cannot overflow; out.size never
        // passes limit because every append is checked first.
        if (produced > limit - out.size) {
            putlog(LOG_ERRORS, "zlib: decompressed content exceeds %u bytes", limit);
            return Z_MEM_ERROR;
        }
        take_window(out, window, z);
        if (rc == Z_STREAM_END) return rc;
        // All input used and a window left unfilled means inflate has nothing more to give, yet
        // the stream has not ended, so the input was cut short.
        if (z.avail_in == 0 && produced < WINDOW) return 0;
    }
}

}  // namespace

int Filebuf::Uncompress(int gzip, uint32_t limit) {
    // Gzip content needs at least the 10-byte header and the 8-byte trailer, which is 18 bytes.
    if (gzip && size <= GZIP_HEADER_LEN + GZIP_TRAILER_LEN - 1) return 0;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return 0;
    if (gzip) {
        // Only the bytes between the fixed-size header and the trailer are inflated, as a raw
        // deflate stream.
        z.next_in = reinterpret_cast<Bytef*>(data + GZIP_HEADER_LEN);
        z.avail_in = size - GZIP_HEADER_LEN - GZIP_TRAILER_LEN;
    } else {
        z.next_in = reinterpret_cast<Bytef*>(data);
        z.avail_in = size;
    }
    Filebuf out;
    int rc = inflate_all(z, out, limit);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        zlib_error(rc);
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

const char* Filebuf::Encode(const char* accept_encoding, bool forced, int compressout) {
    // No encoding when the proxy replaced Accept-Encoding, the client sent none, or the
    // connection's setting is not 1; gzip is tried before deflate.
    if (forced || !accept_encoding || compressout != 1) return nullptr;
    const char* coding = nullptr;
    if (s_strcasestr(accept_encoding, "gzip"))
        coding = "gzip";
    else if (s_strcasestr(accept_encoding, "deflate"))
        coding = "deflate";
    else
        return nullptr;
    bool gzip = coding[0] == 'g';
    if (!Compress(gzip ? 1 : 0)) {
        putlog(LOG_ERRORS | LOG_REQUESTS, "%s",
               gzip ? "failed to gzip encoded file" : "failed to deflate encoded file");
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s", gzip ? "gzip encoded file" : "deflate encoded file");
    return coding;
}

int Filebuf::Decode(const char* content_encoding) {
    // A missing Content-Encoding is treated as empty and so logged as unhandled.
    const char* value = content_encoding ? content_encoding : "";
    bool gzip;
    if (s_strcasestr(value, "gzip"))
        gzip = true;
    else if (s_strcasestr(value, "deflate"))
        gzip = false;
    else {
        putlog(LOG_WARNINGS | LOG_REQUESTS, "unhandled content encoding: %s", value);
        return 0;
    }
    if (!Uncompress(gzip ? 1 : 0)) {
        putlog(LOG_ERRORS | LOG_REQUESTS, "%s",
               gzip ? "failed to decompress gzip encoded content"
                    : "failed to decompress deflate encoded content");
        return 0;
    }
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s",
           gzip ? "decompressed gzip encoded file" : "decompressed deflate encoded file");
    return 1;
}

void FilebufDelete::operator()(Filebuf* buffer) const {
    delete buffer;
}
