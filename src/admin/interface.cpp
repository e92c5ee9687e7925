#include "admin/interface.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/editor.h"
#include "admin/html.h"
#include "admin/login.h"
#include "config/section.h"
#include "http/encoding.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "http/time_util.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/general.h"
#include "net/network.h"
#include "runtime/settings.h"

namespace {

bool iprefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string view_of(const HeaderText& t) {
    return t ? *t : std::string();
}

// Every answer of the interface (see reply_send): sent whole and recorded
// in the log record. Without `with_length` the body ends with the
// connection.
void interface_reply(CONNECTION_T* conn, int status, const std::string& content_type,
                     const std::string& body, const ReplyHeaders& extra, bool with_length = true) {
    // A request body too large to buffer is still unread on the socket: the
    // connection cannot carry another request.
    if (conn->flags & FLAG_UNBUFFERED_UPLOAD) conn->keepalive_client = 0;
    reply_send(conn, status, content_type, body, extra, with_length);
}

std::string proxy_host_name() {
    if (!settings().proxyhost.empty()) return settings().proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// Scheme, host and port of a page, as browsers compare them.
struct WebOrigin {
    std::string scheme;
    std::string host;  // lower case; an IPv6 literal in brackets
    int port = 0;
    bool operator==(const WebOrigin&) const = default;
};

// The origin of an absolute URL or of an Origin value; nullopt for a text
// that is neither (also "null") or that carries credentials.
std::optional<WebOrigin> origin_of(std::string_view text) {
    const std::unique_ptr<URL> url = url_parse(text);
    if (!url || url->username || url->password || url->host.empty()) return std::nullopt;
    return WebOrigin{url->protocol, url->host, url->port};
}

// Whether a path-only request's Host names the proxy itself: an address
// literal, "localhost", the interface host or the proxy's host name.
bool proxy_own_host(const std::string& host) {
    if (host.front() == '[' || isip(host)) return true;
    for (const std::string& own :
         {std::string("localhost"), std::string(INTERFACE_HOST), proxy_host_name()})
        if (!own.empty() && strcasecmp(host.c_str(), own.c_str()) == 0) return true;
    return false;
}

// The origin the browser sees the interface's pages at: the URL of a
// proxy request (http://quarvelin.invalid, its port), else the Host of a
// path-only request (the proxy's own address as the browser typed it).
// The interface is served over plain HTTP only.
std::optional<WebOrigin> own_origin(const HEADER& request) {
    if (request.type == HEADER_PROXY_FORM && request.host && !request.host->empty() &&
        request.protocol && *request.protocol == "http")
        return WebOrigin{"http", *request.host,
                         request.port > 0 ? request.port : protocol_port("http")};
    if (!request.host_header || request.host_header->empty()) return std::nullopt;
    std::optional<WebOrigin> own = origin_of("http://" + *request.host_header + "/");
    // A name that is not the proxy's own may be a rebinding attacker's
    // (its page and the form would then share that origin).
    if (own && !proxy_own_host(own->host)) return std::nullopt;
    return own;
}

// The first header line named `name` (ignoring case), or null.
const HTTP_HEADER* first_line(const HEADER& request, const char* name) {
    for (const HTTP_HEADER& line : request.headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return &line;
    return nullptr;
}

// The Basic credentials of the request's Authorization header.
bool basic_credentials(const HEADER& request, std::string& user, std::string& password) {
    if (!request.authorization || !iprefix(*request.authorization, "Basic ")) return false;
    std::string coded = request.authorization->substr(6);
    while (!coded.empty() && coded.front() == ' ') coded.erase(0, 1);
    if (coded.empty() || coded.size() > 1024) return false;
    return basic_credentials_decode(coded, user, password);
}

bool login_configured(const CONNECTION_T* conn) {
    return !conn->interface_username.empty() && !conn->interface_password.empty();
}

bool credentials_fit(const CONNECTION_T* conn, const std::string& user,
                     const std::string& password) {
    // Both compared, always, so the time taken tells nothing.
    const bool u = constant_time_equal(user, conn->interface_username);
    const bool p = constant_time_equal(password, conn->interface_password);
    return u && p;
}

// The first request header line named exactly "Cookie".
std::string cookie_header(const HEADER& request) {
    for (const HTTP_HEADER& line : request.headers)
        if (line.name == "Cookie") return line.value;
    return std::string();
}

// Seconds the client must wait before its login attempts are heard again
// (0: it may try now).
time_t login_wait(const CONNECTION_T* conn) {
    return login_brake().wait_get(conn->client_ip, login_clock());
}

// Records a failed login attempt. The lock-out it may start is logged once
// per episode, not once per refused attempt.
void login_failed(const CONNECTION_T* conn) {
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface login failed",
           conn->client_ip.c_str());
    const LoginBrake::Failure failure = login_brake().failed(conn->client_ip, login_clock());
    if (failure.episode_start)
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP: %s] web interface login locked for %lld seconds after %u failed attempts; "
               "attempts are refused until then",
               conn->client_ip.c_str(), static_cast<long long>(failure.locked_for),
               failure.failures);
}

std::string locked_text(time_t wait) {
    return "Too many failed logins from your address: try again in " +
           std::to_string(static_cast<long long>(wait)) + " seconds.";
}

// Whether a non-HTML resource may be given: no login is configured, or the
// request carries the login's Basic credentials or a valid login cookie.
// Otherwise the refusal has been sent: 401, or 429 while the client's
// address is locked out after failed logins.
bool resource_allowed(CONNECTION_T* conn) {
    if (!login_configured(conn)) return true;
    const HEADER& request = *conn->request_header;
    if (login_token_verify(cookie_value_get(cookie_header(request), "login"),
                           conn->interface_username, conn->interface_password, time(nullptr)))
        return true;
    std::string user, password;
    const bool offered = basic_credentials(request, user, password);
    time_t wait = login_wait(conn);
    if (offered && wait == 0) {
        if (credentials_fit(conn, user, password)) {
            login_brake().succeeded(conn->client_ip);
            return true;
        }
        login_failed(conn);
        wait = login_wait(conn);
    }
    if (offered && wait > 0) {
        interface_reply(conn, 429, "text/plain", locked_text(wait) + "\n",
                        {{"Retry-After", std::to_string(static_cast<long long>(wait))},
                         {"Cache-Control", "no-cache"}});
        return false;
    }
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface resource without valid credentials",
           conn->client_ip.c_str());
    interface_reply(conn, 401, "text/plain", "Credentials required\n",
                    {{"WWW-Authenticate", "Basic realm=\"Quarvelin web interface\""},
                     {"Cache-Control", "no-cache"}});
    return false;
}

// ----------------------------------------------------------------- resources

void send_xml(CONNECTION_T* conn) {
    if (!resource_allowed(conn)) return;
    time_t synced;
    std::string text;
    {
        std::lock_guard<std::mutex> hold(documentlock);
        synced = documentsynctime;
        if (!document) document = std::make_unique<tinyxml2::XMLDocument>();
        if (!document->RootElement()) document->InsertEndChild(document->NewElement("quarvelin"));
        config_xml_build();
        text = xml_document_text(*document);
    }
    interface_reply(conn, 200, "text/xml", text,
                    {{"Last-Modified", http_date(synced)}, {"Cache-Control", "no-cache"}}, false);
}

// The directory cache as the LDAP section exports it (one user a line),
// wrapped as the text of an XML element. It names users and their groups,
// so it needs the login like the other resources.
void send_ldapcache(CONNECTION_T* conn) {
    if (!resource_allowed(conn)) return;
    const std::string cache = interface_pages.Document("ldapcache");
    const std::string element = cache.empty()
                                    ? "<ldapcache/>"
                                    : "<ldapcache>" + string_to_html(cache, 0, 0) + "</ldapcache>";
    interface_reply(conn, 200, "text/xml", "<?xml version=\"1.0\"?>\n" + element + "\n",
                    {{"Last-Modified", http_date(time(nullptr))}, {"Cache-Control", "no-cache"}});
    conn->keepalive_client = 0;
}

void send_metrics(CONNECTION_T* conn) {
    if (!resource_allowed(conn)) return;
    interface_reply(conn, 200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(),
                    {{"Cache-Control", "no-cache"}});
}

// A template by name, as block pages link their images and style sheets:
// open to every client. A program template runs a command on each request,
// so it is an interface action: it needs the interface permission and,
// when one is configured, the login.
void send_template(CONNECTION_T* conn, const std::string& name) {
    if (template_section && template_section->runs_program(conn, name)) {
        if (!(conn->permissions & PERM_INTERFACE)) {
            putlog(LOG_WARNINGS | LOG_SECURITY,
                   "[IP: %s] program template %s refused: no interface permission",
                   conn->client_ip.c_str(), name.c_str());
            refuse(conn, {.page = "noaccess",
                          .page_status = 403,
                          .logged_status = 403,
                          .filter = "interface",
                          .reason = "no interface permission"});
            return;
        }
        if (!resource_allowed(conn)) return;
    }
    template_send(name, conn, 200);
}

// -------------------------------------------------------------------- pages

void page_config(std::string& page, const PageRequest& req) {
    const CGIMap& cgi = req.cgi;
    const std::string& current = cgi.get("section");
    page +=
        "<tr><td align=\"center\"><table class=\"smalldialog\"><tr><td>"
        "<form action=\"config\" method=\"POST\">Select a Section to Configure <select "
        "name=\"section\">";
    for (const auto& [name, section] : Section::map)
        page += "<option value=\"" + html_attr(name) + "\"" + (name == current ? " selected" : "") +
                ">" + html_attr(section->comment_get()) + "</option>";
    page +=
        "</select> <input type=\"submit\" value=\"Show\"></form></td></tr><tr><td>"
        "<form action=\"config\" method=\"POST\">Search entries <input type=\"hidden\" "
        "name=\"section\" value=\"" +
        html_attr(current) + "\">Option <input type=\"text\" name=\"matchname\" value=\"" +
        html_attr(cgi.get("matchname")) +
        "\"> Value <input type=\"text\" name=\"matchvalue\" value=\"" +
        html_attr(cgi.get("matchvalue")) +
        "\"> <input type=\"submit\" value=\"Search\"></form>"
        "</td></tr></table></td></tr><tr><td><br></td></tr>\n";

    EntrySearch search(cgi.get("matchname"), cgi.get("matchvalue"));
    auto found = Section::map.find(current);
    Section* section = found == Section::map.end() ? nullptr : found->second;
    if (cgi.has_value("dialog")) {
        if (section) section_dialog(page, *section, cgi, {});
    } else if (!current.empty()) {
        if (!section) return;
        Messages errors;
        // Only a POST from our own pages acts; a link just shows the section.
        if (cgi.has_value("action") && req.may_change) errors = section_action(*section, cgi);
        if (!errors.empty() && cgi.has_value("subsection"))
            section_dialog(page, *section, cgi, errors);
        else
            section_interface(page, *section, errors, search);
    } else if (search.active()) {
        for (const auto& entry : Section::map) section_interface(page, *entry.second, {}, search);
    }
}

void message_row(std::string& page, std::string_view text) {
    page += "<tr><td align=\"center\"><table class=\"smalldialog\"><tr class=\"listhead\"><td>" +
            html_attr(text) + "</td></tr></table></td></tr>\n";
}

void file_form(std::string& page, std::string_view title, std::string_view action, bool overwrite) {
    page +=
        "<tr><td align=\"center\"><form action=\"" + std::string(action) +
        "\" method=\"POST\"><table class=\"bigdialog\"><tr class=\"listhead\"><td colspan=\"2\">" +
        std::string(title) +
        "</td></tr><tr><td>File</td><td><input type=\"text\" name=\"filename\" size=\"80\" "
        "value=\"" +
        html_attr(settings().configfile) + "\"></td></tr>";
    if (overwrite)
        page +=
            "<tr><td>Replace entries</td><td>yes <input type=\"radio\" name=\"overwrite\" "
            "value=\"yes\" checked> "
            "no <input type=\"radio\" name=\"overwrite\" value=\"no\"></td></tr>";
    page +=
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>"
        "</table></form></td></tr>\n";
}

void page_save(std::string& page, const PageRequest& req) {
    const std::string& filename = req.cgi.get("filename");
    if (!filename.empty() && req.may_change) {
        const bool ok = config_save(filename);
        putlog(LOG_REQUESTS, "web interface: configuration %s to %s", ok ? "saved" : "not saved",
               filename.c_str());
        message_row(page, ok ? "File saved" : "Saved failed");
        return;
    }
    file_form(page, "Save settings", "save", false);
}

void page_load(std::string& page, const PageRequest& req) {
    const std::string& filename = req.cgi.get("filename");
    if (!filename.empty() && req.may_change) {
        const bool ok = config_load(req.cgi.get("overwrite") == "yes" ? 1 : 0, filename);
        message_row(page, ok ? "File loaded" : "Load failed");
        return;
    }
    file_form(page, "Load settings", "load", true);
}

// A menu page another area draws (registered by its menu path), or a note
// that the area is not part of this build.
void page_of_area(std::string_view name, std::string& page, const PageRequest& req) {
    if (const InterfaceAreaPage draw = interface_pages.Page(name)) {
        draw(page, req.conn, req.cgi, req.may_change);
        return;
    }
    message_row(page, "This page is not part of this build.");
}

template <const char* Name>
void page_area(std::string& page, const PageRequest& req) {
    page_of_area(Name, page, req);
}

constexpr char AREA_CACHE[] = "cache";
constexpr char AREA_PREFETCH[] = "prefetch";
constexpr char AREA_URLBL[] = "urlbl";
constexpr char AREA_LDAP[] = "ldap";
constexpr char AREA_PASSWORD[] = "password";
constexpr char AREA_SITECAT[] = "sitecat";

struct PageEntry {
    std::string_view path;
    PageHandler handler;
};

constexpr PageEntry pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", page_config},
    {"/save", page_save},
    {"/load", page_load},
    {"/log", interface_page_log},
    {"/cache", page_area<AREA_CACHE>},
    {"/pool", interface_page_pool},
    {"/prefetch", page_area<AREA_PREFETCH>},
    {"/stats", interface_page_stats},
    {"/urlbl", page_area<AREA_URLBL>},
    {"/ldap", page_area<AREA_LDAP>},
    {"/password", page_area<AREA_PASSWORD>},
    {"/sitecat", page_area<AREA_SITECAT>},
};

struct MenuLink {
    const char* path;
    const char* label;
};

constexpr MenuLink menu_rows[4][4] = {
    {{"connections", "Active connections"},
     {"stats", "Statistics"},
     {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"},
     {"pool", "Connection pool"},
     {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"},
     {"log", "View log entries"},
     {"save", "Save settings"},
     {"load", "Load settings"}},
    {{"ldap", "Show LDAP Profiles"},
     {"password", "Encrypt Password"},
     {"sitecat", "Test Sitecat"},
     {nullptr, nullptr}},
};

void menu_add(std::string& page) {
    page +=
        "<tr><td class=\"topmenu\">Top Menu</td></tr>\n<tr><td align=\"center\"><table "
        "class=\"menu\">\n";
    for (const auto& row : menu_rows) {
        page += "<tr>";
        for (const MenuLink& link : row) {
            if (link.path)
                page +=
                    std::string("<td><a href=\"") + link.path + "\">" + link.label + "</a></td>";
            else
                page += "<td></td>";
        }
        page += "</tr>\n";
    }
    page += "</table></td></tr><tr><td><br></td></tr>\n";
}

std::string template_text(CONNECTION_T* conn, const std::string& name) {
    if (!template_section) return std::string();
    Filebuf buf;
    if (!template_section->insert(conn, buf, name) || buf.size == 0) return std::string();
    return std::string(buf.data, buf.size);
}

void page_head(std::string& page, CONNECTION_T* conn) {
    const auto& vars = conn->variables.map();
    auto version = vars.find(std::string("VERSION"));
    page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n";
    page +=
        "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n";
    page += "<style type=\"text/css\">\n" + template_text(conn, "interface.css") + "</style>\n";
    page += "<script type=\"text/javascript\">\n" + template_text(conn, "tooltip") + "</script>\n";
    page += "<title>Quarvelin " +
            html_attr(version == vars.end() ? std::string() : version->second) +
            " web interface for " + html_attr(proxy_host_name()) + "</title></head>\n";
    page += "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n";
    page += template_text(conn, "interfacehead");
    page +=
        "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td "
        "align=\"center\">\n"
        "<table class=\"frame\">\n";
}

// A form body larger than the upload buffer has not been read: it is
// thrown away unread (the connection stays usable) and the page says so,
// rather than acting as if an empty form had been sent.
std::string form_refusal(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    const unsigned limit = general_section ? general_section->maxubuffer_get(conn) : 0;
    putlog(LOG_WARNINGS | LOG_REQUESTS,
           "[IP: %s] web interface form of %llu bytes refused: larger than %u bytes",
           conn->client_ip.c_str(), static_cast<unsigned long long>(request.content_length), limit);
    if (request.flags & HEADER_BODY_PENDING) http_transfer_discard(conn, SIDE_CLIENT);
    return "The form was refused: its " + std::to_string(request.content_length) +
           " bytes are more than the upload buffer (" + std::to_string(limit) +
           " bytes) holds. Nothing was changed.";
}

// The request's parameters, only when it comes from a page of the interface.
// Sets `refused` to the message for the administrator when a form was too
// large to be read.
CGIMap parameters(CONNECTION_T* conn, bool& posted, std::string& refused) {
    CGIMap cgi;
    posted = false;
    const HEADER& request = *conn->request_header;
    if (!interface_check_origin(conn)) return cgi;
    const bool post = request.method && strcasecmp(request.method->c_str(), "POST") == 0;
    if (!post) {
        const std::string file = view_of(request.file);
        const std::size_t q = file.find('?');
        if (q != std::string::npos) cgi.parse(std::string_view(file).substr(q + 1));
        return cgi;
    }
    if (conn->flags & FLAG_UNBUFFERED_UPLOAD) {
        refused = form_refusal(conn);
        return cgi;
    }
    if (conn->request_body) {
        std::string body(conn->request_body->data ? conn->request_body->data : "",
                         conn->request_body->size);
        putlog(LOG_REQUESTS, "web interface: POSTDATA:\n%s", cgi_masked(body).c_str());
        cgi.parse(body);
        posted = true;
    }
    return cgi;
}

void page_send(CONNECTION_T* conn, const std::string& path) {
    bool posted = false;
    std::string form_refused;
    const CGIMap cgi = parameters(conn, posted, form_refused);
    std::string page;
    page_head(page, conn);
    if (!form_refused.empty()) message_row(page, form_refused);
    std::string set_cookie;
    time_t locked_for = 0;
    const PageRequest req{conn, cgi, posted};
    if (strcasecmp(path.c_str(), "/userstats") == 0) {
        interface_page_userstats(page, req);
    } else if (interface_login(conn, cgi, posted, set_cookie, page, locked_for)) {
        menu_add(page);
        for (const PageEntry& entry : pages)
            if (path.size() == entry.path.size() &&
                strncasecmp(path.data(), entry.path.data(), path.size()) == 0)
                entry.handler(page, req);
    }
    page += "</table>\n</td></tr></table></body></html>\n";
    ReplyHeaders extra{{"Date", http_date(time(nullptr))}, {"Cache-Control", "no-cache"}};
    if (!set_cookie.empty()) extra.emplace_back("Set-Cookie", set_cookie);
    if (locked_for > 0)
        extra.emplace_back("Retry-After", std::to_string(static_cast<long long>(locked_for)));
    const int status = locked_for > 0 ? 429 : !form_refused.empty() ? 413 : 200;
    interface_reply(conn, status, "text/html", page, extra);
}

}  // namespace

// ----------------------------------------------------------------- contract

bool interface_check_origin(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    const std::optional<WebOrigin> own = own_origin(request);
    // A browser names the page's origin in Origin on every cross-site POST
    // (and same-site ones); when it is there it decides, whatever the
    // Referer says.
    if (const HTTP_HEADER* origin = first_line(request, "Origin")) {
        if (own && origin_of(origin->value) == own) return true;
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP: %s] web interface request from invalid origin (%s)", conn->client_ip.c_str(),
               origin->value.c_str());
        return false;
    }
    if (!request.referer || request.referer->empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface request without referer",
               conn->client_ip.c_str());
        return false;
    }
    const std::string& referer = *request.referer;
    if (own && origin_of(referer) == own) return true;
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)",
           conn->client_ip.c_str(), referer.c_str());
    return false;
}

bool interface_login(CONNECTION_T* conn, const CGIMap& cgi, bool posted, std::string& set_cookie,
                     std::string& page, time_t& locked_for) {
    locked_for = 0;
    if (conn->interface_username.empty() || conn->interface_password.empty()) return true;
    const time_t now = time(nullptr);
    const std::string& user = conn->interface_username;
    const std::string& password = conn->interface_password;
    if (login_token_verify(cookie_value_get(cookie_header(*conn->request_header), "login"), user,
                           password, now)) {
        set_cookie = login_cookie(login_token_issue(user, password, now), now);
        return true;
    }
    if (posted && cgi.count("username") && cgi.count("password")) {
        // A locked-out address is not heard at all: the right password
        // must not be told apart from a wrong one while it lasts.
        locked_for = login_wait(conn);
        if (locked_for == 0 && credentials_fit(conn, cgi.get("username"), cgi.get("password"))) {
            login_brake().succeeded(conn->client_ip);
            putlog(LOG_REQUESTS | LOG_SECURITY, "[IP: %s] web interface login of %s",
                   conn->client_ip.c_str(), user.c_str());
            set_cookie = login_cookie(login_token_issue(user, password, now), now);
            return true;
        }
        if (locked_for == 0) {
            login_failed(conn);
            locked_for = login_wait(conn);
        }
        if (locked_for > 0) {
            page +=
                "<tr><td align=\"center\"><table class=\"bigdialog\"><tr "
                "class=\"listhead\"><td>Web interface "
                "login</td></tr><tr><td><span class=\"errors\">" +
                html_attr(locked_text(locked_for)) + "</span></td></tr></table></td></tr>\n";
            return false;
        }
    }
    const std::string path = view_of(conn->request_header->file);
    page +=
        "<tr><td align=\"center\"><form action=\"" + html_attr(path.substr(0, path.find('?'))) +
        "\" method=\"POST\">\n<table class=\"bigdialog\"><tr class=\"listhead\"><td "
        "colspan=\"2\">Web interface login</td></tr>"
        "<tr><td>User name</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>"
        "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Log in\"></td></tr>"
        "</table></form></td></tr>\n";
    return false;
}

void interface_handle_request(CONNECTION_T* conn) {
    HEADER& request = *conn->request_header;
    std::string path = view_of(request.file);
    const bool origin_form = request.type == HEADER_ORIGIN_FORM;
    if (origin_form && iprefix(path, "/") &&
        iprefix(std::string_view(path).substr(1), INTERFACE_HOST))
        path = path.substr(1 + INTERFACE_HOST.size());
    // Pages are routed by the path alone: a query string, also on a POST's
    // target, carries parameters only.
    if (const std::size_t q = path.find('?'); q != std::string::npos) path.erase(q);

    if (path.size() > std::strlen("/template") && iprefix(path, "/template"))
        return send_template(conn, path.substr(std::strlen("/template") + 1));
    LogEntry& entry = conn->log_entry;
    entry.set_cachecode(LOG_CACHE_MISS);
    entry.set_peercode(LOG_PEER_DIRECT);
    entry.peer = "quarvelin";
    entry.status = 200;

    const bool userstats = strcasecmp(path.c_str(), "/userstats") == 0;
    if (!userstats && !(conn->permissions & PERM_INTERFACE)) {
        refuse(conn, {.page = "noaccess",
                      .page_status = 200,
                      .logged_status = 403,
                      .filter = "interface",
                      .reason = "no interface permission"});
        return;
    }
    if (strcasecmp(path.c_str(), "/favicon.ico") == 0) {
        template_send("favicon.ico", conn, 200);
        return;
    }
    if (origin_form && path.empty()) {
        interface_reply(conn, 302, "", "", {{"Location", std::string(INTERFACE_HOST) + "/"}});
        return;
    }
    if (path.empty()) path = "/";
    if (strcasecmp(path.c_str(), "/ldapcache") == 0) return send_ldapcache(conn);
    if (strcasecmp(path.c_str(), "/xml") == 0) return send_xml(conn);
    if (strcasecmp(path.c_str(), "/metrics") == 0) return send_metrics(conn);
    page_send(conn, path);
}

void interface_send_response(CONNECTION_T* conn, const std::string& page) {
    interface_reply(conn, 200, "text/html", page, {{"Cache-Control", "no-cache"}});
}

void admin_init() {
    login_key_renew();
}
