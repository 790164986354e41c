// Entry point. Until the window exists it only reports what it found.
#include <cstdio>

int main() {
    std::fprintf(stderr, "nimbal: starting\n");
    return 0;
}
