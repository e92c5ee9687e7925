// Diagnostic pages that answer a proxied request carrying a URL command
// instead of its real response: the two header texts and the raw body.
#include <string>

#include "admin/html.h"
#include "admin/interface.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/text.h"

namespace {

std::string request_place(const CONNECTION_T& conn) {
    const HEADER* r = conn.request_header.get();
    if (r == nullptr) return std::string();
    return r->host.value_or("") + r->file.value_or("");
}

std::string pre(std::string_view text) {
    return "<pre>" + string_to_html(text, 0, 0) + "</pre>\n";
}

}  // namespace

void show_headers(CONNECTION_T* conn) {
    std::string page =
        page_head(conn, "HTTP headers to/from " + html_attr(request_place(*conn)), true);
    const HEADER* request = conn->request_header.get();
    const HEADER* response = conn->response_header.get();
    page += "<h3>Client header</h3>\n" +
            pre(request && request->raw ? header_text_without_proxy_credentials(*request->raw)
                                        : std::string());
    page += "<h3>Server header</h3>\n" +
            pre(response && response->raw ? *response->raw : std::string());
    page += "</body></html>\n";
    interface_send_response(conn, page);
}

void show_raw(CONNECTION_T* conn, Filebuf& body) {
    HEADER* response = conn->response_header.get();
    // Shown as content: a coded body is decoded first when it can be.
    if (response && response->content_encoding && body.size > 0 &&
        body.Decode(response->content_encoding->c_str()) == 1)
        response->content_encoding.reset();
    std::string page = page_head(conn, "Raw contents of " + html_attr(request_place(*conn)), true);
    page += pre(std::string_view(body.data ? body.data : "", body.size));
    page += "</body></html>\n";
    interface_send_response(conn, page);
}
