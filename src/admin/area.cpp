/*
 * Makes interface_handle_request serve the interface's requests and adds the "headers" and "raw"
 * URL command pages.
 */
#include "admin/area.h"

#include "admin/interface.h"
#include "proxy/pipeline.h"

void admin_area_register() {
    interface_pages.ServerSet(interface_handle_request);
    url_command_pages.Add("headers", [](CONNECTION_T* conn, Filebuf*) { show_headers(conn); });
    url_command_pages.Add("raw", [](CONNECTION_T* conn, Filebuf* body) { show_raw(conn, *body); });
}
