#include "runtime/utf8.h"

#include <algorithm>
#include <iterator>

std::size_t utf8_sequence(std::string_view text, uint32_t* code_point) {
    if (text.empty()) return 0;
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    // The lead byte tells the length and its own share of the value; each
    // length has a smallest value, below which the form is overlong.
    struct Form {
        unsigned char mask, pattern;
        std::size_t length;
        uint32_t least;
    };
    static constexpr Form FORMS[] = {
        {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const Form* form = std::find_if(std::begin(FORMS), std::end(FORMS),
                                    [lead](const Form& f) { return (lead & f.mask) == f.pattern; });
    if (form == std::end(FORMS) || text.size() < form->length) return 0;
    uint32_t value = lead & static_cast<unsigned char>(~form->mask);
    for (std::size_t i = 1; i < form->length; i++) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < form->least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return form->length;
}
