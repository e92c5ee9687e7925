// The block template that answers a failed connection to the origin.
#pragma once

// Block template for a connection failure code: -4 "badauth", -3 "nodns",
// -2 "noconnect", else "unknown".
const char* error_to_template(int code);
