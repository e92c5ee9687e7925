/*
 * Recognises requests for the proxy's own interface host with case-insensitive matching. An
 * absolute-form request is matched on its host. An origin-form request is matched on a path
 * starting with "/" plus the host name (for example "/quarvelin.invalid/x"), or else on its Host
 * header.
 */
#include "proxy/interface_request.h"

#include <strings.h>

#include <string_view>

#include "http/header.h"
#include "net/connection.h"

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The length test makes this a whole-string comparison; strncasecmp alone would accept a
    // prefix.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool isthis_interface_request(CONNECTION_T* conn) {
    if (!conn || !conn->request_header) return false;
    HEADER& request = *conn->request_header;
    if (request.type == HEADER_ORIGIN_FORM) {
        std::string_view file = request.file ? std::string_view(*request.file) : "";
        if (file.size() > INTERFACE_HOST.size() && file[0] == '/' &&
            iequals(file.substr(1, INTERFACE_HOST.size()), INTERFACE_HOST))
            return true;
        if (request.host_header && iequals(*request.host_header, INTERFACE_HOST)) {
            // Only a Host-header match rewrites the request type; a path match leaves the request
            // in origin form.
            request.type = HEADER_PROXY_FORM;
            return true;
        }
        return false;
    }
    return request.host && iequals(*request.host, INTERFACE_HOST);
}
