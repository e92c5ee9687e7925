#include "http/template_vars.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "http/filebuf.h"

namespace {

constexpr size_t VARIABLE_SPAN = 63;  // a name and its closing "@" lie within this many bytes

}  // namespace

void variables_parse(Variables& map, Filebuf& buf) {
    Filebuf out;
    const char* p = buf.data;
    size_t n = buf.size;
    size_t i = 0;
    while (i < n) {
        const void* at = std::memchr(p + i, '@', n - i);
        size_t next = at ? static_cast<size_t>(static_cast<const char*>(at) - p) : n;
        if (next > i) out.Add(p + i, static_cast<unsigned>(next - i));
        if (next == n) break;
        if (next + 1 < n && p[next + 1] == '@') {
            out.Add("@", 1);
            i = next + 2;
            continue;
        }
        size_t start = next + 1;
        size_t span = std::min(VARIABLE_SPAN, n - start);
        const void* close = span ? std::memchr(p + start, '@', span) : nullptr;
        size_t end =
            close ? static_cast<size_t>(static_cast<const char*>(close) - p) : start + span;
        std::string name(p + start, end - start);
        const std::string& value = map[name];
        if (!name.empty() && !value.empty()) out.Add(value);
        i = std::min(end + 1, n);
    }
    buf.Swap(&out);
}
