#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("korvik-desktop 1.7.3\n", stdout);
            return 0;
        }
    }
    return 0;
}
