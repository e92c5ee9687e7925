// Extension registries: processors, hooks and protocol handlers.
//
// The areas register callbacks here from their registration functions and the
// request pipeline runs whatever is registered at fixed points, so modules
// can add filters, hooks and whole protocols through the same registries.
// All registration happens during start-up, before worker threads exist;
// afterwards the registries are only read (by many threads, without a lock).
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor stages: the points of the pipeline at which `Processors::Execute`
// runs. "Stops" means execution ends after the first processor returning 1.
enum ProcessorStage : int {
    // Request check, after parsing and URL commands, before cache look-up and
    // forwarding. Buffer: null. 1 = refused and already answered. Stops.
    STAGE_REQCHECK = 0,
    // Request modification before the request is sent on; may create the
    // response itself. Buffer: request body. Stops.
    STAGE_REQMOD = 1,
    // Response check on the buffered body. Buffer: response body.
    // 1 = refused (logged with cache code 9, status 403). Stops.
    STAGE_RESPCHECK = 2,
    // Response modification after stage 2 passed. Buffer: response body.
    // Every processor runs.
    STAGE_RESPMOD = 3,
    // Buffer decision. Buffer: null. 1 = hold the response body in memory
    // for stages 2 and 3. Stops.
    STAGE_BUFFCHECK = 4,
    // Request header rewrite. Buffer: raw request header text, parsed again
    // afterwards. Every processor runs.
    STAGE_REQHEADER = 5,
    // Response header rewrite. Buffer: raw response header text, parsed
    // again afterwards. Every processor runs.
    STAGE_RESPHEADER = 6,
    // Authentication and access before the request is processed, decided on
    // the request head: the body is not read yet. Buffer: empty, receives
    // the page of a prepared reply. 1 = a reply (challenge or refusal) is
    // prepared. Stops.
    STAGE_AUTH = 7,
};

// Hook events: the points at which `Hooks::Execute` runs. Every event stops
// after the first hook returning 1.
enum HookEvent : int {
    // Once, after the configuration file was loaded at start-up.
    // Arguments: none (null, null). Result ignored.
    EVENT_CONFIGURED = 0,
    // Before a response from a server is processed. Arguments: connection,
    // response body. 1 = the hook answered; normal processing is skipped.
    EVENT_PRERESPONSE = 1,
    // After the response passed processing. Arguments: connection, response
    // body. 1 = the hook has taken over sending.
    EVENT_POSTRESPONSE = 2,
};

using ProcessorFunc = int (*)(CONNECTION_T*, Filebuf*);
using HookFunc = int (*)(void*, void*);
using ProtocolFunc = int (*)(CONNECTION_T*);

// Content processors keyed by stage, kept in registration order.
class Processors {
  public:
    // Appends fn for stage. Returns 1, or 0 (registry unchanged) when fn is
    // already registered under any stage.
    int Add(ProcessorFunc fn, int stage);
    // Removes the entry of fn. Returns 1, or 0 when fn is not registered.
    int Remove(ProcessorFunc fn);
    // Calls every processor of stage in order; for stages 0, 1, 2, 4 and 7
    // stops after the first that returns 1. Returns the last result, 0 when
    // no processor is registered for the stage.
    int Execute(int stage, CONNECTION_T* conn, Filebuf* buf) const;
    // True when some processor is registered for stage.
    bool Has(int stage) const;

    // Removes every entry whose function lies in the shared object loaded
    // at `base` (a module being closed again); returns how many.
    int RemoveLibrary(const void* base);

  private:
    struct Entry {
        int stage;
        ProcessorFunc fn;
    };
    std::vector<Entry> entries_;
};

// Callbacks keyed by event, kept in registration order.
class Hooks {
  public:
    // As Processors::Add / Remove.
    int Add(HookFunc fn, int event);
    int Remove(HookFunc fn);
    // Calls every hook of event in order and stops after the first that
    // returns 1. Returns the last result, 0 when none ran.
    int Execute(int event, void* a, void* b) const;

    // Removes every entry whose function lies in the shared object loaded
    // at `base` (a module being closed again); returns how many.
    int RemoveLibrary(const void* base);

  private:
    struct Entry {
        int event;
        HookFunc fn;
    };
    std::vector<Entry> entries_;
};

// Protocol handlers keyed by URL scheme, kept in registration order.
class Protocols {
  public:
    // As Processors::Add / Remove.
    int Add(ProtocolFunc fn, const std::string& scheme);
    int Remove(ProtocolFunc fn);
    // Calls the first handler whose scheme equals `scheme` exactly
    // (case-sensitive) and returns its result; -1 when none matches, which
    // lets the built-in handling go on.
    int Execute(const std::string& scheme, CONNECTION_T* conn) const;
    // True when some handler is registered for `scheme`.
    bool Has(const std::string& scheme) const;

    // Removes every entry whose function lies in the shared object loaded
    // at `base` (a module being closed again); returns how many.
    int RemoveLibrary(const void* base);

  private:
    struct Entry {
        std::string scheme;
        ProtocolFunc fn;
    };
    std::vector<Entry> entries_;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

// Base address of the shared object that holds the code at `code`, or null.
const void* library_base_of(const void* code);

// Removes every processor, hook and protocol handler whose function lies in
// the shared object loaded at `base` (a module being closed again); returns
// how many.
int registries_remove_library(const void* base);
