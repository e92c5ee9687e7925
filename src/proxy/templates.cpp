#include "proxy/templates.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <string_view>

#include "http/body_io.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/template_vars.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/general.h"
#include "net/network.h"
#include "proxy/reply.h"
#include "proxy/stages.h"
#include "proxy/template_images.h"
#include "proxy/transfer.h"
#include "proxy/verdict.h"
#include "runtime/program.h"

TemplateSection* template_section = nullptr;

namespace {

// ---------------------------------------------------------------- built-ins

// Ends the style element that "htmlheader" opened (the interface style sheet
// stands between the two) and shows the page's title and text.
std::string page(std::string_view title, std::string_view text, std::string_view head_extra = {}) {
    std::string out = "</style>\n";
    out.append(head_extra).append("<title>");
    out.append(title).append("</title>\n</head>\n<body>\n<div class=\"page\">\n<h1>");
    out.append(title).append("</h1>\n");
    if (!text.empty()) out.append("<p>").append(text).append("</p>\n");
    out.append("<p class=\"footer\">Quarvelin</p>\n</div>\n</body>\n</html>\n");
    return out;
}

constexpr std::string_view kHtmlHeader =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
    "<base href=\"http://quarvelin.invalid/\">\n<style type=\"text/css\">\n";

constexpr std::string_view kInterfaceCss =
    "body { font-family: sans-serif; background: #f4f6fa; color: #1c2a40; margin: 0; font-size: "
    "14px; }\n"
    ".page { max-width: 44em; margin: 3em auto; background: #fff; padding: 1.5em 2em;"
    " border: 1px solid #c8d2e6; border-radius: 6px; }\n"
    "h1 { font-size: 1.4em; color: #284678; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { padding: 0.2em 0.6em; border-bottom: 1px solid #e0e6f0; text-align: left; }\n"
    ".footer { color: #8090a8; font-size: 0.8em; margin-top: 2em; }\n"
    "a { color: #284678; }\n"
    ".banner { width: 100%; background: #284678; color: #fff; }\n"
    ".banner td { border: 0; padding: 0.5em 1em; }\n"
    ".frame { width: 100%; max-width: 72em; margin: 0 auto; }\n"
    ".frame > tbody > tr > td { border: 0; }\n"
    ".topmenu { font-weight: bold; color: #284678; padding-top: 1em; border: 0; text-align: "
    "center; }\n"
    ".frame { margin-top: 0.5em; }\n"
    "td[align=center] { text-align: center; }\n"
    "td[align=center] > table td { text-align: left; }\n"
    ".entrydialogfoot td, .entryeditdialogfoot td { text-align: center; }\n"
    ".menu { background: #fff; border: 1px solid #c8d2e6; margin: 0.3em auto; }\n"
    ".menu td { padding: 0.3em 1em; }\n"
    ".list, .smalldialog, .bigdialog, .entrydialog, .entryeditdialog, .subsectionheader, "
    ".sectiondesc"
    " { background: #fff; border: 1px solid #c8d2e6; width: 100%; max-width: 60em; margin: 0 auto; "
    "}\n"
    ".smalldialog { max-width: 36em; }\n"
    ".listhead, .listhead1, .entrydialoghead, .entryeditdialoghead"
    " { background: #284678; color: #fff; font-weight: bold; }\n"
    ".listhead a { color: #fff; }\n"
    ".listeven, .entryfieldeven { background: #fff; }\n"
    ".listodd, .entryfieldodd { background: #eef2f9; }\n"
    ".entrydialogfoot, .entryeditdialogfoot { background: #dde5f2; }\n"
    ".errors { color: #8b0000; }\n"
    ".checklist td { border: 0; padding: 0 0.4em; }\n"
    "form.inline { display: inline; margin: 0; }\n"
    ".linkbutton { background: none; border: 0; color: #284678; text-decoration: underline;"
    " cursor: pointer; padding: 0 0.3em; font: inherit; }\n"
    "input[type=text], input[type=password], textarea { max-width: 100%; box-sizing: border-box; "
    "}\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 10; max-width: 30em; background: "
    "#fffbe0;"
    " border: 1px solid #c8b060; padding: 0.4em; white-space: pre-line; font-size: 0.9em; }\n";

constexpr std::string_view kInterfaceHead =
    "<table class=\"banner\"><tr><td><img src=\"template/logo\" alt=\"\"></td>"
    "<td><b>Quarvelin</b> @INTERFACE@:@PORT@</td></tr></table>\n";

// The interface's help pop-ups: EnterContent sets the text (as text, never
// as markup), Activate and deActivate show and hide it, overhere follows the
// mouse.
constexpr std::string_view kTooltip =
    "var tipOn = false; var tipX = 0; var tipY = 0;\n"
    "function EnterContent(title, text) { var t = document.getElementById('ToolTip'); if (!t) "
    "return;"
    " t.textContent = title + (text ? '\\n' + text : ''); }\n"
    "function Activate() { tipOn = true; var t = document.getElementById('ToolTip');"
    " if (t) { t.style.left = (tipX + 12) + 'px'; t.style.top = (tipY + 12) + 'px'; "
    "t.style.visibility = 'visible'; } }\n"
    "function deActivate() { tipOn = false; var t = document.getElementById('ToolTip');"
    " if (t) t.style.visibility = 'hidden'; }\n"
    "function overhere(e) { e = e || window.event; if (!e) return; tipX = e.pageX; tipY = e.pageY;"
    " if (tipOn) Activate(); }\n"
    "document.onmousemove = overhere;\n"
    "function tooltip(el, text) { el.title = text; }\n";

constexpr std::string_view kProxyPac =
    "function FindProxyForURL(url, host)\n{\n    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n}\n";

constexpr std::string_view kBadAuthForm =
    "<form method=\"get\" action=\"@HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@\">"
    "<table><tr><td>User name</td><td><input name=\"username\"></td></tr>"
    "<tr><td>Password</td><td><input name=\"password\" type=\"password\"></td></tr></table>"
    "<input type=\"submit\" value=\"Log in\"></form>";

struct Builtin {
    std::string_view name;
    std::string_view type;
    std::string content;
    bool parse;
};

std::string bytes(const unsigned char* data, size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

// The fixed table, searched in this order.
const std::vector<Builtin>& builtins() {
    static const std::vector<Builtin> table = {
        {"htmlheader", "text/plain", std::string(kHtmlHeader), true},
        {"unknown", "text/html", page("Error", "The request could not be served."), true},
        {"badrequest", "text/html", page("Bad Request", "The request could not be understood."),
         true},
        {"badresponse", "text/html",
         page("Bad Response", "The server sent an answer that could not be read."), true},
        {"nodns", "text/html", page("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"),
         true},
        {"nofile", "text/html", page("File not found", "@HTTP_FILE@ not found"), true},
        {"nocache", "text/html", page("Cache file not found", "@URL@ not found"), true},
        {"noconnect", "text/html",
         page("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"), true},
        {"badcert", "text/html",
         page("Certificate refused",
              "The certificate of @HTTP_HOST@:@HTTP_PORT@ was refused: @TLSERROR@"),
         true},
        {"blocked", "text/html", page("Page Blocked", "@URL@ is blocked"), true},
        {"blacklisted", "text/html",
         page("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"), true},
        {"virus", "text/html", page("Virus", "@AVSCANNER@ found the virus @VIRUSNAME@ in @URL@"),
         true},
        {"badprotocol", "text/html", page("Protocol not implemented", ""), true},
        {"noaccess", "text/html", page("Access denied", ""), true},
        {"badauth", "text/html",
         page("Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",
              kBadAuthForm),
         true},
        {"downloadlimit", "text/html",
         page("Download transfer limit exceeded",
              "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
         true},
        {"uploadlimit", "text/html",
         page("Upload transfer limit exceeded",
              "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
         true},
        {"maxrequests", "text/html", page("Request limit exceeded", ""), true},
        {"imgfilter", "text/html",
         page("Possible pornographic image",
              "The image scored @IMAGESCORE@ against a threshold of @IMAGETHRESHOLD@"),
         true},
        {"downloading", "text/html",
         page("Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes",
              "<meta http-equiv=\"refresh\" content=\"1; url=@URL@\">\n"),
         true},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", std::string(kProxyPac), true},
        {"interfacehead", "text/plain", std::string(kInterfaceHead), true},
        {"tinygif", "image/gif", bytes(kTinyGif, sizeof kTinyGif), false},
        {"logo1", "image/gif", bytes(kLogoGif, sizeof kLogoGif), false},
        {"logo", "image/gif", bytes(kLogoGif, sizeof kLogoGif), false},
        {"favicon.ico", "image/x-icon", bytes(kFavicon, sizeof kFavicon), false},
        {"checkeredgif", "image/gif", bytes(kCheckeredGif, sizeof kCheckeredGif), false},
        {"tinyswf", "application/x-shockwave", bytes(kTinySwf, sizeof kTinySwf), false},
        {"empty", "text/plain", std::string(), false},
        {"uparrow", "image/gif", bytes(kUpArrowGif, sizeof kUpArrowGif), false},
        {"downarrow", "image/gif", bytes(kDownArrowGif, sizeof kDownArrowGif), false},
        {"interface.css", "text/plain", std::string(kInterfaceCss), false},
        {"tooltip", "text/plain", std::string(kTooltip), false},
    };
    return table;
}

const Builtin* builtin_find(const std::string& name) {
    for (const Builtin& row : builtins())
        // Lengths first: every answer asks for its status code ("200"),
        // which no built-in page is called.
        if (row.name.size() == name.size() && strcasecmp(row.name.data(), name.c_str()) == 0)
            return &row;
    return nullptr;
}

bool is_html(std::string_view type) {
    return type.substr(0, 9) == "text/html";
}

// Substitutes the request's variables. Values come from the request (its
// host, path, header lines), so in an HTML page they are HTML-escaped: a
// crafted URL must not put script into a page the proxy serves.
void substitute(CONNECTION_T* conn, Filebuf& body, bool html) {
    Variables vars = conn ? conn->variables : Variables{};
    if (html)
        for (auto& [name, value] : vars) value = string_to_html(value, 0, 0);
    variables_parse(vars, body);
}

// ---------------------------------------------------------------- entries

const Template* entry_find(const std::vector<Template>& templates, CONNECTION_T* conn,
                           const std::string& name) {
    static const StringList none;
    const StringList& groups = conn ? conn->user_groups : none;
    const StringList& profiles = conn ? conn->profiles : none;
    for (const Template& t : templates) {
        if (!t.enabled || strcasecmp(t.name.c_str(), name.c_str()) != 0) continue;
        if (profile_find(groups, t.groups) && profile_find(profiles, t.profiles)) return &t;
    }
    return nullptr;
}

std::string file_path(const std::string& directory, const std::string& file) {
    if (!file.empty() && file[0] == '/') return file;
    if (!directory.empty()) return directory + "/" + file;
    return file;
}

// Runs a template program (the administrator's command line, no shell) with
// no input and collects what it writes within `limit_s` seconds from its
// start, in the proxy's directory and environment; what came before a
// time-out or a crash is kept.
std::string run_program(const std::string& command, int limit_s) {
    ProgramRequest request;
    request.argv = cmdline_parse(command);
    if (request.argv.empty()) return {};
    request.timeout = limit_s;
    request.idle_timeout = false;
    std::string output;
    const ProgramResult ran = program_run(
        request, [&output](const char* data, size_t size) { output.append(data, size); });
    if (ran.end == ProgramEnd::NOT_STARTED && ran.spawn_error != 0)
        putlog(LOG_ERRORS | LOG_TEMPLATE, "[system: posix_spawnp:%d:%s], in %s, unable to run %s",
               ran.spawn_error, std::strerror(ran.spawn_error), "run_program",
               request.argv[0].c_str());
    return output;
}

// A program template's output is a whole HTTP response: the header gives the
// content type, the rest is the content.
void program_content(const Template& t, CONNECTION_T* conn, TemplateContent& out) {
    const std::string output = run_program(t.file, conn ? conn->read_timeout : 60);
    if (output.empty()) return;
    const size_t head_len = header_length(output, output.size());
    HeaderPtr header = http_header_parse_response(output.substr(0, head_len));
    out.body = std::make_unique<Filebuf>();
    out.body->Add(std::string_view(output).substr(head_len));
    out.content_type = header && header->content_type ? *header->content_type : "text/plain";
}

// Content of a configured entry with a file. False when it names none.
bool entry_content(const Template& t, const std::string& directory, CONNECTION_T* conn,
                   TemplateContent& out) {
    if (t.file.empty()) return false;
    if (t.type == TEMPLATE_PROGRAM) {
        program_content(t, conn, out);
    } else if (t.type == TEMPLATE_FILE) {
        out.body = std::make_unique<Filebuf>();
        out.body->Read(file_path(directory, t.file).c_str());
        out.content_type = t.mime.empty() ? "text/plain" : t.mime;
    }
    if (out.body && t.parse) substitute(conn, *out.body, is_html(out.content_type));
    return true;
}

void builtin_content(const Builtin& row, CONNECTION_T* conn, TemplateContent& out) {
    out.body = std::make_unique<Filebuf>();
    if (row.type == "text/html") {
        out.body->Add(kHtmlHeader);
        out.body->Add(kInterfaceCss);
    }
    out.body->Add(row.content);
    out.content_type = std::string(row.type);
    if (row.parse) substitute(conn, *out.body, is_html(row.type));
}

// The response header of a template page.
HeaderPtr page_header(const std::string& name, const TemplateContent& content, int status) {
    HeaderPtr h = header_new();
    h->type = HEADER_RESPONSE;
    h->version = 2;
    h->code = status;
    h->headers.push_back(HTTP_HEADER{1, "X-Template", name});
    h->content_length = content.body->size;
    h->flags |= HEADER_HAS_LENGTH;
    h->content_type = content.content_type.empty() ? "text/plain" : content.content_type;
    h->cache_control = "no-cache";
    return h;
}

// A CONNECT's client takes a page only before its 200 (a refusal); the
// checks made once its tunnel is open set the client socket aside.
bool client_usable(const CONNECTION_T* conn) {
    if (conn->flags & FLAG_CLIENT_DONE) return false;
    return conn->client_sock && !conn->client_sock->closed;
}

int send_page(const std::string& name, CONNECTION_T* conn, int status) {
    return TemplateSection::send(name, conn, status);
}

}  // namespace

bool template_builtin(const std::string& name, std::string& content, std::string& content_type,
                      bool& parse) {
    const Builtin* row = builtin_find(name);
    if (!row) return false;
    content = row->content;
    content_type = std::string(row->type);
    parse = row->parse;
    return true;
}

Template::Template(const Item& item) {
    const FieldVector& f = item.fields;
    enabled = f[0].value == 1;
    comment = f[1].text;
    groups = f[2].strings;
    profiles = f[3].strings;
    name = f[4].text;
    file = f[5].text;
    mime = f[6].text;
    response_code = f[7].value;
    type = f[8].value;
    parse = f[9].value == 1;
}

TemplateSection::TemplateSection() : Section("templates") {
    template_section = this;
    template_sender = send_page;
}

void TemplateSection::update() {
    directory_ = fields.empty() ? std::string() : fields[0].text;
    templates_.clear();
    for (const Subsection& sub : subsections)
        for (const Item& item : sub.items)
            if (item.fields.size() >= 10) templates_.emplace_back(item);
}

TemplateContent TemplateSection::get(CONNECTION_T* conn, const std::string& name, int* status_out) {
    TemplateContent out;
    SectionReadGuard guard(*this);
    const Template* entry = entry_find(templates_, conn, name);
    if (!entry || !entry_content(*entry, directory_, conn, out)) {
        if (const Builtin* row = builtin_find(name)) builtin_content(*row, conn, out);
    }
    if (entry && out.body && status_out) *status_out = entry->response_code;
    return out;
}

bool TemplateSection::runs_program(CONNECTION_T* conn, const std::string& name) {
    SectionReadGuard guard(*this);
    const Template* entry = entry_find(templates_, conn, name);
    return entry && entry->type == TEMPLATE_PROGRAM && !entry->file.empty();
}

int TemplateSection::insert(CONNECTION_T* conn, Filebuf& buf, const std::string& name) {
    TemplateContent content = get(conn, name, nullptr);
    if (!content.body) return 0;
    buf.Add(content.body->view());
    return 1;
}

int TemplateSection::send(const std::string& name, CONNECTION_T* conn, int status) {
    if (!template_section || !conn || !client_usable(conn)) return 0;
    if (conn->request_header && (conn->request_header->flags & HEADER_BODY_PENDING))
        http_transfer_discard(conn, SIDE_CLIENT);
    int entry_status = 0;
    TemplateContent content = template_section->get(conn, name, &entry_status);
    if (!content.body) return 0;
    // A template entry's own status must not turn a CONNECT's refusal into a
    // 2xx, which opens the tunnel.
    const int code = refusal_status(conn, entry_status > 0 ? entry_status : status, status);
    HeaderPtr header = page_header(name, content, code);
    LogEntry& entry = conn->log_entry;
    entry.cache_code = LOG_CACHE_MISS;
    entry.peer_code = LOG_PEER_DIRECT;
    entry.peer = "quarvelin";
    entry.size = content.body->size;
    entry.status = static_cast<unsigned>(code);
    entry.mime = *header->content_type;
    // The page's header stands as the response while it is sent (what reads
    // the response on the way sees the page); the exchange's own comes back
    // afterwards.
    std::swap(conn->response_header, header);
    header_send(conn->response_header.get(), conn, SIDE_CLIENT, HEADER_KIND_TO_CLIENT);
    if (!(conn->request_header && (conn->flags & FLAG_HEAD)))
        net_filebuf_send(*content.body, conn, SIDE_CLIENT);
    conn->client_sock->Flush();
    std::swap(conn->response_header, header);
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", conn->client_ip.c_str(), name.c_str());
    return 1;
}

// ---------------------------------------------------------------- bookkeeping

namespace {

struct AccessError {
    const char* reason;
    unsigned status;
    const char* filter_reason;
};

AccessError access_error(int type) {
    switch (type) {
        case 1:
            return {"Access Policy Denied", 403, "Access Policy Denied"};
        case 2:
            return {"Proxy Authentication Required", 407, "Proxy Authentication Required"};
        case 3:
            return {"WWW Authentication Required", 401, "WWW Authentication Required"};
        case 4:
            return {"unacceptable credential length", 401, "unacceptable credential length"};
        case 5:
            return {"negative in password cache", 403, "negative in password cache"};
        case 6:
            return {"Invalid LSA Auth", 403, "Invalid LSA Auth"};
        case 7:
            return {"Invalid LDAP Auth", 403, "Invalid LDAP Auth"};
        case 8:
            return {"Invalid SSO Auth", 403, "Invalid SSO Auth"};
        default:
            return {"Access Policy Denied", 403, "Unspecified"};
    }
}

}  // namespace

int set_access_error_code(CONNECTION_T* conn, int type) {
    const AccessError e = access_error(type);
    // The page (a challenge or the refusal) is prepared by the access
    // processor and sent by the pipeline; this records the verdict for it.
    refuse(conn, {.logged_status = static_cast<int>(e.status),
                  .page_filter = "access-restrictions",
                  .page_reason = e.reason,
                  .filter = "access-restrictions",
                  .reason = e.filter_reason});
    return type;
}

void unset_access_error_code(CONNECTION_T* conn) {
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->flags &= ~FLAG_VERDICT;
    LogEntry& entry = conn->log_entry;
    entry.cache_code = LOG_CACHE_NONE;
    entry.peer_code = LOG_PEER_NONE;
    entry.peer = "-";
    entry.status = 200;
    entry.filter_name = "-";
    entry.filter_reason = "-";
}

std::string page_head(CONNECTION_T* conn, const std::string& title, bool heading) {
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
    page += "<html><head><title>" + title + "</title>\n";
    Filebuf css;
    if (conn != nullptr && template_section != nullptr &&
        template_section->insert(conn, css, "interface.css") && css.size > 0)
        page += "<style type=\"text/css\">\n" + std::string(css.data, css.size) + "</style>\n";
    page += "</head><body>\n";
    if (heading) page += "<h2>" + title + "</h2>\n";
    return page;
}
