// url_decode / url_encode and Base64 decoding on arbitrary text; the first
// byte chooses the length limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/encoding.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int max = data[0] == 255 ? -1 : data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string decoded = url_decode(text, max);
    if (decoded.size() > text.size()) abort();
    std::string encoded = url_encode(decoded, -1);
    if (url_decode(encoded, -1).size() > decoded.size()) abort();
    std::string bits;
    (void)from64tobits(bits, text);
    return 0;
}
