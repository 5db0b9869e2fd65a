// Where the kernel picks a map's place, or weighs a hint, it keeps clear of
// the guard gap (1 MiB) below a stack: below the main stack and below a
// MAP_GROWSDOWN map, a hint whose map would end within the gap is not taken
// (one that ends at its edge or lower is), for a map without access too;
// an mremap's hint alike, and maps placed with no hint (below one placed
// so too) never land in a gap.
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define PG 4096ul
#define GAP (256 * PG)

// The lowest address of the main stack's map.
static unsigned long stack_low(void) {
    FILE* f = fopen("/proc/self/maps", "r");
    char line[512];
    unsigned long s = 0, e;
    while (f && fgets(line, sizeof line, f))
        if (strstr(line, "[stack]")) sscanf(line, "%lx-%lx", &s, &e);
    if (f) fclose(f);
    return s;
}

static int in_gap(const void* m, unsigned long low) {
    return (unsigned long)m < low && (unsigned long)m + PG > low - GAP;
}

// A page asked for so that its end lies `k` pages below `low`.
static void hinted(const char* what, unsigned long low, long k, int prot) {
    char* want = (char*)(low - (k + 1) * PG);
    char* m = mmap(want, PG, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    printf("%s, to end %ld pages below%s: where asked %d, in the gap %d\n", what, k, prot ? "" : " (no access)",
           m == want, in_gap(m, low));
    munmap(m, PG);
}

int main(void) {
    const long ks[] = {0, 1, 255, 256, 300};
    for (int i = 0; i < 5; i++) hinted("below the stack", stack_low(), ks[i], PROT_READ | PROT_WRITE);
    hinted("below the stack", stack_low(), 10, PROT_NONE);
    // A MAP_GROWSDOWN map with free space below it.
    char* room = mmap(NULL, 16 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(room, 16 << 20);
    char* g = mmap(room + (16 << 20) - 16 * PG, 16 * PG, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED, -1, 0);
    for (int i = 0; i < 5; i++) hinted("below a MAP_GROWSDOWN map", (unsigned long)g, ks[i], PROT_READ | PROT_WRITE);

    char* p = mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* want = g - 2 * PG;
    char* moved = mremap(p, PG, PG, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, want);
    printf("mremap with a hint in the gap: moved %d, where asked %d, in the gap %d\n", moved != MAP_FAILED,
           moved == want, in_gap(moved, (unsigned long)g));

    // One placed with no hint, and then more maps so placed.
    char* placed = mmap(NULL, 16 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
    int in = 0;
    for (int i = 0; i < 300; i++) {
        void* m = mmap(NULL, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        in += in_gap(m, (unsigned long)g) + in_gap(m, (unsigned long)placed) + in_gap(m, stack_low());
    }
    printf("300 maps placed with no hint: in a gap %d\n", in);
    return 0;
}
