#include "http/text.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "http/text_scan.h"
#include "net/general.h"

using text_scan::ascii_lower;
using text_scan::is_digit;
using text_scan::until_nul;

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

size_t s_strnlen(const char* text, size_t n) {
    return text ? strnlen(text, n) : 0;
}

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
            case '"':
                out += "&quot;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\n':
                out += (flags & HTML_BR) ? "<br>" : "\n";
                break;
            case ' ':
                out += (flags & HTML_NBSP) ? "&nbsp;" : " ";
                break;
            default:
                if ((flags & HTML_REGEX) && PATTERN_CHARS.find(c) != std::string_view::npos)
                    out += '\\';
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
        case 'G':
            return "GB";
        case 'M':
            return "MB";
        case 'K':
            return "KB";
        default:
            return "B";
    }
}

std::string filesize(uint64_t n) {
    char unit;
    double v = s_filesize(n, &unit);
    char text[64];
    snprintf(text, sizeof(text), "%.1f %s", v, unit_to_string(unit));
    return text;
}
