#include "proxy/stages.h"

#include "http/header.h"

StageCallbacks pipeline_stages;
UrlCommandPages url_command_pages;
InterfacePages interface_pages;
AccessDefaults access_defaults;
UpstreamPeers upstream_peers;
ResponseBlockReaders response_block_readers;
TemplateSendFunc template_sender = nullptr;
SiteCategoryScoreFunc site_category_score = nullptr;
Protocols gateway_protocols;

int StageCallbacks::Add(Stage stage, StageFunc fn) {
    for (const Entry& e : entries_)
        if (e.stage == stage && e.fn == fn) return 0;
    entries_.push_back({stage, fn});
    return 1;
}

int StageCallbacks::Run(Stage stage, CONNECTION_T* conn) const {
    for (const Entry& e : entries_)
        if (e.stage == stage && e.fn(conn) == POLICY_ANSWERED) return POLICY_ANSWERED;
    return POLICY_CONTINUE;
}

void UrlCommandPages::Add(const std::string& command, PageFunc fn) {
    pages_[command] = fn;
}

bool UrlCommandPages::Show(std::string_view command, CONNECTION_T* conn, Filebuf* body) const {
    const auto it = pages_.find(command);
    if (it == pages_.end() || it->second == nullptr) return false;
    it->second(conn, body);
    return true;
}

bool InterfacePages::Serve(CONNECTION_T* conn) const {
    if (server_ == nullptr) return false;
    server_(conn);
    return true;
}

void InterfacePages::PageAdd(const std::string& path, InterfaceAreaPage fn) {
    pages_[path] = fn;
}

InterfaceAreaPage InterfacePages::Page(std::string_view path) const {
    const auto it = pages_.find(path);
    return it != pages_.end() ? it->second : nullptr;
}

void InterfacePages::DocumentAdd(const std::string& name, DocumentFunc fn) {
    documents_[name] = fn;
}

std::string InterfacePages::Document(std::string_view name) const {
    const auto it = documents_.find(name);
    return it != documents_.end() && it->second ? it->second() : std::string();
}

void AccessDefaults::Set(int permissions, ClientAddressFunc client_address) {
    permissions_ = permissions;
    client_address_ = client_address;
}

void AccessDefaults::LogClient(CONNECTION_T* conn) const {
    if (client_address_) {
        conn->log_entry.client = client_address_(conn);
        return;
    }
    const HEADER& request = *conn->request_header;
    if (request.x_forwarded_for && !request.x_forwarded_for->empty())
        conn->log_entry.client = *request.x_forwarded_for;
}

void UpstreamPeers::Set(NegotiateFunc negotiate, AuthenticateFunc authenticate) {
    negotiate_ = negotiate;
    authenticate_ = authenticate;
}

void ResponseBlockReaders::Add(ReaderFunc reader, WantedFunc wanted, ParsesFunc parses) {
    for (const Entry& e : entries_)
        if (e.reader == reader) return;
    entries_.push_back({reader, wanted, parses});
}

bool ResponseBlockReaders::ParsesBody(const CONNECTION_T* conn) const {
    for (const Entry& e : entries_)
        if (e.parses && e.parses(conn)) return true;
    return false;
}

bool ResponseBlockReaders::Wanted() const {
    for (const Entry& e : entries_)
        if (e.wanted()) return true;
    return false;
}

void ResponseBlockReaders::Read(CONNECTION_T* conn, const char* bytes, int len) const {
    for (const Entry& e : entries_)
        if (e.wanted()) e.reader(conn, bytes, len);
}
