#include "runtime/ssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "logging/log.h"

int SSL_thread_setup() {
    // OpenSSL 3 is thread-safe by itself and seeds its generator from the
    // operating system; only the library and its error strings need loading.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        putlog(LOG_ERRORS, "[system: OPENSSL_init_ssl:%lu:%s], in %s, unable to initialise TLS",
               ERR_peek_last_error(), "library initialisation failed", "SSL_thread_setup");
        return -1;
    }
    return 0;
}

void SSL_thread_cleanup() {
    // The library frees its state at process exit; nothing is held here.
}
