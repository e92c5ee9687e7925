/*
 * Escapes text for HTML body text, attribute values and single-quoted JavaScript inside
 * attributes, and builds tooltip handlers and one-button POST forms from those escapes.
 */
#include "admin/html.h"

#include "http/text.h"

std::string html_text(std::string_view text) {
    return string_to_html(text, HTML_BR, 0);
}

std::string html_attr(std::string_view text) {
    return string_to_html(text, 0, 0);
}

// JavaScript escaping runs first and HTML escaping last, because the browser undoes the HTML
// escapes before it runs the handler. "<" becomes \x3c and carriage returns are dropped.
std::string js_attr(std::string_view text) {
    std::string js;
    for (char c : text) {
        switch (c) {
            case '\\':
                js += "\\\\";
                break;
            case '\'':
                js += "\\'";
                break;
            case '\n':
                js += "\\n";
                break;
            case '\r':
                break;
            case '<':
                js += "\\x3c";
                break;
            default:
                js += c;
        }
    }
    return html_attr(js);
}

std::string tooltip_attrs(std::string_view label, std::string_view help) {
    return "onMouseOver=\"EnterContent('" + js_attr(label) + "', '" + js_attr(help) +
           "'); Activate();\" onMouseOut=\"deActivate();\"";
}

// Each button is its own inline form with hidden inputs, so several can sit side by side in one
// cell.
std::string post_button(
    std::string_view action, std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out =
        "<form class=\"inline\" action=\"" + html_attr(action) + "\" method=\"POST\">";
    for (const auto& [name, value] : fields)
        out += "<input type=\"hidden\" name=\"" + html_attr(name) + "\" value=\"" +
               html_attr(value) + "\">";
    out += "<input type=\"submit\" class=\"linkbutton\" value=\"" + html_attr(label) + "\"></form>";
    return out;
}
