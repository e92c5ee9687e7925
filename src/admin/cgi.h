// Parameters of a web interface request: the query string of a GET or the
// URL-encoded form body of a POST.
#pragma once

#include <map>
#include <string>
#include <string_view>

class CGIMap : public std::map<std::string, std::string, std::less<>> {
  public:
    // Cuts `text` at "&"; in each piece the last "=" separates name and
    // value, both form-decoded ("+" is a blank, "%xx" a byte, "%00" too; a
    // "%" without two hexadecimal digits stays as written); a later equal
    // name replaces the earlier value. A piece without "=" is not stored: it
    // becomes the start of the next piece's name (joined with its "&").
    void parse(std::string_view text);

    // The value of `name`, empty when absent (absent names are not added).
    const std::string& get(std::string_view name) const;
    bool has_value(std::string_view name) const { return !get(name).empty(); }
};

// -1 for an empty value, else the leading decimal number (0 when there is
// none).
int xatoi(std::string_view value);

// `text` with the values of password parameters and of editor fields
// replaced by "*****", for log lines: form bodies carry login and
// configuration passwords.
std::string cgi_masked(std::string_view text);
