#include "scan/external.h"

#include <strings.h>

#include <algorithm>
#include <string_view>

#include "config/entry_fields.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/general.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"

ExternalSection* external_section = nullptr;

namespace ef = entry_fields;

namespace {

enum ExternalField : size_t {
    EF_ENABLED = 0,
    EF_COMMENT = 1,
    EF_GROUPS = 2,
    EF_PROFILES = 3,
    EF_COMMAND = 4,
    EF_INPUT_MODE = 5,
    EF_STAGES = 6,
    EF_EXCLUSIVE = 7,
    EF_HEADERS = 8,
};
enum ExternalGlobal : size_t { EG_ENABLED = 0 };

// The current response header as it would go to the client. Serialising
// must not touch the connection's keep-alive decision.
std::string response_header_text(CONNECTION_T* conn) {
    std::string text;
    const int keepalive = conn->keepalive_client;
    header_send_string(text, conn->response_header.get(), conn, HEADER_KIND_TO_CLIENT);
    conn->keepalive_client = keepalive;
    return text;
}

// A request header a program wrote in origin form still goes to the same
// server: it keeps the old target, and what the pipeline set on the old
// header (a body still to come) carries over.
void keep_target(const HEADER& old, HEADER& replacement) {
    if (!replacement.host || replacement.host->empty()) {
        replacement.host = old.host;
        replacement.port = old.port;
        replacement.protocol = old.protocol;
        if (old.type == HEADER_PROXY_FORM) replacement.type = HEADER_PROXY_FORM;
        header_complete(&replacement);
    }
    replacement.flags |= old.flags & HEADER_BODY_PENDING;
}

void set_user(CONNECTION_T* conn, const std::string& user) {
    putlog(LOG_DEBUG | LOG_EXTERNAL, "X-username: %s", user.c_str());
    conn->username = user;
    conn->log_user = user;
    conn->log_entry.username = user;
    conn->variables["USERNAME"] = user;
}

void add_profiles(CONNECTION_T* conn, const std::string& list) {
    putlog(LOG_DEBUG | LOG_EXTERNAL, "X-profiles: %s", list.c_str());
    for (std::string name : StringList(list, ',')) {
        const std::size_t first = name.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
        if (std::find(conn->profiles.begin(), conn->profiles.end(), name) == conn->profiles.end())
            conn->profiles.push_back(name);
    }
}

// The lines through which a program names the user and adds profiles.
constexpr const char* IDENTITY_FIELDS[] = {"X-username", "X-profiles"};

// A header text as a program gets it: without identity lines, so that a
// program that passes its input on (cat) cannot hand back a user or
// profiles the client or the origin wrote.
std::string without_identity(std::string text) {
    for (const char* name : IDENTITY_FIELDS) text = header_text_without(text, name);
    return text;
}

// Reads "X-username" and "X-profiles" from the program's header lines.
// They are instructions to the proxy: a header that replaces the message's
// does not carry them on to the server or the client.
void take_identity(CONNECTION_T* conn, HEADER& header) {
    for (HTTP_HEADER& line : header.headers) {
        if (strcasecmp(line.name.c_str(), "X-username") == 0) {
            set_user(conn, line.value);
            line.forward = 0;
        } else if (strcasecmp(line.name.c_str(), "X-profiles") == 0) {
            add_profiles(conn, line.value);
            line.forward = 0;
        }
    }
}

std::vector<std::pair<std::string, std::string>> variable_list(const CONNECTION_T* conn) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : conn->variables) out.emplace_back(name, value);
    return out;
}

const char* end_text(ExecEnd end) {
    switch (end) {
        case ExecEnd::NOT_STARTED:
            return "could not be started";
        case ExecEnd::SIGNALLED:
            return "crashed";
        case ExecEnd::TIMED_OUT:
            return "timed out and was killed";
        case ExecEnd::TOO_MUCH:
            return "wrote more than the download buffer size and was killed";
        case ExecEnd::EXITED:
            break;
    }
    return "exited";
}

}  // namespace

// ---------------------------------------------------------------- rules

External::External(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::number(fv, EF_ENABLED, 0) != 0;
    comment = ef::text(fv, EF_COMMENT);
    if (const Field* f = ef::at(fv, EF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, EF_PROFILES)) profiles = f->strings;
    command = ef::text(fv, EF_COMMAND);
    input_mode = ef::number(fv, EF_INPUT_MODE, 0) == EXTERNAL_INPUT_FILE ? EXTERNAL_INPUT_FILE
                                                                         : EXTERNAL_INPUT_STDIN;
    stages = ef::number(fv, EF_STAGES, 0);
    exclusive = ef::number(fv, EF_EXCLUSIVE, 0) != 0;
    headers = ef::number(fv, EF_HEADERS, 0);
}

// ---------------------------------------------------------------- running

FilebufPtr external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int input_mode,
                         int* exit_status) {
    putlog(LOG_DEBUG | LOG_EXTERNAL, "executing %s", command);
    if (exit_status) *exit_status = -1;
    ExecRequest request;
    request.argv = cmdline_parse(command);
    if (request.argv.empty()) return nullptr;
    request.environment = external_environment(variable_list(conn));
    if (input != nullptr && input->data != nullptr)
        request.input = std::string_view(reinterpret_cast<const char*>(input->data), input->size);
    request.input_mode = input_mode;
    unsigned maxdbuffer = 0;
    if (general_section) {
        request.tempdir = general_section->tempdir_get();
        maxdbuffer = general_section->maxdbuffer_get({conn->user_groups, conn->profiles});
    }
    request.output_max = maxdbuffer > 0 ? maxdbuffer : EXTERNAL_OUTPUT_DEFAULT_MAX;
    request.timeout = conn->read_timeout;
    request.block =
        static_cast<std::size_t>(settings().BLOCKSIZE > 0 ? settings().BLOCKSIZE : 8192);
    ExecResult result = external_run(request);
    if (result.end != ExecEnd::EXITED) {
        putlog(LOG_ERRORS | LOG_EXTERNAL, "[IP:%s] external: %s %s", conn->client_ip.c_str(),
               command, end_text(result.end));
        return nullptr;
    }
    if (exit_status) *exit_status = result.exit_status;
    auto output = FilebufPtr(new Filebuf);
    output->Swap(&result.output);
    return output;
}

// ---------------------------------------------------------------- section

ExternalSection::ExternalSection() : Section("external") {
    external_section = this;
}

ExternalSection::~ExternalSection() {
    if (external_section == this) external_section = nullptr;
}

void ExternalSection::update() {
    enabled_ = ef::number(fields, EG_ENABLED, 0) != 0;
    std::vector<External> rules;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.emplace_back(item);
    rules_ = std::move(rules);
}

bool ExternalSection::applies(const CONNECTION_T* conn, const External& rule, int stage) const {
    // The authentication stage runs the rules meant for it only: a request
    // rule runs once, in the request stage, not a second time here.
    if ((stage & EXTERNAL_STAGE_AUTH) && !(rule.stages & EXTERNAL_STAGE_AUTH)) return false;
    return rule.enabled && profile_find(conn->user_groups, rule.groups) &&
           profile_find(conn->profiles, rule.profiles) && (rule.stages & stage) != 0 &&
           !rule.command.empty();
}

bool ExternalSection::check_match(CONNECTION_T* conn, int stage) {
    SectionReadGuard guard(*this);
    if (!enabled_ || (conn->bypass_flags & BYPASS_EXTERNAL)) return false;
    for (const External& rule : rules_)
        if (applies(conn, rule, stage)) return true;
    return false;
}

void ExternalSection::process(CONNECTION_T* conn, Filebuf& content, int stage) {
    // Held while the programs run: a configuration change waits for them.
    SectionReadGuard guard(*this);
    if (!enabled_ || (conn->bypass_flags & BYPASS_EXTERNAL)) return;
    for (const External& rule : rules_) {
        if (!applies(conn, rule, stage)) continue;
        if (rule.exclusive &&
            (!(stage & EXTERNAL_STAGE_AUTH) || (conn->auth_required & EXTERNAL_AUTH_REFUSED)))
            continue;
        run_rule(conn, rule, content);
        if (rule.exclusive) break;
    }
}

void ExternalSection::run_rule(CONNECTION_T* conn, const External& rule, Filebuf& content) {
    Filebuf input;
    if ((rule.headers & EXTERNAL_HEADER_REQUEST) && conn->request_header &&
        conn->request_header->raw)
        input.Add(without_identity(*conn->request_header->raw));
    if ((rule.headers & EXTERNAL_HEADER_RESPONSE) && conn->response_header)
        input.Add(without_identity(response_header_text(conn)));
    if (content.size > 0) input.Add(content.data, content.size);

    int status = -1;
    FilebufPtr output = external_exec(conn, rule.command.c_str(), &input, rule.input_mode, &status);
    if (rule.exclusive && status != 0) conn->auth_required |= EXTERNAL_AUTH_REFUSED;
    if (!output || output->size == 0) {
        if (status == 0)
            putlog(LOG_ERRORS | LOG_EXTERNAL, "parser: %s exit code: %d, response: NULL",
                   rule.command.c_str(), 0);
        return;
    }

    const std::string_view text(reinterpret_cast<const char*>(output->data), output->size);
    const std::size_t head_length = header_length(text, text.size());
    const std::string_view head = text.substr(0, head_length);
    const bool is_response = text.size() >= 5 && strncasecmp(text.data(), "HTTP/", 5) == 0;
    HeaderPtr header =
        is_response ? http_header_parse_response(head) : http_header_parse_request(head);
    if (!header) {
        if (is_response)
            putlog(LOG_DEBUG | LOG_EXTERNAL, "parser returned null response headers");
        else
            putlog((status != 0 ? LOG_ERRORS : LOG_DEBUG) | LOG_EXTERNAL,
                   "parser returned %s request headers", text.empty() ? "NULL" : "INVALID");
    } else if (status == 0) {
        // Only a program that succeeded speaks for the proxy: one that
        // failed may have printed anything, its input included.
        take_identity(conn, *header);
        if (is_response) {
            conn->response_header = std::move(header);
        } else {
            if (conn->request_header) keep_target(*conn->request_header, *header);
            conn->request_header = std::move(header);
        }
        const std::string_view body = text.substr(head_length);
        if (!body.empty()) {
            content.Resize(0);
            content.Add(body.data(), static_cast<unsigned>(body.size()));
        }
    }
    putlog(LOG_EXTERNAL, "parsed with %s", rule.command.c_str());
}

// ---------------------------------------------------------------- registrations

int external_reqmod(CONNECTION_T* conn, Filebuf* body) {
    if (external_section == nullptr || isthis_interface_request(conn)) return 0;
    Filebuf empty;
    external_section->process(conn, body != nullptr ? *body : empty, EXTERNAL_STAGE_REQUEST);
    return conn->response_header ? 1 : 0;
}

int external_respmod(CONNECTION_T* conn, Filebuf* body) {
    if (external_section == nullptr || isthis_interface_request(conn)) return 0;
    Filebuf empty;
    external_section->process(conn, body != nullptr ? *body : empty, EXTERNAL_STAGE_RESPONSE);
    return 1;
}

int external_buffcheck(CONNECTION_T* conn, Filebuf*) {
    if (external_section == nullptr || isthis_interface_request(conn)) return 0;
    return external_section->check_match(conn, EXTERNAL_STAGE_RESPONSE) ? 1 : 0;
}

int external_auth(CONNECTION_T* conn, Filebuf* body) {
    if (external_section == nullptr) return 0;
    Filebuf empty;
    external_section->process(conn, body != nullptr ? *body : empty,
                              EXTERNAL_STAGE_REQUEST | EXTERNAL_STAGE_AUTH);
    return conn->response_header ? 1 : 0;
}
