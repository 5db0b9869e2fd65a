// Threads through the C library: a mutex and a condition variable shared by
// four threads, thread-local storage, joins.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
// Workers change both only while holding m. main reads them without the lock, but only after the
// joins.
static int turn = 0, total = 0;
// Each thread has its own copy, so main still prints -1.
static __thread int mine = -1;

static void* worker(void* arg) {
    int id = (int)(long)arg;
    mine = id;
    for (int round = 0; round < 50; round++) {
        pthread_mutex_lock(&m);
        while (turn % 4 != id) pthread_cond_wait(&c, &m);
        total += mine;
        turn++;
        // A single signal could wake a thread whose turn it is not, leaving all four asleep.
        pthread_cond_broadcast(&c);
        pthread_mutex_unlock(&m);
    }
    // The joined results are 0+10+20+30 = 60, after 200 turns and a total of 50*(0+1+2+3) = 300.
    return (void*)(long)(mine * 10);
}

int main(void) {
    pthread_t t[4];
    for (long i = 0; i < 4; i++) pthread_create(&t[i], 0, worker, (void*)i);
    long sum = 0;
    for (int i = 0; i < 4; i++) {
        void* r;
        pthread_join(t[i], &r);
        sum += (long)r;
    }
    printf("turns %d total %d joined %ld main tls %d\n", turn, total, sum, mine);
    return 0;
}
