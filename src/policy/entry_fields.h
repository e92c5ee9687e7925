// Reading an entry's or a section's fields by position, with a fallback
// for a position the schema does not declare.
#pragma once

#include <string>

#include "config/fields.h"

namespace entry_fields {

inline const Field* at(const FieldVector& fv, size_t k) {
    return k < fv.size() ? &fv[k] : nullptr;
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
