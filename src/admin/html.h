// HTML building blocks shared by the interface's pages.
#pragma once

#include <string>
#include <string_view>

// Text as HTML: markup characters escaped, line breaks kept as "<br>".
std::string html_text(std::string_view text);
// Text as an attribute value or plain HTML text (no line-break markup).
std::string html_attr(std::string_view text);
// Text as a single-quoted JavaScript string inside a double-quoted HTML
// attribute.
std::string js_attr(std::string_view text);
// The tooltip handlers of a cell showing `label` and `help`.
std::string tooltip_attrs(std::string_view label, std::string_view help);
// "listeven" or "listodd" for row `n` (0 first).
inline const char* row_class(int n) {
    return n % 2 == 0 ? "listeven" : "listodd";
}
// A form with one submit button that POSTs the hidden `fields` (an already
// escaped "name=value&..." list is not used: pairs are given as text).
std::string post_button(
    std::string_view action, std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
