#include "http/tls_hello.h"

#include <bitset>
#include <cstdint>
#include <optional>

#include "http/url.h"

namespace {

constexpr unsigned char RECORD_HANDSHAKE = 0x16;
constexpr unsigned char HANDSHAKE_CLIENT_HELLO = 0x01;
constexpr std::size_t RECORD_HEADER = 5;
constexpr std::size_t HANDSHAKE_HEADER = 4;
constexpr std::uint16_t EXTENSION_SERVER_NAME = 0;
constexpr unsigned char NAME_TYPE_HOST = 0;
constexpr std::size_t SESSION_ID_MAX = 32;
constexpr std::size_t LABEL_MAX = 63;

TlsHello answer(TlsHelloResult result) {
    return TlsHello{result, {}};
}

// A cursor over one length-delimited field: every read is checked against
// the bytes left in it, and a failed read leaves the cursor failed.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }

    std::optional<std::string_view> take(std::size_t n) {
        if (n > rest_.size()) return std::nullopt;
        const std::string_view out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return out;
    }
    std::optional<std::uint32_t> number(std::size_t width) {
        const auto bytes = take(width);
        if (!bytes) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : *bytes) value = value << 8 | static_cast<unsigned char>(c);
        return value;
    }
    // A field preceded by its length in `width` bytes.
    std::optional<std::string_view> vector(std::size_t width) {
        const auto length = number(width);
        if (!length) return std::nullopt;
        return take(*length);
    }

  private:
    std::string_view rest_;
};

std::uint32_t be24(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
           static_cast<unsigned char>(b[2]);
}

// Letters, digits, hyphen, underscore (service labels) and the dot: the
// characters of a DNS host name. Nothing that could end a line or a field
// where the name is logged or matched.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The host name in the form the site rules see a request's host in (lower
// case, no trailing dot), or nullopt for a name no host can have.
std::optional<std::string> host_name(std::string_view raw) {
    for (char c : raw)
        if (!is_name_char(c)) return std::nullopt;
    std::string name(raw);
    if (name.empty() || !url_host_normalise(name)) return std::nullopt;
    if (name.size() > TLS_SERVER_NAME_MAX) return std::nullopt;
    std::size_t label = 0;
    for (char c : name) {
        label = c == '.' ? 0 : label + 1;
        if (label > LABEL_MAX) return std::nullopt;
    }
    return name;
}

// The server_name extension's data: a list holding exactly one host_name.
// Only host_name was ever defined, and a list of two names would leave the
// choice between them to the origin.
TlsHello server_name_parse(std::string_view data) {
    Reader extension(data);
    const auto list = extension.vector(2);
    if (!list || !extension.empty()) return answer(TlsHelloResult::malformed);
    Reader entries(*list);
    const auto type = entries.number(1);
    const auto raw = entries.vector(2);
    if (!type || *type != NAME_TYPE_HOST || !raw || !entries.empty())
        return answer(TlsHelloResult::malformed);
    auto name = host_name(*raw);
    if (!name) return answer(TlsHelloResult::malformed);
    return TlsHello{TlsHelloResult::name, std::move(*name)};
}

// The extensions block: it fills the rest of the hello exactly, each
// extension fills its own length, and no type appears twice.
TlsHello extensions_parse(Reader& hello) {
    const auto block = hello.vector(2);
    if (!block || !hello.empty()) return answer(TlsHelloResult::malformed);
    Reader extensions(*block);
    std::bitset<65536> seen;
    TlsHello found = answer(TlsHelloResult::no_name);
    while (!extensions.empty()) {
        const auto type = extensions.number(2);
        const auto data = extensions.vector(2);
        if (!type || !data || seen[*type]) return answer(TlsHelloResult::malformed);
        seen[*type] = true;
        if (*type == EXTENSION_SERVER_NAME) {
            found = server_name_parse(*data);
            if (found.result != TlsHelloResult::name) return found;
        }
    }
    return found;
}

// The ClientHello body, after its handshake header.
TlsHello client_hello_parse(std::string_view body) {
    Reader hello(body);
    const auto version = hello.number(2);
    const auto random = hello.take(32);
    const auto session_id = hello.vector(1);
    const auto cipher_suites = hello.vector(2);
    const auto compression = hello.vector(1);
    if (!version || *version >> 8 != 3 || !random || !session_id ||
        session_id->size() > SESSION_ID_MAX || !cipher_suites || cipher_suites->empty() ||
        cipher_suites->size() % 2 != 0 || !compression || compression->empty())
        return answer(TlsHelloResult::malformed);
    // A hello of TLS 1.0 may end here, without extensions.
    if (hello.empty()) return answer(TlsHelloResult::no_name);
    return extensions_parse(hello);
}

// A record header says TLS when its type is handshake and its version's
// major number is 3. The minor number is not checked: servers read only the
// major number of a client's first record (clients may send any 3.x there),
// so a stricter check would let a client slip past by an odd minor number.
bool handshake_record(std::string_view header) {
    return static_cast<unsigned char>(header[0]) == RECORD_HANDSHAKE &&
           (header.size() < 2 || header[1] == 3);
}

}  // namespace

TlsHello tls_hello_parse(std::string_view bytes) {
    // The hello's handshake message, gathered from the records' payloads.
    std::string message;
    for (std::size_t record = 0;; ++record) {
        if (record == TLS_HELLO_RECORDS_MAX) return answer(TlsHelloResult::too_large);
        if (bytes.empty()) return answer(TlsHelloResult::need_more);
        const std::string_view header = bytes.substr(0, RECORD_HEADER);
        if (!handshake_record(header))
            return answer(record == 0 ? TlsHelloResult::not_tls : TlsHelloResult::malformed);
        if (header.size() < RECORD_HEADER) return answer(TlsHelloResult::need_more);
        const std::size_t length =
            static_cast<unsigned char>(header[3]) << 8 | static_cast<unsigned char>(header[4]);
        // An empty handshake record is not allowed.
        if (length == 0) return answer(TlsHelloResult::malformed);
        if (length > TLS_RECORD_MAX) return answer(TlsHelloResult::too_large);
        bytes.remove_prefix(RECORD_HEADER);
        const std::string_view payload = bytes.substr(0, length);
        bytes.remove_prefix(payload.size());
        message.append(payload);

        if (!message.empty() && static_cast<unsigned char>(message[0]) != HANDSHAKE_CLIENT_HELLO)
            return answer(TlsHelloResult::malformed);
        if (message.size() >= HANDSHAKE_HEADER) {
            const std::size_t body = be24(message.substr(1, 3));
            if (body > TLS_HELLO_MESSAGE_MAX - HANDSHAKE_HEADER)
                return answer(TlsHelloResult::too_large);
            // Bytes after the hello in its last record are not the
            // hello's business; the answer does not wait for them.
            if (message.size() >= HANDSHAKE_HEADER + body)
                return client_hello_parse(std::string_view(message).substr(HANDSHAKE_HEADER, body));
        }
        if (payload.size() < length) return answer(TlsHelloResult::need_more);
    }
}
