#include "runtime/main.h"

#include <cstdio>
#include <cstring>

int quarvelin_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("Quarvelin - VERSION - %s - BUILD - %d\n", QV_VERSION_STRING, QV_BUILD_DATE);
        return 0;
    }
    return 0;
}
