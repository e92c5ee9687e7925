/*
 * Defines the default tunables and the entry point, which prints the version line for -v and
 * otherwise returns 0 at once.
 */
#include "runtime/main.h"

#include <cstdio>
#include <cstring>

int MAXTHREADS = 16384;
int CLIENT_POOL_TIMEOUT = 1;
int SND_BUF = 8192;
int RCV_BUF = 8192;
int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;

int quarvelin_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("Quarvelin - VERSION - %s - BUILD - %d\n", QV_VERSION_STRING, QV_BUILD_DATE);
        return 0;
    }
    return 0;
}
