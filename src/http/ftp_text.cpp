/*
 * Parses and writes the texts of an FTP control connection: permission strings and size columns of
 * listings, SIZE and MDTM replies, PORT and EPSV arguments, and the EPRT argument sent out. It
 * also picks a Content-Type from a file name's extension. The functions keep no state and do not
 * depend on each other. Each parser returns nullopt (or 0 for a mode) for anything outside its
 * narrow grammar rather than guessing. Bounded digit checks go through text_scan's decimal.
 */
#include "http/ftp_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "http/text_scan.h"
#include "logging/log.h"

using text_scan::decimal;
using text_scan::is_digit;
using text_scan::until_nul;

unsigned mode_parse(std::string_view text) {
    // text[0] is the entry type ('d', '-', 'l'), so the nine permission letters sit at 1..9:
    // "drwxr-xr-x" gives 0700|050|05 = 0755.
    if (text.size() < 10) return 0;
    static constexpr unsigned BITS[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    unsigned mode = 0;
    for (int i = 0; i < 9; i++)
        if (text[i + 1] == "rwxrwxrwx"[i]) mode |= BITS[i];
    // 's' sits where the loop expected 'x', so the loop set nothing there; this adds setuid and
    // the owner's execute bit.
    if (text[3] == 's') mode |= 04000 | 0100;
    if (text[6] == 'S') mode |= 02000 | 010;
    // 't' in the last slot stands for the sticky bit plus execute for others.
    if (text[9] == 't') mode |= 01000 | 01;
    return mode;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view input) {
    // Anything after a NUL is ignored.
    std::string_view text = until_nul(input);
    int num[6];
    size_t i = 0;
    for (int k = 0; k < 6; k++) {
        if (k > 0) {
            if (i >= text.size() || text[i] != ',') return std::nullopt;
            i++;
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
        if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
        int v = 0;
        for (; i < text.size() && is_digit(text[i]); i++) {
            v = v * 10 + (text[i] - '0');
            // The bound is checked after each digit, so a long digit run cannot overflow; leading
            // zeros ("0255") still pass.
            if (v > 255) return std::nullopt;
        }
        num[k] = v;
    }
    // Only a seventh number is refused; other trailing text such as ")" is accepted.
    if (i < text.size() && text[i] == ',') return std::nullopt;  // more than six numbers
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr =
        htonl(static_cast<uint32_t>(num[0]) << 24 | num[1] << 16 | num[2] << 8 | num[3]);
    addr.sin_port = htons(static_cast<uint16_t>(num[4] * 256 + num[5]));
    return addr;
}

std::string ftpport_create(const sockaddr_in& address) {
    // This is the inverse of ftpport_parse: port 1025 is written as the pair "4,1".
    uint32_t a = ntohl(address.sin_addr.s_addr);
    uint16_t p = ntohs(address.sin_port);
    char text[64];
    snprintf(text, sizeof(text), "%u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
             a & 255, p >> 8, p & 255);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return text;
}

std::optional<uint16_t> epsv_port_parse(std::string_view reply) {
    const size_t open = reply.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = reply.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = reply.substr(open + 1, close - open - 1);
    // The shortest accepted form, "|||1|", is five characters long.
    if (inside.size() < 5) return std::nullopt;
    const char d = inside[0];
    // The delimiter must not be a digit, or it would blur into the port. Positions 1 and 2 repeat
    // it, which leaves the protocol and address fields empty.
    if (d < 33 || d > 126 || is_digit(d) || inside[1] != d || inside[2] != d || inside.back() != d)
        return std::nullopt;
    // The digits lie between the third delimiter and the last one. decimal refuses an empty run or
    // a value over 65535.
    const std::optional<uint64_t> port = decimal(inside.substr(3, inside.size() - 4), 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<uint16_t>(*port);
}

std::string eprt_create(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    const char* family = nullptr;
    // "1" and "2" are the address family numbers of the EPRT argument.
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
        family = "1";
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
        family = "2";
    } else {
        return {};
    }
    return std::string("|") + family + "|" + text + "|" + std::to_string(port) + "|";
}

std::optional<uint64_t> ftp_listing_size(std::string_view column) {
    return decimal(column, FTP_SIZE_MAX);
}

std::optional<uint64_t> ftp_size_reply_parse(std::string_view line) {
    // The code must be followed by a space, so a continuation line "213-" is refused.
    if (line.substr(0, 4) != "213 ") return std::nullopt;
    std::string_view size = line.substr(4);
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    return decimal(size, FTP_SIZE_MAX);
}

std::string ftp_content_type(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"txt", "text/plain"},        {"html", "text/html"},
        {"htm", "text/html"},         {"css", "text/css"},
        {"csv", "text/csv"},          {"xml", "text/xml"},
        {"js", "text/javascript"},    {"json", "application/json"},
        {"gif", "image/gif"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"svg", "image/svg+xml"},     {"webp", "image/webp"},
        {"pdf", "application/pdf"},   {"zip", "application/zip"},
        {"gz", "application/gzip"},   {"tgz", "application/gzip"},
        {"tar", "application/x-tar"}, {"exe", "application/x-msdownload"},
        {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
    };
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A name whose only dot comes first (".profile") has no extension. Taking rfind('/') first
    // means a dot in a directory name does not count.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string_view extension = base.substr(dot + 1);
    for (const auto& [suffix, type] : TYPES)
        if (extension.size() == suffix.size() &&
            std::equal(extension.begin(), extension.end(), suffix.begin(), [](char a, char b) {
                // The table entries are lower case and only the extension is folded, so "PNG"
                // matches "png".
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return std::string(type);
    return "application/octet-stream";
}

std::optional<std::time_t> ftp_mdtm_reply_parse(std::string_view line) {
    if (line.substr(0, 4) != "213 ") return std::nullopt;
    std::string_view stamp = line.substr(4);
    while (!stamp.empty() && (stamp.back() == ' ' || stamp.back() == '\t')) stamp.remove_suffix(1);
    // A fraction needs "." followed by at least one digit: "20240101120000." and "...00.5x" are
    // refused.
    if (stamp.size() > 14) {
        if (stamp[14] != '.' || stamp.size() == 15 || !decimal(stamp.substr(15), UINT64_MAX))
            return std::nullopt;
        stamp = stamp.substr(0, 14);
    }
    if (stamp.size() != 14 || !decimal(stamp, UINT64_MAX)) return std::nullopt;
    const auto field = [&](size_t at, size_t width) {
        // The dereference cannot fail, because the check above has already confirmed that all
        // fourteen characters are digits.
        return static_cast<int>(*decimal(stamp.substr(at, width), UINT64_MAX));
    };
    struct tm tm {};
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(4, 2) - 1;
    tm.tm_mday = field(6, 2);
    tm.tm_hour = field(8, 2);
    tm.tm_min = field(10, 2);
    tm.tm_sec = field(12, 2);
    // timegm normalises its argument, so a copy is passed and compared field by field with the
    // original afterwards.
    struct tm check = tm;
    const std::time_t when = timegm(&check);
    // timegm normalises an impossible date ("20240231"): such a stamp is no time.
    if (when == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year ||
        check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday || check.tm_hour != tm.tm_hour ||
        check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec)
        return std::nullopt;
    return when;
}
