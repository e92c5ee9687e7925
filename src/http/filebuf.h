// Filebuf: the growable byte buffer that holds every body, page and file the
// proxy keeps in memory, with gzip and raw-deflate coding of its content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Growth step of the storage. A shrink that keeps the capacity within one step
// of the new size never moves, clears or reallocates bytes: callers append a
// text with its NUL and then Resize(size - 1) to keep a terminated string.
constexpr uint32_t FILEBUF_STEP = 65536;
// Work area of Addf; longer output is cut to FILEBUF_ADDF_MAX - 1 characters.
constexpr int FILEBUF_ADDF_MAX = 16384;
// Largest output Uncompress produces. Far above any body the proxy buffers,
// it stops a decompression bomb before it exhausts memory.
constexpr uint32_t FILEBUF_INFLATE_MAX = 512u * 1024 * 1024;
// Most content one buffer holds; growing past it is a program fault (the
// fatal-assertion path), so whoever fills a buffer from outside input checks
// the input's length against it first.
constexpr uint32_t FILEBUF_MAX = INT32_MAX;

// Logs a zlib result code at `errors` ("zlib: data error", ...).
void zlib_error(int code);

class Filebuf {
  public:
    // The buffer owns `data` (released on destruction); content is binary and
    // not NUL-terminated: readers use `size`. Only the methods change these.
    uint32_t size = 0;      // content bytes
    uint32_t capacity = 0;  // bytes allocated for data
    char* data = nullptr;   // null while nothing was ever stored

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;
    Filebuf(Filebuf&& other) noexcept;
    Filebuf& operator=(Filebuf&& other) noexcept;

    // Sets size to n (n >= 0), growing storage in 64 KiB steps; storage is
    // given back only when it exceeds n by more than one step. New bytes are 0.
    void Resize(int n);
    // Appends len bytes.
    void Add(const void* src, unsigned len);
    void Add(std::string_view text) { Add(text.data(), static_cast<unsigned>(text.size())); }
    // Formats (printf style) and appends at most FILEBUF_ADDF_MAX - 1 chars.
    void Addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Replaces the bytes [start, end) by text (no terminator copied).
    // Requires 0 <= start <= end <= size.
    void Replace(int start, int end, const char* text);
    // Removes the first n bytes; n > size is a caller error (fatal assertion).
    void Trim(int n);
    // Makes capacity exactly size; returns the new capacity (0 when empty).
    uint32_t Shorten();
    // Releases this buffer's storage and takes over other's (other becomes
    // empty); with null this buffer becomes empty.
    void Swap(Filebuf* other);
    // A copy whose capacity equals its size.
    std::unique_ptr<Filebuf> Dup() const;
    // Appends the whole file; bytes read, or -1 (buffer unchanged) when the
    // file cannot be opened.
    long Read(const char* path);
    // Writes the content in one write call; the result of write().
    long Save(int fd) const;
    // Writes the content to path (created 0644, not truncated first); bytes
    // written or -1.
    long Save(const char* path) const;
    // The content split at line feeds (no line feeds kept, a line also ends at
    // an embedded NUL); nullopt for a buffer that never had storage.
    std::optional<std::vector<std::string>> to_stack() const;
    // Replace the content by its gzip (gzip=1) or raw deflate (gzip=0) form.
    // 1 on success, 0 on failure with the content unchanged.
    int Compress(int gzip);
    // Replace the content by its decompressed form; output beyond limit fails.
    // 1 on success, 0 on failure with the content unchanged.
    int Uncompress(int gzip, uint32_t limit = FILEBUF_INFLATE_MAX);

    // Content coding of a response body. The caller (the HTTP exchange)
    // supplies what depends on the connection:
    //  forced:     the proxy replaced the client's Accept-Encoding (flags 0x400)
    //  compressout: the General setting for this connection
    // Returns "gzip" or "deflate" (to be set as the response's content-encoding)
    // when the content was encoded, else nullptr.
    const char* Encode(const char* accept_encoding, bool forced, int compressout);
    // Decodes by the response's Content-Encoding; 1 if decoded, else 0. The
    // caller removes the content-encoding on success.
    int Decode(const char* content_encoding);

    std::string_view view() const { return {data ? data : "", size}; }

  private:
    void release();
    // Sets size to n with the 64 KiB storage policy, leaving new bytes as
    // they are.
    void resize_storage(int n);
};
