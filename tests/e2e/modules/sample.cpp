// A minimal loadable module for the end-to-end tests. Its load function
// constructs a section whose schema comes from the module's own sample.xml
// and registers a request-check processor, a start-up hook, a response-body
// hook and a response-rewriting processor; it records what it did and saw
// in the file named by the environment variable QV_MODULE_MARKER.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/section.h"
#include "http/filebuf.h"
#include "proxy/registries.h"

namespace {

void mark(const std::string& line) {
    const char* path = std::getenv("QV_MODULE_MARKER");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

class SampleSection : public Section {
  public:
    SampleSection() : Section("sample") {}
    // Runs after every load of the configuration: shows that the module's
    // section takes its values from the configuration file.
    void update() override { mark("update greeting=" + fields.at(0).text); }
};

// Lives until the process ends, like every built-in section.
std::unique_ptr<SampleSection> sample_section;

int sample_reqcheck(CONNECTION_T*, Filebuf*) {
    return 0;
}

// The start-up event: runs once, after the configuration was loaded.
int sample_configured(void*, void*) {
    mark("configured greeting=" +
         (sample_section ? sample_section->fields.at(0).text : std::string("?")));
    return 0;
}

// Printable form of the first bytes of a body, for the marker file.
std::string printable(const Filebuf& body) {
    std::string out;
    for (unsigned i = 0; i < body.size && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(body.data[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return out;
}

// Sees a buffered response body before it is processed.
int sample_response_hook(void*, void* body) {
    mark("response body: " + printable(*static_cast<Filebuf*>(body)));
    return 0;
}

// Rewrites a buffered response body: the client sees that it ran.
int sample_respmod(CONNECTION_T*, Filebuf* body) {
    body->Add(std::string_view("[sample]"));
    return 0;
}

}  // namespace

extern "C" bool sample_load() {
    sample_section = std::make_unique<SampleSection>();
    mark("section " + sample_section->name + ": " + sample_section->comment);
    mark("processor added " + std::to_string(processors.Add(sample_reqcheck, STAGE_REQCHECK)));
    // A second registration of the same function is refused: the first one
    // is in the registry.
    mark("processor added again " +
         std::to_string(processors.Add(sample_reqcheck, STAGE_REQCHECK)));
    hooks.Add(sample_configured, EVENT_CONFIGURED);
    hooks.Add(sample_response_hook, EVENT_PRERESPONSE);
    processors.Add(sample_respmod, STAGE_RESPMOD);
    return true;
}
