// variables_parse on arbitrary templates against a small map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/filebuf.h"
#include "http/template_vars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Variables map{{"IP", "127.0.0.1"}, {"REASON", "blocked"}, {"LONG", std::string(300, 'v')}};
    Filebuf b;
    b.Add(data, static_cast<unsigned>(size));
    variables_parse(map, b);
    // Each "@" yields at most one value; nothing else grows the text.
    if (b.size > size * 301) abort();
    return 0;
}
