// The LDAP pages of the web interface: "ldap" shows what the DN cache knows
// about given users, "password" turns a bind password into the encrypted
// text form the "bind_password" field holds.

#include <sstream>
#include <string>

#include "auth/ldap.h"
#include "auth/secret.h"
#include "http/text.h"

namespace {

std::string esc(std::string_view text) {
    return string_to_html(text, 0, 0);
}

const std::string& param(const InterfaceParams& params, std::string_view name) {
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

void message_row(std::string& page, const std::string& html) {
    page += "<tr><td align=\"center\">" + html + "</td></tr>\n";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void ldap_user_rows(std::string& page, const std::string& user, int& found) {
    LdapUserInfo info;
    const bool known = ldap_user_info(user, info);
    page += "<tr class=\"listhead\"><td colspan=\"2\">" + esc(user) + "</td></tr>\n";
    if (!known) {
        page +=
            "<tr class=\"listeven\"><td>Domain</td><td>No matching Domain</td></tr>\n"
            "<tr class=\"listodd\"><td>Profiles</td><td>No matching groups</td></tr>\n";
        return;
    }
    ++found;
    page += "<tr class=\"listeven\"><td>Login</td><td>" + esc(info.login) + "</td></tr>\n" +
            "<tr class=\"listodd\"><td>Domain</td><td>" + esc(info.domain) + "</td></tr>\n" +
            "<tr class=\"listeven\"><td>DN</td><td>" + esc(info.dn) + "</td></tr>\n";
    for (const std::string& profile : info.profiles)
        page += "<tr class=\"listodd\"><td>Profile</td><td>" + esc(profile) + "</td></tr>\n";
}

// The outcome of a password form, as HTML.
std::string encrypted_password_html(const std::string& password, const std::string& repeated) {
    if (password.empty()) return "The password is empty.";
    if (password != repeated) return "The two passwords differ.";
    const std::string path = ldap_section ? ldap_section->key_file() : std::string();
    if (path.empty()) return "No usable key is configured: the LDAP key_file is not set.";
    std::string error;
    const std::optional<std::string> key = secret_key_load(path, error);
    if (!key) return "No usable key is configured: " + esc(error);
    const std::string text = secret_encrypt(*key, password);
    if (text.empty()) return "The password could not be encrypted.";
    return "Encrypted password: <input type=\"text\" readonly size=\"80\" name=\"encrypted\" "
           "value=\"" +
           esc(text) + "\">";
}

// Names one "Show LDAP Profiles" form looks up at most.
constexpr int LDAP_PAGE_NAMES_MAX = 32;

}  // namespace

void interface_page_ldap(std::string& page, CONNECTION_T*, const InterfaceParams& params, bool) {
    const std::string& upn = param(params, "upn");
    page +=
        "<tr><td align=\"center\"><form action=\"ldap\" method=\"POST\"><table class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"2\">Show LDAP Profiles</td></tr>\n"
        "<tr><td>Login names (comma-separated)</td><td><input type=\"text\" name=\"upn\" "
        "size=\"60\" value=\"" +
        esc(upn) +
        "\"> <input type=\"submit\" value=\"Show\"></td></tr>\n</table></form></td></tr>\n";
    if (upn.empty()) return;
    page += "<tr><td align=\"center\"><table class=\"list\">\n";
    int found = 0;
    int asked = 0;
    std::stringstream names(upn);
    for (std::string user; std::getline(names, user, ',');) {
        user = trimmed(user);
        if (user.empty()) continue;
        // Each name may cost a directory search: one form asks for a few.
        if (++asked > LDAP_PAGE_NAMES_MAX) break;
        ldap_user_rows(page, user, found);
    }
    page += "</table></td></tr>\n";
    if (asked > LDAP_PAGE_NAMES_MAX)
        message_row(page, "Only the first " + std::to_string(LDAP_PAGE_NAMES_MAX) +
                              " names were looked up.");
    message_row(page, "Total Entries Discovered: " + std::to_string(found));
}

// The password only ever arrives in a POST body: the form posts, and a
// query string never reaches this page with may_change set. Nothing of it
// is logged or shown; the page shows the encrypted form only.
void interface_page_password(std::string& page, CONNECTION_T*, const InterfaceParams& params,
                             bool may_change) {
    const std::string& password = param(params, "password");
    if (params.count("password") != 0 || params.count("password2") != 0) {
        message_row(page, may_change ? encrypted_password_html(password, param(params, "password2"))
                                     : std::string("Encrypting needs a POST from this page."));
    }
    page +=
        "<tr><td align=\"center\"><form action=\"password\" method=\"POST\" autocomplete=\"off\">"
        "<table class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"2\">Generate Encrypted Password</td></tr>\n"
        "<tr><td>Password</td><td><input type=\"password\" name=\"password\" "
        "size=\"40\"></td></tr>\n"
        "<tr><td>Password again</td><td><input type=\"password\" name=\"password2\" "
        "size=\"40\"></td></tr>\n"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Encrypt "
        "Password\"></td></tr>\n"
        "</table></form></td></tr>\n";
}
