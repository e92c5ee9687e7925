// Block templates: every page the proxy itself sends to a browser (block
// pages, error pages, the auto-configuration file, interface images).
#pragma once

#include <string>

#include "net/connection.h"

class TemplateSection {
public:
    // Sends template `name` (a configured entry, else the built-in page of
    // that name) as the complete response to the client. The status is the
    // entry's response code when it sets one, else `status`. Sends nothing
    // and returns 0 when the client connection is finished
    // (FLAG_CLIENT_DONE), the client socket is gone or failed, the request
    // is a CONNECT, or no template of that name yields content; returns 1
    // when a page was sent. A pending request body is discarded first. Sets
    // the log record: cache code 2, peer code 1, peer "quarvelin", size,
    // status and content type.
    //
    // The request pipeline reaches it through pipeline_areas.template_send
    // (proxy/admission.h), which the section's constructor sets.
    static int send(const std::string& name, CONNECTION_T* conn, int status);
};
