// External content processors (section "external"): administrator's
// programs run on requests and responses. A program gets the message (header
// text and body) and may answer with an HTTP header block and a new body:
// the header replaces the request or response header, "X-username" sets the
// user, "X-profiles" adds profiles (both only from a program that exited 0,
// and never seen by a program in the message it gets), and a response
// header in the request stage answers the request itself.
#pragma once

#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/filebuf.h"
#include "net/connection.h"
#include "scan/external_exec.h"

struct CONNECTION_T;

// Bits of a rule's `stages` and of a processing stage value.
constexpr int EXTERNAL_STAGE_REQUEST = 1;
constexpr int EXTERNAL_STAGE_RESPONSE = 2;
constexpr int EXTERNAL_STAGE_AUTH = 4;
// Bits of a rule's `headers`.
constexpr int EXTERNAL_HEADER_REQUEST = 1;
constexpr int EXTERNAL_HEADER_RESPONSE = 2;
// Bit of CONNECTION_T::auth_required set when an exclusive program refused.
constexpr int EXTERNAL_AUTH_REFUSED = 0x1;

// Largest output taken from a program when no download buffer size is
// configured.
constexpr std::size_t EXTERNAL_OUTPUT_DEFAULT_MAX = 16u << 20;

// One rule, copied from its configured entry by position.
struct External {
    explicit External(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string command;
    int input_mode = EXTERNAL_INPUT_STDIN;
    int stages = 0;
    bool exclusive = false;
    int headers = 0;
};

class ExternalSection : public Section {
  public:
    // Registers the section (its four processors join the pipeline in
    // scan_area_register).
    ExternalSection();
    ~ExternalSection() override;
    void update() override;

    // Whether some rule applies to the request for `stage`.
    bool check_match(CONNECTION_T* conn, int stage);
    // Runs every applying rule on `content` (request or response body) for
    // `stage`, under the read lock, as the rules say.
    void process(CONNECTION_T* conn, Filebuf& content, int stage);

  private:
    bool applies(const CONNECTION_T* conn, const External& rule, int stage) const;
    void run_rule(CONNECTION_T* conn, const External& rule, Filebuf& content);

    bool enabled_ = false;
    std::vector<External> rules_;
};

extern ExternalSection* external_section;

// Runs `command` (split into words as a shell does for plain quoting, no
// shell involved) with `input`, in a private temporary directory under the
// General section's working directory, with the connection's template
// variables as its environment, the connection's read time-out and the
// download buffer size as output cap. Returns what the program wrote, or
// null when it was not run, crashed, hung or wrote too much (each logged);
// `exit_status` gets its status.
FilebufPtr external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int input_mode,
                         int* exit_status);

// Processors registered by the section.
int external_reqmod(CONNECTION_T* conn, Filebuf* body);
int external_respmod(CONNECTION_T* conn, Filebuf* body);
int external_buffcheck(CONNECTION_T* conn, Filebuf* body);
int external_auth(CONNECTION_T* conn, Filebuf* body);
