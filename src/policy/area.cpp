/*
 * Hooks the policy sections into the proxy: processors at fixed stages, pipeline stage callbacks,
 * one pre-response hook and the URL command pages that show a section's verdict. Each callback
 * reads its section through a global pointer and checks it for null first, so a section that does
 * not exist lets the stage pass (or shows nothing) instead of failing. policy_area_register runs
 * the three groups in order: filters, then profiles and redirections, then limits.
 */
#include "policy/area.h"

#include "policy/filter.h"
#include "policy/headers.h"
#include "policy/keywords.h"
#include "policy/limits.h"
#include "policy/mime.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "proxy/pipeline.h"

namespace {

// A URL command page that needs the connection only.
template <void (*Show)(CONNECTION_T*)>
void page(CONNECTION_T* conn, Filebuf*) {
    // Adapts a function taking only the connection to the command-page signature; the Filebuf
    // argument is ignored.
    Show(conn);
}

void register_filters() {
    processors.Add(filter_reqcheck, STAGE_REQCHECK);
    // The "filter" page shows which URL filter entry, if any, would block the current request.
    url_command_pages.Add("filter", [](CONNECTION_T* conn, Filebuf*) {
        if (filter_section != nullptr) filter_section->check_show(conn);
    });
    // Header filtering passes 1 on the request side and 2 on the response side; both stages always
    // continue, so it never ends a request here.
    pipeline_stages.Add(Stage::request_filter, [](CONNECTION_T* conn) {
        if (header_section != nullptr) header_section->filter(conn, 1);
        return POLICY_CONTINUE;
    });
    pipeline_stages.Add(Stage::response_filter, [](CONNECTION_T* conn) {
        if (header_section != nullptr) header_section->filter(conn, 2);
        return POLICY_CONTINUE;
    });
    url_command_pages.Add("cookies", page<interface_cookies_show>);
    pipeline_stages.Add(Stage::response_check, [](CONNECTION_T* conn) {
        // Only a result of exactly 1 from the MIME check lets the response through; any other
        // value means the check has answered the client.
        const bool passes = mime_section == nullptr || mime_section->check_and_block(conn) == 1;
        return passes ? POLICY_CONTINUE : POLICY_ANSWERED;
    });
    url_command_pages.Add("mime", [](CONNECTION_T* conn, Filebuf*) {
        if (mime_section != nullptr) mime_section->check_show(conn);
    });
    processors.Add(keyword_respcheck, STAGE_RESPCHECK);
    processors.Add(keyword_buffcheck, STAGE_BUFFCHECK);
    hooks.Add(keyword_prerespmod, EVENT_PRERESPONSE);
}

void register_profiles_and_redirections() {
    pipeline_stages.Add(Stage::profiles, [](CONNECTION_T* conn) {
        if (profile_section != nullptr) profile_section->profiles_update(conn);
        return POLICY_CONTINUE;
    });
    // Both command names show the same profiles page.
    url_command_pages.Add("profiles", page<show_profiles>);
    url_command_pages.Add("mimeprofiles", page<show_profiles>);
    url_command_pages.Add("variables", page<show_variables>);
    pipeline_stages.Add(Stage::request_redirect, [](CONNECTION_T* conn) {
        // On the request side the redirect's result becomes the stage result, so it can stop the
        // request; on the response side it is ignored.
        return redirect_section != nullptr ? redirect_section->redirect_do(conn, 0)
                                           : POLICY_CONTINUE;
    });
    pipeline_stages.Add(Stage::response_redirect, [](CONNECTION_T* conn) {
        if (redirect_section != nullptr) redirect_section->redirect_do(conn, 1);
        return POLICY_CONTINUE;
    });
}

void register_limits() {
    // Allowances are set at admission, checked at the limits stage (whose verdict is returned) and
    // updated at the end stage.
    pipeline_stages.Add(Stage::admission, [](CONNECTION_T* conn) {
        if (limit_section != nullptr) limit_section->allowances_set(conn);
        return POLICY_CONTINUE;
    });
    pipeline_stages.Add(Stage::limits, [](CONNECTION_T* conn) {
        return limit_section != nullptr ? limit_section->check_and_block(conn) : POLICY_CONTINUE;
    });
    pipeline_stages.Add(Stage::end, [](CONNECTION_T* conn) {
        if (limit_section != nullptr) limit_section->update(conn);
        return POLICY_CONTINUE;
    });
    url_command_pages.Add("limits", page<limits_show>);
}

}  // namespace

void policy_area_register() {
    register_filters();
    register_profiles_and_redirections();
    register_limits();
}
