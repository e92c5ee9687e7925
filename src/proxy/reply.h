// Replies the proxy writes itself (its pages, resources and redirects),
// sent whole with their length. A HEAD request gets the same head, the
// Content-Length included, and no body.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/connection.h"

// Header lines of a reply, sent in order after the standard ones.
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends a reply of our own: `status`, Content-Type `content_type` (none
// when empty), the Content-Length of `body` (without it, `with_length`
// false, the client connection closes after the body) and `headers`; the
// body follows unless the request is HEAD. The log record takes the status,
// the body's size and the type. Nothing is sent once the client is gone.
void reply_send(CONNECTION_T* conn, int status, const std::string& content_type,
                const std::string& body, const ReplyHeaders& headers = {}, bool with_length = true);

// One of our HTML pages: 200, "text/html", "Cache-Control: no-cache".
void page_reply(CONNECTION_T* conn, const std::string& page);

// A 302 to `location` with Content-Length 0 and `headers`. The log record
// is the caller's. Nothing is sent once the client is gone.
void redirect_reply(CONNECTION_T* conn, const std::string& location,
                    const ReplyHeaders& headers = {});

// The status line of an answer to `conn`'s request carrying `status`. A
// 2xx answer to a CONNECT tells the client its tunnel is open, so a CONNECT
// that is refused before then shows `logged_status` (the refusal's, as the
// log records it), else `status` when that is no 2xx, else 403.
int refusal_status(const CONNECTION_T* conn, int status, int logged_status);

// A page of the proxy's own, used while no template area is present: an
// HTML page titled `title` with `text` below its heading, sent with
// `status` (refusal_status for a CONNECT). Returns 0 when nothing was sent
// (the client is gone), else 1.
int builtin_page(const std::string& title, CONNECTION_T* conn, int status, const char* text);

// Sends template `name` through template_sender (or the plain built-in
// page); returns 1 when a page was sent.
int template_send(const std::string& name, CONNECTION_T* conn, int status);
