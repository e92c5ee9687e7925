// PAM verification of Basic credentials and the texts of PAM results.
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "auth/access.h"
#include "auth/password_cache.h"
#include "logging/log.h"
#include "runtime/settings.h"

namespace {

// Indexed by the Linux-PAM result code.
constexpr const char* PAM_TEXTS[] = {
    "",
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been "
    "reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned "
    "if the machine security policies require that the password should be changed beccause the "
    "password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag "
    "is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. "
    "Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Answers every message of the conversation with a copy of the password
// (appdata). PAM frees the replies with free(), so they come from malloc.
extern "C" int auth_pam_talker(int count, const struct pam_message** messages,
                               struct pam_response** replies, void* appdata) {
    (void)messages;
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* out = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    const char* password = static_cast<const char*>(appdata);
    for (int i = 0; i < count; ++i) {
        out[i].resp = strdup(password);
        if (!out[i].resp) {
            for (int j = 0; j < i; ++j) std::free(out[j].resp);
            std::free(out);
            return PAM_BUF_ERR;
        }
    }
    *replies = out;
    return PAM_SUCCESS;
}

}  // namespace

const char* pam_message(int code) {
    if (code <= 0 || code >= static_cast<int>(std::size(PAM_TEXTS))) return "";
    return PAM_TEXTS[code];
}

bool pam_code_remembered(int code) {
    return code == PAM_PERM_DENIED || code == PAM_AUTH_ERR || code == PAM_USER_UNKNOWN ||
           code == PAM_MAXTRIES || code == PAM_NEW_AUTHTOK_REQD;
}

int auth_pam(const std::string& user, const std::string& password) {
    struct pam_conv conversation {
        auth_pam_talker, const_cast<char*>(password.c_str())
    };
    pam_handle_t* handle = nullptr;
    int result = pam_start(settings().pamfile.c_str(), user.c_str(), &conversation, &handle);
    if (result != PAM_SUCCESS) {
        if (handle) pam_end(handle, result);
        return result;
    }
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, PAM_SUCCESS);
    return result;
}

void AccessSection::display_pam_msg(int code, const std::string& user,
                                    const std::string& password) {
    putlog(LOG_ERRORS | LOG_SECURITY, pam_message(code), code);
    if (pam_code_remembered(code)) update_password_cache(user, password, PASSWORD_REFUSED);
}
