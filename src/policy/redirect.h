// Redirections (section "redirect"): rewrites request URLs by regular
// expression substitution, either silently (the proxy fetches the new URL)
// or by answering the client with a 302, and rewrites the Location of
// redirect responses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regsub.h"

struct CONNECTION_T;

// Bits of an entry's `encoding`.
constexpr int REDIRECT_ENCODE_PATH = 1;  // URL-encode the path of the result
constexpr int REDIRECT_DECODE_URL = 2;   // URL-decode the subject before matching
constexpr int REDIRECT_DECODE_PATH = 4;  // URL-decode the path of the result

// Values of an entry's `apply_to`.
constexpr int REDIRECT_LOCATION = 0;
constexpr int REDIRECT_REQUEST = 1;
constexpr int REDIRECT_BOTH = 2;

class Redirect {
  public:
    explicit Redirect(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    RegexSubPtr url;
    std::string replacement;
    int port = -1;
    bool send_302 = false;
    int encoding = 0;
    int apply_to = REDIRECT_REQUEST;
};

// Where a new URL's path begins: the first "/" after "://", or the first
// "/" when there is no "://"; npos when it has none.
std::size_t redirect_path_start(std::string_view url);

// Whether a redirect result may be used: a path ("/..."), or an absolute
// URL whose scheme the proxy serves (http, ftp) with a host; in either
// case without blanks or control characters (no CR or LF can reach a
// request line or a Location header).
bool redirect_result_valid(std::string_view url);

class RedirectSection : public Section {
  public:
    // Registers the section (its redirections join the pipeline in
    // policy_area_register).
    RedirectSection();
    ~RedirectSection() override;
    void update() override;

    // kind 0 rewrites the request, 1 the Location of a redirect response.
    // 1 when the client was answered (a 302, or an error page for a result
    // that is no usable URL) and the request is finished; 0 otherwise.
    int redirect_do(CONNECTION_T* conn, int kind);

    // The new URL for `subject` by the first entry that applies (null when
    // none does) and that entry; the caller holds the read lock.
    std::optional<std::string> rewrite(CONNECTION_T* conn, int kind, const std::string& subject,
                                       const Redirect** entry);

  private:
    bool enabled_ = false;
    std::vector<Redirect> entries_;
};

extern RedirectSection* redirect_section;
