// UTF-8 decoding shared by every layer that checks outside text: the
// configuration writer and the metrics labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Length in bytes (1 to 4) of the well-formed UTF-8 sequence that text
// begins with, and its code point in *code_point; 0 when text is empty or
// begins with an ill-formed sequence (RFC 3629: overlong forms, surrogates
// and values above U+10FFFF are ill-formed). Outside input carries any bytes.
size_t utf8_sequence(std::string_view text, uint32_t* code_point);
