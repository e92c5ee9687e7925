// Configuration synchronisation: a slave fetches its master's configuration
// document ("/xml" of the master's web interface) every `syncinterval`
// seconds and takes the chosen sections over; a configuration path that is
// a URL is loaded the same way. Both use the small internal HTTP client
// `http_fetch`.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/header.h"
#include "net/socket.h"

// The result of http_fetch: the parsed response header and the whole body.
struct HTTPRESPONSE {
    HeaderPtr header;
    std::string body;
};
using HttpResponsePtr = std::unique_ptr<HTTPRESPONSE>;

// Fetches an http or https URL with GET. `headers` are the request's
// header lines (a default User-Agent when empty); a user name and password
// in the URL are sent as Basic credentials. An https server must prove its
// name by the system store plus `trust` (or present the pinned
// certificate) before anything is sent. Null when the URL does not parse,
// the connection or the verification fails or no parseable response
// arrives within 60 seconds.
HttpResponsePtr http_fetch(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const TlsTrust& trust = {});
inline void httpresponse_free(HttpResponsePtr& response) {
    response.reset();
}

// The master's Last-Modified ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds
// since the epoch; -1 when it does not parse.
time_t config_sync_date_parse(const std::string& text);

// One synchronisation attempt (periodic job; the argument is not used).
// Does nothing unless the process is a slave.
void config_sync(void* unused);
// The attempt at start-up: the same, but the whole fetch (connection and
// response) waits at most the connect time-out, so a silent master cannot
// hold the start-up; the periodic job syncs later.
void config_sync_startup();

// Loads the configuration from an http URL (config_load's URL paths).
bool config_url_load(const std::string& url, int clear);

// Reads the master's interface credentials ("user:password" on the first
// line) from the file named by QUARVELIN_MASTER_CREDENTIALS_FILE. The file
// must not be readable or writable by group or others; otherwise it is
// refused with a log line. Also reads what an https master is trusted by:
// QUARVELIN_MASTER_CA_FILE (further authorities) or
// QUARVELIN_MASTER_FINGERPRINT (the SHA-256 of its certificate). Call once
// at start-up, before privileges drop.
void config_sync_credentials_load();

// Whether a slave takes section `name` over: named by -S when -S is given,
// never when -E names it. The sections that run programs ("external" and
// "templates") are taken only when -S names them, so a master, or whatever
// answers in its place, cannot make slaves run programs by default.
bool config_sync_section_taken(const std::string& name);
