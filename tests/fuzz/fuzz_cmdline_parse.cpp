// cmdline_parse on arbitrary command lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& word : cmdline_parse(text))
        if (word.size() > CMDLINE_WORD_MAX) abort();
    (void)string_break(text, ' ');
    (void)string_to_html(text, size ? data[0] & 7 : 0, 10);
    return 0;
}
