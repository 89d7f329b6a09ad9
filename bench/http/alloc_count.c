// Counts the heap allocations of a process (malloc, calloc, realloc, aligned allocations; operator new
// goes through malloc) and writes the total every 50 ms into the file named by VYX_ALLOC_COUNT_FILE.
// Loaded with LD_PRELOAD by bench/http/allocs_per_request.sh.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong gCount;

static void Count(void) {
    atomic_fetch_add_explicit(&gCount, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
    Count();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    Count();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    Count();
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

static void* Writer(void* arg) {
    int fd = (int)(long)arg;
    for (;;) {
        char text[32];
        int len = snprintf(text, sizeof text, "%20lu\n", atomic_load_explicit(&gCount, memory_order_relaxed));
        if (pwrite(fd, text, (size_t)len, 0) != len) return NULL;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

__attribute__((constructor)) static void Start(void) {
    const char* path = getenv("VYX_ALLOC_COUNT_FILE");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Child processes (started by the server) count into nothing.
    unsetenv("LD_PRELOAD");
    unsetenv("VYX_ALLOC_COUNT_FILE");
    pthread_t t;
    if (pthread_create(&t, NULL, Writer, (void*)(long)fd) == 0) pthread_detach(t);
}
