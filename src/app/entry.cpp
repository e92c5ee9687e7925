// Process entry point; everything else lives in the core library so the unit
// tests link the same code.
#include "app/main.h"

int main(int argc, char** argv) {
    return quarvelin_main(argc, argv);
}
