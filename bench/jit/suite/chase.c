// Pointer chasing through a linked structure scattered over 8 MiB: a list
// in pseudo-random order plus a binary search tree walked by lookups.
#include "common.h"

struct node {
    struct node* next;
    struct node* left;
    struct node* right;
    uint64_t key;
};

#define N (1 << 18)
static struct node nodes[N];

int main(int argc, char** argv) {
    long passes = work_arg(argc, argv, 8);
    uint32_t* order = malloc(sizeof(uint32_t) * N);
    for (uint32_t i = 0; i < N; i++) order[i] = i;
    uint64_t x = 88172645463325252ull;
    // A Fisher-Yates shuffle: going down from the end, each slot swaps with one at or below it, so
    // order stays a permutation of 0 to N - 1.
    for (uint32_t i = N - 1; i > 0; i--) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        uint32_t j = (uint32_t)(x % (i + 1));
        uint32_t t = order[i]; order[i] = order[j]; order[j] = t;
    }
    for (uint32_t i = 0; i < N; i++) {
        // The modulo links the last node back to the first, so the list is one cycle through all N
        // nodes and N steps visit each once.
        nodes[order[i]].next = &nodes[order[(i + 1) % N]];
        nodes[i].key = order[i] * 2654435761u % 1000003;
    }
    struct node* root = 0;
    // Only every third node of the shuffled order enters the tree, so many lookups below end at a
    // null link.
    for (uint32_t i = 0; i < N; i += 3) {
        struct node* n = &nodes[order[i]];
        // Following the address of a link handles the empty tree like any other case; equal keys
        // go right.
        struct node** at = &root;
        while (*at) at = n->key < (*at)->key ? &(*at)->left : &(*at)->right;
        *at = n;
    }
    uint64_t acc = 0;
    for (long p = 0; p < passes; p++) {
        struct node* n = &nodes[order[p]];
        for (uint32_t i = 0; i < N; i++) {
            acc += n->key;
            n = n->next;
        }
        for (uint32_t i = 0; i < N / 8; i++) {
            uint64_t k = (i * 7919u + (uint64_t)p) % 1000003;
            struct node* t = root;
            while (t && t->key != k) t = k < t->key ? t->left : t->right;
            // Multiplying before adding makes the result depend on which lookups hit, not just on
            // how many.
            acc = acc * 3 + (t != 0);
        }
    }
    report("chase", acc);
    free(order);
    return 0;
}
