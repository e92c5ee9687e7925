/*
 * Keeps three ordered registries of callbacks: processors keyed by stage, hooks keyed by event,
 * and protocol handlers keyed by scheme, each held in a vector in registration order. Add refuses
 * a function pointer already present under any key. Execute walks only the entries of the
 * requested key. RemoveLibrary uses dladdr to find the shared object holding each function and
 * erases every entry from a given base. registries_remove_library adds up the removals from all
 * three.
 */
#include "proxy/registries.h"

#include <dlfcn.h>

#include <memory>

#include "logging/log.h"

Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// Stages whose execution ends at the first processor returning 1.
bool stage_stops(int stage) {
    // Stages 0, 1, 2, 4 and 7 stop at the first processor returning 1; stages 3, 5, 6 and any
    // unknown number run every processor.
    switch (stage) {
        case STAGE_REQCHECK:
        case STAGE_REQMOD:
        case STAGE_RESPCHECK:
        case STAGE_BUFFCHECK:
        case STAGE_AUTH:
            return true;
        default:
            return false;
    }
}

template <typename Vec, typename Fn>
bool registered(const Vec& entries, Fn fn) {
    for (const auto& e : entries)
        if (e.fn == fn) return true;
    return false;
}

template <typename Vec, typename Fn>
int remove_entry(Vec& entries, Fn fn) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->fn == fn) {
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}

template <typename Fn>
const void* library_of(Fn fn) {
    return library_base_of(reinterpret_cast<const void*>(fn));
}

template <typename Vec>
int remove_library(Vec& entries, const void* base) {
    const auto before = entries.size();
    std::erase_if(entries, [base](const auto& e) { return library_of(e.fn) == base; });
    return static_cast<int>(before - entries.size());
}

}  // namespace

int Processors::Add(ProcessorFunc fn, int stage) {
    // The check ignores the stage, so one function cannot serve two stages; the second Add returns
    // 0.
    if (registered(entries_, fn)) return 0;
    entries_.push_back({stage, fn});
    return 1;
}

int Processors::Remove(ProcessorFunc fn) {
    return remove_entry(entries_, fn);
}

int Processors::RemoveLibrary(const void* base) {
    return remove_library(entries_, base);
}

bool Processors::Has(int stage) const {
    for (const auto& e : entries_)
        if (e.stage == stage) return true;
    return false;
}

int Processors::Execute(int stage, CONNECTION_T* conn, Filebuf* buf) const {
    const bool stops = stage_stops(stage);
    int result = 0;
    for (const auto& e : entries_) {
        if (e.stage != stage) continue;
        // The result is the last processor's return, not a combination: at stage 3, results 1 then
        // 0 give 0.
        result = e.fn(conn, buf);
        if (stops && result == 1) break;
    }
    return result;
}

int Hooks::Add(HookFunc fn, int event) {
    if (registered(entries_, fn)) return 0;
    entries_.push_back({event, fn});
    return 1;
}

int Hooks::Remove(HookFunc fn) {
    return remove_entry(entries_, fn);
}

int Hooks::RemoveLibrary(const void* base) {
    return remove_library(entries_, base);
}

int Hooks::Execute(int event, void* a, void* b) const {
    int result = 0;
    for (const auto& e : entries_) {
        if (e.event != event) continue;
        // Unlike processors, every event stops at the first 1, whatever its number.
        result = e.fn(a, b);
        if (result == 1) break;
    }
    return result;
}

int Protocols::Add(ProtocolFunc fn, const std::string& scheme) {
    if (registered(entries_, fn)) return 0;
    entries_.push_back({scheme, fn});
    return 1;
}

int Protocols::Remove(ProtocolFunc fn) {
    return remove_entry(entries_, fn);
}

int Protocols::RemoveLibrary(const void* base) {
    return remove_library(entries_, base);
}

int Protocols::Execute(const std::string& scheme, CONNECTION_T* conn) const {
    // Only the earliest handler for a scheme is ever called; a later one for the same scheme never
    // runs.
    for (const auto& e : entries_)
        if (e.scheme == scheme) return e.fn(conn);
    return -1;
}

bool Protocols::Has(const std::string& scheme) const {
    for (const auto& e : entries_)
        if (e.scheme == scheme) return true;
    return false;
}

const void* library_base_of(const void* code) {
    Dl_info info{};
    // An address outside every loaded object gives null, so RemoveLibrary(nullptr) erases all such
    // entries.
    if (dladdr(code, &info) == 0) return nullptr;
    return info.dli_fbase;
}

int registries_remove_library(const void* base) {
    return processors.RemoveLibrary(base) + hooks.RemoveLibrary(base) +
           protocols.RemoveLibrary(base);
}
