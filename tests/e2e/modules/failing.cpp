// A module whose load function registers callbacks and then reports
// failure: the loader must close it and drop what it registered.
#include "proxy/registries.h"

namespace {
int failing_reqcheck(CONNECTION_T*, Filebuf*) {
    return 1;
}
int failing_hook(void*, void*) {
    return 1;
}
}  // namespace

extern "C" bool failing_load() {
    processors.Add(failing_reqcheck, STAGE_REQCHECK);
    hooks.Add(failing_hook, EVENT_CONFIGURED);
    return false;
}
