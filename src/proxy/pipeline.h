// The request pipeline's contract with the policy areas (policy, auth and
// the areas that follow). An area includes this header and nothing else
// from proxy/; through it the area
//  - registers what it does at the pipeline's stages (stages.h) and its
//    processors, hooks and protocol handlers (registries.h),
//  - implements or uses the object cache (object_cache.h) and the TLS
//    inspector of CONNECT tunnels (tls_inspector.h),
//  - reads the request's URL commands (urlcommand.h),
//  - builds and sends template pages (templates.h; `template_send` in
//    reply.h),
//  - sends pages, resources and redirects of its own (reply.h),
//  - refuses a request through the one refusal path (verdict.h),
//  - discards an unread body (transfer.h, `http_transfer_discard`) and
//    recognises interface requests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "proxy/interface_request.h"
#include "proxy/object_cache.h"
#include "proxy/registries.h"
#include "proxy/reply.h"
#include "proxy/stages.h"
#include "proxy/templates.h"
#include "proxy/tls_inspector.h"
#include "proxy/transfer.h"
#include "proxy/urlcommand.h"
#include "proxy/verdict.h"

class Filebuf;

// Serves one request the proxy makes itself (prefetching): reads its head
// from conn's client socket and runs it through the whole pipeline, with
// the same checks, cache and exchange as a client's request, but writes no
// access-log line. The caller owns the connection and closes it.
void pipeline_serve_internal(CONNECTION_T* conn);
