// Recognising requests for the proxy's own web interface.
#pragma once

#include <string_view>

struct CONNECTION_T;

// The reserved host name under which the proxy serves its own web interface.
// It lies in the ".invalid" top-level domain, which no real server can use.
inline constexpr std::string_view INTERFACE_HOST = "quarvelin.invalid";

// Whether the request is for the web interface (the reserved interface host,
// or in origin form a first path segment naming it); false for a null
// connection or request. An origin-form request recognised by its Host
// header is turned into a proxy-form request.
bool isthis_interface_request(CONNECTION_T* conn);
