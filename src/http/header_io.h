// Header blocks on a connection: reading one from a socket, sending one, and
// the Via, X-Cache and template variable helpers.
#pragma once

#include <optional>
#include <string>

#include "http/header.h"

struct CONNECTION_T;
class Filebuf;

// Reads one header block from the client (side 0) or the server (side 1),
// watching the other socket as well. `timeout` in seconds, <= 0 for no
// overall limit: the first byte must come within `timeout` of the call, and
// the whole block within `timeout` of its first byte. A line that does not
// fit in what is left of HEADER_BLOCK_MAX ends the reading (the rest of it
// is not read). Returns what was collected (possibly cut, possibly without
// the final empty line), or nullopt when nothing was, or when a request
// header (side 0) missed its time-out.
std::optional<std::string> header_get(CONNECTION_T* conn, int side, int timeout);

// Appends the header text of `h` for `kind`, as written on `conn`, to `out`.
void header_send_string(std::string& out, HEADER* h, CONNECTION_T* conn, int kind);
// Appends the header text of `h` to `buf` (see header_serialise).
void header_send_filebuf(Filebuf* buf, HEADER* h, CONNECTION_T* conn, int kind);
// Builds the text and sends it to the client (side 0) or the server (side 1).
// Returns the network send's result, 0 when nothing was sent.
int header_send(HEADER* h, CONNECTION_T* conn, int side, int kind);

void via_header_update(CONNECTION_T* conn);
void xcache_header_update(CONNECTION_T* conn, bool miss);
// Copies the lines of `list` into conn->variables as prefix[lower-case name].
void header_variables(CONNECTION_T* conn, const char* prefix, const HeaderList& list);
