// HTTP message header record: parsing of request and response header
// blocks, serialisation back to text, and the helpers built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"  // HeaderPtr

struct CONNECTION_T;
class Filebuf;

// An owned text field; std::nullopt means the header is absent.
using HeaderText = std::optional<std::string>;

// Limits: the parsers cut over-long input to these. Heads beyond them are
// refused by the proxy: response heads (http/response_framing.h) and a
// client's request head, before it is parsed (http/request_head.h).
constexpr std::size_t HEADER_BLOCK_MAX = 81917;  // bytes read for one header block
constexpr std::size_t HEADER_AREA_SIZE = 81920;  // collection area of header_get
constexpr std::size_t HEADER_LINE_MAX = 16384;   // characters kept of one header line
constexpr std::size_t HEADER_METHOD_MAX = 23;
constexpr std::size_t HEADER_URL_MAX = 2047;
constexpr std::size_t HEADER_VERSION_MAX = 9;
constexpr std::size_t HEADER_CREDENTIAL_MAX = 128;   // URL user and password, each
constexpr std::size_t HEADER_STATUS_LINE_MAX = 255;  // first response line incl. its LF

// Values of HEADER::type.
constexpr int HEADER_CONNECT = 0;      // CONNECT request
constexpr int HEADER_RESPONSE = 1;     // HTTP response
constexpr int HEADER_PROXY_FORM = 2;   // request with an absolute URL
constexpr int HEADER_ORIGIN_FORM = 3;  // request with a path only
constexpr int HEADER_ICAP_REQUEST = 4;
constexpr int HEADER_ICAP_RESPONSE = 5;
constexpr int HEADER_ICAP_RESPONSE2 = 6;

// Bits of HEADER::flags.
constexpr int HEADER_FILTERED = 0x1;           // filtered_headers is written instead of headers
constexpr int HEADER_HAS_LENGTH = 0x2;         // content_length is meaningful
constexpr int HEADER_DEFAULT_PORT = 0x4;       // the request URL named no port
constexpr int HEADER_HAS_AUTH = 0x8;           // credentials or a challenge are present
constexpr int HEADER_BODY_PENDING = 0x100000;  // request body not relayed yet

// Kinds of serialisation (header_send_filebuf, header_send).
constexpr int HEADER_KIND_TO_SERVER = 0;  // request straight to the origin server
constexpr int HEADER_KIND_TO_PROXY = 1;   // request to an upstream proxy
constexpr int HEADER_KIND_TO_CLIENT = 2;  // response to the client

// Largest body length the proxy frames by its Content-Length: bodies are
// moved and counted in ssize_t. A longer announced length is not trusted.
constexpr std::uint64_t BODY_LENGTH_MAX = INT64_MAX;

// One header line of a message.
struct HTTP_HEADER {
    int forward = 1;    // 1: written back when serialising; 0: held by a HEADER field
    std::string name;   // as received
    std::string value;  // after the colon and leading spaces
};

using HeaderList = std::vector<HTTP_HEADER>;

// A parsed HTTP message header. The well-known headers are lifted into
// fields; every line is also kept, in arrival order, in `headers`.
struct HEADER {
    HeaderText raw;
    HeaderText url;
    int type = 0;
    int version = 0;  // 0 HTTP/0.9, 1 other, 2 HTTP/1.1
    int port = 0;
    int code = -1;
    std::uint64_t content_length = 0;  // at most BODY_LENGTH_MAX
    int chunked = 0;
    int keep_alive = -1;        // -1 not stated, 0 close, 1 keep-alive
    int proxy_keep_alive = -1;  // same, from Proxy-Connection
    HeaderText username;
    HeaderText password;
    HeaderText method;
    HeaderText protocol;
    HeaderText host;
    HeaderText file;
    HeaderText referer;
    HeaderText user_agent;
    HeaderText location;
    HeaderText content_type;
    HeaderText content_encoding;
    HeaderText accept_encoding;
    HeaderText www_authenticate;
    HeaderText authorization;
    HeaderText range;
    HeaderText proxy_authenticate_value;
    HeaderText proxy_authorization;
    HeaderText host_header;
    HeaderText mime;
    HeaderText cache_control;
    HeaderText expires;
    HeaderText if_modified_since;
    HeaderText last_modified;
    HeaderText warning;
    HeaderText age;
    HeaderText x_cache;
    HeaderText x_forwarded_for;
    HeaderText via;
    HeaderText encapsulated;
    HeaderList headers;
    HeaderList filtered_headers;
    int flags = 0;
};

// Reason phrase written in status lines; "Unknown" for unlisted codes.
const char* code_to_error(int code);

HeaderPtr header_new();
// Releases the record (null allowed) and leaves `h` null.
inline void http_header_free(HeaderPtr& h) {
    h.reset();
}
// Deep copy; null for a null argument.
HeaderPtr http_header_dup(const HEADER* h);

// Parsers. The text is read up to its first NUL. Null when malformed.
HeaderPtr http_header_parse_request(std::string_view text);
HeaderPtr http_header_parse_response(std::string_view text);
// Parses the header lines after the first line of `text` into `h`.
void http_header_list_parse(HEADER* h, std::string_view text);
// Rebuilds `url` from protocol, host, port and file.
void header_complete(HEADER* h);
// Length of the header block in `text`, at most `max`.
std::size_t header_length(std::string_view text, std::size_t max);
// True when the three bytes before buf[n] (and buf[n] itself) are CR, LF or NUL.
bool detect_end_of_headers(const char* buf, std::size_t n);
// 1 if the text begins with "HTTP/", else 3.
int header_type(const char* text, std::size_t len);

// What serialisation needs to know about the connection; filled from a
// CONNECTION_T by header_send_filebuf.
struct HeaderSendContext {
    int* keepalive_client = nullptr;  // cleared for responses without a length
    int keepalive_server = -1;
    int client_request_type = -1;  // type of the client's request, -1 none
    // Proxy-Authorization of a request to an upstream proxy: the peer's own
    // credentials when set, else the client's (only for a peer that takes
    // them), else none.
    const HeaderText* conn_proxy_authorization = nullptr;
    const HeaderText* request_proxy_authorization = nullptr;
    CONNECTION_T* conn = nullptr;  // handed to the cookie filter
};

// Cookie filter hook, set once at start-up by the cookie filter.
// direction: 0 request, 1 response. Returns -1 to drop the line, 1 with
// `rebuilt` set to write "name: rebuilt", 0 when the value holds no cookie.
using CookieFilterHook = std::function<int(int direction, CONNECTION_T* conn,
                                           const HTTP_HEADER& line, std::string& rebuilt)>;
void header_cookie_hook_set(CookieFilterHook hook);

// Clears the field that holds the value of header lines named `name` (a
// text field such as User-Agent or Referer, Content-Type, X-Cache), so that
// a line the header filter removes is not written from its field either.
// True also for names without a field. False for the lines the proxy writes
// itself to frame the message or keep the connection (Content-Length,
// Transfer-Encoding, Connection, Proxy-Connection, Keep-Alive) and Host:
// those stay.
bool header_field_clear(HEADER& h, std::string_view name);

// Appends the header text of `h` for `kind` to `out`.
void header_serialise(std::string& out, HEADER& h, HeaderSendContext& ctx, int kind);

// The header text with every line named `name` removed (case-insensitive,
// blanks around the name ignored).
std::string header_text_without(std::string_view text, std::string_view name);

// Header text as received with the value of every Proxy-Authorization line
// replaced by "(hidden)", for pages that show a request's header: the
// client's proxy credentials never reach a page.
std::string header_text_without_proxy_credentials(std::string_view raw);
// Removes the Proxy-Authorization field and its lines; in the received text
// (which external programs and profile rules read) the value is hidden as
// header_text_without_proxy_credentials does.
void header_remove_proxy_credentials(HEADER& h);

// A 401 (www) or 407 response header with Negotiate/NTLM (negotiate) and
// Basic challenges.
HeaderPtr auth_header(bool www, bool negotiate, const char* realm);
// Sets If-Modified-Since from a stored modification time (already shifted
// to the GMT convention).
void conditional_header(HEADER* h, std::time_t modified);
