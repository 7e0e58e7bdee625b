// Prints each argument on a line of its own, between brackets, and exits with status 7: lets the
// helpers' own tests see exactly what a started program received.
#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::printf("[%s]\n", argv[i]);
    }
    return 7;
}
