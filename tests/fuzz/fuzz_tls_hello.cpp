// tls_hello_parse on arbitrary bytes, with the properties its callers rely
// on: it waits for more only below TLS_HELLO_INPUT_MAX bytes; an answer,
// once given, stays the same however many bytes follow; and a name is a
// valid host name in its normal form, taken from the hello's own bytes. The
// first byte chooses the input: the rest as it is, or the rest as the
// extensions of a well-formed hello split into records of a chosen size (so
// that the extension parser is reached without the fuzzer finding every
// length field first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/tls_hello.h"

namespace {

std::string be(std::size_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// A ClientHello whose extensions block is `extensions`, in handshake
// records of `record_size` payload bytes.
std::string wrapped_hello(std::string_view extensions, std::size_t record_size) {
    std::string body = be(0x0303, 2) + std::string(32, 'r') + std::string(1, '\0') + be(2, 2) +
                       be(0x1301, 2) + be(1, 1) + std::string(1, '\0') + be(extensions.size(), 2) +
                       std::string(extensions);
    const std::string message = "\x01" + be(body.size(), 3) + body;
    std::string out;
    for (std::size_t at = 0; at < message.size(); at += record_size) {
        const std::string_view part = std::string_view(message).substr(at, record_size);
        out += "\x16\x03\x01" + be(part.size(), 2) + std::string(part);
    }
    return out;
}

// The payloads of the leading records, joined: where a name must come from.
std::string payloads(std::string_view bytes) {
    std::string out;
    while (bytes.size() >= 5) {
        const std::size_t length =
            static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]);
        bytes.remove_prefix(5);
        out += bytes.substr(0, length);
        bytes.remove_prefix(std::min(length, bytes.size()));
    }
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool name_valid(std::string_view name) {
    if (name.empty() || name.size() > TLS_SERVER_NAME_MAX) return false;
    if (name.front() == '.' || name.back() == '.') return false;
    std::size_t label = 0;
    char previous = 0;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        label = c == '.' ? 0 : label + 1;
        if (label > 63) return false;
        previous = c;
    }
    return true;
}

bool contains_folded(std::string_view haystack, std::string_view name) {
    std::string folded(haystack);
    for (char& c : folded) c = lower(c);
    return folded.find(name) != std::string::npos;
}

bool same(const TlsHello& a, const TlsHello& b) {
    return a.result == b.result && a.name == b.name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string input(rest);
    // Records of 1 to 64 bytes, or of the largest size.
    if (data[0] & 1)
        input = wrapped_hello(rest, data[0] & 0x80 ? 16384 : (data[0] >> 1 & 0x3F) + 1);

    const TlsHello whole = tls_hello_parse(input);
    if (whole.result == TlsHelloResult::need_more && input.size() >= TLS_HELLO_INPUT_MAX) abort();
    if (whole.result == TlsHelloResult::name) {
        if (!name_valid(whole.name) || !contains_folded(payloads(input), whole.name)) abort();
    } else if (!whole.name.empty()) {
        abort();
    }
    // Fewer bytes answer the same or ask for more; more bytes change nothing
    // once answered.
    for (std::size_t cut : {input.size() / 2, input.size() - (input.empty() ? 0 : 1)}) {
        const TlsHello part = tls_hello_parse(std::string_view(input).substr(0, cut));
        if (part.result != TlsHelloResult::need_more && !same(part, whole)) abort();
    }
    if (whole.result != TlsHelloResult::need_more &&
        !same(tls_hello_parse(input + "\x16\x03\x01"), whole))
        abort();
    return 0;
}
