// Robust futexes: a thread that dies holding a robust mutex leaves it to
// the next locker with EOWNERDEAD (one waiter blocked on it is woken for
// that), and the kernel's walk of a thread's list at its exit, on a list
// made by hand: each entry's word at the list's offset, only the words the
// thread owns (the waiters bit kept), the entry the thread was locking or
// unlocking (marked too, unlinked as it is), an entry whose link says
// priority-inheriting (marked, no waiter woken), and a list that never comes
// back to its head (the walk stops after 2048 entries). An exec walks the
// list too (a word the exec'ing child owned in memory it shares with its
// parent).
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t m;
static volatile int locked;

// (The mutex's futex word is its first.)
static int word_of(pthread_mutex_t* mx) { return __atomic_load_n((int*)mx, __ATOMIC_SEQ_CST); }

static void* hold_and_die(void* waiter) {
    pthread_mutex_lock(&m);
    __atomic_store_n(&locked, 1, __ATOMIC_SEQ_CST);
    // With a waiter: not before it sleeps on the word.
    while (waiter && !(word_of(&m) & 0x80000000)) sched_yield();
    return NULL;
}

// The timeout only turns a waiter nobody wakes into a wrong line.
static const char* lock_after_death(int wait) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m, &a);
    locked = 0;
    pthread_t t;
    pthread_create(&t, NULL, hold_and_die, wait ? (void*)1 : NULL);
    while (!__atomic_load_n(&locked, __ATOMIC_SEQ_CST)) sched_yield();
    int r;
    if (wait) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 30;
        r = pthread_mutex_timedlock(&m, &until);
    } else {
        pthread_join(t, NULL);
        r = pthread_mutex_trylock(&m);
    }
    if (wait) pthread_join(t, NULL);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&m);
        pthread_mutex_unlock(&m);
        // Made consistent, it is an ordinary mutex again.
        r = pthread_mutex_trylock(&m) == 0 ? EOWNERDEAD : -1;
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    return r == EOWNERDEAD ? "EOWNERDEAD" : r == ETIMEDOUT ? "ETIMEDOUT" : r == EBUSY ? "EBUSY" : r == 0 ? "ok" : "other";
}

struct entry {
    uint64_t next;
    uint32_t pad, word;  // the word 12 bytes past the entry
};
struct head {
    uint64_t first;
    int64_t offset;
    uint64_t pending;
};
enum { RING = 2100 };
static struct entry owned, others, pi_entry, pending, ring[RING];
static struct head list_head, ring_head;

// The exit call itself: the threads library's own way out may set its
// list again. (The thread's id word is cleared and woken as ever, so the
// join still returns.)
static __attribute__((noreturn)) void thread_exit(void) {
    for (;;) syscall(SYS_exit, 0);
}

static uint64_t link_to(void* p, int pi) { return (uint64_t)(uintptr_t)p | (pi ? 1 : 0); }

static void* hand_made_list(void* ring_only) {
    uint32_t tid = (uint32_t)syscall(SYS_gettid);
    if (ring_only) {
        for (int i = 0; i < RING; i++) {
            ring[i].next = link_to(&ring[(i + 1) % RING], 0);
            ring[i].word = tid;
        }
        ring_head = (struct head){link_to(&ring[0], 0), 12, 0};
        syscall(SYS_set_robust_list, &ring_head, sizeof ring_head);
        thread_exit();
    }
    owned.word = tid | 0x80000000u;
    others.word = tid + 1;
    pi_entry.word = tid | 0x80000000u;
    pending.word = tid;
    list_head.first = link_to(&owned, 0);
    owned.next = link_to(&others, 0);
    others.next = link_to(&pi_entry, 1);
    pi_entry.next = link_to(&list_head, 0);
    list_head.offset = 12;
    list_head.pending = link_to(&pending, 0);
    long bad_len = syscall(SYS_set_robust_list, &list_head, sizeof list_head + 8);
    long ok = syscall(SYS_set_robust_list, &list_head, sizeof list_head);
    printf("set_robust_list: wrong size %ld errno %d, right size %ld\n", bad_len, errno, ok);
    thread_exit();
}

static void show(const char* name, uint32_t word, uint32_t tid) {
    printf("  %s: owner died %d, waiters %d, owner %s\n", name, !!(word & 0x40000000u), !!(word & 0x80000000u),
           (word & 0x3fffffffu) == 0 ? "none" : (word & 0x3fffffffu) == tid ? "the dead thread" : "another");
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("held by a thread that exits, no waiter: %s\n", lock_after_death(0));
    printf("held by a thread that exits, a waiter sleeping on it: %s\n", lock_after_death(1));

    pthread_t t;
    pthread_create(&t, NULL, hand_made_list, NULL);
    pthread_join(t, NULL);
    // (The word it did not own names the dead thread's id.)
    const uint32_t tid = (others.word & 0x3fffffffu) - 1;
    printf("a list made by hand, after its thread exited:\n");
    show("owned, with waiters", owned.word, tid);
    show("owned by another", others.word, tid);
    show("priority-inheriting link", pi_entry.word, tid);
    show("pending", pending.word, tid);

    pthread_create(&t, NULL, hand_made_list, (void*)1);
    pthread_join(t, NULL);
    int marked = 0, first_unmarked = -1;
    for (int i = 0; i < RING; i++) {
        if (ring[i].word & 0x40000000u)
            marked++;
        else if (first_unmarked < 0)
            first_unmarked = i;
    }
    printf("a ring that never comes back to its head, %d entries: %d marked, the first unmarked %d\n", RING, marked,
           first_unmarked);

    struct shared {
        struct head head;
        struct entry entry;
    }* sh = mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pid_t pid = fork();
    if (pid == 0) {
        sh->entry.word = (uint32_t)syscall(SYS_gettid);
        sh->entry.next = link_to(&sh->head, 0);
        sh->head = (struct head){link_to(&sh->entry, 0), 12, 0};
        syscall(SYS_set_robust_list, &sh->head, sizeof sh->head);
        execl("/bin/true", "true", (char*)NULL);
        _exit(1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    printf("a child that exec'd /bin/true, status %d:\n", st);
    show("the word it owned", sh->entry.word, (uint32_t)pid);
    return 0;
}
