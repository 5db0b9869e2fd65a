/*
 * Echoes its base name and arguments, then exits with 3 when given any, 0 otherwise.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    printf("hello from %s with %d arguments\n", strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0], argc);
    for (int i = 1; i < argc; i++) printf("arg %d: %s\n", i, argv[i]);
    fflush(stdout);
    return argc > 1 ? 3 : 0;
}
