// Small text and number helpers: bounded C-string copies, splitting and
// joining, HTML escaping, command-line words and byte-size formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- text

// Copies at most n-1 characters and always terminates (n >= 1).
void s_strncpy(char* dst, const char* src, size_t n);
// Appends keeping the whole text at most n-1 characters; always terminates.
void s_strncat(char* dst, const char* src, size_t n);
// Length, at most n; 0 for null.
size_t s_strnlen(const char* text, size_t n);
// First occurrence of word in text ignoring case, or null.
const char* s_strcasestr(const char* text, const char* word);
void string_tolower(std::string& text);
// The non-empty pieces between runs of c.
std::vector<std::string> string_break(std::string_view text, char c);
// The strings joined with c.
std::string array_merge(const std::vector<std::string>& array, char c);
// True if the text is only digits and exactly three dots.
bool isip(std::string_view text);
// True if none of the first n characters is printable other than a blank.
bool isempty(const char* text, size_t n);

// string_to_html flags.
constexpr int HTML_BR = 1;     // line feed as "<br>"
constexpr int HTML_NBSP = 2;   // blank as "&nbsp;"
constexpr int HTML_REGEX = 4;  // backslash before pattern characters
// HTML-escapes text. With flags exactly HTML_BR also breaks after every
// linelength consecutive non-blank characters (the General `linelength`;
// 0 or less: no breaking).
std::string string_to_html(std::string_view text, int flags, int linelength);
// The same with the configured General `linelength`.
std::string string_to_html(std::string_view text, int flags);

// Words split at blanks with "..." / '...' quoting and backslash escapes;
// a word keeps at most CMDLINE_WORD_MAX characters.
constexpr size_t CMDLINE_WORD_MAX = 254;
std::vector<std::string> cmdline_parse(std::string_view text);

// ---------------------------------------------------------------- numbers

std::string filesize(uint64_t n);  // "%.1f GB" / MB / KB / B
// The same scaling as a number and a unit letter 'G', 'M', 'K' or 'B'.
double s_filesize(uint64_t n, char* unit);
const char* unit_to_string(char unit);  // "GB", "MB", "KB", "B"
