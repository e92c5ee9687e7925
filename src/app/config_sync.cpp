#include "app/config_sync.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "config/section.h"
#include "config/xml.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/unique_fd.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"

namespace {

constexpr const char* DEFAULT_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
constexpr int CONNECT_TIMEOUT = 10;              // seconds
constexpr int RESPONSE_TIMEOUT = 60;             // seconds for the whole response
constexpr std::size_t RESPONSE_MAX = 64u << 20;  // a configuration is never this large
constexpr int LOG_SYNC_ERROR = LOG_ERRORS | LOG_SYNC;

// The master's interface credentials, read once at start-up. Never logged.
std::string master_user, master_password;
// What an https master is trusted by, read once at start-up.
TlsTrust master_trust;
// Sections whose entries run programs on the slave.
constexpr const char* PROGRAM_SECTIONS[] = {"external", "templates"};

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Sends the whole request: written now or queued, then flushed.
bool send_all(Socket& sock, const std::string& text) {
    if (sock.Write(text.data(), static_cast<int>(text.size())) < 0) return false;
    sock.Flush();
    return sock.closed == 0;
}

// Whether `raw` holds a whole response whose header gives its length, so
// a server that keeps the connection open is not waited for.
bool complete_by_length(const std::string& raw) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = raw.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    char* stop = nullptr;
    unsigned long long length = std::strtoull(head.c_str() + at + 17, &stop, 10);
    return stop != head.c_str() + at + 17 && raw.size() - (end + 4) >= length;
}

using Clock = std::chrono::steady_clock;

// Reads until the server closes or the announced length arrived; false on
// a read error, a response beyond the size cap, or `deadline` passing first.
bool read_all(Socket& sock, std::string& out, Clock::time_point deadline) {
    char buf[16384];
    while (out.size() < RESPONSE_MAX) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int n = sock.ReadWithin(buf, sizeof buf, static_cast<int>(left.count()));
        // A TLS record that arrived only in part: wait for the rest.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return false;
        // Nothing read: the end of the stream, unless the wait ran out.
        if (n == 0) return Clock::now() < deadline;
        out.append(buf, static_cast<std::size_t>(n));
        if (complete_by_length(out)) return true;
    }
    return false;
}

// The body after the header, cut to Content-Length when one was given.
std::string body_of(const std::string& raw, std::size_t head_end, const HEADER& h) {
    std::string body = raw.substr(head_end);
    bool has_length = false;
    for (const HTTP_HEADER& line : h.headers)
        if (strcasecmp(line.name.c_str(), "Content-Length") == 0) has_length = true;
    if (has_length && body.size() > h.content_length) body.resize(h.content_length);
    return body;
}

// How long a fetch may wait: for the connection, and for the whole
// response (counted from the start of the fetch when `whole` is set,
// otherwise from the connection).
struct FetchWaits {
    int connect_seconds = CONNECT_TIMEOUT;
    int response_seconds = RESPONSE_TIMEOUT;
    bool whole = false;
};

HttpResponsePtr fetch(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const TlsTrust& trust, FetchWaits waits) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<URL> u = url_parse(url);
    if (!u || (u->protocol != "http" && u->protocol != "https") || u->host.empty()) return nullptr;
    const bool tls = u->protocol == "https";
    UniqueFd fd(net_connect(u->host.c_str(), u->port, waits.connect_seconds));
    if (fd.get() < 0) {
        (void)fd.release();  // a NET_CONNECT_* result, not a descriptor
        return nullptr;
    }
    Socket sock(fd.release());
    // Nothing, not even the request line, goes out before the server has
    // proved who it is.
    // At start-up the handshake shares the whole fetch's time.
    const int handshake_ms =
        waits.whole ? static_cast<int>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              start + std::chrono::seconds(waits.response_seconds) - Clock::now())
                              .count())
                    : Socket::TLS_HANDSHAKE_MS;
    if (tls && !sock.Encrypt(1, u->host, trust, nullptr, handshake_ms)) return nullptr;
    // HTTP/1.0 with a close: the body ends with the connection, so no
    // chunked coding needs undoing and nothing is left to pool.
    std::string request = "GET " + u->file + " HTTP/1.0\r\nHost: " + u->host;
    if (u->port != (tls ? 443 : 80)) request += ":" + std::to_string(u->port);
    request += "\r\n";
    if (headers.empty()) request += std::string("User-Agent: ") + DEFAULT_USER_AGENT + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (u->username)
        request += "Authorization: Basic " +
                   base64(url_decode(*u->username) + ":" + url_decode(u->password.value_or(""))) +
                   "\r\n";
    request += "Connection: close\r\n\r\n";
    if (!send_all(sock, request)) return nullptr;
    std::string raw;
    const Clock::time_point deadline =
        (waits.whole ? start : Clock::now()) + std::chrono::seconds(waits.response_seconds);
    if (!read_all(sock, raw, deadline)) return nullptr;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return nullptr;
    head_end += 4;
    auto response = std::make_unique<HTTPRESPONSE>();
    response->header = http_header_parse_response(std::string_view(raw).substr(0, head_end));
    if (!response->header || response->header->code <= 0) return nullptr;
    response->body = body_of(raw, head_end, *response->header);
    return response;
}

}  // namespace

HttpResponsePtr http_fetch(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const TlsTrust& trust) {
    return fetch(url, headers, trust, FetchWaits{});
}

namespace {

void credentials_file_load() {
    const char* path = std::getenv("QUARVELIN_MASTER_CREDENTIALS_FILE");
    if (path == nullptr || *path == '\0') return;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        putlog(LOG_SYNC_ERROR, "master credentials file %s cannot be read", path);
        return;
    }
    // A secret others can read is no secret: refuse it rather than use it.
    if ((st.st_mode & 077) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        putlog(LOG_SYNC_ERROR, "master credentials file %s is open to others: not used", path);
        return;
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        putlog(LOG_SYNC_ERROR, "master credentials file %s holds no user:password line", path);
        return;
    }
    master_user = line.substr(0, colon);
    master_password = line.substr(colon + 1);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

void config_sync_credentials_load() {
    credentials_file_load();
    master_trust.ca_file = environment("QUARVELIN_MASTER_CA_FILE");
    master_trust.fingerprint = environment("QUARVELIN_MASTER_FINGERPRINT");
    const Settings& s = settings();
    if (s.slave != 0 && s.master_tls == 0 && !master_user.empty())
        putlog(LOG_WARNINGS | LOG_SYNC,
               "the master's credentials go over plain HTTP: give -M https://%s:%d to protect them",
               s.masterhost.c_str(), s.masterport);
}

namespace {

// Comma separated names, compared ignoring case.
bool list_names(const std::string& list, const std::string& name) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty() && strcasecmp(item.c_str(), name.c_str()) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool program_section(const std::string& name) {
    for (const char* program : PROGRAM_SECTIONS)
        if (strcasecmp(program, name.c_str()) == 0) return true;
    return false;
}

void sync_failed() {
    putlog(LOG_SYNC_ERROR, "failed to syncronize with master");
}

}  // namespace

time_t config_sync_date_parse(const std::string& text) {
    tm t{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %T GMT", &t);
    if (end == nullptr) return -1;
    // The date is in UTC: mktime would read the fields as local time.
    return timegm(&t);
}

bool config_sync_section_taken(const std::string& name) {
    const Settings& s = settings();
    if (program_section(name) && !list_names(s.syncsections, name)) return false;
    if (!s.syncsections.empty() && !list_names(s.syncsections, name)) return false;
    return !list_names(s.nosyncsections, name);
}

namespace {

// One synchronisation attempt, the fetch's waits bounded by `waits`.
void sync_attempt(FetchWaits waits) {
    const Settings& s = settings();
    const char* host = s.masterhost.c_str();
    const int port = s.masterport;
    const std::string url = std::string(s.master_tls ? "https" : "http") + "://" + s.masterhost +
                            ":" + std::to_string(port) + "/" + std::string(INTERFACE_HOST) + "/xml";
    std::vector<std::pair<std::string, std::string>> headers = {{"User-Agent", DEFAULT_USER_AGENT}};
    if (!master_user.empty())
        headers.emplace_back("Authorization",
                             "Basic " + base64(master_user + ":" + master_password));
    HttpResponsePtr response = fetch(url, headers, master_trust, waits);
    if (!response) {
        putlog(LOG_SYNC_ERROR, "No Response from %s:%d", host, port);
        return sync_failed();
    }
    if (response->header->code != 200) {
        putlog(LOG_SYNC_ERROR, "%s:%d responded with %d", host, port, response->header->code);
        return sync_failed();
    }
    const HeaderText& modified = response->header->last_modified;
    time_t master_time = modified ? config_sync_date_parse(*modified) : -1;
    if (master_time == -1) {
        putlog(LOG_SYNC_ERROR, "Cannot estimate last configuration update of %s", host);
        return sync_failed();
    }
    {
        std::lock_guard<std::mutex> hold(documentlock);
        if (master_time == documentsynctime) {
            putlog(LOG_DEBUG | LOG_SYNC, "already syncronized with %s:%d at %d", host, port,
                   static_cast<int>(master_time));
            return;
        }
    }
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_parse(response->body, error);
    if (!doc) {
        putlog(LOG_SYNC_ERROR, "invalid data recieved from %s:%d", host, port);
        return sync_failed();
    }
    putlog(LOG_SYNC, "syncronizing with %s:%d", host, port);
    // Every taken section is read and checked first; one flawed section
    // leaves all of them as they were.
    SectionLoadReport report;
    bool loaded =
        config_load_document_sections(1, std::move(doc), config_sync_section_taken, report);
    for (const std::string& name : report.flawed)
        putlog(LOG_SYNC_ERROR, "failed to syncronize section: %s ", name.c_str());
    if (!loaded) {
        putlog(LOG_SYNC_ERROR, "failed to synchronize local configuration file %s",
               s.configfile.c_str());
        return sync_failed();
    }
    for (const std::string& name : report.loaded)
        putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
    if (s.configfile.empty() || !config_save(s.configfile)) {
        putlog(LOG_SYNC_ERROR, "failed to synchronize local configuration file %s",
               s.configfile.c_str());
        return;
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", s.configfile.c_str());
    std::lock_guard<std::mutex> hold(documentlock);
    documentsynctime = master_time;
}

}  // namespace

void config_sync(void*) {
    if (settings().slave == 0) return;
    sync_attempt(FetchWaits{});
}

void config_sync_startup() {
    const Settings& s = settings();
    if (s.slave == 0) return;
    // A master that takes the connection and then says nothing must not
    // hold the start-up: the whole attempt gets the connect time-out, and
    // the node starts with its own file and syncs on the periodic job.
    sync_attempt(FetchWaits{
        .connect_seconds = CONNECT_TIMEOUT, .response_seconds = CONNECT_TIMEOUT, .whole = true});
    std::lock_guard<std::mutex> hold(documentlock);
    if (documentsynctime == 0 && s.syncinterval > 0)
        putlog(LOG_SYNC,
               "starting with the local configuration; the master is tried again in %d seconds",
               s.syncinterval);
}

namespace {

// The URL without its user name and password, for log lines.
std::string url_for_log(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t at = url.find('@', start);
    std::size_t slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

bool config_url_load(const std::string& url, int clear) {
    HttpResponsePtr response = http_fetch(url, {});
    if (!response || response->header->code != 200) {
        putlog(LOG_SYNC_ERROR, "cannot load configuration from %s", url_for_log(url).c_str());
        return false;
    }
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_parse(response->body, error);
    if (!doc) {
        putlog(LOG_SYNC_ERROR, "invalid data recieved from %s", url_for_log(url).c_str());
        return false;
    }
    SectionLoadReport report;
    return config_load_document_sections(
        clear, std::move(doc), [](const std::string&) { return true; }, report);
}
