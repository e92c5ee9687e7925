/*
 * Both accessors return the same single process-wide record, one read-only and one writable.
 */
#include "runtime/settings.h"

namespace {
Settings process_settings;
}  // namespace

const Settings& settings() {
    return process_settings;
}

Settings& mutable_settings() {
    return process_settings;
}
