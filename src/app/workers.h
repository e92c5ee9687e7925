// Connection hand-over: the glue between the accept loop, the thread table
// and the request pipeline. Connection workers run `process_entry` for
// each connection they are given.
#pragma once

#include <memory>

struct CONNECTION_T;

// Wires the dispatcher to the thread table; call once before the first
// connection is accepted.
void workers_init();

// Gives the connection to a worker running the request pipeline (an idle
// one, else a new one), or queues it until a worker is free to run it.
// Returns 0, having taken the connection, or -1 leaving it with the caller.
// Matches the client pool's hand-over.
int process_new(std::unique_ptr<CONNECTION_T>& connection);

// Called by the accept loop for each new connection, which carries its
// client id. The connection waits in the client pool until its first
// request head has arrived; when no thread can take it then, it is closed
// without a response.
void add_new_connection(std::unique_ptr<CONNECTION_T> connection);
