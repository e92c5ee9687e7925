// The server name a client asks for in the TLS hello it sends first in a
// tunnel. The reader is pure and bounded: it looks only at the bytes given,
// reassembles a hello split over several handshake records, checks every
// length against what encloses it, and answers "need more" only while the
// bytes given are fewer than TLS_HELLO_INPUT_MAX, so a caller that reads
// into a buffer of that size always gets an answer before it is full.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Largest handshake record payload (the TLS plaintext limit, 2^14 bytes).
constexpr std::size_t TLS_RECORD_MAX = 16384;
// Largest ClientHello taken, with its 4-byte handshake header. Real hellos
// are a few hundred bytes to a few KiB; a larger one is refused as too large.
constexpr std::size_t TLS_HELLO_MESSAGE_MAX = 16384;
// Most records a ClientHello may be split over. Clients send it in one
// record, two when it is larger than a record; many small records are a
// way of hiding the name from a reader that looks only at the first.
constexpr std::size_t TLS_HELLO_RECORDS_MAX = 8;
// Record headers and the hello: the most bytes the reader ever waits for.
constexpr std::size_t TLS_HELLO_INPUT_MAX = TLS_HELLO_RECORDS_MAX * 5 + TLS_HELLO_MESSAGE_MAX;
// Longest server name (a DNS name in text form, without its trailing dot).
constexpr std::size_t TLS_SERVER_NAME_MAX = 253;

enum class TlsHelloResult {
    need_more,  // a beginning of a hello: read more bytes and ask again
    not_tls,    // not a TLS handshake record (another protocol, or SSL 2)
    too_large,  // a hello over the size or record-count caps
    malformed,  // TLS handshake records, but no well-formed ClientHello in
                // them, or a server name that is not a valid host name
    no_name,    // a complete ClientHello without a host_name server name
    name,       // a complete ClientHello naming a valid host
};

struct TlsHello {
    TlsHelloResult result = TlsHelloResult::need_more;
    // With `name` only: the host name, lower case, without a trailing dot.
    std::string name;
};

// Reads the bytes a client sent at the start of a tunnel, from the first
// byte on. The same bytes and any longer run of them give the same answer
// once it is not need_more; bytes after the hello are not looked at.
TlsHello tls_hello_parse(std::string_view bytes);
