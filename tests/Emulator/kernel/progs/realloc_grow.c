// A block that realloc grows in a loop, past the size glibc gives maps of
// their own (which it grows with mremap, moving them where the next pages
// are taken: by the other maps made meanwhile), each step's new bytes
// written and the whole block checked.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    const size_t step = 192 * 1024;
    unsigned char* block = NULL;
    void* others[64];
    size_t size = 0;
    long wrong = 0, moved = 0;
    for (int i = 0; i < 64; i++) {
        unsigned char* grown = realloc(block, size + step);
        if (!grown) {
            printf("realloc failed at %zu\n", size + step);
            return 1;
        }
        if (block && grown != block) moved++;
        block = grown;
        for (size_t j = size; j < size + step; j++) block[j] = (unsigned char)(j * 7 + j / 4093);
        size += step;
        // (A byte of every page here, all of them at the end.)
        for (size_t j = 0; j < size; j += 4093) wrong += block[j] != (unsigned char)(j * 7 + j / 4093);
        // Another map, likely just below or above the block.
        others[i] = malloc(step);
        memset(others[i], i, step);
    }
    for (size_t j = 0; j < size; j++) wrong += block[j] != (unsigned char)(j * 7 + j / 4093);
    for (int i = 0; i < 64; i++) {
        const unsigned char* o = others[i];
        for (size_t j = 0; j < step; j++) wrong += o[j] != (unsigned char)i;
        free(others[i]);
    }
    printf("grew to %zu bytes, wrong bytes %ld, moved at least once %d\n", size, wrong, moved > 0);
    free(block);
    // A block of 200 MiB grown to 400 MiB, a map above it taking the next
    // pages: moved, it needs 400 MiB; a copy would need 600 MiB at once
    // (more than the sandbox gives a guest's anonymous memory in all).
    void* above = malloc(1 << 20);
    size = 200ul << 20;
    block = malloc(size);
    for (size_t j = 0; block && j < size; j += 4096) block[j] = (unsigned char)(j >> 12);
    unsigned char* grown = block ? realloc(block, 2 * size) : NULL;
    wrong = 0;
    for (size_t j = 0; grown && j < size; j += 4096) wrong += grown[j] != (unsigned char)(j >> 12);
    printf("200 MiB grown to 400 MiB: %s, wrong pages %ld\n", grown ? "done" : "refused", wrong);
    free(grown ? grown : block);
    free(above);
    return 0;
}
