// Block templates: every page the proxy itself sends to a browser (block
// pages, error pages, the auto-configuration file, interface images), the
// configured template entries that replace them, and the bookkeeping every
// refusing section shares.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "net/connection.h"

class Filebuf;

// Values of a template entry's `type`.
constexpr int TEMPLATE_FILE = 0;     // read `file`
constexpr int TEMPLATE_PROGRAM = 1;  // run `file`; its output is a whole HTTP response

// One configured template entry, copied from its item by position.
class Template {
  public:
    explicit Template(const Item& item);

    bool enabled = false;  // only entries whose value is exactly true are used
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string name;  // compared without regard to case
    std::string file;  // path or command line; empty: the built-in page
    std::string mime;  // content type of a file template; empty: text/plain
    int response_code = 0;
    int type = TEMPLATE_FILE;
    bool parse = false;  // substitute template variables
};

// The content of a template and its type.
struct TemplateContent {
    std::unique_ptr<Filebuf> body;
    std::string content_type;
};

class TemplateSection : public Section {
  public:
    // Registers the section and becomes the pipeline's page sender.
    TemplateSection();
    void update() override;

    // The content of template `name`: the first fitting enabled entry, else
    // the built-in page of that name. Null body when there is none. When an
    // entry was found and content exists, its response code is stored in
    // `status_out` (if given). Takes the read lock.
    TemplateContent get(CONNECTION_T* conn, const std::string& name, int* status_out);
    // Whether template `name`, chosen for this connection as get() chooses
    // it, is an entry that runs a program. Takes the read lock.
    bool runs_program(CONNECTION_T* conn, const std::string& name);
    // Appends the content of template `name` to `buf`; 1, or 0 when there is
    // none.
    int insert(CONNECTION_T* conn, Filebuf& buf, const std::string& name);

    // Sends template `name` (a configured entry, else the built-in page of
    // that name) as the complete response to the client. The status is the
    // entry's response code when it sets one, else `status`. Sends nothing
    // and returns 0 when the client connection is finished
    // (FLAG_CLIENT_DONE), the client socket is gone or failed, the request
    // is a CONNECT, or no template of that name yields content; returns 1
    // when a page was sent. A pending request body is discarded first. Sets
    // the log record: cache code 2, peer code 1, peer "quarvelin", size,
    // status and content type.
    static int send(const std::string& name, CONNECTION_T* conn, int status);

  private:
    std::string directory_;  // for relative `file` paths
    std::vector<Template> templates_;
};

extern TemplateSection* template_section;

// The start of one of our own HTML pages, through "<body>\n": the doctype,
// `title` (already HTML) and, when `conn` is given and a template area holds
// it, the style sheet "interface.css"; with `heading`, the title again as the
// page's <h2>.
std::string page_head(CONNECTION_T* conn, const std::string& title, bool heading);

// Records an access-control refusal of kind `type` (1 policy, 2 proxy
// authentication, 3 WWW authentication, 4 credential length, 5 password
// cache, 6 LSA, 7 LDAP, 8 SSO) in the variables and the log record;
// returns `type`.
int set_access_error_code(CONNECTION_T* conn, int type);
// Clears what set_access_error_code recorded.
void unset_access_error_code(CONNECTION_T* conn);

// Content and type of a built-in template, searched without regard to case;
// false when there is no such row. Exposed for the web interface and tests.
bool template_builtin(const std::string& name, std::string& content, std::string& content_type,
                      bool& parse);
