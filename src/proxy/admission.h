// Request admission and dispatch: the fixed order of steps a parsed request
// passes before a protocol handler or a proxy-generated page answers it, and
// the entry points through which the policy areas take part.
#pragma once

#include <string>

#include "proxy/pipeline.h"

class Filebuf;
struct HEADER;

// Runs the admission steps and the dispatch for the parsed request of
// `conn` (request_header set, URL commands extracted). Every refusal is
// answered with a page and recorded in the log record.
void admission_run(CONNECTION_T* conn);

// Runs the authentication and access processors (stage 7) on the request
// head, before any byte of the body is read: a refused or challenged client
// never makes the proxy read, let alone hold, its upload. The request body
// buffer is empty then and carries the page of a prepared reply. False when
// a processor answered the request (that answer has been sent, and an
// unread body either dropped, when it is within the upload buffer, or left
// unread with the connection closing).
bool authorise_request(CONNECTION_T* conn);
// Runs the request modification processors (stage 1) on `body`, once the
// body step has run. False when a processor answered the request (that
// answer has been sent).
bool process_request(CONNECTION_T* conn, Filebuf* body);
