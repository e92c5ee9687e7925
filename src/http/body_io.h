// Moving whole bodies between a connection's sockets and content buffers.
#pragma once

#include <sys/types.h>

#include "net/network.h"  // SIDE_CLIENT, SIDE_SERVER

class Filebuf;
struct CONNECTION_T;

// Reads size bytes (-1: until the sender closes) from one side of the
// connection into buffer (null: discard), watching the other side too.
ssize_t net_filebuf_read(Filebuf* buffer, CONNECTION_T* connection, int side, ssize_t size);
// Writes buffer to one side and flushes.
int net_filebuf_send(const Filebuf& buffer, CONNECTION_T* connection, int side);
