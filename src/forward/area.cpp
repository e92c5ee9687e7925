/*
 * Hooks the forward section into the route stage and the route-failure stage. Both hooks do
 * nothing while no section exists, and they always let the pipeline continue.
 */
#include "forward/area.h"

#include "forward/forward.h"
#include "proxy/pipeline.h"

void forward_area_register() {
    pipeline_stages.Add(Stage::route, [](CONNECTION_T* conn) {
        if (forward_section != nullptr) forward_section->forward_do(conn);
        return POLICY_CONTINUE;
    });
    pipeline_stages.Add(Stage::route_failed, [](CONNECTION_T* conn) {
        if (forward_section != nullptr) forward_section->forward_failed(conn);
        return POLICY_CONTINUE;
    });
}
