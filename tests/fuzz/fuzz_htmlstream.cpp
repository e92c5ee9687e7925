// The HTML scanner: any bytes scan without fault, and the tags reported do
// not depend on where the chunks split the page (the first two input bytes
// choose two cut points, the rest is the page), with or without the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cache/htmlstream.h"

namespace {

void record(HTMLStream&, const htmlstream_node& node, void* arg) {
    auto* seen = static_cast<std::vector<std::string>*>(arg);
    std::string line = node.tag->name;
    for (const auto& a : node.tag->attributes) line += " " + a.name + "=" + a.value;
    seen->push_back(line);
}

std::vector<std::string> scan(std::string_view page, std::size_t cut1, std::size_t cut2,
                              bool tree) {
    std::vector<std::string> seen;
    HTMLStream stream(tree);
    for (const char* name : {"img", "a", "link", "script", "div"})
        stream.Callback(name, record, &seen);
    stream.Add(page.data(), cut1);
    stream.Add(page.data() + cut1, cut2 - cut1);
    stream.Add(page.data() + cut2, page.size() - cut2);
    stream.Add(nullptr, 0);
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view page(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::size_t a = page.empty() ? 0 : data[0] % (page.size() + 1);
    std::size_t b = page.empty() ? 0 : data[1] % (page.size() + 1);
    if (a > b) std::swap(a, b);
    const auto whole = scan(page, page.size(), page.size(), false);
    if (scan(page, a, b, false) != whole) abort();
    // Building the tree does not change what is reported.
    if (scan(page, a, b, true) != whole) abort();
    (void)htmlstream_tag_parse(page);
    return 0;
}
