#include "http/misc.h"

// Before any <fcntl.h>: its GNU LOCK_RW macro would clash with Section::LOCK_RW.
#include "net/general.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/filebuf.h"
#include "logging/log.h"
#include "runtime/mem.h"

namespace {

constexpr size_t URL_CREATE_MAX = 1023;
constexpr size_t URL_PATH_MAX = 2047;
constexpr size_t CREDENTIAL_MAX = 128;
constexpr size_t VARIABLE_SPAN = 63;  // a name and its closing "@" lie within this many bytes

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Text up to its first NUL: the parsers here read C-string semantics.
std::string_view until_nul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

std::string lower(std::string_view text) {
  std::string out(text);
  string_tolower(out);
  return out;
}

// Reads "user:password" (each 1..128 characters, the password cut at 128)
// into url; false when either part cannot be read.
bool parse_credentials(std::string_view cred, URL& url) {
  size_t colon = cred.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > CREDENTIAL_MAX) return false;
  std::string_view pass = cred.substr(colon + 1);
  if (pass.empty()) return false;
  url.username = std::string(cred.substr(0, colon));
  url.password = std::string(pass.substr(0, CREDENTIAL_MAX));
  return true;
}

// Reads "host:port[/path]" into url; false for a port that is not a decimal
// number of at most 65535 followed by "/" or the end.
bool parse_host_port(std::string_view auth, size_t colon, URL& url) {
  url.host = std::string(auth.substr(0, colon));
  size_t i = colon + 1;
  long port = 0;
  if (i >= auth.size() || !is_digit(auth[i])) return false;
  for (; i < auth.size() && is_digit(auth[i]); i++) {
    port = port * 10 + (auth[i] - '0');
    if (port > 65535) return false;
  }
  url.port = static_cast<int>(port);
  if (i == auth.size()) {
    url.file = "/";
    return true;
  }
  if (auth[i] != '/') return false;
  url.file = url_path_fix(auth.substr(i));
  return true;
}

}  // namespace

// ---------------------------------------------------------------- URLs

std::unique_ptr<URL> url_parse(std::string_view input) {
  std::string_view text = until_nul(input);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 < 2) return nullptr;
  auto url = std::make_unique<URL>();
  url->protocol = lower(text.substr(0, colon));
  std::string_view rest = text.substr(std::min(text.size(), colon + 3));

  size_t stop = rest.find_first_of("/@");
  if (stop != std::string_view::npos && rest[stop] == '@') {
    if (!parse_credentials(rest.substr(0, stop), *url)) return nullptr;
    rest = rest.substr(stop + 1);
  }
  size_t port_colon = rest.find(':');
  if (port_colon != std::string_view::npos) {
    if (!parse_host_port(rest, port_colon, *url)) return nullptr;
  } else {
    size_t slash = rest.find('/');
    url->host = std::string(rest.substr(0, slash));
    url->file = slash == std::string_view::npos ? "/" : url_path_fix(rest.substr(slash));
    url->port = protocol_port(url->protocol);
  }
  url_strip(url->host);
  string_tolower(url->host);
  return url;
}

std::string url_create(const URL& url) {
  std::string out = url.protocol + "://" + url.host + ":" + std::to_string(url.port) + url.file;
  if (out.size() > URL_CREATE_MAX) out.resize(URL_CREATE_MAX);
  return out;
}

int urlcmp(const URL& a, const URL& b) {
  if (a.username && b.username && *a.username != *b.username) return 0;
  if (a.password && b.password && *a.password != *b.password) return 0;
  if (a.port != b.port) return 0;
  if (strcasecmp(a.protocol.c_str(), b.protocol.c_str()) != 0) return 0;
  if (strcasecmp(a.host.c_str(), b.host.c_str()) != 0) return 0;
  return a.file == b.file ? 1 : 0;
}

std::string url_path_fix(std::string_view path) {
  std::string out(until_nul(path).substr(0, URL_PATH_MAX));
  size_t hash = out.find('#');
  if (hash != std::string::npos) out.resize(hash);
  url_strip(out);
  return out;
}

void url_strip(std::string& text) {
  std::erase_if(text, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x21 || u > 0x7f;
  });
}

std::string url_encode(std::string_view text, int max) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  size_t n = max < 0 ? text.size() : std::min(text.size(), static_cast<size_t>(max));
  for (size_t i = 0; i < n && text[i]; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isalnum(c) || (c >= '+' && c <= '9') || c >= 0x80) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view text, int max) {
  size_t n = max < 0 ? text.size() : std::min(text.size(), static_cast<size_t>(max));
  text = until_nul(text.substr(0, n));
  // Most texts (host names) hold nothing to decode.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; })) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 1 < text.size()) {
      size_t digits = std::min<size_t>(2, text.size() - i - 1);
      int value = 0;
      for (size_t k = 0; k < digits && hex_value(text[i + 1 + k]) >= 0; k++)
        value = value * 16 + hex_value(text[i + 1 + k]);
      if (value == 0) break;  // a decoded NUL ends the text
      out += static_cast<char>(value);
      i += digits;
    } else {
      out += c;
    }
  }
  return out;
}

int protocol_port(std::string_view protocol) {
  // Compared in place: this runs for every request parsed and sent.
  auto is = [protocol](std::string_view lower_name) {
    return protocol.size() == lower_name.size() &&
           std::equal(protocol.begin(), protocol.end(), lower_name.begin(),
                      [](char a, char b) { return ascii_lower(a) == b; });
  };
  if (is("http")) return 80;
  if (is("ftp")) return 21;
  return 0;
}

std::string path_to_url(std::string_view path) {
  std::string out;
  if (!path.empty() && path[0] == '/') out = "<a href=\"/\">/</a>";
  size_t pos = 0;
  while (pos < path.size()) {
    size_t start = path.find_first_not_of('/', pos);
    if (start == std::string_view::npos) break;
    size_t end = std::min(path.find('/', start), path.size());
    // Paths come from clients: escaped so a name cannot inject markup.
    std::string href = string_to_html(path.substr(0, end), 0, 0);
    std::string name = string_to_html(path.substr(start, end - start), 0, 0);
    out += "<a href=\"" + href + "\">" + name + "/</a>";
    pos = end;
  }
  return out;
}

// ---------------------------------------------------------------- text

void s_strncpy(char* dst, const char* src, size_t n) {
  if (n == 0) return;
  size_t len = n < 2 ? 0 : strnlen(src, n - 1);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

void s_strncat(char* dst, const char* src, size_t n) {
  if (n == 0) return;
  size_t have = strnlen(dst, n - 1);
  s_strncpy(dst + have, src, n - have);
}

size_t s_strnlen(const char* text, size_t n) { return text ? strnlen(text, n) : 0; }

const char* s_strcasestr(const char* text, const char* word) {
  if (!text || !word) return nullptr;
  size_t len = strlen(word);
  for (const char* p = text;; p++) {
    if (strncasecmp(p, word, len) == 0) return p;
    if (!*p) return nullptr;
  }
}

void string_tolower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

std::vector<std::string> string_break(std::string_view text, char c) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(c, pos);
    if (start == std::string_view::npos) break;
    size_t end = std::min(text.find(c, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string array_merge(const std::vector<std::string>& array, char c) {
  std::string out;
  for (size_t i = 0; i < array.size(); i++) {
    if (i) out += c;
    out += array[i];
  }
  return out;
}

bool isip(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      dots++;
    else if (!is_digit(c))
      return false;
  }
  return dots == 3;
}

bool isempty(const char* text, size_t n) {
  for (size_t i = 0; i < n && text[i]; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isprint(c) && c != ' ') return false;
  }
  return true;
}

std::string string_to_html(std::string_view text, int flags, int linelength) {
  static constexpr std::string_view PATTERN_CHARS = "';.?/\\[]{}()+*|$";
  std::string out;
  int run = 0;  // consecutive non-blank characters since the last break
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\n': out += (flags & HTML_BR) ? "<br>" : "\n"; break;
      case ' ': out += (flags & HTML_NBSP) ? "&nbsp;" : " "; break;
      default:
        if ((flags & HTML_REGEX) && PATTERN_CHARS.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    run = blank ? 0 : run + 1;
    if (flags == HTML_BR && linelength > 0 && run == linelength) {
      out += "<br>";
      run = 0;
    }
  }
  return out;
}

std::string string_to_html(std::string_view text, int flags) {
  return string_to_html(text, flags, general_section ? general_section->linelength_get() : 0);
}

std::vector<std::string> cmdline_parse(std::string_view input) {
  std::string_view text = until_nul(input);
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto keep = [&](char c) {
    if (word.size() < CMDLINE_WORD_MAX) word += c;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\') {
      in_word = true;
      if (i + 1 < text.size()) keep(text[++i]);
    } else if (quote) {
      if (c == quote)
        quote = 0;
      else
        keep(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      keep(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

void variables_parse(Variables& map, Filebuf& buf) {
  Filebuf out;
  const char* p = buf.data;
  size_t n = buf.size;
  size_t i = 0;
  while (i < n) {
    const void* at = std::memchr(p + i, '@', n - i);
    size_t next = at ? static_cast<size_t>(static_cast<const char*>(at) - p) : n;
    if (next > i) out.Add(p + i, static_cast<unsigned>(next - i));
    if (next == n) break;
    if (next + 1 < n && p[next + 1] == '@') {
      out.Add("@", 1);
      i = next + 2;
      continue;
    }
    size_t start = next + 1;
    size_t span = std::min(VARIABLE_SPAN, n - start);
    const void* close = span ? std::memchr(p + start, '@', span) : nullptr;
    size_t end = close ? static_cast<size_t>(static_cast<const char*>(close) - p) : start + span;
    std::string name(p + start, end - start);
    const std::string& value = map[name];
    if (!name.empty() && !value.empty()) out.Add(value);
    i = std::min(end + 1, n);
  }
  buf.Swap(&out);
}

// ---------------------------------------------------------------- numbers

double s_filesize(uint64_t n, char* unit) {
  double v = static_cast<double>(n);
  char u;
  if (n > 0x3FFFFFFF) {
    u = 'G';
    v /= 1073741824.0;
  } else if (n > 0xFFFFF) {
    u = 'M';
    v /= 1048576.0;
  } else if (n < 1024) {
    u = 'B';
  } else {
    u = 'K';
    v /= 1024.0;
  }
  if (unit) *unit = u;
  return v;
}

const char* unit_to_string(char unit) {
  switch (unit) {
    case 'G': return "GB";
    case 'M': return "MB";
    case 'K': return "KB";
    default: return "B";
  }
}

std::string filesize(uint64_t n) {
  char unit;
  double v = s_filesize(n, &unit);
  char text[64];
  snprintf(text, sizeof(text), "%.1f %s", v, unit_to_string(unit));
  return text;
}

// ---------------------------------------------------------------- times

long gmtoffset = 0;

int64_t timeval_diff_us(const timeval& a, const timeval& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval& a, const timeval& b) { return timeval_diff_us(a, b) / 1000; }

int timeval_cmp(const timeval& a, const timeval& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

std::string timeval_to_string(const timeval& t) {
  char text[64];
  long s = t.tv_sec;
  snprintf(text, sizeof(text), "%.2ld:%.2ld:%.2ld.%.2ld", s / 3600, (s % 3600) / 60, s % 60,
           static_cast<long>(t.tv_usec / 10000));
  return text;
}

long gmtoffset_compute(time_t now) {
  // localtime_r(now + offset) must show the UTC fields of now: the offset is
  // minus the zone's distance from UTC at that time, daylight saving included.
  struct tm local {};
  if (!localtime_r(&now, &local)) return 0;
  return -local.tm_gmtoff;
}

long gmtoffset_init() {
  gmtoffset = gmtoffset_compute(time(nullptr));
  return gmtoffset;
}

time_t utc_time(time_t* out) {
  time_t t = time(nullptr) + gmtoffset;
  if (out) *out = t;
  return t;
}

// ---------------------------------------------------------------- encodings

std::string md5_string(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr))
    QV_CHECK(!"MD5 digest failed");
  std::string out;
  static constexpr char HEX[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; i++) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

namespace {
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  const char* p = static_cast<const char*>(std::memchr(BASE64, c, 64));
  return p ? static_cast<int>(p - BASE64) : -1;
}
}  // namespace

std::string to64frombits(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < n) v |= bytes[i + 1] << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += BASE64[(v >> 18) & 63];
    out += BASE64[(v >> 12) & 63];
    out += i + 1 < n ? BASE64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? BASE64[v & 63] : '=';
  }
  return out;
}

int from64tobits(std::string& out, std::string_view input) {
  std::string_view text = until_nul(input);
  out.clear();
  if (text.starts_with("+ ")) text.remove_prefix(2);
  size_t i = 0;
  while (i < text.size() && text[i] != '\r') {
    int vals[4];
    int count = 0;
    bool pad = false;
    for (int k = 0; k < 4 && i < text.size() && text[i] != '\r'; k++, i++) {
      if (text[i] == '=') {
        pad = true;
        continue;
      }
      int v = base64_value(text[i]);
      if (v < 0 || pad) return -1;
      vals[count++] = v;
    }
    if (count >= 2) out += static_cast<char>(vals[0] << 2 | vals[1] >> 4);
    if (count >= 3) out += static_cast<char>((vals[1] & 15) << 4 | vals[2] >> 2);
    if (count == 4) out += static_cast<char>((vals[2] & 3) << 6 | vals[3]);
    if (pad) break;
  }
  return static_cast<int>(out.size());
}

// ---------------------------------------------------------------- FTP

unsigned mode_parse(std::string_view text) {
  if (text.size() < 10) return 0;
  static constexpr unsigned BITS[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
  unsigned mode = 0;
  for (int i = 0; i < 9; i++)
    if (text[i + 1] == "rwxrwxrwx"[i]) mode |= BITS[i];
  if (text[3] == 's') mode |= 04000 | 0100;
  if (text[6] == 'S') mode |= 02000 | 010;
  if (text[9] == 't') mode |= 01000 | 01;
  return mode;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view input) {
  std::string_view text = until_nul(input);
  int num[6];
  size_t i = 0;
  for (int k = 0; k < 6; k++) {
    if (k > 0) {
      if (i >= text.size() || text[i] != ',') return std::nullopt;
      i++;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
    int v = 0;
    for (; i < text.size() && is_digit(text[i]); i++) {
      v = v * 10 + (text[i] - '0');
      if (v > 255) return std::nullopt;
    }
    num[k] = v;
  }
  if (i < text.size() && text[i] == ',') return std::nullopt;  // more than six numbers
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(static_cast<uint32_t>(num[0]) << 24 | num[1] << 16 | num[2] << 8 | num[3]);
  addr.sin_port = htons(static_cast<uint16_t>(num[4] * 256 + num[5]));
  return addr;
}

std::string ftpport_create(const sockaddr_in& address) {
  uint32_t a = ntohl(address.sin_addr.s_addr);
  uint16_t p = ntohs(address.sin_port);
  char text[64];
  snprintf(text, sizeof(text), "%u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
           p >> 8, p & 255);
  putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
  return text;
}

const char* error_to_template(int code) {
  switch (code) {
    case -4: return "badauth";
    case -3: return "nodns";
    case -2: return "noconnect";
    default: return "unknown";
  }
}

