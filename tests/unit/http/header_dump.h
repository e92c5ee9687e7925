// Canonical text of every field of a HEADER, for byte-exact comparisons of
// parse results in table tests. Texts are shown with CR, LF, tab and NUL
// escaped so that expectations read as one line per field.
#pragma once

#include <string>

#include "http/header.h"

// Only CR, LF, tab and NUL become two-character backslash forms. Every other byte, including other
// control bytes, is copied unchanged.
inline std::string dump_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The first line holds the numeric fields, separated by spaces. Then each text field for which the
// "if (t)" test passes gets its own line in a fixed order, so a present but empty text shows as
// "name=" while an absent one leaves no line. The raw header lines and the filtered ones follow,
// each in stored order, with the forward value, the name, a "|" and the value.
inline std::string header_dump(const HEADER& h) {
    std::string out = "type=" + std::to_string(h.type) + " version=" + std::to_string(h.version) +
                      " port=" + std::to_string(h.port) + " code=" + std::to_string(h.code) +
                      " length=" + std::to_string(h.content_length) +
                      " chunked=" + std::to_string(h.chunked) +
                      " keep_alive=" + std::to_string(h.keep_alive) +
                      " proxy_keep_alive=" + std::to_string(h.proxy_keep_alive) +
                      " flags=" + std::to_string(h.flags) + "\n";
    // The lambda appends to out by reference, so the fixed call order below sets the line order of
    // the dump.
    auto text = [&](const char* name, const HeaderText& t) {
        if (t) out += std::string(name) + "=" + dump_escape(*t) + "\n";
    };
    text("raw", h.raw);
    text("url", h.url);
    text("username", h.username);
    text("password", h.password);
    text("method", h.method);
    text("protocol", h.protocol);
    text("host", h.host);
    text("file", h.file);
    text("referer", h.referer);
    text("user_agent", h.user_agent);
    text("location", h.location);
    text("content_type", h.content_type);
    text("content_encoding", h.content_encoding);
    text("accept_encoding", h.accept_encoding);
    text("www_authenticate", h.www_authenticate);
    text("authorization", h.authorization);
    text("range", h.range);
    text("proxy_authenticate_value", h.proxy_authenticate_value);
    text("proxy_authorization", h.proxy_authorization);
    text("host_header", h.host_header);
    text("mime", h.mime);
    text("cache_control", h.cache_control);
    text("expires", h.expires);
    text("if_modified_since", h.if_modified_since);
    text("last_modified", h.last_modified);
    text("warning", h.warning);
    text("age", h.age);
    text("x_cache", h.x_cache);
    text("x_forwarded_for", h.x_forwarded_for);
    text("via", h.via);
    text("encapsulated", h.encapsulated);
    // Kept lines are written with the forward value first, and "|" separates name from value, so
    // two names sharing a value stay distinguishable.
    for (const HTTP_HEADER& e : h.headers)
        out += "line " + std::to_string(e.forward) + " " + dump_escape(e.name) + "|" +
               dump_escape(e.value) + "\n";
    // Filtered lines are listed after the kept ones, with the same layout but a different prefix.
    for (const HTTP_HEADER& e : h.filtered_headers)
        out += "filtered " + std::to_string(e.forward) + " " + dump_escape(e.name) + "|" +
               dump_escape(e.value) + "\n";
    return out;
}
