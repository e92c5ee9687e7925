/*
 * Puts the external-program processors on four pipeline stages, the ClamAV processors on the
 * response-check and buffer-check stages, and the ClamAV setup hook on the configured event.
 */
#include "scan/area.h"

#include "proxy/pipeline.h"
#include "scan/clamav.h"
#include "scan/external.h"

void scan_area_register() {
    processors.Add(external_reqmod, STAGE_REQMOD);
    processors.Add(external_respmod, STAGE_RESPMOD);
    processors.Add(external_buffcheck, STAGE_BUFFCHECK);
    processors.Add(external_auth, STAGE_AUTH);
    processors.Add(clamav_respcheck, STAGE_RESPCHECK);
    processors.Add(clamav_buffcheck, STAGE_BUFFCHECK);
    hooks.Add(clamav_configure, EVENT_CONFIGURED);
}
