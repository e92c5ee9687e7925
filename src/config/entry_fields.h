// Reading an entry's or a section's fields by position, with a fallback
// for a position the schema does not declare (a configuration written
// before the field existed, or a schema that omits it).
#pragma once

#include <string>

#include "config/fields.h"

namespace entry_fields {

// Field k, or nullptr when the schema declares fewer fields.
inline const Field* at(const FieldVector& fv, size_t k) {
    return k < fv.size() ? &fv[k] : nullptr;
}

// Field k, or an empty field when the schema declares fewer fields.
inline const Field& field(const FieldVector& fv, size_t k) {
    static const Field empty;  // immutable stand-in, never written
    return k < fv.size() ? fv[k] : empty;
}

inline std::string text(const FieldVector& fv, size_t k) {
    const Field* f = at(fv, k);
    return f != nullptr ? f->text : std::string();
}

inline bool flag(const FieldVector& fv, size_t k, bool fallback) {
    const Field* f = at(fv, k);
    return f != nullptr ? f->value != 0 : fallback;
}

inline int number(const FieldVector& fv, size_t k, int fallback) {
    const Field* f = at(fv, k);
    return f != nullptr ? f->value : fallback;
}

inline StringList strings(const FieldVector& fv, size_t k) {
    const Field* f = at(fv, k);
    return f != nullptr ? f->strings : StringList();
}

}  // namespace entry_fields
