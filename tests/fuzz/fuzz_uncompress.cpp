// Filebuf::Uncompress on arbitrary bodies; the first byte chooses gzip or
// raw deflate. A failure must leave the content as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/filebuf.h"
#include "logging/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    loglevel = 0;
    int gzip = data[0] & 1;
    Filebuf b;
    b.Add(data + 1, static_cast<unsigned>(size - 1));
    if (b.Uncompress(gzip)) return 0;
    if (b.size != size - 1 || (b.size && memcmp(b.data, data + 1, b.size) != 0)) abort();
    return 0;
}
