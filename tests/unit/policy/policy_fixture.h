// Shared set-up of the policy tests: the shipped section file as schema,
// configuration documents built from XML text, requests built by hand, and
// the lines of the in-memory log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/section.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/connection.h"

namespace policy_test {

inline std::string source_dir() {
    const char* env = std::getenv("QV_SOURCE_DIR");
    return env != nullptr ? env : QV_SOURCE_DIR;
}

// Loads etc/section.xml as the schema every section reads.
inline void schema_load() {
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    std::string path = source_dir() + "/etc/section.xml";
    ASSERT_EQ(doc->LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    sectionxml = std::move(doc);
}

// Loads `body` (the section's element content) into `section`, replacing
// its entries.
inline void section_values(Section& section, const std::string& body) {
    std::string text =
        "<quarvelin><" + section.name + ">" + body + "</" + section.name + "></quarvelin>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    section.load(doc, 1);
}

// Text as XML character data.
inline std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// One entry element of subsection `sub` of `section`: every field of the
// subsection's template with its default value, except those named in
// `values`. An optional field named there is switched on; the others stay
// off.
inline std::string entry(Section& section, size_t sub,
                         const std::map<std::string, std::string>& values) {
    const Subsection& s = section.subsections.at(sub);
    std::string out = "<" + s.name + ">";
    for (const Field& f : s.templ) {
        auto v = values.find(f.name);
        std::string text = v != values.end() ? v->second : f.text;
        out += "<" + f.name;
        if (f.optional) out += v != values.end() ? " active=\"true\"" : " active=\"false\"";
        out += ">" + xml_text(text) + "</" + f.name + ">";
    }
    return out + "</" + s.name + ">";
}

// A proxy-form request for scheme://host:port path.
inline HeaderPtr request_for(const std::string& scheme, const std::string& host, int port,
                             const std::string& path) {
    HeaderPtr h = header_new();
    h->type = HEADER_PROXY_FORM;
    h->method = "GET";
    h->protocol = scheme;
    h->host = host;
    h->port = port;
    h->file = path;
    h->url = scheme + "://" + host + ":" + std::to_string(port) + path;
    h->raw = "GET " + *h->url + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: tester\r\n\r\n";
    return h;
}

// Captures the native-log lines written while it lives.
class LogCapture {
  public:
    explicit LogCapture(int level) : saved_(loglevel) {
        loglevel = level;
        logbuffer_clear(&log_buffer);
    }
    ~LogCapture() { loglevel = saved_; }
    // Lines (newest last) that contain `text`.
    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> all;
        logbuffer_walk(&log_buffer, [&all](const std::string& l) { all.insert(all.begin(), l); });
        std::vector<std::string> hits;
        for (const std::string& l : all)
            if (l.find(text) != std::string::npos) hits.push_back(l);
        return hits;
    }

  private:
    int saved_;
};

}  // namespace policy_test
