// Readers of the request and response records that every file of the HTTP
// exchange uses (upstream.cpp, transfer.cpp, proto_http.cpp).
#pragma once

#include "http/header.h"
#include "net/connection.h"

namespace exchange_fields {

inline const char* text(const HeaderText& t) {
    return t ? t->c_str() : "";
}

inline bool has_length(const HEADER& h) {
    return (h.flags & HEADER_HAS_LENGTH) != 0;
}

inline const char* request_host(const CONNECTION_T* conn) {
    return conn->request_header ? text(conn->request_header->host) : "";
}

}  // namespace exchange_fields
