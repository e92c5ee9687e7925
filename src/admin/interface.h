// The web administration interface: recognition of its requests is the
// pipeline's; this area serves them (dispatcher, login, page frame and menu,
// configuration pages, status pages, statistics and metrics).
#pragma once

#include <ctime>
#include <string>

#include "admin/cgi.h"
#include "proxy/pipeline.h"

// Makes the login key. Called once by the composition root at start-up.
void admin_init();

// Serves one request for the interface host.
void interface_handle_request(CONNECTION_T* conn);

// True when the request comes from a page of the interface: its Origin, or
// without one its Referer, names the interface's own origin (scheme "http",
// the host and the port the request was addressed to). Logs the refusal.
// Only such requests take parameters, so only they can change anything.
bool interface_check_origin(CONNECTION_T* conn);

// True if the client may see the pages; otherwise the login form has been
// appended to `page`. `set_cookie` receives a Set-Cookie value to send.
// Failed logins are braked per client address (login_brake): while the
// address is locked out a posted login is not checked, `locked_for` gets
// the seconds left and `page` says so instead of showing the form.
bool interface_login(CONNECTION_T* conn, const CGIMap& cgi, bool posted, std::string& set_cookie,
                     std::string& page, time_t& locked_for);

// Sends a complete page that is not wrapped in the interface frame: 200,
// "text/html", no caching, with its length; recorded in the log record.
void interface_send_response(CONNECTION_T* conn, const std::string& page);

// Diagnostic pages of the "headers" and "raw" URL commands (diagnostic.cpp).
void show_headers(CONNECTION_T* conn);
void show_raw(CONNECTION_T* conn, Filebuf& body);

// What a page handler gets besides the page and the parameters.
struct PageRequest {
    CONNECTION_T* conn;
    const CGIMap& cgi;
    bool may_change;  // a POST from a page of the interface: state may change
};
using PageHandler = void (*)(std::string& page, const PageRequest& req);

// Status and statistics pages (status.cpp).
void interface_page_connections(std::string& page, const PageRequest& req);
void interface_page_dnscache(std::string& page, const PageRequest& req);
void interface_page_pool(std::string& page, const PageRequest& req);
void interface_page_headers(std::string& page, const PageRequest& req);
void interface_page_log(std::string& page, const PageRequest& req);
void interface_page_stats(std::string& page, const PageRequest& req);
void interface_page_userstats(std::string& page, const PageRequest& req);
// The global counters in the Prometheus text exposition format.
std::string metrics_text();
