/*
 * Prints the version string and returns status 0.
 */
#include <cstdio>
#include "morvatel_version.h"

int main() {
    std::printf("%s\n", MORVATEL_VERSION);
    return 0;
}
