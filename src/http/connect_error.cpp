#include "http/connect_error.h"

const char* error_to_template(int code) {
    switch (code) {
        case -4:
            return "badauth";
        case -3:
            return "nodns";
        case -2:
            return "noconnect";
        default:
            return "unknown";
    }
}
